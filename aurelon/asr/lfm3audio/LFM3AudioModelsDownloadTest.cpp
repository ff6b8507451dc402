// Downloading and loading the pack from a model hub on 127.0.0.1: the files each variant asks for,
// the Core AI refusal, and which load failures purge the cache and which keep it.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "aurelon/asr/lfm3audio/LFM3AudioError.h"
#include "aurelon/asr/lfm3audio/LFM3AudioManager.h"
#include "aurelon/asr/lfm3audio/LFM3AudioModels.h"
#include "aurelon/asr/lfm3audio/LFM3AudioTestSupport.h"
#include "aurelon/shared/download/ModelHub.h"
#include "aurelon/tts/lfm3audio/LFM3AudioSpeechModels.h"
#include "aurelon/shared/download/ModelNames.h"
#include "aurelon/shared/download/ModelRegistry.h"
#include "aurelon/shared/download/Repo.h"
#include "platform/coreml/MLModelError.h"
#include "platform/foundation/Directories.h"
#include "testing/hub/HubTestSupport.h"
#include "testing/lfm3/ScriptedPack.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace lfm3 = testing::lfm3;
using platform::foundation::Directories;

// Runs the real download and load path against a hub that serves a scripted pack, then judges it
// by the requests the hub saw, the log lines and the files left in the cache folder. A test first
// publishes the pack, because the hub has nothing to serve until then. It then loads once or more
// and clears the recorded requests between loads, so that each check sees only its own traffic.
// Free disk space is scripted through one global probe, which lets the space rules be tested on
// any machine.
class FreeDisk {
public:
    // The probe captures the value by copy, so it does not depend on the constructor's argument
    // staying alive. An empty optional stands for free space that could not be measured, which
    // differs from a measured 0.
    explicit FreeDisk(std::optional<std::int64_t> bytes) {
        LFM3AudioConfig::setFreeDiskProbe([bytes] { return bytes; });
    }
    // Clears the probe and does not put back an earlier one, so the object created last decides
    // until it ends.
    ~FreeDisk() { LFM3AudioConfig::setFreeDiskProbe({}); }
};

std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class LFM3AudioModelsDownloadTest : public ::testing::HubTest {
protected:
    // Runs before publish(), which writes whatever contents_ describes at that moment. At two
    // bytes per value the table takes 64 x 2048 x 2 = 262,144 bytes.
    LFM3AudioModelsDownloadTest() {
        // A small table: these tests load the pack, they do not run it.
        contents_.layout.embeddingShape = {64, 2048};
        // publish() walks all twelve required entries, so the speech files have to exist in
        // staging even for tests that load recognition only.
        contents_.speechFiles = true;
    }

    // Where the cache keeps this pack, given that dataHome_ points the data directory at `models`.
    // Tests use it to remove, edit or inspect the cached files.
    fs::path folder() const { return models / "Aurelon" / "Models" / repo_.folderName(); }
    // The revision as it appears in request paths. Publishing and counting both go through here,
    // so the two cannot disagree about it.
    std::string revision() const { return ModelRegistry::mapRevision(repo_.remotePath(), repo_.revision()); }

    // Publishes all twelve files of the pack written in `staging`.
    void publish() {
        lfm3::writePack(staging_.path(), contents_);
        for (const auto& name : ModelNames::LFM3Audio::requiredModels(std::nullopt)) {
            // A compiled model is a directory, so it is published as a tree of files under its own
            // name; the other entries are single files.
            if (name.ends_with(".mlmodelc")) {
                hub.addTree(repo_.remotePath(), staging_ / name, name, {}, revision());
            } else if (name == ModelNames::LFM3Audio::embeddingFile || name.ends_with("codebook_embedding.f16.bin") ||
                       name.ends_with("depth_tables.f16.bin")) {
                // Tables of real size: served as holes, never read into memory.
                hub.addSparseFile(repo_.remotePath(), name, fs::file_size(staging_ / name),
                                  {testing::HubContentId::none}, revision());
            } else {
                hub.addFile(repo_.remotePath(), name, readText(staging_ / name), {}, revision());
            }
        }
    }

    // The pack entries whose files the hub was asked for.
    std::set<std::string> requestedEntries() const {
        // Reduces the requested paths to pack entries: a request for
        // "coreml/LFM3-Head-int8b32.mlmodelc/model.mil" counts as
        // "coreml/LFM3-Head-int8b32.mlmodelc". Being a set, it counts an entry once however many
        // of its files were fetched.
        std::set<std::string> entries;
        const std::string marker = "/resolve/" + revision() + "/";
        for (const auto& request : hub.requests("/resolve/")) {
            const auto at = request.path.find(marker);
            if (at == std::string::npos) continue;
            const std::string path = request.path.substr(at + marker.size());
            // The "/" after the name keeps an entry from matching another path that merely begins
            // with the same letters.
            for (const auto& name : ModelNames::LFM3Audio::requiredModels(std::nullopt))
                if (path == name || path.starts_with(name + "/")) entries.insert(name);
        }
        return entries;
    }
    std::size_t fetches(const std::string& path) const {
        std::size_t n = 0;
        // Only GET requests count, so a request that asks for headers alone does not pass for a
        // download.
        for (const auto& request : hub.requests("/resolve/" + revision() + "/" + path))
            n += request.method == "GET" ? 1 : 0;
        return n;
    }

    const Repo repo_ = Repo::lfm3Audio;
    lfm3::PackContents contents_;
    testing::TemporaryDirectory staging_{"lfm3-staging"};
    // Built after the base class, whose `models` directory it needs, and undone before that
    // directory goes away.
    platform::foundation::ScopedDirectoryOverride dataHome_{Directories::Kind::dataHome, models.path()};
    // Unknown free space is the default, so the real disk of the machine does not affect a test
    // that sets no figure of its own.
    FreeDisk free_{std::nullopt};
};

