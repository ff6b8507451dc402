/*
 * Checks how the FSMN voice-activity models are fetched, found in the cache, loaded and handed to
 * FsmnVadManager. The download and damaged-cache tests publish the models on the hub and let
 * download() fill folder(), while the load test reads folders written under staging directly.
 * Request counts and captured log lines tell a real fetch from a cache hit. Request counts are
 * cleared before each measured step, but log counts add up through a test.
 */
#include "aurelon/vad/fsmn/FsmnVadModels.h"

#include <fstream>

#include <gtest/gtest.h>

#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "aurelon/shared/download/ModelHub.h"
#include "aurelon/shared/download/ModelNames.h"
#include "aurelon/shared/download/ModelRegistry.h"
#include "aurelon/vad/fsmn/FsmnVadManager.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLModelError.h"
#include "testing/hub/ModelsFolderTest.h"
#include "testing/vad/VadModels.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
using ::testing::readText;

// The FSMN repository on a local hub; application support (and so the models root) is `models`.
class FsmnVadModelsTest : public ::testing::ModelsFolderTest {
protected:
    FsmnVadModelsTest() : ModelsFolderTest(Repo::fsmnVad, "voxtil-fsmn-staging") {}

    // Has to run before a download. The staging copy stays in place afterwards, so a test can
    // compare fetched files with it.
    void publish() {
        ::testing::vad::writeFsmnModels(staging.path());
        for (const auto& name : ModelNames::FsmnVad::requiredModels())
            ::testing::publishEntry(hub, repo, staging / name, name);
    }
};

TEST_F(FsmnVadModelsTest, DownloadFetchesWhatIsMissingOrIncompleteAndForceFetchesAll) {
    publish();
    EXPECT_EQ(FsmnVadModels::defaultFolder(), folder());
    EXPECT_FALSE(FsmnVadModels::modelsExist(folder()));
    EXPECT_EQ(FsmnVadModels::download(false, {}, config), folder());
    EXPECT_TRUE(FsmnVadModels::modelsExist(folder()));
    EXPECT_EQ(logs.count("INFO FsmnVadModels: Downloading FSMN-VAD models from HuggingFace..."), 1u);

    // Drops the first download's requests, so the zero expected below covers the second call
    // alone.
    hub.clearRequests();
    FsmnVadModels::download(false, {}, config);
    EXPECT_EQ(logs.count("INFO FsmnVadModels: FSMN-VAD models already present at: " + folder().string()), 1u);
    EXPECT_EQ(fetched(), 0u);

    // A bundle that is still being downloaded does not count as present, and is fetched again.
    const fs::path program = folder() / ModelNames::FsmnVad::scorerFile / "model.mil";
    // The bundle's folder stays and only its program file is missing under its own name, so a
    // check that the folder exists would not be enough.
    fs::rename(program, program.string() + ".partial");
    EXPECT_FALSE(FsmnVadModels::modelsExist(folder()));
    FsmnVadModels::download(false, {}, config);
    EXPECT_TRUE(FsmnVadModels::modelsExist(folder()));
    EXPECT_EQ(readText(program), readText(staging / ModelNames::FsmnVad::scorerFile / "model.mil"));
    // Two, not three: the first download and this one; the call in between found the cache
    // complete.
    EXPECT_EQ(logs.count("Downloading FSMN-VAD models from HuggingFace..."), 2u);

    // Forced: the folder goes (with whatever else was in it) and everything comes again.
    std::ofstream(folder() / "stale.txt") << "left over";
    hub.clearRequests();
    FsmnVadModels::download(true, {}, config);
    EXPECT_FALSE(fs::exists(folder() / "stale.txt"));
    EXPECT_TRUE(FsmnVadModels::modelsExist(folder()));
    // A lower bound, as the exact number depends on how many files the bundles hold.
    EXPECT_GE(fetched(), 2u);
    EXPECT_EQ(logs.count("Downloading FSMN-VAD models from HuggingFace..."), 3u);
}

TEST_F(FsmnVadModelsTest, LoadTakesBundlesOrPackagesWithTheirOwnComputeUnits) {
    ::testing::vad::writeFsmnPreprocessor(staging / "mixed");
    ::testing::vad::writeFsmnScorer(staging / "mixed", {.packages = true});
    const auto models = FsmnVadModels::load(staging / "mixed");
    EXPECT_EQ(models.preprocessor->configuration().computeUnits, platform::coreml::MLComputeUnits::cpuOnly);
    EXPECT_EQ(models.scorer->configuration().computeUnits,
              platform::coreml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(logs.count("INFO FsmnVadModels: Loaded FSMN-VAD models"), 1u);
    // Loading the package must not leave a compiled bundle beside it.
    EXPECT_FALSE(fs::exists(staging / "mixed" / "FsmnVad.mlmodelc"));
    FsmnVadManager manager(models);
    // One probability per 160 samples: 320 samples of 0.25 give two values of 0.25.
    EXPECT_EQ(manager.silenceProbabilities(std::vector<float>(320, 0.25f)),
              (std::vector<float>{0.25f, 0.25f}));

    // Here `description` is the whole expected error message.
    struct Case {
        fs::path folder;
        std::string description;
    };
    ::testing::vad::writeFsmnPreprocessor(staging / "no-scorer");
    // With neither model there, the error names the preprocessor; with only the preprocessor
    // there, it names the scorer.
    const Case cases[] = {
        {staging / "empty", "ASR processing failed: FSMN-VAD model not found: FsmnVadPreprocessor"},
        {staging / "no-scorer", "ASR processing failed: FSMN-VAD model not found: FsmnVad"},
    };
    for (const auto& c : cases) {
        try {
            FsmnVadModels::load(c.folder);
            // A load that returns normally would otherwise pass unnoticed. The failure is not
            // fatal, so the remaining case still runs.
            ADD_FAILURE() << "no error for " << c.description;
        } catch (const ASRError& e) {
            EXPECT_EQ(std::string(e.what()), c.description);
        }
    }
}

TEST_F(FsmnVadModelsTest, ADamagedCacheFailsTheLoadAsItIsWithoutRecovery) {
    publish();
    FsmnVadModels::download(false, {}, config);
    // Complete by the cache's rules, but not a program the runtime can read.
    const fs::path program = folder() / ModelNames::FsmnVad::scorerFile / "model.mil";
    // Keeps the program's full text for the comparison after the forced download.
    const std::string text = ::testing::truncateProgram(program);
    const std::string truncated = readText(program);
    // Fatal, because the loop below only means something if the cache counts as complete.
    ASSERT_TRUE(FsmnVadModels::modelsExist(folder()));

    // Loaded once: the runtime's error reaches the caller, the cache stays as it is and nothing is
    // fetched again, online as well as offline.
    for (const bool offline : {false, true}) {
        SCOPED_TRACE(offline);
        ModelHub::setOfflineMode(offline);
        hub.clearRequests();
        EXPECT_THROW(FsmnVadManager::load({}, config), platform::coreml::MLModelError);
        EXPECT_EQ(readText(program), truncated);
        EXPECT_EQ(requests(), 0u);
    }
    // The setting is static and outlives the loop; the forced download below needs the hub again.
    ModelHub::setOfflineMode(false);
    EXPECT_EQ(logs.count("First load failed"), 0u);

    // A forced download repairs it.
    FsmnVadModels::download(true, {}, config);
    EXPECT_EQ(readText(program), text);
    auto manager = FsmnVadManager::load({}, config);
    EXPECT_EQ(manager->silenceProbabilities(std::vector<float>(160, 0.5f)), std::vector<float>{0.5f});
}

}  // namespace
}  // namespace aurelon
