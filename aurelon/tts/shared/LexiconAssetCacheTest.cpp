/*
 * Exercises LexiconAssetCache on real files in temporary directories: the JSON load, the sidecar
 * it leaves, token filtering, and the ways a load can fail. A loaded instance reads no file again,
 * so each further load uses a fresh cache, and the order of loads matters because an earlier one
 * writes the sidecar that a later one reads. Which path a load took shows in lastSource(), in the
 * captured log and in the .bin files left in the directory.
 */
#include "aurelon/tts/shared/LexiconAssetCache.h"

#include <gtest/gtest.h>

#include "aurelon/tts/shared/LexiconDerivedCache.h"
#include "aurelon/tts/shared/TTSError.h"
#include "platform/crypto/Digest.h"
#include "platform/foundation/FileIO.h"
#include "testing/TemporaryDirectory.h"
#include "testing/hub/HubTestSupport.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
using Tokens = std::vector<std::string>;

const std::string kUs = "us_lexicon_cache.json";

// Ten words in the shape of the published lexicons: most under "lower", a few whose case matters.
const std::string kTenWords = R"({
  "lower": {
    "the": ["ð", "ə"], "cat": ["k", "æ", "t"], "sat": ["s", "æ", "t"], "on": ["ɑ", "n"],
    "a": ["ə"], "mat": ["m", "æ", "t"], "read": ["ɹ", "ˈ", "i", "d"], "hmm": ["h", "m"]
  },
  "caseSensitive": {"US": ["j", "u", "ˈ", "ɛ", "s"], "Nice": ["n", "ˈ", "i", "s"]},
  "version": {"ignored": [1, [2, {"x": null}]]}
})";

// Covers every token in kTenWords, so loads with this set drop nothing.
const PhonemeTokenSet kAll{"ð", "ə", "k", "æ", "t", "s", "ɑ", "n", "m",
                           "ɹ", "ˈ", "i", "d", "h", "j", "u", "ɛ"};

// Gives the error text, or "loaded" when nothing was thrown, so that an unexpected success shows
// up as a readable mismatch. An exception of another type escapes and fails the test.
std::string failureOf(LexiconAssetCache& cache, const fs::path& dir, const PhonemeTokenSet& tokens = kAll,
                      const std::string& fileName = kUs) {
    try {
        cache.ensureLoaded(dir, tokens, fileName);
    } catch (const TTSError& error) {
        EXPECT_EQ(error.kind(), TTSError::Kind::processingFailed);
        return error.what();
    }
    return "loaded";
}

// Finds sidecars by extension alone. Directory order is unspecified, so callers rely on the count
// or on a single entry.
std::vector<fs::path> sidecars(const fs::path& dir) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().extension() == ".bin") found.push_back(entry.path());
    return found;
}

TEST(LexiconAssetCacheTest, FileNamesForBothEnglishes) {
    EXPECT_EQ(LexiconAssetCache::englishFileName(false), "us_lexicon_cache.json");
    EXPECT_EQ(LexiconAssetCache::englishFileName(true), "gb_lexicon_cache.json");
}

TEST(LexiconAssetCacheTest, FirstLoadParsesTheJsonAndWritesTheSidecarThatTheNextInstanceReads) {
    testing::TemporaryDirectory dir;
    testing::LogCapture log;
    dir.write(kUs, kTenWords);

    LexiconAssetCache first;
    // An instance that has not loaded yet must already answer, with no source and empty maps.
    EXPECT_EQ(first.lastSource(), std::nullopt);
    EXPECT_TRUE(first.lexicons().word().empty());
    first.ensureLoaded(dir.path(), kAll, kUs);
    EXPECT_TRUE(first.isLoaded());
    EXPECT_EQ(first.lastSource(), LexiconAssetCache::Source::json);
    const auto lexicons = first.lexicons();
    // The eight words under "lower"; "US" and "Nice" are in the other map, and the logged count
    // leaves them out too.
    EXPECT_EQ(lexicons.word().size(), 8u);
    EXPECT_EQ(lexicons.word().at("read"), (Tokens{"ɹ", "ˈ", "i", "d"}));
    EXPECT_EQ(lexicons.caseSensitive().at("US"), (Tokens{"j", "u", "ˈ", "ɛ", "s"}));
    EXPECT_TRUE(log.contains("INFO LexiconAssetCache: Loaded lexicon cache: 8 entries"));

    const auto written = sidecars(dir.path());
    ASSERT_EQ(written.size(), 1u);
    // Rebuilt from the file's bytes and the token set, which shows that the sidecar's path follows
    // from those two and the JSON's path.
    const LexiconDerivedCache::Key key(platform::foundation::readFile(dir / kUs), kAll);
    EXPECT_EQ(written[0], LexiconDerivedCache::url(dir / kUs, key));

    // A new instance, because the first one would return early without looking at the sidecar.
    LexiconAssetCache second;
    second.ensureLoaded(dir.path(), kAll, kUs);
    EXPECT_EQ(second.lastSource(), LexiconAssetCache::Source::derivedCache);
    EXPECT_EQ(second.lexicons().word(), lexicons.word());
    EXPECT_EQ(second.lexicons().caseSensitive(), lexicons.caseSensitive());
    EXPECT_TRUE(log.contains("INFO LexiconAssetCache: Loaded lexicon cache: 8 entries (derived " +
                             written[0].filename().string() + ")"));
}

