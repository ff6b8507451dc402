/*
 * Checks how a Nano model set gets from a hub to memory, with a local hub serving the files and a
 * cache folder that each test prepares. The tests remove or spoil chosen files, load, and then
 * read the hub's request list, the logs and the loaded values to see what was fetched and how
 * often. They cover the two capacities sharing a folder, the single refetch of the auxiliary files
 * and a download that fails part way.
 */
#include "aurelon/tts/chatterbox/nano/ChatterboxNanoModels.h"

#include <gtest/gtest.h>

#include <fstream>

#include "aurelon/shared/download/AssetDownloader.h"
#include "aurelon/shared/download/ModelNames.h"
#include "aurelon/tts/chatterbox/ChatterboxError.h"
#include "platform/coreml/MLModel.h"
#include "testing/chatterbox/ChatterboxNanoModelSet.h"
#include "testing/hub/HubTestSupport.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace tc = testing::chatterbox;
using Names = ModelNames::ChatterboxNano;
using Capacity = ChatterboxNanoOutputCapacity;

// A hub publishing the scripted repository with both capacities, and a cache root below which the
// code keeps its folder.
class ChatterboxNanoModelsTest : public testing::HubTest {
protected:
    // The constructor publishes the repository but leaves the cache empty; a test calls fillCache
    // before it loads.
    ChatterboxNanoModelsTest() {
        tc::writeNanoRepository(hubRepo());
        hub.addTree(Repo(Repo::chatterboxNano).remotePath(), hubRepo(), "");
    }

    // The published copy and the cache are sibling folders, so emptying or spoiling the cache
    // leaves the hub's files intact.
    fs::path hubRepo() const { return models / "hub"; }
    fs::path cache() const { return models / "cache"; }
    fs::path repoDir() const { return cache() / Repo(Repo::chatterboxNano).folderName(); }

    // The repository in the cache without `missing`.
    void fillCache(const std::vector<std::string>& missing = {}) {
        // Emptying the folder first keeps files of an earlier case in the same test from surviving
        // into the next one.
        fs::remove_all(cache());
        fs::create_directories(repoDir());
        fs::copy(hubRepo(), repoDir(), fs::copy_options::recursive);
        // The recursive removal serves both kinds of entry, since a model bundle is a directory
        // and an auxiliary file is a single file.
        for (const auto& name : missing) fs::remove_all(repoDir() / name);
    }

    std::shared_ptr<const ChatterboxNanoModels> load(Capacity capacity = Capacity::standard) {
        return ChatterboxNanoModels::load(cache(), capacity, {}, {}, tc::nanoDimensions());
    }

    std::size_t gets(const std::string& pathPart) const {
        std::size_t count = 0;
        // Other methods are left out, so the count tells how often content was asked for. The
        // comparison adds 1 or 0.
        for (const auto& request : hub.requests(pathPart)) count += request.method == "GET";
        return count;
    }

