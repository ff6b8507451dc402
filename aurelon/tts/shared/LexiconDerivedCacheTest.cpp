/*
 * Pins the binary format of the derived lexicon cache byte by byte and then its behaviour on disk.
 * The encoding tests compare files with literal bytes at fixed offsets, so a change of layout
 * shows up even if the round trips still pass. The damage tests start from a good file, change
 * some of its bytes and, to reach a field in the body, recompute the body digest. The last tests
 * write into a temporary directory and read the captured log, since load and write report failures
 * there and not by throwing.
 */
#include "aurelon/tts/shared/LexiconDerivedCache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "platform/crypto/Digest.h"
#include "platform/foundation/FileIO.h"
#include "testing/TemporaryDirectory.h"
#include "testing/hub/HubTestSupport.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
using Cache = LexiconDerivedCache;
using Bytes = std::vector<std::uint8_t>;
using platform::crypto::Digest;

std::string hexOf(const Bytes& bytes, std::size_t offset, std::size_t count) {
    return Digest::toHex(std::span(bytes).subspan(offset, count));
}

// The file with its body digest recomputed, as a writer of a deliberately odd body would leave it.
Bytes resealed(Bytes bytes) {
    // The digest of everything from offset 104 goes into the 32 bytes at 72 to 103. Without this
    // step a change in the body would end as a digest mismatch before the changed field is read.
    // The input must hold the full header.
    Digest digest(Digest::Algorithm::sha256);
    digest.update(std::span(bytes).subspan(104));
    const Bytes body = digest.finalize();
    std::copy(body.begin(), body.end(), bytes.begin() + 72);
    return bytes;
}

// Gives the error text, or "decoded" when nothing is thrown, so an unexpected success shows up as
// a failed comparison. Exceptions of other types pass through and fail the test.
std::string decodeFailure(const Bytes& bytes, const Cache::Key& key) {
    try {
        Cache::decode(bytes, key);
    } catch (const Cache::DecodeError& error) {
        return error.what();
    }
    return "decoded";
}

// Distinct tokens "t0", "t1", ... (ordered by their bytes, not their numbers).
PronunciationMap wordsOverTokens(std::size_t tokens) {
    PronunciationMap map;
    for (std::size_t i = 0; i < tokens; ++i) map["w" + std::to_string(i)] = {"t" + std::to_string(i)};
    return map;
}

// encode does not compare the maps with the key's token set, so this key also serves for maps with
// tokens other than a and b.
const Cache::Key& sampleKey() {
    static const Cache::Key key("{\"lower\":{}}", PhonemeTokenSet{"a", "b"});
    return key;
}

TEST(LexiconDerivedCacheTest, TwoEmptyMapsMakeTheSmallestFileWithTheHeaderAtItsOffsets) {
    const Cache::Key key("{}", PhonemeTokenSet{});
    const Bytes file = Cache::encode({}, key);

    // The header takes 104 bytes and the empty body 13: 4 for the token count, 1 for the width and
    // 4 for each of the two entry counts.
    ASSERT_EQ(file.size(), 117u);
    EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "QELX");
    EXPECT_EQ(hexOf(file, 4, 4), "01000000");
    EXPECT_EQ(hexOf(file, 8, 32), Digest::sha256Hex("{}"));
    // The empty token set digests no bytes at all.
    EXPECT_EQ(hexOf(file, 40, 32), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    const Bytes body(file.begin() + 104, file.end());
    EXPECT_EQ(hexOf(file, 72, 32), Digest::sha256Hex(std::string(body.begin(), body.end())));
    // No tokens, width 1, two sections without entries.
    EXPECT_EQ(Digest::toHex(body),
              "00000000"
              "01"
              "00000000"
              "00000000");

    EXPECT_EQ(Cache::decode(file, key), LexiconMaps{});
}

