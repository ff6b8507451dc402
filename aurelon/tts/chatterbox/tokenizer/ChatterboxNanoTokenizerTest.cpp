#include "aurelon/tts/chatterbox/tokenizer/ChatterboxNanoTokenizer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "aurelon/tts/chatterbox/ChatterboxError.h"
#include "platform/foundation/Unicode.h"
#include "testing/TemporaryDirectory.h"

namespace aurelon {
namespace {

using Json = nlohmann::json;
using Ids = std::vector<std::int32_t>;

// The byte map's character for each byte, written out independently: printable ASCII and Latin-1
// stand for themselves, the other 68 bytes for U+0100 onwards in increasing order.
std::string byteCharacter(unsigned byte) {
    const bool printable = (byte >= 0x21 && byte <= 0x7E) || (byte >= 0xA1 && byte <= 0xAC) || byte >= 0xAE;
    char32_t c = byte;
    if (!printable) {
        c = 0x100;
        for (unsigned b = 0; b < byte; ++b)
            if (!((b >= 0x21 && b <= 0x7E) || (b >= 0xA1 && b <= 0xAC) || b >= 0xAE)) ++c;
    }
    std::string out;
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
    return out;
}

// The byte-level files of the Nano tokenizer: every byte character as a symbol with the byte's
// value as id, and the merges of "Hello", " world", "don" and "'t" with their results at 300 on.
constexpr const char* kMerges[] = {"#version: 0.2",
                                   "H e",
                                   "l l",
                                   "ll o",
                                   "He llo",
                                   "\xC4\xA0 w",
                                   "o r",
                                   "\xC4\xA0w or",
                                   "l d",
                                   "\xC4\xA0wor ld",
                                   "d o",
                                   "do n",
                                   "' t",
                                   "# !",   // a comment, never a merge, though "#!" is in the vocabulary
                                   "x y"};  // its result is not in the vocabulary
constexpr std::int32_t kHello = 303, kWorld = 308, kDon = 310, kApostropheT = 311;
constexpr std::int32_t kEndOfText = 50256, kCafe = 50257;

std::string vocabJson() {
    Json vocab = Json::object();
    for (unsigned b = 0; b < 256; ++b) vocab[byteCharacter(b)] = b;
    std::int32_t next = 300;
    for (const char* merged : {"He", "ll", "llo", "Hello", "\xC4\xA0w", "or", "\xC4\xA0wor", "ld",
                               "\xC4\xA0world", "do", "don", "'t", "#!"})
        vocab[merged] = next++;
    return vocab.dump();
}

std::string mergesText(const std::string& lineEnd) {
    std::string text;
    for (const char* line : kMerges) text += std::string(line) + lineEnd;
    return text + lineEnd;  // an empty line at the end is skipped
}

class ChatterboxNanoTokenizerTest : public ::testing::Test {
protected:
    ChatterboxNanoTokenizer make(const std::string& vocab, const std::string& merges,
                                 const std::string& added) {
        return ChatterboxNanoTokenizer(tmp_.write("vocab.json", vocab), tmp_.write("merges.txt", merges),
                                       tmp_.write("added_tokens.json", added));
    }
    ChatterboxNanoTokenizer makeDefault(const std::string& lineEnd = "\n") {
        // "café" with a combining accent, as the file may write it.
        return make(vocabJson(), mergesText(lineEnd),
                    R"({"<|endoftext|>": 50256, "cafe\u0301": 50257, "": 7})");
    }

