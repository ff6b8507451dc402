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

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The enhancement repository on a local hub, with all four bundles published; the manager keeps its
// cache in models/<repository folder>.
class HushlineManagerLoadingTest : public ::testing::HubTest {
protected:
    const Repo repo = Repo::hushline;
    const HushlineConfig enhancement{HushlineVariant::v12, HushlineChunk::realtime16ms,
                                     platform::coreml::MLComputeUnits::cpuOnly};
    const std::string name = ModelNames::HushlineVQE::modelFile(enhancement.variant, enhancement.chunk);
    ::testing::TemporaryDirectory staging{"voxtil-hushline-staging"};

    fs::path folder() const { return models / repo.folderName(); }
    fs::path bundle() const { return folder() / name; }

    void publish() {
        for (auto variant : allHushlineVariants()) {
            for (auto chunk : allHushlineChunks()) {
                const auto file = ModelNames::HushlineVQE::modelFile(variant, chunk);
                testing::hushline::HushlineModelOptions options;
                options.samplesPerCall = samplesPerCall(chunk);
                testing::hushline::writeHushlineBundle(staging / file, options);
                hub.addTree(repo.remotePath(), staging / file,
                            repo.subPath() ? *repo.subPath() + "/" + file : file, {},
                            ModelRegistry::mapRevision(repo.remotePath(), repo.revision()));
            }
        }
    }

    // A cached bundle that passes the cache's checks but that the runtime cannot read, with the
    // companions a broken download leaves beside it.
    void writeCorruptCache() {
        testing::hushline::HushlineModelOptions options;
        options.samplesPerCall = 256;
        testing::hushline::writeHushlineBundle(bundle(), options);
        const std::string program = readText(bundle() / "model.mil");
        std::ofstream(bundle() / "model.mil", std::ios::trunc | std::ios::binary)
            << program.substr(0, program.find('}') + 1);
        std::ofstream(folder() / (name + ".partial")) << "partial";
        std::ofstream(folder() / (name + ".partial.etag")) << "\"etag\"";
    }

    std::unique_ptr<HushlineManager> load() {
        return std::make_unique<HushlineManager>(
            enhancement, HushlineManager::CacheLocation{models.path(), config}, DownloadProgressHandler{});
    }
};

TEST_F(HushlineManagerLoadingTest, OnlyTheConfiguredBundleIsDownloadedAndTheLoadIsLogged) {
    publish();
    auto manager = load();
    const auto audio = testing::hushline::ramp(1000, 2);
    EXPECT_EQ(manager->process(audio), audio);
    EXPECT_TRUE(fs::exists(bundle() / "model.mil"));
    for (const auto& other : ModelNames::HushlineVQE::allModels()) {
        if (other != name) {
            EXPECT_FALSE(fs::exists(folder() / other)) << other;
        }
    }

    // "HushlineVQE v1.2/16ms loaded in " + seconds with exactly two decimals + "s".
    const auto lines = logs.lines();
    const std::string prefix = "INFO HushlineManager: HushlineVQE v1.2/16ms loaded in ";
    const auto loaded = std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        if (line.rfind(prefix, 0) != 0 || line.back() != 's') return false;
        const std::string seconds = line.substr(prefix.size(), line.size() - prefix.size() - 1);
        const auto point = seconds.find('.');
        return point != std::string::npos && point > 0 && seconds.size() - point == 3 &&
               seconds.find_first_not_of("0123456789.") == std::string::npos;
    });
    EXPECT_EQ(loaded, 1) << ::testing::PrintToString(lines);
}

TEST_F(HushlineManagerLoadingTest, ACorruptCacheIsPurgedWithItsCompanionsAndDownloadedOnce) {
    publish();
    writeCorruptCache();
    auto manager = load();
    const auto audio = testing::hushline::ramp(700, 9);
    EXPECT_EQ(manager->process(audio), audio);
    EXPECT_EQ(logs.count("WARN DownloadUtils: First load failed: "), 1u);
    EXPECT_EQ(logs.count("INFO DownloadUtils: Deleting " + name + " and re-downloading\u2026"), 1u);
    EXPECT_FALSE(fs::exists(folder() / (name + ".partial")));
    EXPECT_FALSE(fs::exists(folder() / (name + ".partial.etag")));
    EXPECT_EQ(readText(bundle() / "model.mil"), readText(staging / name / "model.mil"));
}

TEST_F(HushlineManagerLoadingTest, OfflineTheCorruptCacheIsKeptAndTheErrorReachesTheCaller) {
    publish();
    writeCorruptCache();
    const std::string truncated = readText(bundle() / "model.mil");
    ModelHub::setOfflineMode(true);
    EXPECT_THROW(load(), platform::coreml::MLModelError);
    ModelHub::setOfflineMode(false);
    EXPECT_EQ(logs.count("WARN DownloadUtils: Offline mode: load failed and re-download blocked. "), 1u);
    EXPECT_EQ(logs.count("HushlineManager: HushlineVQE"), 0u);
    EXPECT_EQ(readText(bundle() / "model.mil"), truncated);
    EXPECT_TRUE(fs::exists(folder() / (name + ".partial")));
    EXPECT_TRUE(hub.requests().empty());

    // Nothing cached at all: the download error itself.
    fs::remove_all(folder());
    ModelHub::setOfflineMode(true);
    EXPECT_THROW(load(), DownloadError);
    ModelHub::setOfflineMode(false);
}

}  // namespace
}  // namespace aurelon