TEST(LexiconDerivedCacheTest, KeysDigestTheJsonBytesAndTheSortedTokensAndNameTheSidecar) {
    // The tokens are given out of order to show the sorting. The expected text contains zero
    // bytes, so it needs its explicit length: 4 + 1 + 4 + 1 + 4 + 2 = 16.
    const Cache::Key key("{\"lower\":{}}", PhonemeTokenSet{"\xC9\x99", "b", "a"});
    EXPECT_EQ(Digest::toHex(key.jsonDigest), Digest::sha256Hex("{\"lower\":{}}"));
    // Sorted by bytes, each token its 32-bit length and its bytes: a, b, then the two-byte ə.
    EXPECT_EQ(Digest::toHex(key.tokenDigest),
              Digest::sha256Hex(std::string("\x01\0\0\0a\x01\0\0\0b\x02\0\0\0\xC9\x99", 16)));

    const std::string tag = key.fileTag();
    EXPECT_EQ(tag, Digest::toHex(std::span(key.jsonDigest).first(8)) + "-" +
                       Digest::toHex(std::span(key.tokenDigest).first(8)));
    ASSERT_EQ(tag.size(), 33u);
    EXPECT_EQ(tag[16], '-');
    EXPECT_TRUE(std::all_of(tag.begin(), tag.end(),
                            [](char c) { return c == '-' || (std::isxdigit(c) && !std::isupper(c)); }));

    EXPECT_EQ(Cache::url("/lex/us_lexicon_cache.json", key),
              fs::path("/lex/us_lexicon_cache.derived-" + tag + ".bin"));
    // Another token set for the same bytes gives another file.
    EXPECT_NE(Cache::url("/lex/us_lexicon_cache.json", Cache::Key("{\"lower\":{}}", PhonemeTokenSet{"a"})),
              Cache::url("/lex/us_lexicon_cache.json", key));
}

TEST(LexiconDerivedCacheTest, EncodesTokensOnceInByteOrderAndWordsAsIndices) {
    LexiconMaps maps;
    // The token b occurs twice but sits in the table once; sorted, a is 0 and b is 1, so b a b
    // becomes 01 00 01. With one word per map the expected bytes do not depend on the order in
    // which a map lists its words.
    maps.lower["ab"] = {"b", "a", "b"};
    maps.caseSensitive["A"] = {};
    const Bytes file = Cache::encode(maps, sampleKey());
    const Bytes body(file.begin() + 104, file.end());
    EXPECT_EQ(Digest::toHex(body),
              "02000000"
              "0161"
              "0162"  // two tokens: a, b
              "01"    // one-byte indices
              "01000000"
              "0200"
              "6162"
              "0300"
              "010001"  // lower: ab -> b a b
              "01000000"
              "0100"
              "41"
              "0000");  // caseSensitive: A -> nothing
    EXPECT_EQ(Cache::decode(file, sampleKey()), maps);
}

TEST(LexiconDerivedCacheTest, RoundTripsUnicodeWordsAndTwoByteIndices) {
    LexiconMaps maps;
    // The table is shared by both maps: 300 tokens here, four from the next word and five from the
    // case-sensitive map make 309. That is over 256, so even the short second section uses two
    // bytes per index.
    maps.lower = wordsOverTokens(300);
    maps.lower["caf\xC3\xA9"] = {"k", "\xC3\xA6", "f", "\xCB\x88"};
    maps.lower["silent"] = {};
    maps.caseSensitive["US"] = {"j", "u", "\xCB\x90", "\xC9\x9B", "s"};
    const Bytes file = Cache::encode(maps, sampleKey());
    EXPECT_EQ(Cache::decode(file, sampleKey()), maps);
}

TEST(LexiconDerivedCacheTest, IndexWidthFollowsTheTokenCount) {
    struct Case {
        std::size_t tokens;
        std::uint8_t width;
    };
    // The cases sit on the borders: 256 tokens end at index 255, 257 need index 256, and 65535 is
    // the most the format takes.
    for (const Case c : {Case{0, 1}, Case{256, 1}, Case{257, 2}, Case{65535, 2}}) {
        SCOPED_TRACE(c.tokens);
        LexiconMaps maps;
        maps.caseSensitive = wordsOverTokens(c.tokens);
        const Bytes file = Cache::encode(maps, sampleKey());
        // The token table starts after the header and the token count: 104 + 4 = 108. Each step
        // skips a length byte and as many bytes as it names, so the offset ends on the width byte;
        // with no tokens it is there already.
        std::size_t widthAt = 108;
        for (std::size_t t = 0; t < c.tokens; ++t) widthAt += 1 + file[widthAt];
        EXPECT_EQ(file[widthAt], c.width);
        if (c.tokens <= 257) {
            EXPECT_EQ(Cache::decode(file, sampleKey()), maps);
        }
    }
}