    testing::TemporaryDirectory tmp_;
};

TEST_F(ChatterboxNanoTokenizerTest, EncodesBytePiecesAndAddedTokens) {
    const auto tokenizer = makeDefault();
    struct Case {
        std::string text;
        Ids expected;
    };
    const Case cases[] = {
        {"", {}},
        // The space stays with the word after it and becomes U+0120 before merging.
        {"Hello world", {kHello, kWorld}},
        {"don't", {kDon, kApostropheT}},
        // Added tokens are found anywhere, whatever their first character.
        {"Hello<|endoftext|> world", {kHello, kEndOfText, kWorld}},
        {"<|endoftext|><|endoftext|>", {kEndOfText, kEndOfText}},
        // Precomposed "é" in the text matches the token written with a combining accent.
        {"un caf\xC3\xA9", {'u', 'n', ' ', kCafe}},
        {"cafe\xCC\x81", {kCafe}},
        // A character that only starts like the token is no match: "é" then another accent.
        {"caf\xC3\xA9\xCC\x82", {'c', 'a', 'f', 0xC3, 0xA9, 0xCC, 0x82}},
        // "x y" merges into a symbol the vocabulary lacks: it gives nothing.
        {"xyz", {'z'}},
        // "# !" is a comment line, so "#!" stays two symbols.
        {"#!", {'#', '!'}},
        // The soft hyphen's bytes C2 AD: AD is one of the remapped bytes (U+0143).
        {"\xC2\xAD", {0xC2, 0xAD}},
        // Text is not lower-cased.
        {"HELLO", {'H', 'E', 'L', 'L', 'O'}},
        // Invalid UTF-8 reads as U+FFFD, encoded by its bytes.
        {"\xFF", {0xEF, 0xBF, 0xBD}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(tokenizer.encode(c.text), c.expected);
    }
    // The empty added token stands for nothing and is never found.
    ASSERT_EQ(tokenizer.addedTokens().size(), 3u);
    EXPECT_EQ(tokenizer.addedTokens().front().content, "<|endoftext|>");
    EXPECT_EQ(tokenizer.addedTokens()[1].content, "cafe\xCC\x81");
}

TEST_F(ChatterboxNanoTokenizerTest, CrLfMergesFileIsOneCommentLine) {
    // CR LF is one character that is not a line break: the file is one line, which starts with "#".
    const auto tokenizer = makeDefault("\r\n");
    EXPECT_EQ(tokenizer.encode("Hello"), (Ids{'H', 'e', 'l', 'l', 'o'}));
    // Without the version line the whole file would be one key that never matches either.
    const auto oneKey = make(vocabJson(), "H e\r\nl l\r\n", "{}");
    EXPECT_EQ(oneKey.encode("Hello"), (Ids{'H', 'e', 'l', 'l', 'o'}));
    const auto lf = make(vocabJson(), "H e\n", "{}");
    EXPECT_EQ(lf.encode("Hello"), (Ids{300, 'l', 'l', 'o'}));
}

TEST_F(ChatterboxNanoTokenizerTest, ByteMapRemapsTheSixtyEightUnprintableBytes) {
    const auto& chars = ByteLevelBpe::byteChars();
    int remapped = 0;
    for (unsigned b = 0; b < 256; ++b) {
        SCOPED_TRACE(b);
        EXPECT_EQ(chars[b], byteCharacter(b));
        const std::u32string scalars = platform::foundation::unicode::toCodePoints(chars[b]);
        ASSERT_EQ(scalars.size(), 1u);
        remapped += scalars[0] != b ? 1 : 0;
    }
    EXPECT_EQ(remapped, 68);
    EXPECT_EQ(chars[0x00], "\xC4\x80");  // U+0100
    EXPECT_EQ(chars[0x20], "\xC4\xA0");  // U+0120
    EXPECT_EQ(chars[0xAD], "\xC5\x83");  // U+0143
    EXPECT_EQ(chars['A'], "A");
    EXPECT_EQ(chars[0xE9], "\xC3\xA9");  // Latin-1 stands for itself as a code point
}

TEST_F(ChatterboxNanoTokenizerTest, ValidationNamesTheFirstIdOutOfRange) {
    const auto tokenizer = make(R"({"a": 0, "He": 9})", "", R"({"<|endoftext|>": 5})");
    EXPECT_NO_THROW(tokenizer.validate(10));
    struct Case {
        std::string vocab, added;
        std::int64_t rows;
        std::string detail;
    };
    const Case cases[] = {
        {R"({"a": 0, "He": 9})", "{}", 8, "vocab id 9 for 'He' outside 0..<8"},
        {R"({"a": -3})", "{}", 8, "vocab id -3 for 'a' outside 0..<8"},
        {R"({"a": 0})", R"({"<|endoftext|>": 8})", 8, "added-token id 8 for '<|endoftext|>' outside 0..<8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.detail);
        try {
            make(c.vocab, "", c.added).validate(c.rows);
            ADD_FAILURE() << "validated";
        } catch (const ChatterboxError& error) {
            EXPECT_EQ(error.kind(), ChatterboxError::Kind::malformedAsset);
            EXPECT_EQ(error.detail(), c.detail);
        }
    }
}

TEST_F(ChatterboxNanoTokenizerTest, MalformedFilesNameTheFile) {
    struct Case {
        std::string vocab, added, detail;
    };
    const Case cases[] = {
        {"[]", "{}", "vocab.json: not an object"},
        {R"({"a": "1"})", "{}", "vocab.json: non-integer id for 'a'"},
        {R"({"a": 2147483648})", "{}", "vocab.json: non-integer id for 'a'"},
        {R"({"a": 1})", "5", "added_tokens.json: not an object"},
        {R"({"a": 1})", R"({"<s>": 1.5})", "added_tokens.json: non-integer id for '<s>'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.detail);
        try {
            make(c.vocab, "", c.added);
            ADD_FAILURE() << "loaded";
        } catch (const ChatterboxError& error) {
            EXPECT_EQ(error.detail(), c.detail);
        }
    }
    EXPECT_THROW(make("{", "", "{}"), nlohmann::json::parse_error);
    EXPECT_THROW(make("{}", "", std::string(300, '[')), nlohmann::json::parse_error);
    // merges.txt must be UTF-8.
    EXPECT_THROW(make("{}", "a \xFF\n", "{}"), std::system_error);
}

TEST(ChatterboxNanoTokenizerTextTest, PunctuationNormalisation) {
    struct Case {
        std::string text, expected;
    };
    const Case cases[] = {
        {"hello world", "Hello world."},
        {"wait...", "Wait..."},
        {"a; b", "A; b."},
        {"a - b", "A - b."},
        {"   ", ""},
        {"", "You need to add some text for me to talk."},
        {"x: y", "X, y."},
        // The information separators do not split.
        {"a\x1F"
         "b",
         "A\x1F"
         "b."},
        {"one\xE2\x80\xA6", "One,"},
        {"a\xE2\x80\x94"
         "b",
         "A-b."},
        {"\xE2\x80\x9Chi\xE2\x80\x9D", "\"hi\"."},
        {"wait , then\n", "Wait, then."},
        // Characters, not code points: a colon carrying an accent is another character.
        {"x:\xCC\x81 y", "X:\xCC\x81 y."},
        // A decomposed first letter is capitalised as one character.
        {"e\xCC\x81t\xC3\xA9", "E\xCC\x81t\xC3\xA9."},
        {"Done!", "Done!"},
        {"ok \xCC\x81", "Ok."},  // a space carrying an accent splits like a space
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ChatterboxNanoTokenizer::puncNorm(c.text), c.expected);
    }
}

}  // namespace
}  // namespace aurelon