    static void writeBytes(const fs::path& path, const std::string& bytes) {
        // The temporary stream closes at the end of the statement, so the bytes are written out
        // before the caller goes on to load the file.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    }
};

TEST_F(ChatterboxNanoModelsTest, AnExtendedLoadOverAStandardCacheDownloadsTheExtendedVariant) {
    fillCache({Names::flowFileExtended, Names::vocoderFileExtended});
    const auto extended = load(Capacity::extended);
    EXPECT_TRUE(logs.contains(
        "INFO ChatterboxNanoModels: Downloading Chatterbox Nano CoreML assets from HuggingFace…"));
    // The slash after the name matches requests for files inside the bundle directory. The two
    // zero counts below show that bundles of the other capacity, and bundles already in the cache,
    // are not fetched.
    EXPECT_GT(gets("/resolve/main/" + Names::flowFileExtended + "/"), 0u);
    EXPECT_GT(gets("/resolve/main/" + Names::vocoderFileExtended + "/"), 0u);
    EXPECT_EQ(gets("/resolve/main/" + Names::flowFile + "/"), 0u);
    EXPECT_EQ(gets("/resolve/main/" + Names::prefillFile + "/"), 0u);
    EXPECT_EQ(extended->capacity, Capacity::extended);
    // The length of the flow's token input tells which bundle was opened: 1000 here, 500 for the
    // standard set further down.
    EXPECT_EQ(
        extended->flow->modelDescription().inputDescriptionsByName.at("tokens").multiArrayConstraint->shape,
        (std::vector<std::int64_t>{1, 1000}));

    // The standard set then loads from the same folder without a request: the prefill, decode,
    // tables, voice and tokenizer files are the two capacities' common ground.
    hub.clearRequests();
    logs.clear();
    const auto standard = load(Capacity::standard);
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(logs.contains("INFO ChatterboxNanoModels: Chatterbox Nano assets found in cache at " +
                              repoDir().string()));
    EXPECT_EQ(standard->repoDir, extended->repoDir);
    EXPECT_EQ(standard->tables.speechEmb.values, extended->tables.speechEmb.values);
    EXPECT_EQ(standard->voice.promptTokens, extended->voice.promptTokens);
    EXPECT_EQ(
        standard->flow->modelDescription().inputDescriptionsByName.at("tokens").multiArrayConstraint->shape,
        (std::vector<std::int64_t>{1, 500}));
    for (const auto& model : {standard->prefill, standard->decode, standard->flow, standard->vocoder})
        EXPECT_EQ(model->configuration().computeUnits, platform::coreml::MLComputeUnits::cpuAndGPU);
}

TEST_F(ChatterboxNanoModelsTest, ABadMergesFileFetchesAllFiveAuxiliaryFilesAgain) {
    fillCache();
    // The file is present but holds the bytes FF FE, which never occur in valid UTF-8. The load
    // therefore gets past the presence check and fails when the tokenizer is read.
    writeBytes(repoDir() / Names::mergesFile, "#version: 0.2\n\xFF\xFE x\n");
    const auto set = load();
    EXPECT_EQ(logs.count("WARN ChatterboxNanoModels: Aux assets failed to load ("), 1u);
    // One bad file costs one request for every auxiliary file, because the group is replaced as a
    // whole.
    for (const auto& name : Names::auxFiles()) EXPECT_EQ(gets("/resolve/main/" + name), 1u) << name;
    EXPECT_EQ(set->tables.textEmb.rows, 50276);
    EXPECT_EQ(set->tables.speechEmb.rows, 6563);
}

TEST_F(ChatterboxNanoModelsTest, TablesAndVoiceThatDoNotFitAreRefusedAfterOneRefetch) {
    struct Case {
        const char* name;
        std::string file;
        std::string bytes;
        Capacity capacity;
        const char* message;  // none: the set loads
    };
    // A fitting voice has two feature rows for each prompt token: 125 tokens go with 250 rows.
    // With 126 tokens the rows would have to be 252, so that voice is refused. The long prompt
    // keeps the ratio, 501 to 1002, and is refused for its length, even with the extended
    // capacity.
    tc::VoiceShape fits{.width = 8, .promptTokens = 125, .promptFeatRows = 250};
    tc::VoiceShape oneTokenMore = fits;
    oneTokenMore.promptTokens = 126;
    tc::VoiceShape longPrompt{.width = 8, .promptTokens = 501, .promptFeatRows = 1002};
    const Case cases[] = {
        {"speech codes alone", Names::tablesFile, tc::nanoTablesFile(8, 50276, 6561).bytes(),
         Capacity::standard, "Chatterbox asset is malformed: tables dimensions mismatch"},
        {"250 prompt rows, 125 tokens", Names::defaultVoiceFile, tc::voiceFile(fits).bytes(),
         Capacity::standard, nullptr},
        {"250 prompt rows, 126 tokens", Names::defaultVoiceFile, tc::voiceFile(oneTokenMore).bytes(),
         Capacity::standard, "Chatterbox asset is malformed: voice dimensions mismatch"},
        {"1002 prompt rows even extended", Names::defaultVoiceFile, tc::voiceFile(longPrompt).bytes(),
         Capacity::extended, "Chatterbox asset is malformed: voice dimensions mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string good = testing::readText(hubRepo() / c.file);
        const std::string remote = Repo(Repo::chatterboxNano).remotePath();
        // The bytes go into the folder that fillCache copies and also onto the hub. The refetch
        // then brings the same file back, and the second attempt fails with the message under
        // test.
        writeBytes(hubRepo() / c.file, c.bytes);
        hub.addFile(remote, c.file, c.bytes);
        fillCache();
        hub.clearRequests();
        if (c.message) {
            try {
                load(c.capacity);
                ADD_FAILURE() << "loaded";
            } catch (const ChatterboxError& error) {
                EXPECT_STREQ(error.what(), c.message);
            }
            // A count of one for each file shows that the second failure is final and starts no
            // further fetch.
            for (const auto& name : Names::auxFiles()) EXPECT_EQ(gets("/resolve/main/" + name), 1u) << name;
        } else {
            EXPECT_EQ(load(c.capacity)->voice.promptFeat.rows, 250);
            // A fitting voice loads from the filled cache, so the hub sees no request.
            EXPECT_TRUE(hub.requests().empty());
        }
        // Both copies are restored, since the next case spoils a different file and expects the
        // rest to be good.
        writeBytes(hubRepo() / c.file, good);
        hub.addFile(remote, c.file, good);
    }
}

TEST_F(ChatterboxNanoModelsTest, ARefusedFileFailsNamingItAndKeepsTheFilesBeforeIt) {
    // The bundles stay in the cache and just the auxiliary files are absent, so the fetch of those
    // files is what meets the fault.
    fillCache(Names::auxFiles());
    hub.injectFault(Names::mergesFile, testing::LocalHub::Fault::httpStatus(404));
    try {
        load();
        ADD_FAILURE() << "loaded";
    } catch (const AssetDownloader::Error& error) {
        EXPECT_STREQ(
            error.what(),
            "Unexpected response (status 404) while downloading chatterbox-nano tokenizer/merges.txt");
    }
    // Files are fetched one after another, and merges comes after these three. They stay on disk
    // for a later attempt, while the added tokens file, next in order, is never reached.
    for (const auto& name : {Names::tablesFile, Names::defaultVoiceFile, Names::vocabFile})
        EXPECT_TRUE(fs::exists(repoDir() / name)) << name;
    EXPECT_FALSE(fs::exists(repoDir() / Names::addedTokensFile));
}

}  // namespace
}  // namespace aurelon