TEST_F(LFM3AudioModelsDownloadTest, RecognitionAsksForSevenFilesAndSpeechForTwelve) {
    publish();
    auto manager = LFM3AudioManager::downloadAndLoad(LFM3AudioBackend::coreML, false, {}, {}, config);
    EXPECT_FALSE(manager->includesSpeech());
    EXPECT_EQ(manager->backend(), LFM3AudioBackend::coreML);
    EXPECT_EQ(requestedEntries(), ModelNames::LFM3Audio::requiredModels("recognition"));
    EXPECT_EQ(requestedEntries().size(), 7u);
    EXPECT_EQ(logs.count("INFO LFM3AudioModels: Loaded LFM3-Audio-2B (coreml, speech: false)"), 1u);
    // Forgets the first download, so the next check shows that a complete cache is loaded without
    // asking the hub for any entry.
    hub.clearRequests();
    LFM3AudioModels::downloadAndLoad(LFM3AudioBackend::coreML, false, {}, {}, config);
    EXPECT_TRUE(requestedEntries().empty());

    // With speech: all twelve, and the speech models load.
    fs::remove_all(folder());
    hub.clearRequests();
    const auto speaking = LFM3AudioModels::downloadAndLoad(LFM3AudioBackend::coreML, true, {}, {}, config);
    EXPECT_TRUE(speaking.includesSpeech);
    ASSERT_NE(speaking.speech, nullptr);
    EXPECT_EQ(speaking.speech->codec.size(), 3u);
    EXPECT_EQ(requestedEntries(), ModelNames::LFM3Audio::requiredModels(std::nullopt));
    EXPECT_EQ(requestedEntries().size(), 12u);
    EXPECT_EQ(logs.count("INFO LFM3AudioModels: Loaded LFM3-Audio-2B (coreml, speech: true)"), 1u);
    hub.clearRequests();
    const auto manager2 = LFM3AudioManager::downloadAndLoad(LFM3AudioBackend::coreML, true, {}, {}, config);
    EXPECT_TRUE(manager2->includesSpeech());
    EXPECT_NE(manager2->speech(), nullptr);
    EXPECT_TRUE(requestedEntries().empty());
}

TEST_F(LFM3AudioModelsDownloadTest, TheCoreAIBackendIsRefusedBeforeAnyDownload) {
    publish();
    const std::string message =
        "The LFM3-Audio Core AI backend needs macOS 27 / iOS 27 (Core AI); use .coreML";
    EXPECT_EQ(lfm3Failure(
                  [&] { LFM3AudioModels::downloadAndLoad(LFM3AudioBackend::coreAI, false, {}, {}, config); }),
              message);
    EXPECT_EQ(lfm3Failure(
                  [&] { LFM3AudioManager::downloadAndLoad(LFM3AudioBackend::coreAI, true, {}, {}, config); }),
              message);
    // Checks all requests, not only those for files, so even a listing of the repository before
    // the refusal would fail here.
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_FALSE(fs::exists(folder()));
}