TEST(LexiconDerivedCacheTest, MapsBeyondTheFormatAreRefusedAndNotWritten) {
    testing::TemporaryDirectory dir;
    testing::LogCapture log;
    const fs::path url = Cache::url(dir / "us_lexicon_cache.json", sampleKey());

    LexiconMaps tooManyTokens;
    tooManyTokens.lower = wordsOverTokens(65536);
    LexiconMaps longToken;
    // A token's length is stored in one byte, so 256 is the first length that does not fit.
    longToken.lower["w"] = {std::string(256, 'x')};
    LexiconMaps longWord;
    longWord.lower[std::string(65536, 'w')] = {"a"};
    LexiconMaps manyPhonemes;
    // Repeating one token keeps the table at a single entry, so the count per word is the limit
    // that is hit.
    manyPhonemes.caseSensitive["w"] = std::vector<std::string>(65536, "a");

    const std::pair<const LexiconMaps*, std::string> cases[] = {{&tooManyTokens, "token table"},
                                                                {&longToken, "token length"},
                                                                {&longWord, "word length"},
                                                                {&manyPhonemes, "phoneme count"}};
    for (const auto& [maps, limit] : cases) {
        SCOPED_TRACE(limit);
        try {
            Cache::encode(*maps, sampleKey());
            ADD_FAILURE() << "encoded";
        } catch (const Cache::EncodeError& error) {
            EXPECT_EQ(error, Cache::EncodeError::limitExceeded(limit));
            EXPECT_EQ(std::string(error.what()), limit + " exceeds the format limit");
        }
        // write catches the same error that encode throws, logs it and returns before a file is
        // created.
        Cache::write(*maps, sampleKey(), url);
        EXPECT_FALSE(fs::exists(url));
        EXPECT_TRUE(log.contains("INFO LexiconDerivedCache: Not caching the derived lexicon " +
                                 url.filename().string() + ": " + limit + " exceeds the format limit"));
    }
    // A token of 255 bytes still fits.
    longToken.lower["w"] = {std::string(255, 'x')};
    EXPECT_EQ(Cache::decode(Cache::encode(longToken, sampleKey()), sampleKey()), longToken);
}