TEST(LexiconAssetCacheTest, NeitherFileStaysMappedAfterALoad) {
    testing::TemporaryDirectory dir;
    dir.write(kUs, kTenWords);
    // The order is essential: the first pass finds no sidecar and parses the JSON, and the file it
    // writes is what the second pass loads.
    for (const auto source : {LexiconAssetCache::Source::json, LexiconAssetCache::Source::derivedCache}) {
        LexiconAssetCache cache;
        cache.ensureLoaded(dir.path(), kAll, kUs);
        ASSERT_EQ(cache.lastSource(), source);
        // Linux lists the process's mapped files here by path. The cache is still alive, so a
        // mapping it held on to would show up under the directory's name.
        const std::string mappings = platform::foundation::readFile("/proc/self/maps");
        EXPECT_EQ(mappings.find(dir.path().string()), std::string::npos) << mappings;
    }
}

TEST(LexiconAssetCacheTest, KeepsOnlyAllowedTokensInOrderAndEveryWord) {
    testing::TemporaryDirectory dir;
    dir.write(kUs, R"({"lower": {"xyz": ["x", "y", "z"], "why": ["y"], "zed": ["z", "x"]},
                       "caseSensitive": {"Y": ["y", "y"]}})");
    struct Case {
        PhonemeTokenSet allowed;
        Tokens xyz, why, zed, Y;
    };
    // In the first row {"x", "z"} turns x y z into x z, "why" loses its single token, and "zed"
    // keeps the file's order z x rather than a sorted one.
    const Case cases[] = {
        {{"x", "z"}, {"x", "z"}, {}, {"z", "x"}, {}},
        {{"y"}, {"y"}, {"y"}, {}, {"y", "y"}},
        // No token allowed: every word stays, with nothing to say.
        {{}, {}, {}, {}, {}},
    };
    for (const auto& c : cases) {
        LexiconAssetCache cache;
        cache.ensureLoaded(dir.path(), c.allowed, kUs);
        const auto lexicons = cache.lexicons();
        // Stays 3 in each row, since filtering empties token lists but does not remove words.
        EXPECT_EQ(lexicons.word().size(), 3u);
        EXPECT_EQ(lexicons.word().at("xyz"), c.xyz);
        EXPECT_EQ(lexicons.word().at("why"), c.why);
        EXPECT_EQ(lexicons.word().at("zed"), c.zed);
        EXPECT_EQ(lexicons.caseSensitive().at("Y"), c.Y);
    }
    // One sidecar per token set; the one of the empty set has an empty token table.
    EXPECT_EQ(sidecars(dir.path()).size(), 3u);
    // The path is worked out from the key, as the three sidecars cannot be told apart by
    // extension.
    const fs::path empty = LexiconDerivedCache::url(
        dir / kUs, LexiconDerivedCache::Key(platform::foundation::readFile(dir / kUs), PhonemeTokenSet{}));
    const auto bytes = platform::foundation::readFileBytes(empty);
    // Has to stop the test on a short file, because the slice below reads up to offset 109.
    ASSERT_GT(bytes.size(), 109u);
    EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin() + 104, bytes.begin() + 109),
              (std::vector<std::uint8_t>{0, 0, 0, 0, 1}));
}

TEST(LexiconAssetCacheTest, AMissingFileIsNamedAndLeavesTheStateAlone) {
    testing::TemporaryDirectory dir;
    LexiconAssetCache cache;
    EXPECT_EQ(failureOf(cache, dir.path()),
              "Processing failed: Missing lexicon cache (expected us_lexicon_cache.json)");
    // A second miss on the same instance, under another name: the first failure did not stop it
    // from trying again, and the message follows the requested file.
    EXPECT_EQ(failureOf(cache, dir.path(), kAll, "gb_lexicon_cache.json"),
              "Processing failed: Missing lexicon cache (expected gb_lexicon_cache.json)");
    EXPECT_FALSE(cache.isLoaded());
}

