/*
 * Runs ChatterboxModels::load against a local hub that serves a scripted repository, with the
 * cache in a separate folder below the same test root. A test first brings the cache into some
 * state (complete, lacking names, or holding spoiled files), then calls load and judges it by the
 * requests the hub recorded, the log lines and the files left on disk. The hub's request list and
 * the log build up within a test, so a test that loads several times clears them or counts across
 * all its loads.
 */
#include "aurelon/tts/chatterbox/ChatterboxModels.h"

#include <gtest/gtest.h>

#include <stop_token>

#include "aurelon/shared/download/AssetDownloader.h"
#include "aurelon/shared/download/ModelHub.h"
#include "aurelon/shared/download/ModelNames.h"
#include "aurelon/tts/chatterbox/ChatterboxError.h"
#include "platform/coreml/MLModel.h"
#include "platform/dispatch/TaskGroup.h"
#include "testing/chatterbox/ChatterboxModelSet.h"
#include "testing/hub/HubTestSupport.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace tc = testing::chatterbox;
using Names = ModelNames::Chatterbox;

// A hub publishing the scripted repository and a cache root below which the code keeps its folder.
class ChatterboxModelsTest : public testing::HubTest {
protected:
    ChatterboxModelsTest() {
        tc::writeRepository(hubRepo());
        hub.addTree(Repo(Repo::chatterbox).remotePath(), hubRepo(), "");
    }

    fs::path hubRepo() const { return models / "hub"; }
    fs::path cache() const { return models / "cache"; }
    fs::path repoDir() const { return cache() / Repo(Repo::chatterbox).folderName(); }

    // The whole repository in the cache, then without `missing`.
    void fillCache(const std::vector<std::string>& missing = {}) {
        // fs::copy makes the last folder of its target but not the parents, so the cache root has
        // to exist first. The copy has no overwrite option and fails on files already there, which
        // is why tests that loop over cases remove the cache before filling it again.
        fs::create_directories(repoDir());
        fs::copy(hubRepo(), repoDir(), fs::copy_options::recursive);
        for (const auto& name : missing) fs::remove_all(repoDir() / name);
    }

    std::shared_ptr<const ChatterboxModels> load(std::stop_token stop = {}) {
        return ChatterboxModels::load(cache(), {}, stop, tc::dimensions());
    }

    std::size_t gets(const std::string& pathPart) const {
        std::size_t count = 0;
        // Adds 1 for a GET and 0 for any other method, so a HEAD for the same path does not count
        // as a fetch.
        for (const auto& request : hub.requests(pathPart)) count += request.method == "GET";
        return count;
    }

    std::vector<std::string> modelLogLines() const {
        std::vector<std::string> out;
        // Lines of every level match, so a test comparing the whole list also fails on an
        // unexpected warning.
        for (const auto& line : logs.lines())
            if (line.find("ChatterboxModels: ") != std::string::npos) out.push_back(line);
        return out;
    }

    void truncateTables() {
        // The bytes are read before the stream opens, because opening with trunc empties the file.
        // Half a file still exists, so it passes a presence check and fails only when it is
        // parsed.
        const std::string bytes = testing::readText(repoDir() / Names::tablesFile);
        std::ofstream(repoDir() / Names::tablesFile, std::ios::binary | std::ios::trunc)
            << bytes.substr(0, bytes.size() / 2);
    }
};

TEST_F(ChatterboxModelsTest, ACompleteCacheLoadsWithoutTheNetwork) {
    fillCache();
    int reports = 0;
    // Calls load directly because the fixture's helper passes an empty progress handler.
    const auto set = ChatterboxModels::load(
        cache(), [&](const DownloadProgress&) { ++reports; }, {}, tc::dimensions());
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_EQ(reports, 0);
    EXPECT_EQ(modelLogLines(),
              std::vector<std::string>{"INFO ChatterboxModels: Chatterbox assets found in cache at " +
                                       repoDir().string()});
    EXPECT_EQ(set->repoDir, repoDir());
    for (const auto& model : {set->prefill, set->decode, set->flow, set->vocoder})
        EXPECT_EQ(model->configuration().computeUnits, platform::coreml::MLComputeUnits::cpuAndGPU);
    EXPECT_EQ(set->tables.textEmb.rows, 2454);
    // 25 tokens go with 50 rows of promptFeat, as the voice check wants two rows per token.
    EXPECT_EQ(set->voice.promptTokens.size(), 25u);
}

