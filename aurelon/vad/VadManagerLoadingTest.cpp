#include <fstream>

#include <gtest/gtest.h>

#include "aurelon/shared/download/DownloadError.h"
#include "aurelon/shared/download/ModelHub.h"
#include "aurelon/shared/download/ModelNames.h"
#include "aurelon/shared/download/ModelRegistry.h"
#include "aurelon/vad/VadManager.h"
#include "platform/coreml/MLModelError.h"
#include "platform/foundation/Directories.h"
#include "testing/hub/HubTestSupport.h"
#include "testing/vad/VadModels.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::size_t filesIn(const fs::path& folder) {
    std::size_t count = 0;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it)
        count += it->is_regular_file() ? 1 : 0;
    return count;
}

// The Silero repository on a local hub; the manager's base folder is `models`, so the bundle lives in
// models/Models/<repository folder>.
class VadManagerLoadingTest : public ::testing::HubTest {
protected:
    const Repo repo = Repo::vad;
    const std::string name = ModelNames::VAD::sileroVadFile;
    ::testing::TemporaryDirectory staging{"voxtil-vad-staging"};

    fs::path folder() const { return models / "Models" / repo.folderName(); }
    fs::path bundle() const { return folder() / name; }

    void publish() {
        ::testing::vad::writeSileroBundle(staging / name);
        hub.addTree(repo.remotePath(), staging / name, repo.subPath() ? *repo.subPath() + "/" + name : name,
                    {}, ModelRegistry::mapRevision(repo.remotePath(), repo.revision()));
    }

    // A cached bundle that passes the cache's checks (its program still ends in a brace) but that the
    // runtime cannot read, with the companions a broken download leaves beside it.
    void writeCorruptCache() {
        ::testing::vad::writeSileroBundle(bundle());
        const std::string program = readText(bundle() / "model.mil");
        std::ofstream(bundle() / "model.mil", std::ios::trunc | std::ios::binary)
            << program.substr(0, program.find('}') + 1);
        std::ofstream(folder() / (name + ".partial")) << "partial";
        std::ofstream(folder() / (name + ".partial.etag")) << "\"etag\"";
    }

    std::unique_ptr<VadManager> load(const DownloadProgressHandler& progress = {}) {
        return std::make_unique<VadManager>(VadConfig{}, models.path(), progress, config);
    }
};

TEST_F(VadManagerLoadingTest, TheModelIsDownloadedOnFirstUseAndLoaded) {
    publish();
    double lastFraction = -1;
    auto manager = load([&](const DownloadProgress& progress) { lastFraction = progress.fractionCompleted; });
    EXPECT_TRUE(manager->isAvailable());
    EXPECT_TRUE(fs::exists(bundle() / "model.mil"));
    EXPECT_EQ(lastFraction, 1.0);
    EXPECT_EQ(manager->processChunk(std::vector<float>(4096, 0.375f)).probability, 0.375f);

    EXPECT_EQ(logs.count("INFO VadManager: VAD model loaded successfully"), 1u);
    // "VAD system initialized in " + seconds with exactly two decimals + "s".
    const auto lines = logs.lines();
    const std::string prefix = "INFO VadManager: VAD system initialized in ";
    const auto initialized = std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
        if (line.rfind(prefix, 0) != 0 || line.back() != 's') return false;
        const std::string seconds = line.substr(prefix.size(), line.size() - prefix.size() - 1);
        const auto point = seconds.find('.');
        return point != std::string::npos && point > 0 && seconds.size() - point == 3 &&
               seconds.find_first_not_of("0123456789.") == std::string::npos;
    });
    EXPECT_EQ(initialized, 1) << ::testing::PrintToString(lines);

    // A second manager loads from the cache without fetching a file.
    hub.clearRequests();
    EXPECT_TRUE(load()->isAvailable());
    EXPECT_TRUE(hub.requests("/resolve/").empty());
}

TEST_F(VadManagerLoadingTest, WithoutABaseFolderTheModelsLiveUnderApplicationSupport) {
    publish();
    const platform::foundation::ScopedDirectoryOverride support(
        platform::foundation::Directories::Kind::dataHome, models / "support");
    VadManager manager;
    EXPECT_TRUE(manager.isAvailable());
    EXPECT_TRUE(
        fs::exists(models / "support" / "Aurelon" / "Models" / repo.folderName() / name / "model.mil"));
}

TEST_F(VadManagerLoadingTest, ACorruptCacheIsPurgedWithItsCompanionsAndDownloadedOnce) {
    publish();
    writeCorruptCache();
    auto manager = load();
    EXPECT_EQ(manager->processChunk(std::vector<float>(4096, 0.5f)).probability, 0.5f);
    EXPECT_EQ(logs.count("WARN DownloadUtils: First load failed: "), 1u);
    EXPECT_EQ(logs.count("INFO DownloadUtils: Deleting " + name + " and re-downloading\u2026"), 1u);
    EXPECT_FALSE(fs::exists(folder() / (name + ".partial")));
    EXPECT_FALSE(fs::exists(folder() / (name + ".partial.etag")));
    EXPECT_EQ(readText(bundle() / "model.mil"), readText(staging / name / "model.mil"));
    EXPECT_EQ(hub.requests("/resolve/").size(), filesIn(staging / name));
}

TEST_F(VadManagerLoadingTest, OfflineTheCorruptCacheIsKeptAndTheFirstErrorReachesTheCaller) {
    publish();
    writeCorruptCache();
    const std::string truncated = readText(bundle() / "model.mil");
    ModelHub::setOfflineMode(true);
    EXPECT_THROW(load(), platform::coreml::MLModelError);
    ModelHub::setOfflineMode(false);
    EXPECT_EQ(logs.count("WARN DownloadUtils: Offline mode: load failed and re-download blocked. "), 1u);
    EXPECT_EQ(logs.count("VAD model loaded successfully"), 0u);
    EXPECT_EQ(readText(bundle() / "model.mil"), truncated);
    EXPECT_TRUE(fs::exists(folder() / (name + ".partial")));
    EXPECT_TRUE(fs::exists(folder() / (name + ".partial.etag")));
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(VadManagerLoadingTest, OfflineWithNothingCachedNoManagerResults) {
    ModelHub::setOfflineMode(true);
    EXPECT_THROW(load(), DownloadError);
    ModelHub::setOfflineMode(false);
    EXPECT_EQ(logs.count("VAD system initialized"), 0u);
}

}  // namespace
}  // namespace aurelon
