// Downloads of the multilingual model set from a local hub: which folder a language lands in, what is
// fetched and what is left alone (judged from the hub's request log), progress over two steps, the
// repair of a cached tokenizer, the encoder_v2 swap and the split encoder.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "aurelon/asr/parakeet/streaming/nemotron/NemotronMultilingualDownloads.h"
#include "aurelon/asr/parakeet/streaming/nemotron/SharedNemotronMultilingualModels.h"
#include "aurelon/asr/parakeet/streaming/nemotron/StreamingNemotronMultilingualAsrManager.h"
#include "aurelon/shared/download/DownloadError.h"
#include "aurelon/shared/download/ModelCache.h"
#include "aurelon/shared/download/ModelHub.h"
#include "platform/coreml/MLModel.h"
#include "testing/hub/HubTestSupport.h"
#include "testing/nemotron/NemotronMultilingualHub.h"
#include "testing/nemotron/NemotronTestSupport.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace tn = testing::nemotron;
using Manager = StreamingNemotronMultilingualAsrManager;
using Downloads = NemotronMultilingualDownloads;
using Fault = testing::LocalHub::Fault;

// These prefixes are part of the captured log text, so a match on them also pins the level and the
// category. Checks that a message is absent use a bare fragment instead, which rules it out at any
// level.
const std::string kInfo = "INFO NemotronMultilingualStreaming: ";
const std::string kWarn = "WARN NemotronMultilingualStreaming: ";
constexpr std::int32_t kHelloId = 17, kWorldId = 18;

// The position in symbols is the tone number: tone 0 spells id 17 and tone 1 spells id 18. The
// U+2581 mark opening each piece marks a word start and comes out as a space between words, so the
// two pieces read "hello world".
tn::ModelSetScript script() {
    tn::ModelSetScript s;
    s.symbols = {tn::Symbol::token(kHelloId), tn::Symbol::token(kWorldId)};
    s.pieces = {{kHelloId, "\u2581hello"}, {kWorldId, "\u2581world"}};
    return s;
}