TEST_F(ChatterboxModelsTest, AMissingTokenizerRunsTheDownloadAndOneFetch) {
    fillCache({Names::tokenizerFile});
    load();
    EXPECT_TRUE(logs.contains("Downloading Chatterbox Multilingual CoreML assets from HuggingFace…"));
    EXPECT_EQ(gets("/resolve/main/" + Names::tokenizerFile), 1u);
    // The tables are still in the cache, and a file that is present is not requested again.
    EXPECT_EQ(gets("/resolve/main/" + Names::tablesFile), 0u);
    EXPECT_TRUE(fs::exists(repoDir() / Names::tokenizerFile));
}

TEST_F(ChatterboxModelsTest, ARefusedFileFailsNamingItAndKeepsTheFilesBeforeIt) {
    struct Case {
        std::string failing;
        std::vector<std::string> kept;
    };
    // The two cases pin the fetch order: when the tables fail nothing has been stored yet, and
    // when the tokenizer fails the tables and the voice are already on disk.
    const Case cases[] = {{Names::tablesFile, {}},
                          {Names::tokenizerFile, {Names::tablesFile, Names::defaultVoiceFile}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing);
        fs::remove_all(cache());
        // Removes just the auxiliary files, so the compiled models stay cached.
        fillCache(Names::auxFiles());
        hub.injectFault(c.failing, testing::LocalHub::Fault::httpStatus(404));
        try {
            load();
            // Without this, a load that wrongly succeeded would pass unnoticed.
            ADD_FAILURE() << "loaded";
        } catch (const AssetDownloader::Error& error) {
            EXPECT_STREQ(
                error.what(),
                ("Unexpected response (status 404) while downloading chatterbox " + c.failing).c_str());
        }
        for (const auto& name : c.kept) EXPECT_TRUE(fs::exists(repoDir() / name)) << name;
        // The next case needs the tables to arrive, so the fault on them must not outlive this
        // one.
        hub.clearFaults();
    }
}

TEST_F(ChatterboxModelsTest, UnreadableAuxFilesAreFetchedAgainOnce) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> spoil;
    };
    const Case cases[] = {
        {"truncated tables", [&](const fs::path&) { truncateTables(); }},
        // An id at or past the text embedding's rows is refused like any other unreadable file.
        {"tokenizer id past the rows",
         [](const fs::path& repo) {
             // The table's rows are 0 to 2453, which makes 2454 the smallest id that must be
             // refused.
             std::ofstream(repo / Names::tokenizerFile, std::ios::trunc) << tc::tokenizerJson(2454);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(cache());
        fillCache();
        c.spoil(repoDir());
        logs.clear();
        hub.clearRequests();
        const auto set = load();
        EXPECT_EQ(logs.count("WARN ChatterboxModels: Aux assets failed to load ("), 1u);
        EXPECT_TRUE(logs.contains("); re-fetching"));
        // One spoiled file brings a fetch of all the auxiliary files, since the failure does not
        // say which of them to replace.
        for (const auto& name : Names::auxFiles()) EXPECT_EQ(gets("/resolve/main/" + name), 1u) << name;
        EXPECT_EQ(set->tables.textEmb.values.size(), 2454u * 16);
    }
}

TEST_F(ChatterboxModelsTest, OfflineOrStoppedTheUnreadableFilesStay) {
    fillCache();
    truncateTables();
    const auto truncated = fs::file_size(repoDir() / Names::tablesFile);
    HFClient::setOfflineMode(true);
    EXPECT_THROW(load(), ChatterboxError);
    // The mode is set on the class, not on an object, so it has to be switched back before the
    // second half. EXPECT_THROW does not leave the test when it fails, so this line is still
    // reached.
    HFClient::setOfflineMode(false);
    EXPECT_EQ(
        logs.count("WARN ChatterboxModels: Offline mode: aux assets failed to load and re-fetch blocked. "),
        1u);
    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(load(stop.get_token()), platform::dispatch::CancellationError);
    // Covers both loads, as the request list is not cleared between them.
    EXPECT_TRUE(hub.requests().empty());
    // An unchanged size shows the truncated file was neither deleted nor replaced by the full one.
    EXPECT_EQ(fs::file_size(repoDir() / Names::tablesFile), truncated);
    for (const auto& name : Names::auxFiles()) EXPECT_TRUE(fs::exists(repoDir() / name)) << name;
}

TEST_F(ChatterboxModelsTest, AnEmptyCacheDownloadsEverything) {
    const auto set = load();
    EXPECT_TRUE(fs::exists(repoDir() / Names::decodeFile / "model.mil"));
    // Exactly one GET each: the repository download and the one-by-one fetch must not both bring
    // the same file.
    for (const auto& name : Names::auxFiles()) EXPECT_EQ(gets("/resolve/main/" + name), 1u) << name;
    EXPECT_EQ(set->voice.embedding.size(), 192u);
}

}  // namespace
}  // namespace aurelon
