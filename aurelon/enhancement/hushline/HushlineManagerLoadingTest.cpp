/*
 * Exercises the constructor that goes through the model cache, against a local hub instead of the
 * network. The tests cover a first download, the recovery from a damaged cache, and the same
 * damage with downloads switched off. Success is judged by running audio through the loaded model,
 * and the way there by the log lines, the files left in the cache and the requests the hub
 * received.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "aurelon/enhancement/hushline/HushlineManager.h"
#include "aurelon/shared/download/DownloadError.h"
#include "aurelon/shared/download/ModelHub.h"
#include "aurelon/shared/download/ModelNames.h"
#include "aurelon/shared/download/ModelRegistry.h"
#include "platform/coreml/MLModelError.h"
#include "testing/hub/HubTestSupport.h"
#include "testing/hushline/HushlineModels.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;

using ::testing::readText;

// The enhancement repository on a local hub, with all four bundles published; the manager keeps its
// cache in models/<repository folder>.
class HushlineManagerLoadingTest : public ::testing::HubTest {
protected:
    const Repo repo = Repo::hushline;
    // Not the default configuration, which is v1.3 with 256 ms chunks, so loading the default
    // bundle by mistake would show up in the file checks.
    const HushlineConfig enhancement{HushlineVariant::v12, HushlineChunk::realtime16ms,
                                     platform::coreml::MLComputeUnits::cpuOnly};
    // Built from `enhancement`, so it has to be declared after it: members are initialized in
    // declaration order.
    const std::string name = ModelNames::HushlineVQE::modelFile(enhancement.variant, enhancement.chunk);
    ::testing::TemporaryDirectory staging{"voxtil-hushline-staging"};

    fs::path folder() const { return models / repo.folderName(); }
    fs::path bundle() const { return folder() / name; }

    // All four bundles are published so that a download of more than the configured one is
    // possible and can be noticed.
    void publish() {
        for (auto variant : allHushlineVariants()) {
            for (auto chunk : allHushlineChunks()) {
                const auto file = ModelNames::HushlineVQE::modelFile(variant, chunk);
                testing::hushline::HushlineModelOptions options;
                // The call size has to match the chunk in the file name, because the manager
                // derives the size it feeds from the configuration.
                options.samplesPerCall = samplesPerCall(chunk);
                testing::hushline::writeHushlineBundle(staging / file, options);
                ::testing::publishEntry(hub, repo, staging / file, file);
            }
        }
    }

    // A cached bundle that passes the cache's checks but that the runtime cannot read, with the
    // companions a broken download leaves beside it.
    void writeCorruptCache() {
        // 256 samples are the 16 ms chunk of the fixture's configuration at 16 kHz.
        testing::hushline::HushlineModelOptions options;
        options.samplesPerCall = 256;
        testing::hushline::writeHushlineBundle(bundle(), options);
        ::testing::truncateProgram(bundle() / "model.mil");
        std::ofstream(folder() / (name + ".partial")) << "partial";
        std::ofstream(folder() / (name + ".partial.etag")) << "\"etag\"";
    }

    // Runs the whole load in the constructor, so an error from the hub or the runtime comes
    // straight out of this call.
    std::unique_ptr<HushlineManager> load() {
        return std::make_unique<HushlineManager>(
            enhancement, HushlineManager::CacheLocation{models.path(), config}, DownloadProgressHandler{});
    }
};

TEST_F(HushlineManagerLoadingTest, OnlyTheConfiguredBundleIsDownloadedAndTheLoadIsLogged) {
    publish();
    auto manager = load();
    const auto audio = testing::hushline::ramp(1000, 2);
    // The test model returns the microphone minus the reference, so a silent reference must give
    // the input back. 1000 samples are three calls of 256 and a rest of 232, which also exercises
    // the flush.
    EXPECT_EQ(manager->process(audio), audio);
    EXPECT_TRUE(fs::exists(bundle() / "model.mil"));
    for (const auto& other : ModelNames::HushlineVQE::allModels()) {
        if (other != name) {
            EXPECT_FALSE(fs::exists(folder() / other)) << other;
        }
    }

    // "HushlineVQE v1.2/16ms loaded in " + seconds with exactly two decimals + "s".
    EXPECT_EQ(logs.countTimed("INFO HushlineManager: HushlineVQE v1.2/16ms loaded in "), 1u)
        << ::testing::PrintToString(logs.lines());
}

// The truncated program makes the first load fail; the hub then deletes the bundle with its
// companions, downloads it again and loads it a second time.
TEST_F(HushlineManagerLoadingTest, ACorruptCacheIsPurgedWithItsCompanionsAndDownloadedOnce) {
    publish();
    writeCorruptCache();
    auto manager = load();
    const auto audio = testing::hushline::ramp(700, 9);
    EXPECT_EQ(manager->process(audio), audio);
    EXPECT_EQ(logs.count("WARN DownloadUtils: First load failed: "), 1u);
    // A count of exactly one shows that the recovery ran once and did not loop.
    EXPECT_EQ(logs.count("INFO DownloadUtils: Deleting " + name + " and re-downloading\u2026"), 1u);
    EXPECT_FALSE(fs::exists(folder() / (name + ".partial")));
    EXPECT_FALSE(fs::exists(folder() / (name + ".partial.etag")));
    // Equality with the published program shows that the truncated file was really replaced.
    EXPECT_EQ(readText(bundle() / "model.mil"), readText(staging / name / "model.mil"));
}

TEST_F(HushlineManagerLoadingTest, OfflineTheCorruptCacheIsKeptAndTheErrorReachesTheCaller) {
    publish();
    writeCorruptCache();
    // Kept to show after the failed load that the cached file was not touched.
    const std::string truncated = readText(bundle() / "model.mil");
    ModelHub::setOfflineMode(true);
    EXPECT_THROW(load(), platform::coreml::MLModelError);
    // The offline switch is static and outlives this test's objects, so it is reset before the
    // checks. EXPECT_THROW does not leave the test when it fails, so the reset is still reached.
    ModelHub::setOfflineMode(false);
    EXPECT_EQ(logs.count("WARN DownloadUtils: Offline mode: load failed and re-download blocked. "), 1u);
    // The manager logs its load line after the model is in place, so a failed load must not
    // produce it.
    EXPECT_EQ(logs.count("HushlineManager: HushlineVQE"), 0u);
    EXPECT_EQ(readText(bundle() / "model.mil"), truncated);
    EXPECT_TRUE(fs::exists(folder() / (name + ".partial")));
    // The intact bundle is available on the hub, so an empty request list shows that no download
    // was even tried.
    EXPECT_TRUE(hub.requests().empty());

    // Nothing cached at all: the download error itself.
    fs::remove_all(folder());
    ModelHub::setOfflineMode(true);
    // With no files to load, the failure comes from the download side, hence another error type
    // than for the unreadable bundle above.
    EXPECT_THROW(load(), DownloadError);
    ModelHub::setOfflineMode(false);
}

}  // namespace
}  // namespace aurelon