// A word whose tokens are all filtered out still counts as an entry, so this error needs a "lower"
// with no words at all; entries under "caseSensitive" do not make up for it.
TEST(LexiconAssetCacheTest, AnEmptyLowerMapFailsEvenWithCaseSensitiveEntries) {
    testing::TemporaryDirectory dir;
    dir.write(kUs, R"({"lower": {}, "caseSensitive": {"US": ["j", "u"]}})");
    LexiconAssetCache cache;
    EXPECT_EQ(failureOf(cache, dir.path()),
              "Processing failed: us_lexicon_cache.json had no entries within the allowed token set");
    EXPECT_FALSE(cache.isLoaded());
    EXPECT_EQ(cache.lastSource(), std::nullopt);
    // The error is thrown before the sidecar is written, so no empty lexicon is left for later
    // loads.
    EXPECT_TRUE(sidecars(dir.path()).empty());
}

TEST(LexiconAssetCacheTest, JsonOfTheWrongShapeEmptiesTheMapsAndUnloads) {
    testing::TemporaryDirectory dir;
    // Both sections are valid and come first, and the brackets balance, so the nesting limit is
    // the one thing that can refuse this text.
    std::string deep = "{\"lower\": {\"a\": [\"ə\"]}, \"caseSensitive\": {}, \"deep\": ";
    for (int i = 0; i < 200; ++i) deep += "[";
    for (int i = 0; i < 200; ++i) deep += "]";
    deep += "}";
    // Each text breaks one rule. "malformed" lacks just its last brace, so its sections have been
    // read by the time the parser fails, and the checks below show that such half-finished maps
    // are not published.
    const std::pair<const char*, std::string> cases[] = {
        {"no caseSensitive", R"({"lower": {"a": ["ə"]}})"},
        {"no lower", R"({"caseSensitive": {"a": ["ə"]}})"},
        {"lower as an array", R"({"lower": [["ə"]], "caseSensitive": {}})"},
        {"a number for a token", R"({"lower": {"a": ["ə", 1]}, "caseSensitive": {}})"},
        {"a word without an array", R"({"lower": {"a": "ə"}, "caseSensitive": {}})"},
        {"tokens nested one level deeper", R"({"lower": {"a": [["ə"]]}, "caseSensitive": {}})"},
        {"caseSensitive as null", R"({"lower": {"a": ["ə"]}, "caseSensitive": null})"},
        {"an array at the top", R"([{"lower": {}}])"},
        {"malformed", R"({"lower": {"a": ["ə"]}, "caseSensitive": {})"},
        {"too deep", deep},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        dir.write(kUs, text);
        LexiconAssetCache cache;
        const std::string failure = failureOf(cache, dir.path());
        // rfind with position 0 tests for a prefix. The reason after it differs by case and may be
        // the JSON library's own wording, so it is not compared.
        EXPECT_EQ(failure.rfind("Processing failed: Failed to load lexicon cache: ", 0), 0u) << failure;
        EXPECT_FALSE(cache.isLoaded());
        EXPECT_TRUE(cache.lexicons().word().empty());
        EXPECT_TRUE(cache.lexicons().caseSensitive().empty());
    }
    EXPECT_TRUE(sidecars(dir.path()).empty());

    // Other members may hold anything within the nesting limit; a member given twice counts as given last.
    dir.write(kUs, R"({"extra": [[[{"x": [1, "two"]}]]], "lower": {"b": ["x"]}, "caseSensitive": {},
                       "lower": {"a": ["ə"]}})");
    LexiconAssetCache cache;
    cache.ensureLoaded(dir.path(), kAll, kUs);
    // "b" is gone: the second "lower" replaces the first one's words instead of adding to them.
    EXPECT_EQ(cache.lexicons().word(), (PronunciationMap{{"a", {"ə"}}}));
}

TEST(LexiconAssetCacheTest, AFolderInPlaceOfTheJsonIsAReadFailure) {
    testing::TemporaryDirectory dir;
    // A folder passes the existence check, so the failure comes from reading it and carries the
    // "Failed to load" text, not the "Missing" one.
    fs::create_directory(dir / kUs);
    LexiconAssetCache cache;
    EXPECT_EQ(failureOf(cache, dir.path()).rfind("Processing failed: Failed to load lexicon cache: ", 0), 0u);
    EXPECT_FALSE(cache.isLoaded());
}

TEST(LexiconAssetCacheTest, ALoadedInstanceReadsNoFileAgain) {
    // With and without case-sensitive entries: either way the lexicon is in memory.
    for (const std::string& text :
         {kTenWords, std::string(R"({"lower": {"a": ["ə"]}, "caseSensitive": {}})")}) {
        testing::TemporaryDirectory dir;
        dir.write(kUs, text);
        LexiconAssetCache cache;
        cache.ensureLoaded(dir.path(), kAll, kUs);
        // A snapshot to compare with after the files are gone.
        const auto before = cache.lexicons();
        // With the directory deleted, any attempt to load again would throw the missing-file
        // error.
        fs::remove_all(dir.path());

        EXPECT_NO_THROW(cache.ensureLoaded(dir.path(), kAll, kUs));
        EXPECT_EQ(cache.lexicons().word(), before.word());
        EXPECT_EQ(cache.lastSource(), LexiconAssetCache::Source::json);
    }
}