TEST(LexiconDerivedCacheTest, DecodingRefusesEveryDamagedFile) {
    LexiconMaps maps;
    maps.lower["ab"] = {"a", "b"};
    // The file has 129 bytes: the lower section holds its entry count at 113, the word length at
    // 117, ab at 119, the index count at 121 and the indices at 123 and 124; the last four bytes
    // are the empty second section.
    const Bytes good = Cache::encode(maps, sampleKey());
    // Body offsets of this file: token count 104, tokens 108..111, width 112, lower section from 113.
    ASSERT_EQ(good[112], 1);

    const auto with = [&](auto change) {
        Bytes bytes = good;
        change(bytes);
        return bytes;
    };
    struct Case {
        const char* name;
        Bytes bytes;
        Cache::DecodeError error;
    };
    // The 90-byte cut breaks off inside the body digest at 72 to 103. The index case sets the byte
    // five from the end, offset 124, to 2 while the table's last index is 1. The overlong word
    // claims 255 bytes where 10 are left.
    const Case cases[] = {
        {"three bytes", Bytes(good.begin(), good.begin() + 3), Cache::DecodeError::truncated()},
        {"other magic", with([](Bytes& b) { b[0] = 'J'; }), Cache::DecodeError::badMagic()},
        {"version 2", with([](Bytes& b) { b[4] = 2; }), Cache::DecodeError::unsupportedVersion(2)},
        {"header only", Bytes(good.begin(), good.begin() + 90), Cache::DecodeError::truncated()},
        {"other json digest", with([](Bytes& b) { b[8] ^= 1; }), Cache::DecodeError::keyMismatch()},
        {"other token digest", with([](Bytes& b) { b[71] ^= 1; }), Cache::DecodeError::keyMismatch()},
        // The body digest is checked before the body is read: a cut is a digest mismatch.
        {"cut body", Bytes(good.begin(), good.end() - 3), Cache::DecodeError::bodyDigestMismatch()},
        {"altered body", with([](Bytes& b) { b[110] = 'z'; }), Cache::DecodeError::bodyDigestMismatch()},
        {"appended bytes", resealed(with([](Bytes& b) { b.push_back(0); })),
         Cache::DecodeError::trailingBytes()},
        {"width 3", resealed(with([](Bytes& b) { b[112] = 3; })), Cache::DecodeError::badIndexWidth(3)},
        {"index equal to the token count", resealed(with([](Bytes& b) { b[b.size() - 5] = 2; })),
         Cache::DecodeError::badTokenIndex()},
        {"token count beyond the bytes", resealed(with([](Bytes& b) {
             // Read as little-endian this is 0x7FFFFFFF tokens, while 21 bytes follow the count.
             // Reader::count refuses it before the table reserves memory.
             b[104] = 0xFF;
             b[105] = 0xFF;
             b[106] = 0xFF;
             b[107] = 0x7F;
         })),
         Cache::DecodeError::truncated()},
        {"entry count beyond the bytes", resealed(with([](Bytes& b) {
             // After this count 12 bytes are left, room for at most three entries of the 4-byte
             // minimum.
             b[113] = 0xFF;
             b[114] = 0xFF;
             b[115] = 0xFF;
             b[116] = 0xFF;
         })),
         Cache::DecodeError::truncated()},
        {"word longer than the file", resealed(with([](Bytes& b) { b[117] = 0xFF; })),
         Cache::DecodeError::truncated()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            Cache::decode(c.bytes, sampleKey());
            ADD_FAILURE() << "decoded";
        } catch (const Cache::DecodeError& error) {
            EXPECT_EQ(error, c.error) << error.what();
        }
    }
    EXPECT_EQ(decodeFailure(with([](Bytes& b) { b[4] = 2; }), sampleKey()), "format version 2 is not 1");
    EXPECT_EQ(decodeFailure(resealed(with([](Bytes& b) { b[112] = 3; })), sampleKey()),
              "token index width 3");
    EXPECT_EQ(decodeFailure(good, Cache::Key("{}", PhonemeTokenSet{"a", "b"})),
              "derived from other JSON bytes or another token filter");
    // A width of 2 is read as such whatever the token count: here the indices 0 and 1 become 256.
    EXPECT_EQ(decodeFailure(resealed(with([](Bytes& b) { b[112] = 2; })), sampleKey()),
              "token index out of range");
}

