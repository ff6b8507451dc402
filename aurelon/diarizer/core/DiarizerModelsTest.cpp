#include "aurelon/diarizer/core/DiarizerModels.h"

#include <algorithm>
#include <fstream>
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "aurelon/diarizer/core/DiarizerError.h"
#include "aurelon/shared/download/ModelHub.h"
#include "aurelon/shared/download/Repo.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLModelError.h"
#include "testing/diarizer/ChunkedModelSet.h"
#include "testing/diarizer/OfflineHub.h"
#include "testing/hub/HubTestSupport.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace td = testing::diarizer;
using U = platform::coreml::MLComputeUnits;

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Cuts a bundle's program after its first closing brace: the runtime can no longer parse it.
void damage(const fs::path& bundle) {
    const auto program = bundle / "model.mil";
    const std::string text = readText(program);
    std::ofstream(program, std::ios::trunc | std::ios::binary) << text.substr(0, text.find('}') + 1);
}

TEST(DiarizerModelsTest, TheDefaultConfigurationAvoidsTheGpuWheneverCIIsSet) {
    struct Case {
        const char* value;
        U units;
    };
    for (const Case c :
         {Case{nullptr, U::all}, Case{"", U::cpuAndNeuralEngine}, Case{"true", U::cpuAndNeuralEngine}}) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        testing::ScopedEnvironment ci("CI", c.value);
        const auto configuration = DiarizerModels::defaultConfiguration();
        EXPECT_EQ(configuration.computeUnits, c.units);
        EXPECT_TRUE(configuration.allowLowPrecisionAccumulationOnGPU);
    }
}

TEST(DiarizerModelsTest, TheRepositoryFolderNamesItsParentAsRootAndAnyOtherFolderIsTheRoot) {
    const std::string repository = Repo(Repo::diarizer).folderName();
    struct Case {
        fs::path directory;
        fs::path root;
    };
    const Case cases[] = {
        {fs::path("/data/models") / repository, "/data/models"},
        {fs::path("/data/models") / repository / "", "/data/models"},
        {"/data/models", "/data/models"},
        {"/data/custom-diarizer", "/data/custom-diarizer"},
        {fs::path("/data") / (repository + "-old"), fs::path("/data") / (repository + "-old")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.directory);
        EXPECT_EQ(DiarizerModels::modelsRoot(c.directory), c.root);
    }
}

TEST(DiarizerModelsTest, LocalModelsLoadWithTheGivenOrDefaultConfiguration) {
    testing::TemporaryDirectory folder("diarizer-local");
    testing::ScopedEnvironment ci("CI", nullptr);
    const auto paths = td::writeChunkedModelSet(folder.path());
    const auto loaded = DiarizerModels::load(paths[0], paths[1]);
    EXPECT_EQ(loaded.segmentationModel->url(), paths[0]);
    EXPECT_EQ(loaded.embeddingModel->url(), paths[1]);
    EXPECT_EQ(loaded.embeddingModel->configuration().computeUnits, U::all);
    EXPECT_GT(loaded.compilationDuration, 0.0);
    platform::coreml::MLModelConfiguration cpu;
    cpu.computeUnits = U::cpuOnly;
    EXPECT_EQ(DiarizerModels::load(paths[0], paths[1], cpu).segmentationModel->configuration().computeUnits,
              U::cpuOnly);
    EXPECT_THROW(DiarizerModels::load(paths[0], folder / "missing.mlmodelc"), platform::coreml::MLModelError);
}

class DiarizerModelsHubTest : public ::testing::HubTest {
protected:
    ::testing::TemporaryDirectory staging{"chunked-diarizer-staging"};
    testing::ScopedEnvironment ci{"CI", nullptr};
    fs::path folder() const { return models / Repo(Repo::diarizer).folderName(); }

    void publish(const td::ChunkedModelSetOptions& options = {}, bool damaged = false) {
        const auto paths = td::writeChunkedModelSet(staging / "repository", options);
        if (damaged) damage(paths[1]);
        td::serveOfflineSetOnHub(hub, staging / "repository");
    }
    DiarizerModels download(const DownloadProgressHandler& progress = {}, std::stop_token stop = {}) {
        return DiarizerModels::download(folder(), std::nullopt, progress, config, stop);
    }
};

TEST_F(DiarizerModelsHubTest, DownloadsIntoTheRepositoryFolderAndLoadsFromTheCacheAfterwards) {
    publish();
    const auto loaded = download();
    EXPECT_EQ(loaded.segmentationModel->url(), folder() / "pyannote_segmentation.mlmodelc");
    EXPECT_EQ(loaded.embeddingModel->url(), folder() / "wespeaker_v2.mlmodelc");
    EXPECT_EQ(loaded.segmentationModel->configuration().computeUnits, U::all);
    EXPECT_GT(loaded.compilationDuration, 0.0);
    EXPECT_EQ(logs.count("INFO DiarizerModels: Checking for diarizer models..."), 1u);
    // Only the repository folder (and the download's lock beside it) was made under the root.
    std::vector<fs::path> entries;
    for (const auto& entry : fs::directory_iterator(models.path()))
        if (entry.path().extension() != ".lock") entries.push_back(entry.path().filename());
    EXPECT_EQ(entries, std::vector<fs::path>{Repo(Repo::diarizer).folderName()});

    // From the cache, without a request; a directory of another name is the root itself.
    hub.clearRequests();
    platform::coreml::MLModelConfiguration neural;
    neural.computeUnits = U::cpuAndNeuralEngine;
    const auto again = DiarizerModels::load(models.path(), neural, {}, config);
    EXPECT_EQ(again.embeddingModel->configuration().computeUnits, U::cpuAndNeuralEngine);
    EXPECT_EQ(again.embeddingModel->url(), folder() / "wespeaker_v2.mlmodelc");
    EXPECT_TRUE(hub.requests("/resolve/").empty());
    EXPECT_GT(again.compilationDuration, 0.0);
}