TEST_F(LFM3AudioModelsDownloadTest, ADamagedPackIsDownloadedAgainWhateverTheFreeSpace) {
    publish();
    // Complete by the cache's rules, but not a program the runtime can read.
    const std::string program = "coreml/LFM3-Head-int8b32.mlmodelc/model.mil";
    // Published after the tree, so it takes the place of the good program under the same path. The
    // hub keeps serving it, so the second download fails like the first and the runtime's error
    // reaches the caller.
    hub.addFile(repo_.remotePath(), program, "program(1.3)\n{\n    not a function\n}\n", {}, revision());
    // 10 GB is below the 30 GB threshold, yet the error must not become lowDiskSpace: an
    // unreadable program does not point to missing space.
    FreeDisk low(10'000'000'000);
    EXPECT_THROW(LFM3AudioModels::downloadAndLoad(LFM3AudioBackend::coreML, false, {}, {}, config),
                 platform::coreml::MLModelError);
    EXPECT_EQ(fetches(program), 2u);
    // The configuration was intact, so a second fetch of it shows that the whole cache was purged
    // and not just the damaged model.
    EXPECT_EQ(fetches("assets/config.json"), 2u);
    EXPECT_EQ(logs.count("Deleting cache and re-downloading"), 1u);
}

TEST_F(LFM3AudioModelsDownloadTest, ASpaceFailureBelowTheThresholdKeepsTheCache) {
    publish();
    LFM3AudioModels::downloadAndLoad(LFM3AudioBackend::coreML, false, {}, {}, config);
    // The head now comes as a package, whose compiled form cannot be written.
    lfm3::PackContents asPackage = contents_;
    asPackage.layout.headAsPackage = true;
    lfm3::writePack(staging_ / "package", asPackage);
    // The copy gets a new name because a compiled model is preferred over a package of the same
    // name, and the cached head is already compiled. "Spare" has only a package, so loading has to
    // compile it.
    fs::copy(staging_ / "package/coreml/LFM3-Head-int8b32.mlpackage", folder() / "coreml/Spare.mlpackage",
             fs::copy_options::recursive);
    {
        const fs::path path = folder() / "assets/config.json";
        auto json = nlohmann::json::parse(readText(path));
        json["head"]["package"] = "Spare.mlpackage";
        std::ofstream(path, std::ios::trunc) << json.dump();
    }
    // A regular file stands in for the temporary directory, so nothing can be created beneath it
    // and compiling fails on the write.
    std::ofstream(staging_ / "not-a-folder") << "x";
    platform::foundation::ScopedDirectoryOverride temporary(Directories::Kind::temporary,
                                                            staging_ / "not-a-folder");

    struct Case {
        std::optional<std::int64_t> free;
        bool offline;
        std::string error;  // "" for the runtime's own error
    };
    const std::string low =
        " GB free disk; the system likely purged Core ML's compile cache mid-load. Free at least 30 GB and "
        "retry: ";
    // The threshold is strict and the figure is cut, not rounded: 29,999,999,999 bytes reads as 29
    // GB and is refused, while 30,000,000,000 is enough. Unknown space is not taken as low. A
    // purge in one row would delete the package and edited configuration that the next rows rely
    // on.
    const Case cases[] = {
        {10'000'000'000, false, "LFM3-Audio failed to load with 10" + low},
        {29'999'999'999, true, "LFM3-Audio failed to load with 29" + low},
        {30'000'000'000, true, ""},
        {std::nullopt, true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.free ? std::to_string(*c.free) : "unknown");
        FreeDisk free(c.free);
        ModelHub::setOfflineMode(c.offline);
        hub.clearRequests();
        try {
            LFM3AudioModels::downloadAndLoad(LFM3AudioBackend::coreML, false, {}, {}, config);
            ADD_FAILURE() << "loaded";
        } catch (const LFM3AudioError& e) {
            ASSERT_FALSE(c.error.empty()) << e.what();
            EXPECT_EQ(e.kind(), LFM3AudioError::Kind::lowDiskSpace);
            // Reading the optional is valid here, since the rows that expect this error all give a
            // figure.
            EXPECT_EQ(e.freeBytes(), *c.free);
            EXPECT_TRUE(std::string(e.what()).starts_with(c.error)) << e.what();
            // The runtime's own message is kept in the detail, so the low-space error still tells
            // which package failed.
            EXPECT_NE(e.detail().find("Spare.mlpackage: cannot create "), std::string::npos) << e.detail();
        } catch (const platform::coreml::MLModelError& e) {
            EXPECT_TRUE(c.error.empty()) << e.what();
        }
        // Holds for the first row too, which is online: lowDiskSpace ends the attempt with no
        // second download.
        EXPECT_TRUE(requestedEntries().empty());
    }
    // Offline mode is global, so it is switched back for whatever runs next in this process.
    ModelHub::setOfflineMode(false);
    // Nothing was purged.
    EXPECT_EQ(nlohmann::json::parse(readText(folder() / "assets/config.json"))["head"]["package"],
              "Spare.mlpackage");
    EXPECT_EQ(logs.count("Deleting cache and re-downloading"), 0u);
}

}  // namespace
}  // namespace aurelon
