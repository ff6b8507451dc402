/*
 * Tests the CAM++ download and load path against a local test hub and model sets written to
 * temporary directories. publish writes a set into a staging directory and serves it under the
 * repository's remote path and revision; the tests then call CampPlusModels and judge it by the
 * files on disk, the requests the hub saw and the log lines. Tests that need no download write
 * their set straight into the models folder instead.
 */
#include "aurelon/speaker/CampPlusModels.h"

#include <fstream>

#include <gtest/gtest.h>

#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "aurelon/shared/download/ModelHub.h"
#include "aurelon/shared/download/ModelRegistry.h"
#include "aurelon/shared/download/Repo.h"
#include "aurelon/speaker/CampPlusEmbedder.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLModelError.h"
#include "platform/foundation/Directories.h"
#include "testing/hub/HubTestSupport.h"
#include "testing/parakeet/ParakeetModelSet.h"
#include "testing/speaker/CampPlusModelSet.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace ts = testing::speaker;
using Form = ts::CampPlusSetOptions::Form;

using ::testing::readText;

class CampPlusModelsTest : public ::testing::HubTest {
protected:
    ::testing::TemporaryDirectory staging{"campplus-staging"};
    // Redirects the data home to the temporary models directory, so modelsRoot and the paths built
    // on it resolve inside the test's own directory.
    platform::foundation::ScopedDirectoryOverride dataHome{platform::foundation::Directories::Kind::dataHome,
                                                           models.path()};
    fs::path folder() const { return CampPlusModels::campPlusFolder(); }

    void publish(const ts::CampPlusSetOptions& options = {}) {
        ts::writeCampPlusSet(staging / "repository", options);
        const Repo repo = Repo::campPlus;
        testing::parakeet::serveOnHub(hub, staging / "repository", repo.remotePath(), repo.subPath(),
                                      ModelRegistry::mapRevision(repo.remotePath(), repo.revision()));
    }
};

TEST_F(CampPlusModelsTest, DownloadsOnceAndThenFindsBothBundles) {
    publish();
    EXPECT_EQ(folder(), models / "Aurelon" / "Models" / Repo(Repo::campPlus).folderName());
    const auto loaded = CampPlusModels::downloadAndLoad({}, config);
    EXPECT_TRUE(CampPlusModels::modelsExist(folder()));
    EXPECT_EQ(loaded.preprocessor->configuration().computeUnits, platform::coreml::MLComputeUnits::cpuOnly);
    EXPECT_EQ(loaded.model->configuration().computeUnits, platform::coreml::MLComputeUnits::cpuAndGPU);
    EXPECT_EQ(logs.count("INFO CampPlusModels: Downloading CAM++ models from HuggingFace..."), 1u);
    EXPECT_EQ(logs.count("INFO CampPlusModels: Loaded CAM++ speaker-embedding models"), 1u);

    // Forgets the requests of the first download, so that the checks below see only what later
    // calls ask for.
    hub.clearRequests();
    EXPECT_EQ(CampPlusModels::download(false, {}, config), folder());
    EXPECT_EQ(logs.count("INFO CampPlusModels: CAM++ models already present at: " + folder().string()), 1u);
    EXPECT_TRUE(hub.requests("/resolve/").empty());

    // A bundle cut short by an interrupted download is not complete: it is fetched again.
    fs::remove(folder() / "CamPlusPlus_v2.mlmodelc" / "weights" / "weight.bin");
    // Only a file inside the bundle is gone and the bundle directory still exists, so this call
    // reaches the hub because modelsComplete looks into the bundle.
    CampPlusModels::download(false, {}, config);
    EXPECT_FALSE(hub.requests("/resolve/").empty());
    EXPECT_TRUE(fs::exists(folder() / "CamPlusPlus_v2.mlmodelc" / "weights" / "weight.bin"));

    // Forced: the folder goes first.
    std::ofstream(folder() / "stray") << "x";
    // The stray file shows that the folder was really deleted: a download that merely wrote over
    // the models would have left it in place.
    CampPlusModels::download(true, {}, config);
    EXPECT_FALSE(fs::exists(folder() / "stray"));
    EXPECT_TRUE(CampPlusModels::modelsExist(folder()));
}

TEST_F(CampPlusModelsTest, AFolderOfPackagesLoadsWithoutADownloadAndStaysAsItWas) {
    ts::CampPlusSetOptions options;
    options.preprocessorForm = Form::milPackage;
    options.modelForm = Form::protobufPackage;
    ts::writeCampPlusSet(folder(), options);
    // modelsExist knows bundles only, so it is false here, while download accepts the same folder
    // through modelsComplete.
    EXPECT_FALSE(CampPlusModels::modelsExist(folder()));
    EXPECT_EQ(CampPlusModels::download(false, {}, config), folder());
    EXPECT_TRUE(hub.requests().empty());
    // Runs the pair end to end from its packages: 4000 equal samples must give a print of 192
    // values.
    CampPlusEmbedder embedder(CampPlusModels::load(folder()));
    const auto print = embedder.embed(std::vector<float>(4000, 0.25f));
    ASSERT_EQ(print.size(), 192u);
    std::vector<std::string> entries;
    for (const auto& entry : fs::directory_iterator(folder()))
        entries.push_back(entry.path().filename().string());
    // directory_iterator has no fixed order, so the names are sorted before comparing. Exactly two
    // entries prove that loading left no compiled bundle beside the packages.
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries,
              (std::vector<std::string>{"CamPlusPlus_v2.mlpackage", "CamPlusPreprocessor_v2.mlpackage"}));
}

TEST_F(CampPlusModelsTest, AModelInNeitherFormIsNamed) {
    ts::CampPlusSetOptions options;
    options.writeModel = false;
    ts::writeCampPlusSet(folder(), options);
    try {
        CampPlusModels::load(folder());
        // Reached only when load did not throw; without it a missing error would let the test
        // pass.
        ADD_FAILURE() << "no error";
    } catch (const ASRError& error) {
        EXPECT_STREQ(error.what(), "ASR processing failed: CAM++ model not found: CamPlusPlus_v2");
    }
}

TEST_F(CampPlusModelsTest, ADamagedCachedPairIsPurgedAndDownloadedOnceExceptOffline) {
    publish();
    CampPlusModels::downloadAndLoad({}, config);
    const auto program = folder() / "CamPlusPlus_v2.mlmodelc" / "model.mil";
    // Keeps the program's full text, so that the checks below can tell the damaged file from a
    // restored one.
    const std::string text = ::testing::truncateProgram(program);

    ModelHub::setOfflineMode(true);
    logs.clear();
    EXPECT_THROW(CampPlusModels::downloadAndLoad({}, config), platform::coreml::MLModelError);
    // The offline switch is static and outlives this test's objects, so it is turned off again
    // before the online half. EXPECT_THROW does not end the test on a mismatch, so this line is
    // still reached.
    ModelHub::setOfflineMode(false);
    EXPECT_EQ(logs.count("Offline mode: load failed and re-download blocked. "), 1u);
    // Offline, the damaged file must stay as it is: purging it would leave nothing to load and no
    // way to fetch it again.
    EXPECT_NE(readText(program), text);

    logs.clear();
    // Online, the same damage is repaired within one call: the first load fails, the pair is
    // fetched again and the second load succeeds.
    const auto loaded = CampPlusModels::downloadAndLoad({}, config);
    EXPECT_EQ(logs.count("First load failed: "), 1u);
    EXPECT_EQ(readText(program), text);
    EXPECT_TRUE(loaded.model);
}

}  // namespace
}  // namespace aurelon