// The set used both as what the hub offers and as what a cache holds. Written to disk with its
// defaults it also carries a complete encoder.mlmodelc, which the fallback test relies on; a test
// that needs a cache without one has to set encoder to none.
tn::MultilingualDirectory published() {
    tn::MultilingualDirectory d;
    d.script = script();
    d.models = {"decoder", "joint", "decoder_joint"};
    return d;
}

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty string,
// so two missing files would compare equal; a test that compares contents needs one side known to
// have text.
std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Missing parent folders are made and an existing file is replaced. The temporary stream closes at
// the end of the statement, so the text is on disk before the caller goes on.
void writeText(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// Renames through the downloads' hook: a move from a path containing `fromPart` to a path named
// `toName` fails as on a read-only file system; the others happen.
struct FailingMoves {
    // The hook is set through a static call and outlives this constructor's arguments, so the
    // lambda holds its own copies of both strings. Create at most one of these at a time: a second
    // would replace the first, and the end of either clears the hook.
    FailingMoves(std::string fromPart, std::string toName) {
        Downloads::setMoveForTesting([fromPart, toName](const fs::path& from, const fs::path& to) {
            // Both ends must match, so one step of a swap can fail while the moves around it still
            // work. The throw comes before the rename, which leaves the source where it was.
            if (to.filename() == toName && from.string().find(fromPart) != std::string::npos)
                throw fs::filesystem_error("read-only", from, to,
                                           std::make_error_code(std::errc::read_only_file_system));
            fs::rename(from, to);
        });
    }
    // Clearing the hook here, even when an assertion leaves the scope early, keeps the failure
    // from reaching later moves in the same process.
    ~FailingMoves() { Downloads::setMoveForTesting(nullptr); }
};

class MultilingualDownloadTest : public testing::HubTest {
protected:
    fs::path root() const { return models.path() / "nemotron-multilingual"; }
    fs::path variantFolder(const std::string& variant) const { return root() / variant; }
    // A variant as an earlier download left it.
    fs::path cache(const std::string& variant, tn::MultilingualDirectory d = published()) {
        // The files go straight to disk and not through the hub, so preparing a cache leaves no
        // entry in the request log that the tests judge.
        const fs::path folder = variantFolder(variant);
        tn::writeMultilingualDirectory(folder, d);
        return folder;
    }
    // Requests whose path contains `part`, and file fetches (GET of a published file).
    std::size_t requested(const std::string& part) const { return hub.requests(part).size(); }
    // Listings and requests with a method other than GET are left out, so the size of the result
    // is the number of file downloads, repeated attempts included.
    std::vector<std::string> fetchedFiles() const {
        std::vector<std::string> out;
        for (const auto& request : hub.requests())
            if (request.method == "GET" && request.path.find("/resolve/") != std::string::npos)
                out.push_back(request.path);
        return out;
    }
    // Unlike fetchedFiles this keeps listings and every method. A check that a name never occurs
    // here is therefore the stricter one: the file was not even asked about.
    std::vector<std::string> requestPaths() const {
        std::vector<std::string> out;
        for (const auto& request : hub.requests()) out.push_back(request.path);
        return out;
    }

    testing::ScopedEnvironment batchedCu{"AURELON_JOINT_BATCHED_CU", nullptr};
    testing::ScopedEnvironment smartSpec{"AURELON_ENABLE_SMART_SPECULATIVE", nullptr};
    // Must stay declared above repository, which is built from its path; members are constructed
    // in this order and destroyed in reverse, so the folder outlives the repository that uses it.
    testing::TemporaryDirectory staging{"nemotron-ml-published"};
    tn::MultilingualHub repository{hub, staging.path()};
};

TEST(MultilingualDownloadRules, LanguagesFallIntoTheirFamilyAndTheVariantSkipsWhatIsNotWanted) {
    const std::pair<const char*, const char*> languages[] = {
        {"en", "latin"},        {"EN-us", "latin"},         {"English", "latin"},   {"de_CH", "latin"},
        {"pt-BR", "latin"},     {"Espa\u00f1ol", "latin"},  {"FR", "latin"},        {"it", "latin"},
        {"ja", "multilingual"}, {"ru", "multilingual"},     {"zh", "multilingual"}, {"", "multilingual"},
        {"e", "multilingual"},  {"\u00c9n", "multilingual"}};
    for (const auto& [code, family] : languages) EXPECT_EQ(Manager::languageDirectory(code), family) << code;
    // The same number names the folder "2240ms" that the split encoder is stored in.
    EXPECT_EQ(Manager::splitEncoderChunkMs, 2240);

    struct Case {
        std::string path;
        bool includeEncoder;
        int chunkMs;
        bool skipped;
    };
    // True means the file is left out. Packages are skipped whatever the other arguments. The
    // single encoder is kept only when an encoder is wanted and the chunk size has no encoder_v2:
    // kept at 1500, skipped at 1120 and 560. Names are compared as whole path components, so
    // my_encoder.mlmodelc and encoder.mlmodelc.partial pass, while a doubled or trailing slash
    // changes nothing.
    const Case cases[] = {
        {"latin/1120ms/decoder.mlpackage/Manifest.json", true, 1500, true},
        {"latin/1120ms/notes.mlpackage", false, 1120, true},
        {"latin/1500ms/encoder.mlmodelc/model.mil", true, 1500, false},
        {"latin/1500ms/encoder.mlmodelc", true, 1500, false},
        {"latin/1500ms/encoder.mlmodelc/model.mil", false, 1500, true},
        {"latin/1120ms/encoder.mlmodelc/model.mil", true, 1120, true},
        {"latin/560ms/encoder.mlmodelc", true, 560, true},
        {"latin/1120ms/decoder.mlmodelc/model.mil", true, 1120, false},
        {"latin/1120ms/encoder_v2.mlmodelc/model.mil", true, 1120, false},
        {"latin/1120ms/my_encoder.mlmodelc/model.mil", false, 1120, false},
        {"latin//1120ms/encoder.mlmodelc/", false, 1120, true},
        {"latin/1120ms/encoder.mlmodelc.partial", false, 1120, false},
        {"metadata.json", false, 2240, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Downloads::variantSkipRule(c.includeEncoder, c.chunkMs)(c.path), c.skipped)
            << c.path << " " << c.includeEncoder << " " << c.chunkMs;
    EXPECT_TRUE(Downloads::isSingleEncoderPath("encoder.mlmodelc"));
    // One extra letter makes a different component, so a plain prefix comparison would be wrong
    // here.
    EXPECT_FALSE(Downloads::isSingleEncoderPath("encoder.mlmodelcx/a"));
}

// Despite the word "second", one blank piece is enough for a defect when it sits at an id other
// than the metadata's blank id. The verdict decides whether a cached tokenizer is downloaded
// again, so input that cannot be judged counts as not defective.
TEST(MultilingualDownloadRules, ATokenizerIsDefectiveOnlyWithASecondBlankPiece) {
    const testing::TemporaryDirectory folder{"nemotron-ml-tokenizer"};
    tn::MultilingualMetadata values = tn::MultilingualDirectory::smallValues();  // blank 1024
    const fs::path metadata = folder.path() / "metadata.json";
    writeText(metadata, tn::multilingualMetadataJson(values));
    // A second metadata file with blank id 7 shows that keys are compared as numbers: "+7" is a
    // defect when the blank id is 1024 and correct when it is 7.
    values.blankIdx = 7;
    const fs::path blankSeven = folder.path() / "metadata-7.json";
    writeText(blankSeven, tn::multilingualMetadataJson(values));
    struct Case {
        const char* name;
        std::string tokenizer;
        const fs::path* metadata;
        bool defective;
    };
    // Keys that are not whole integers, such as "7a" or "+", are ignored one by one. A value that
    // is not a string does more: it makes the whole file unjudged, so {"5": "<blank>", "6": 6} is
    // not defective although id 5 alone would be.
    const Case cases[] = {
        {"blank only at the blank id", R"({"1": "a", "1024": "<blank>"})", &metadata, false},
        {"a second blank", R"({"1024": "<blank>", "5": "<blank>"})", &metadata, true},
        {"a blank elsewhere alone", R"({"3": "<blank>"})", &metadata, true},
        {"signed key", R"({"+7": "<blank>"})", &metadata, true},
        {"signed key at the blank id", R"({"+7": "<blank>"})", &blankSeven, false},
        {"negative key", R"({"-3": "<blank>"})", &metadata, true},
        {"word keys passed over",
         R"({"seven": "<blank>", "1024": "<blank>", "7a": "<blank>", "+": "<blank>"})", &metadata, false},
        {"not the exact piece", R"({"5": "<blank> ", "6": "<BLANK>"})", &metadata, false},
        {"array", R"(["<blank>", "<blank>"])", &metadata, false},
        {"non-string value", R"({"5": "<blank>", "6": 6})", &metadata, false},
        {"nested object", R"({"5": "<blank>", "6": {"a": "b"}})", &metadata, false},
        {"not JSON", R"({"5": "<blank>")", &metadata, false},
    };
    for (const auto& c : cases) {
        const fs::path tokenizer = folder.path() / "tokenizer.json";
        writeText(tokenizer, c.tokenizer);
        EXPECT_EQ(Downloads::tokenizerHasCorruptBlankEntry(tokenizer, *c.metadata), c.defective) << c.name;
    }
    const fs::path defective = folder.path() / "tokenizer.json";
    // The tokenizer is made plainly defective again, so the false below can only come from the
    // missing metadata, without which the blank id is unknown.
    writeText(defective, R"({"5": "<blank>"})");
    EXPECT_FALSE(Downloads::tokenizerHasCorruptBlankEntry(defective, folder.path() / "missing.json"));
    EXPECT_FALSE(Downloads::tokenizerHasCorruptBlankEntry(folder.path() / "missing.json", metadata));
}

TEST_F(MultilingualDownloadTest,
       FetchesTheVariantWithoutEncoderOrPackagesThenEncoderV2WithHalfTheProgressEach) {
    struct Case {
        const char* language;
        int chunkMs;
        std::string variant;
    };
    // One case for each language family, and both chunk sizes take their encoder from encoder_v2.
    // The variants live in different folders, so the first case leaves nothing cached for the
    // second.
    const Case cases[] = {{"de", 1120, "latin/1120ms"}, {"ja", 560, "multilingual/560ms"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variant);
        auto d = published();
        // A mel frame lasts 10 ms, so 56 frames make the 560 ms chunk; the metadata has to agree
        // with the folder it is published under.
        if (c.chunkMs == 560) d.values.chunkMelFrames = 56;
        repository.publishVariant(c.variant, d);
        repository.publishEncoderV2(c.chunkMs, d);
        // Both cases run on one fixture, so the first case's requests and log lines must go before
        // the second is judged.
        hub.clearRequests();
        logs.clear();
        std::vector<DownloadProgress> progress;
        const fs::path folder =
            Manager::downloadVariant(c.language, c.chunkMs, models.path(), true,
                                     [&](const DownloadProgress& p) { progress.push_back(p); });
        EXPECT_EQ(folder, variantFolder(c.variant));
        for (const char* file :
             {"metadata.json", "tokenizer.json", "decoder.mlmodelc/model.mil",
              "decoder_joint.mlmodelc/weights/weight.bin", "encoder_v2.mlmodelc/model.mil"})
            EXPECT_TRUE(fs::exists(folder / file)) << file;
        EXPECT_FALSE(fs::exists(folder / "encoder.mlmodelc"));
        // The staging folder the bundle is downloaded into; once the bundle has been moved up into
        // the variant folder, nothing of it may remain.
        EXPECT_FALSE(fs::exists(folder / "encoder-v2"));
        for (const auto& entry : fs::directory_iterator(folder))
            EXPECT_NE(entry.path().extension(), ".mlpackage") << entry.path();
        // Looking at the folder alone would not tell a file that was never fetched from one
        // fetched and then deleted; the request log does.
        for (const auto& path : requestPaths()) {
            EXPECT_EQ(path.find(".mlpackage"), std::string::npos) << path;
            EXPECT_EQ(path.find("/encoder.mlmodelc"), std::string::npos) << path;
        }
        EXPECT_FALSE(fetchedFiles().empty());
        EXPECT_TRUE(
            logs.contains(kInfo + "Downloading multilingual variant " + c.variant + " (.mlmodelc only)..."));
        EXPECT_TRUE(logs.contains(kInfo + "Downloading encoder_v2.mlmodelc for " + std::to_string(c.chunkMs) +
                                  " ms..."));

        // Two listings; the first step within [0, 0.5], the second within [0.5, 1]; never falling.
        std::size_t listings = 0, second = progress.size();
        for (std::size_t i = 0; i < progress.size(); ++i)
            if (progress[i].phase.kind == DownloadPhase::Kind::listing && ++listings == 2) second = i;
        ASSERT_EQ(listings, 2u);
        for (std::size_t i = 0; i < progress.size(); ++i) {
            EXPECT_GE(progress[i].fractionCompleted, i < second ? 0.0 : 0.5) << i;
            EXPECT_LE(progress[i].fractionCompleted, i < second ? 0.5 : 1.0) << i;
            if (i > 0) {
                EXPECT_GE(progress[i].fractionCompleted, progress[i - 1].fractionCompleted) << i;
            }
        }
        EXPECT_DOUBLE_EQ(progress.back().fractionCompleted, 1.0);
    }
}

TEST_F(MultilingualDownloadTest, UsesWhatIsCachedAndFetchesOnlyWhatIsMissing) {
    // The hub offers everything, so an unwanted request would succeed and show in the log instead
    // of surfacing as an error. The stages below build on the same folder and depend on their
    // order.
    repository.publishVariant("latin/1120ms", published());
    repository.publishEncoderV2(1120, published());

    // Without the encoder, a variant with its metadata is complete: no request at all.
    auto lean = published();
    // With no encoder of any kind in the cache, the first call shows that a caller who does not
    // want one is not made to fetch it, and the second has exactly one bundle to add.
    lean.encoder = tn::MultilingualDirectory::Encoder::none;
    const fs::path folder = cache("latin/1120ms", lean);
    EXPECT_EQ(Manager::downloadVariant("en", 1120, models.path(), false), folder);
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(logs.contains(kInfo + "Using cached multilingual variant at " + folder.string()));

    // With the encoder at 1120 ms: only encoder_v2, reported over the whole range.
    logs.clear();
    std::vector<DownloadProgress> progress;
    Manager::downloadVariant("en", 1120, models.path(), true,
                             [&](const DownloadProgress& p) { progress.push_back(p); });
    // The loop below would pass on an empty log, so there must be a request to look at.
    ASSERT_FALSE(hub.requests().empty());
    for (const auto& path : requestPaths())
        EXPECT_NE(path.find("encoder-v2/1120ms"), std::string::npos) << path;
    EXPECT_TRUE(fs::exists(folder / "encoder_v2.mlmodelc" / "model.mil"));
    EXPECT_FALSE(fs::exists(folder / "encoder-v2"));
    EXPECT_FALSE(logs.contains("Downloading multilingual variant"));
    ASSERT_FALSE(progress.empty());
    // With the variant itself cached there is a single step, so progress starts at 0 and is not
    // squeezed into the upper half as in a two-step download.
    EXPECT_DOUBLE_EQ(progress.front().fractionCompleted, 0.0);
    EXPECT_DOUBLE_EQ(progress.back().fractionCompleted, 1.0);

    // Everything there now: nothing fetched.
    hub.clearRequests();
    Manager::downloadVariant("en", 1120, models.path(), true);
    EXPECT_TRUE(hub.requests().empty());

    // Offline: refused before any request.
    fs::remove_all(folder);
    ModelHub::setOfflineMode(true);
    try {
        Manager::downloadVariant("en", 1120, models.path());
        ADD_FAILURE() << "no error";
    } catch (const DownloadError& error) {
        EXPECT_EQ(error.kind(), DownloadError::Kind::networkDisabled);
    }
    // The switch is static and so shared by the whole process; left on, it would refuse the
    // downloads of later tests.
    ModelHub::setOfflineMode(false);
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(MultilingualDownloadTest, AFailedEncoderV2FallsBackOnlyToACompleteSingleEncoder) {
    repository.publishVariant("latin/1120ms", published());
    hub.injectFault("encoder-v2", Fault::httpStatus(404), 100);

    // Nothing cached: the variant arrives without a single encoder, so the failure is thrown.
    EXPECT_THROW(Manager::downloadVariant("en", 1120, models.path()), std::exception);
    // The files of the first step stay after the throw, so a later call finds the variant's
    // metadata already cached.
    EXPECT_TRUE(fs::exists(variantFolder("latin/1120ms") / "metadata.json"));
    EXPECT_FALSE(logs.contains("keeping the cached encoder.mlmodelc"));

    // A cached variant with a complete encoder.mlmodelc keeps it.
    fs::remove_all(root());
    const fs::path folder = cache("latin/1120ms");
    ASSERT_TRUE(fs::exists(folder / "encoder.mlmodelc"));
    logs.clear();
    EXPECT_EQ(Manager::downloadVariant("en", 1120, models.path()), folder);
    // The message is matched in two halves because the text of the download error stands between
    // them.
    EXPECT_EQ(logs.count(kWarn + "Could not download encoder_v2.mlmodelc ("), 1u);
    EXPECT_EQ(logs.count("); keeping the cached encoder.mlmodelc"), 1u);
    EXPECT_FALSE(fs::exists(folder / "encoder_v2.mlmodelc"));
    // And the set loads with it.
    EXPECT_EQ(Manager::preloadShared(folder).encoder->url(), folder / "encoder.mlmodelc");
}

TEST_F(MultilingualDownloadTest, AnUnfinishedSingleEncoderBringsTheWholeVariantAgain) {
    auto d = published();
    // 150 mel frames of 10 ms are the 1500 ms chunk, a size that uses encoder.mlmodelc and has no
    // encoder_v2 step.
    d.values.chunkMelFrames = 150;
    repository.publishVariant("latin/1500ms", d);
    const fs::path folder = cache("latin/1500ms", d);
    const fs::path weights = folder / "encoder.mlmodelc" / "weights" / "weight.bin";
    const std::string whole = readText(weights);
    ASSERT_GT(whole.size(), 64u);
    fs::remove(weights);
    // This is the state of an interrupted download: the final name is missing and the first 64
    // bytes wait beside it under the .partial suffix. The size check above makes sure that those
    // 64 bytes are not the whole file.
    writeText(fs::path(weights).concat(".partial"), whole.substr(0, 64));

    std::vector<DownloadProgress> progress;
    EXPECT_EQ(Manager::downloadVariant("it", 1500, models.path(), true,
                                       [&](const DownloadProgress& p) { progress.push_back(p); }),
              folder);
    // Metadata alone does not make the variant complete when its single encoder is needed. The
    // call goes through the full variant download, which then passes over the files already
    // present.
    EXPECT_TRUE(logs.contains(kInfo + "Downloading multilingual variant latin/1500ms (.mlmodelc only)..."));
    EXPECT_FALSE(logs.contains("encoder_v2"));
    EXPECT_EQ(readText(weights), whole);
    EXPECT_TRUE(ModelCache::incompleteFiles(folder, {"encoder.mlmodelc"}).empty());
    EXPECT_EQ(requested("encoder-v2"), 0u);
    for (const auto& path : fetchedFiles()) {
        EXPECT_EQ(path.find(".mlpackage"), std::string::npos) << path;
        // Files already there are not fetched again.
        EXPECT_EQ(path.find("decoder.mlmodelc"), std::string::npos) << path;
    }
    // At least one and not exactly one, because the count takes in every request that names the
    // file, whatever its method.
    EXPECT_GE(requested("latin/1500ms/encoder.mlmodelc/weights/weight.bin"), 1u);
    ASSERT_FALSE(progress.empty());
    EXPECT_DOUBLE_EQ(progress.back().fractionCompleted, 1.0);  // one step: not scaled
}

TEST_F(MultilingualDownloadTest, RepairsACachedTokenizerWithASecondBlank) {
    const fs::path source = repository.publishVariant("latin/1120ms", published());
    repository.publishEncoderV2(1120, published());
    const fs::path folder = cache("latin/1120ms");
    // With encoder_v2 in place beforehand, the tokenizer is the only thing left for the call to
    // fetch, and the count of one below can be exact.
    Downloads::downloadEncoderV2(1120, folder);
    const fs::path tokenizer = folder / "tokenizer.json";
    const std::string defective = R"({"1": "a", "5": "<blank>", "1024": "<blank>"})";
    writeText(tokenizer, defective);
    hub.clearRequests();

    EXPECT_EQ(Manager::downloadVariant("pt-BR", 1120, models.path()), folder);
    EXPECT_EQ(logs.count(kWarn + "Cached tokenizer.json at " + tokenizer.string() +
                         " has a corrupt duplicate '<blank>' entry \u2014 re-downloading the fixed file"),
              1u);
    EXPECT_TRUE(logs.contains(kInfo + "Repaired tokenizer.json for latin/1120ms"));
    EXPECT_FALSE(logs.contains("Using cached"));
    EXPECT_EQ(readText(tokenizer), readText(source / "tokenizer.json"));
    // The defective copy is moved to this name before the fetch; after a successful repair it must
    // be gone, and after a failed one it is moved back to tokenizer.json.
    EXPECT_FALSE(fs::exists(folder / "tokenizer.json.corrupt"));
    const auto fetched = fetchedFiles();
    ASSERT_EQ(fetched.size(), 1u);
    EXPECT_NE(fetched[0].find("latin/1120ms/tokenizer.json"), std::string::npos);

    // A repair that cannot fetch keeps the cached copy, byte for byte, and the call goes on.
    writeText(tokenizer, defective);
    hub.injectFault("latin/1120ms/tokenizer.json", Fault::httpStatus(404), 100);
    logs.clear();
    EXPECT_EQ(Manager::downloadVariant("pt-BR", 1120, models.path()), folder);
    EXPECT_EQ(logs.count(kWarn + "Could not re-download tokenizer.json ("), 1u);
    EXPECT_EQ(logs.count("); keeping the cached copy"), 1u);
    EXPECT_FALSE(logs.contains("Repaired"));
    EXPECT_EQ(readText(tokenizer), defective);
    EXPECT_FALSE(fs::exists(folder / "tokenizer.json.corrupt"));

    // A tokenizer that cannot be set aside fails the call before anything is fetched.
    hub.clearFaults();
    hub.clearRequests();
    {
        // The inner braces end the hook's life before the checks that follow. Only the step that
        // sets the file aside fails here, and since that is a rename that did not happen, the
        // cached tokenizer is still under its own name.
        FailingMoves failing("tokenizer.json", "tokenizer.json.corrupt");
        EXPECT_THROW(Manager::downloadVariant("pt-BR", 1120, models.path()), fs::filesystem_error);
    }
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_EQ(readText(tokenizer), defective);
}

TEST_F(MultilingualDownloadTest, AnEncoderV2IsReplacedOnlyByACompleteNewOne) {
    repository.publishEncoderV2(1120, published());
    const fs::path folder = variantFolder("latin/1120ms");
    const fs::path target = folder / "encoder_v2.mlmodelc";
    // A bundle whose model.mil differs from the published one, so reading that file tells which of
    // the two is in place.
    testing::writeTestBundle(target, "old");
    const std::string old = readText(target / "model.mil");

    // The move into place fails: the old bundle is back, nothing set aside or staged is left.
    {
        // The staging folder is spelled with a hyphen and the bundle with an underscore. Setting
        // the old bundle aside and moving it back from encoder_v2.mlmodelc.old therefore do not
        // match and go through; only the move out of staging fails.
        FailingMoves failing("encoder-v2", "encoder_v2.mlmodelc");
        EXPECT_THROW(Downloads::downloadEncoderV2(1120, folder), fs::filesystem_error);
    }
    EXPECT_EQ(readText(target / "model.mil"), old);
    EXPECT_FALSE(fs::exists(folder / "encoder_v2.mlmodelc.old"));
    EXPECT_FALSE(fs::exists(folder / "encoder-v2"));

    // A published folder without the bundle replaces nothing.
    hub.removeFile(repository.remotePath(), "encoder-v2/1120ms/encoder_v2.mlmodelc/weights/weight.bin");
    EXPECT_THROW(Downloads::downloadEncoderV2(1120, folder), DownloadError);
    EXPECT_EQ(readText(target / "model.mil"), old);
    EXPECT_FALSE(fs::exists(folder / "encoder-v2"));

    repository.publishEncoderV2(1120, published());
    // The old bundle is still in place and complete, yet this call downloads anyway. Skipping a
    // cached encoder_v2 is decided by downloadVariant, not here.
    Downloads::downloadEncoderV2(1120, folder);
    EXPECT_NE(readText(target / "model.mil"), old);
    EXPECT_TRUE(ModelCache::incompleteFiles(folder, {"encoder_v2.mlmodelc"}).empty());
    EXPECT_FALSE(fs::exists(folder / "encoder_v2.mlmodelc.old"));
    EXPECT_FALSE(fs::exists(folder / "encoder-v2"));
}

TEST_F(MultilingualDownloadTest, TheSplitEncoderIsFetchedOnceWithoutItsPackages) {
    tn::MultilingualEncoderOptions options;
    repository.publishSplitEncoder(script(), options);
    const fs::path folder = Manager::downloadSplitEncoder(models.path());
    // The split encoder has its own folder beside the language families, so one copy is not tied
    // to a language.
    EXPECT_EQ(folder, root() / "encoder-split" / "2240ms");
    // Each piece is checked by itself so that a failure names it; an empty result means that no
    // file of that bundle is missing or partial.
    for (const char* piece :
         {"encoder_frontend.mlmodelc", "encoder_body_0_11.mlmodelc", "encoder_body_12_23.mlmodelc"})
        EXPECT_TRUE(ModelCache::incompleteFiles(folder, {piece}).empty()) << piece;
    EXPECT_FALSE(fs::exists(folder / "encoder_frontend.mlpackage"));
    for (const auto& path : requestPaths()) EXPECT_EQ(path.find(".mlpackage"), std::string::npos) << path;

    hub.clearRequests();
    EXPECT_EQ(Manager::downloadSplitEncoder(models.path()), folder);
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(MultilingualDownloadTest, DownloadsAndPreloadsASetThatTranscribes) {
    repository.publishVariant("latin/1120ms", published());
    repository.publishEncoderV2(1120, published());
    const auto shared = Manager::downloadAndPreloadShared("English", 1120, models.path());
    const fs::path folder = variantFolder("latin/1120ms");
    // The variant arrived without encoder.mlmodelc, so the shared set has to pick up the bundle
    // from the second download step.
    EXPECT_EQ(shared.encoder->url(), folder / "encoder_v2.mlmodelc");
    ASSERT_NE(shared.decoderJoint, nullptr);

    Manager manager;
    manager.loadFromShared(shared);
    // 28 frames of 80 ms are two chunks of 1120 ms. Tone 0 falls in the first chunk and frame 17
    // is frame 3 of the second, so the text comes out whole only if the decoder carries on across
    // the chunk boundary.
    std::vector<int> frames(28, -1);
    frames[2] = 0;
    frames[17] = 1;
    manager.process(tn::spell(frames));
    EXPECT_EQ(manager.finish(), "hello world");
}

}  // namespace
}  // namespace aurelon