TEST_F(DiarizerModelsHubTest, ADamagedCacheIsPurgedWhollyAndDownloadedOnceExceptOffline) {
    publish();
    download();
    damage(folder() / "wespeaker_v2.mlmodelc");
    // A stray file in the intact bundle shows that it was deleted too.
    std::ofstream(folder() / "pyannote_segmentation.mlmodelc" / "stray") << "x";

    ModelHub::setOfflineMode(true);
    logs.clear();
    EXPECT_THROW(download(), platform::coreml::MLModelError);
    ModelHub::setOfflineMode(false);
    EXPECT_EQ(logs.count("Offline mode: load failed and re-download blocked. "), 1u);
    EXPECT_TRUE(fs::exists(folder() / "pyannote_segmentation.mlmodelc" / "stray"));

    logs.clear();
    const auto loaded = DiarizerModels::downloadIfNeeded(folder(), std::nullopt, {}, config);
    const auto lines = logs.lines();
    const auto first = std::find_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("First load failed: ") != std::string::npos;
    });
    ASSERT_NE(first, lines.end());
    ASSERT_NE(first + 1, lines.end());
    EXPECT_EQ(first[1],
              "INFO DownloadUtils: Deleting pyannote_segmentation.mlmodelc, wespeaker_v2.mlmodelc and "
              "re-downloading\u2026");
    EXPECT_FALSE(fs::exists(folder() / "pyannote_segmentation.mlmodelc" / "stray"));
    EXPECT_EQ(readText(folder() / "wespeaker_v2.mlmodelc" / "model.mil"),
              readText(staging / "repository" / "wespeaker_v2.mlmodelc" / "model.mil"));
    EXPECT_FALSE(logs.contains("Load still failing"));
    EXPECT_TRUE(loaded.embeddingModel);
}

TEST_F(DiarizerModelsHubTest, ASecondFailureIsThrownAfterTheSizeDiagnosis) {
    publish({}, true);
    EXPECT_THROW(download(), platform::coreml::MLModelError);
    EXPECT_EQ(logs.count("First load failed: "), 1u);
    EXPECT_EQ(logs.count("Load still failing but all "), 1u);
}

TEST_F(DiarizerModelsHubTest, ACancelledSecondAttemptIsThrownWithoutDiagnosis) {
    publish({}, true);
    std::stop_source stop;
    const auto progress = [&](const DownloadProgress&) {
        if (logs.contains("First load failed: ")) stop.request_stop();
    };
    EXPECT_ANY_THROW(download(progress, stop.get_token()));
    EXPECT_EQ(logs.count("First load failed: "), 1u);
    EXPECT_FALSE(logs.contains("Load still failing"));
}

TEST_F(DiarizerModelsHubTest, ACutTransferResumesAndServerErrorsKeepTheCache) {
    using namespace std::chrono_literals;
    publish();
    const std::string weights = "wespeaker_v2.mlmodelc/weights/weight.bin";
    hub.injectFault(weights, testing::LocalHub::Fault::cutShort(64), 1);
    auto resumed = std::async(std::launch::async, [&] { return download(); });
    logs.waitFor("Download attempt 1 for ");
    clock.waitForSleepers(1);
    clock.advance(1s);
    EXPECT_TRUE(resumed.get().embeddingModel);
    const auto sent = hub.requests(weights);
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].header("Range"), "bytes=64-");

    // A file that never arrives: the error comes back and nothing of the cache is purged.
    fs::remove_all(folder() / "wespeaker_v2.mlmodelc");
    std::ofstream(folder() / "pyannote_segmentation.mlmodelc" / "stray") << "x";
    logs.clear();
    hub.injectFault(weights, testing::LocalHub::Fault::httpStatus(503), 4);
    auto failed = std::async(std::launch::async, [&] { return download(); });
    for (int attempt = 1; attempt <= 3; ++attempt) {
        logs.waitFor("Download attempt " + std::to_string(attempt) + " for ");
        clock.waitForSleepers(1);
        clock.advance(std::chrono::seconds(1 << (attempt - 1)));
    }
    EXPECT_ANY_THROW(failed.get());
    EXPECT_FALSE(logs.contains("First load failed"));
    EXPECT_TRUE(fs::exists(folder() / "pyannote_segmentation.mlmodelc" / "stray"));
}

}  // namespace
}  // namespace aurelon