TEST(LexiconAssetCacheTest, AHostileSidecarIsIgnoredAndReplaced) {
    testing::TemporaryDirectory dir;
    testing::LogCapture log;
    dir.write(kUs, kTenWords);
    const LexiconDerivedCache::Key key(platform::foundation::readFile(dir / kUs), kAll);
    const fs::path sidecar = LexiconDerivedCache::url(dir / kUs, key);
    {
        // Loads once just to have a valid sidecar on disk to damage.
        LexiconAssetCache cache;
        cache.ensureLoaded(dir.path(), kAll, kUs);
    }
    // A lower-section entry count far beyond the bytes, under a body digest that matches it.
    auto bytes = platform::foundation::readFileBytes(sidecar);
    // Walks the token table to the byte after it. The count is read at 104 and the first token
    // starts at 108, each token being a length byte and then its text: "ð" is two bytes in UTF-8,
    // so it moves the position by 3. One byte of the count is enough for the 17 tokens of kAll.
    std::size_t widthAt = 108;
    for (std::uint32_t t = 0; t < bytes[104]; ++t) widthAt += 1 + bytes[widthAt];
    for (std::size_t i = 1; i <= 4; ++i) bytes[widthAt + i] = 0xFF;
    platform::crypto::Digest digest(platform::crypto::Digest::Algorithm::sha256);
    // Recomputed so that the damaged body still matches its digest and the load has to be stopped
    // by the bounds of the data. The body runs from 104 to the end, and the 32 bytes of SHA-256
    // stored at 72 end exactly where it starts.
    digest.update(std::span(bytes).subspan(104));
    const auto sum = digest.finalize();
    std::copy(sum.begin(), sum.end(), bytes.begin() + 72);
    platform::foundation::writeFileAtomically(sidecar, std::string(bytes.begin(), bytes.end()));

    LexiconAssetCache hostile;
    hostile.ensureLoaded(dir.path(), kAll, kUs);
    EXPECT_EQ(hostile.lastSource(), LexiconAssetCache::Source::json);
    EXPECT_EQ(hostile.lexicons().word().size(), 8u);
    // The logged reason shows that the oversized count was what got the sidecar refused, not a
    // digest mismatch.
    EXPECT_TRUE(log.contains("WARN LexiconDerivedCache: Ignoring derived lexicon cache " +
                             sidecar.filename().string() + ": truncated"));
    // The hostile load fell back to the JSON and wrote a good sidecar over the bad one, which this
    // instance can use.
    LexiconAssetCache after;
    after.ensureLoaded(dir.path(), kAll, kUs);
    EXPECT_EQ(after.lastSource(), LexiconAssetCache::Source::derivedCache);

    // A folder in the sidecar's place: ignored, the JSON parsed, and the write gives up saying why.
    fs::remove(sidecar);
    fs::create_directory(sidecar);
    LexiconAssetCache blocked;
    blocked.ensureLoaded(dir.path(), kAll, kUs);
    // Neither the unreadable sidecar nor the failed write keeps the lexicon from loading.
    EXPECT_EQ(blocked.lastSource(), LexiconAssetCache::Source::json);
    EXPECT_EQ(blocked.lexicons().caseSensitive().size(), 2u);
    EXPECT_TRUE(log.contains("INFO LexiconDerivedCache: Not caching the derived lexicon " +
                             sidecar.filename().string()));
}

TEST(LexiconAssetCacheTest, AChangedJsonGetsANewSidecarAndTheOldOneGoes) {
    testing::TemporaryDirectory dir;
    dir.write(kUs, kTenWords);
    // A temporary instance is enough, as just the sidecar it leaves on disk matters here.
    LexiconAssetCache().ensureLoaded(dir.path(), kAll, kUs);
    const auto old = sidecars(dir.path());
    ASSERT_EQ(old.size(), 1u);

    dir.write(kUs, R"({"lower": {"a": ["ə"]}, "caseSensitive": {}})");
    LexiconAssetCache fresh;
    fresh.ensureLoaded(dir.path(), kAll, kUs);
    EXPECT_EQ(fresh.lastSource(), LexiconAssetCache::Source::json);
    EXPECT_EQ(fresh.lexicons().word().size(), 1u);
    const auto now = sidecars(dir.path());
    // One file, not two: writing the sidecar for the new JSON removed the one for the old bytes.
    // Sidecars of the same JSON for different token sets do stay side by side, as the token
    // filtering test counts three of them.
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(now[0], old[0]);
}

}  // namespace
}  // namespace aurelon