TEST(LexiconDerivedCacheTest, InvalidUtf8InAFileIsReplacedNotTrusted) {
    LexiconMaps maps;
    maps.lower["ab"] = {"a", "b"};
    Bytes bytes = Cache::encode(maps, sampleKey());
    bytes[109] = 0xFF;  // the token "a"
    bytes[119] = 0xC3;  // the first letter of "ab", now a lead byte without its continuation
    // Without the new digest decoding would stop before any text is read. The 0xC3 is followed by
    // b, not by a continuation byte, so it alone is replaced and b stays.
    const LexiconMaps decoded = Cache::decode(resealed(bytes), sampleKey());
    ASSERT_EQ(decoded.lower.size(), 1u);
    EXPECT_EQ(decoded.lower.begin()->first,
              "\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(decoded.lower.begin()->second, (std::vector<std::string>{"\xEF\xBF\xBD", "b"}));
}

TEST(LexiconDerivedCacheTest, WritingKeepsSiblingsOfTheSameJsonAndDeletesTheOthers) {
    testing::TemporaryDirectory dir;
    testing::LogCapture log;
    const Cache::Key key("{\"lower\":{\"a\":[\"a\"]}}", PhonemeTokenSet{"a"});
    const fs::path url = Cache::url(dir / "us_lexicon_cache.json", key);
    const std::string jsonTag = key.fileTag().substr(0, 16);
    const std::string otherTag = "0123456789abcdef-0123456789abcdef";
    // Same JSON half of the tag, another token half: this one is kept.
    const std::string sameJson = "us_lexicon_cache.derived-" + jsonTag + "-ffffffffffffffff.bin";
    // Another JSON half behind the same lexicon name: the one file here that the write deletes.
    const std::string otherJson = "us_lexicon_cache.derived-" + otherTag + ".bin";
    // What follows the prefix is 12 characters plus .bin, 16 in all and under the 17 that
    // removeStaleSiblings asks for, so the length check is what keeps this file.
    const std::string shortTag = "us_lexicon_cache.derived-" + jsonTag.substr(0, 12) + ".bin";
    // The prefix is cut from the url and starts with us, so files of another lexicon do not match
    // it.
    const std::string otherLexicon = "gb_lexicon_cache.derived-" + otherTag + ".bin";
    const std::string notBin = "us_lexicon_cache.derived-" + otherTag + ".tmp";
    for (const auto& name : {sameJson, otherJson, shortTag, otherLexicon, notBin}) dir.write(name, "old");

    LexiconMaps maps;
    maps.lower["a"] = {"a"};
    Cache::write(maps, key, url);

    EXPECT_EQ(Cache::load(url, key), maps);
    EXPECT_TRUE(log.contains("INFO LexiconDerivedCache: Wrote derived lexicon cache " +
                             url.filename().string() + " (" + std::to_string(fs::file_size(url)) +
                             " bytes)"));
    EXPECT_TRUE(fs::exists(dir / sameJson));
    EXPECT_FALSE(fs::exists(dir / otherJson));
    EXPECT_TRUE(log.contains("INFO LexiconDerivedCache: Removed stale derived lexicon cache " + otherJson));
    EXPECT_TRUE(fs::exists(dir / shortTag));
    EXPECT_TRUE(fs::exists(dir / otherLexicon));
    EXPECT_TRUE(fs::exists(dir / notBin));
    EXPECT_EQ(log.count("Removed stale"), 1u);
}

TEST(LexiconDerivedCacheTest, LoadIsSilentWithoutAFileAndWarnsAboutAnUnusableOne) {
    testing::TemporaryDirectory dir;
    testing::LogCapture log;
    const fs::path url = Cache::url(dir / "us_lexicon_cache.json", sampleKey());

    EXPECT_EQ(Cache::load(url, sampleKey()), std::nullopt);
    EXPECT_TRUE(log.lines().empty());

    const std::string warning =
        "WARN LexiconDerivedCache: Ignoring derived lexicon cache " + url.filename().string();
    // The four magic bytes pass the first check; reading the version then finds nothing left,
    // hence the truncated error.
    platform::foundation::writeFileAtomically(url, "QELX");
    EXPECT_EQ(Cache::load(url, sampleKey()), std::nullopt);
    EXPECT_TRUE(log.contains(warning + ": truncated"));
    EXPECT_TRUE(fs::exists(url));  // left for the next write to replace

    fs::remove(url);
    // A folder passes the exists check in load, so the attempt to map it fails and gives the
    // second warning with the same start.
    fs::create_directory(url);
    EXPECT_EQ(Cache::load(url, sampleKey()), std::nullopt);
    EXPECT_EQ(log.count(warning), 2u);

    // A folder in the sidecar's place cannot be replaced: the write says why and gives up.
    Cache::write({}, sampleKey(), url);
    EXPECT_TRUE(fs::is_directory(url));
    EXPECT_TRUE(
        log.contains("INFO LexiconDerivedCache: Not caching the derived lexicon " + url.filename().string()));
}

}  // namespace
}  // namespace aurelon
