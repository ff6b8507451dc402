#include "aurelon/tts/chatterbox/tokenizer/ChatterboxTokenizer.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <random>

#include <nlohmann/json.hpp>

#include "aurelon/tts/chatterbox/ChatterboxError.h"
#include "aurelon/tts/chatterbox/tokenizer/BpeMergeTable.h"
#include "platform/foundation/Unicode.h"
#include "testing/TemporaryDirectory.h"

namespace aurelon {
namespace {

using Json = nlohmann::json;
using Ids = std::vector<std::int32_t>;

// A multilingual tokenizer.json: every Latin-1 character and the combining acute as symbols, a few
// merged words, and the added tokens of the language tags and the space.
struct TokenizerFixture {
    bool englishTag = true;    // "[en]" among the added tokens
    bool unknownEntry = true;  // "[UNK]" in the vocabulary

    std::map<std::string, std::int32_t> vocab() const {
        std::map<std::string, std::int32_t> out{{"[STOP]", 0}, {"[SPACE]", 2}};
        if (unknownEntry) out["[UNK]"] = 3;
        std::int32_t next = 10;
        for (char32_t c = 0x21; c <= 0xFF; ++c) {
            if (c >= 0x7F && c <= 0xA0) continue;
            out[platform::foundation::unicode::fromCodePoints(std::u32string(1, c))] = next++;
        }
        out["\xCC\x81"] = next++;  // combining acute
        for (const char* merged :
             {"he", "ll", "hell", "hello", "en", "na", "ab", "aba", "wo", "wor", "world"})
            out[merged] = next++;
        out["[en]"] = 700;
        out["[fr]"] = 701;
        return out;
    }

    std::string json() const {
        Json merges = Json::array({
            "h e",                       // 0
            Json::array({"l", "l"}),     // 1
            "he ll",                     // 2
            Json::array({"hell", "o"}),  // 3
            "e n",                       // 4, written again at 9
            42,                          // 5: neither form, skipped but counted
            "n a",                       // 6
            "ab a",                      // 7
            "a b",                       // 8
            "e n",                       // 9
            "w o",                       // 10
            "wo r",                      // 11
            Json::array({"wor", "ld"}),  // 12: "ld" is never formed, so "world" stays out of reach
        });
        Json added =
            Json::array({Json{{"id", 3}, {"content", "[UNK]"}, {"special", true}},
                         Json{{"id", 701}, {"content", "[fr]"}}, Json{{"id", 2}, {"content", "[SPACE]"}}});
        if (englishTag) added.push_back(Json{{"id", 700}, {"content", "[en]"}});
        Json root{{"version", "1.0"},
                  {"added_tokens", added},
                  {"model", {{"type", "BPE"}, {"vocab", vocab()}, {"merges", merges}}}};
        return root.dump();
    }
};

class ChatterboxTokenizerTest : public ::testing::Test {
protected:
    ChatterboxTokenizer make(const TokenizerFixture& fixture, const std::string& name = "tokenizer.json") {
        return ChatterboxTokenizer(tmp_.write(name, fixture.json()));
    }
    ChatterboxTokenizer makeJson(const std::string& json) {
        return ChatterboxTokenizer(tmp_.write("t.json", json));
    }
    std::int32_t id(const std::string& symbol) const { return fixture_.vocab().at(symbol); }

    testing::TemporaryDirectory tmp_;
    TokenizerFixture fixture_;
};

TEST_F(ChatterboxTokenizerTest, EncodesTheLanguageTagSpacesAndBpePieces) {
    const auto tokenizer = make(fixture_);
    TokenizerFixture untagged;
    untagged.englishTag = false;
    untagged.unknownEntry = false;
    const auto plain = make(untagged, "plain.json");
    const std::int32_t en = 700, fr = 701, space = 2;
    struct Case {
        const ChatterboxTokenizer* tokenizer;
        std::string text, language;
        Ids expected;
    };
    const Case cases[] = {
        // The tag is lower-cased and always comes first.
        {&tokenizer, "", "EN", {en}},
        {&tokenizer, "", "fr", {fr}},
        // Without "[en]" among the added tokens the tag is split by the pattern and merged by BPE.
        {&plain, "", "en", {id("["), id("en"), id("]")}},
        {&tokenizer, "a b", "en", {en, id("a"), space, id("b")}},
        {&tokenizer, "Hello", "en", {en, id("hello")}},
        {&tokenizer, "hello, world", "en", {en, id("hello"), id(","), space, id("wor"), id("l"), id("d")}},
        // Lower-cased before the space tokens go in: the caller's "[SPACE]" is text.
        {&tokenizer, "[SPACE]", "en", {en, id("["), id("s"), id("p"), id("a"), id("c"), id("e"), id("]")}},
        // Lower-cased, then decomposed: the accent is a symbol of its own.
        {&tokenizer, "\xC3\x89", "en", {en, id("e"), id("\xCC\x81")}},
        // Tabs and line breaks match neither alternative of the pattern.
        {&tokenizer, "a\tb\nc\r\n", "en", {en, id("a"), id("b"), id("c")}},
        // A symbol outside the vocabulary is the "[UNK]" entry, or 1 without one.
        {&tokenizer, "\xD0\xB6", "en", {en, 3}},
        {&plain, "\xD0\xB6", "en", {id("["), id("en"), id("]"), 1}},
        // "e n" is listed at 4 and 9: the later rank loses to "n a" (6).
        {&tokenizer, "ena", "en", {en, id("e"), id("na")}},
        // One pair per pass: joining the first "a b" forms "ab a", which outranks the second "a b".
        // Joining every "a b" at once would give "ab", "ab".
        {&tokenizer, "abab", "en", {en, id("aba"), id("b")}},
        // Added tokens are found only at "[" and only as written.
        {&tokenizer, "x[fr]y", "en", {en, id("x"), fr, id("y")}},
        {&tokenizer, "[FR]", "en", {en, fr}},
        // Invalid UTF-8 reads as U+FFFD, which the vocabulary lacks.
        {&tokenizer, "a\xFF", "en", {en, id("a"), 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " / " + c.language);
        EXPECT_EQ(c.tokenizer->encode(c.text, c.language), c.expected);
    }
}

TEST_F(ChatterboxTokenizerTest, AddedTokensAreSortedLongestFirstKeepingFileOrder) {
    const auto tokenizer = makeJson(R"({"model": {"vocab": {}},
        "added_tokens": [{"content": "[a]", "id": 5}, {"content": "[a]]", "id": 6}, {"content": "[b]", "id": 7},
                         {"content": "[ab]", "id": 8}]})");
    std::vector<std::string> contents;
    for (const auto& token : tokenizer.addedTokens()) contents.push_back(token.content);
    EXPECT_EQ(contents, (std::vector<std::string>{"[a]]", "[ab]", "[a]", "[b]"}));
    // The longer token wins where both start; "[zz]" is no added token and falls to four unknowns.
    EXPECT_EQ(tokenizer.encode("[a]][a]", "zz"), (Ids{1, 1, 1, 1, 6, 5}));
    EXPECT_EQ(tokenizer.unkId(), 1);
}

TEST_F(ChatterboxTokenizerTest, ValidationChecksVocabularyThenAddedTokensThenUnknown) {
    struct Case {
        std::string json;
        std::int64_t rows;
        std::string error;  // empty: passes
    };
    const Case cases[] = {
        {R"({"model": {"vocab": {"a": 0, "x": 9}}})", 8, "tokenizer vocab id 9 for 'x' outside 0..<8"},
        {R"({"model": {"vocab": {"a": 0, "x": -1}}})", 8, "tokenizer vocab id -1 for 'x' outside 0..<8"},
        {R"({"model": {"vocab": {"a": 0, "x": 7}}})", 8, ""},
        {R"({"model": {"vocab": {"a": 0}}, "added_tokens": [{"content": "[en]", "id": 8}]})", 8,
         "tokenizer added-token id 8 for '[en]' outside 0..<8"},
        // Without "[UNK]" the fallback id 1 needs two rows.
        {R"({"model": {"vocab": {"a": 0}}})", 1, "tokenizer [UNK] id 1 out of range"},
        {R"({"model": {"vocab": {"a": 0}}})", 2, ""},
        {R"({"model": {"vocab": {"a": 0, "[UNK]": 0}}})", 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        const auto tokenizer = makeJson(c.json);
        if (c.error.empty()) {
            EXPECT_NO_THROW(tokenizer.validate(c.rows));
            continue;
        }
        try {
            tokenizer.validate(c.rows);
            ADD_FAILURE() << "validated";
        } catch (const ChatterboxError& error) {
            EXPECT_EQ(error.kind(), ChatterboxError::Kind::malformedAsset);
            EXPECT_EQ(error.detail(), c.error);
        }
    }
    EXPECT_NO_THROW(make(fixture_).validate(702));
    EXPECT_THROW(make(fixture_).validate(701), ChatterboxError);
}

TEST_F(ChatterboxTokenizerTest, MalformedFilesFailWithTheirDetail) {
    struct Case {
        std::string json, detail;
    };
    const Case cases[] = {
        {"{}", "tokenizer json missing model.vocab"},
        {"[]", "tokenizer json missing model.vocab"},
        {R"({"model": {}})", "tokenizer json missing model.vocab"},
        {R"({"model": {"vocab": []}})", "tokenizer json missing model.vocab"},
        {R"({"model": {"vocab": {"a": "1"}}})", "tokenizer json: non-integer id for vocab entry 'a'"},
        {R"({"model": {"vocab": {"a": 1.5}}})", "tokenizer json: non-integer id for vocab entry 'a'"},
        // An id beyond 32 bits would turn into another id.
        {R"({"model": {"vocab": {"big": 4294967296}}})",
         "tokenizer json: non-integer id for vocab entry 'big'"},
        {R"({"model": {"vocab": {}}, "added_tokens": [{"content": "[en]"}]})",
         "tokenizer json: malformed added_tokens entry"},
        {R"({"model": {"vocab": {}}, "added_tokens": [{}]})", "tokenizer json: malformed added_tokens entry"},
        {R"({"model": {"vocab": {}}, "added_tokens": [{"content": 5, "id": 1}]})",
         "tokenizer json: malformed added_tokens entry"},
        {R"({"model": {"vocab": {}}, "added_tokens": [{"content": "[x]", "id": -4294967297}]})",
         "tokenizer json: malformed added_tokens entry"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        try {
            makeJson(c.json);
            ADD_FAILURE() << "loaded";
        } catch (const ChatterboxError& error) {
            EXPECT_EQ(error.kind(), ChatterboxError::Kind::malformedAsset);
            EXPECT_EQ(error.detail(), c.detail);
        }
    }
    // A list with anything but objects is no added-token list; merges of another form are none.
    const auto tolerant = makeJson(R"({"model": {"vocab": {"a": 4}, "merges": "a b"},
                                      "added_tokens": [{"content": "[x]", "id": 1}, 7]})");
    EXPECT_TRUE(tolerant.addedTokens().empty());
    EXPECT_EQ(tolerant.encode("[x]a", "x"), (Ids{1, 1, 1, 1, 1, 1, 4}));
    // Syntax errors, nesting beyond the limit and missing files keep the reader's own errors.
    EXPECT_THROW(makeJson("{\"model\": "), nlohmann::json::parse_error);
    EXPECT_THROW(makeJson(std::string(200, '[') + std::string(200, ']')), nlohmann::json::parse_error);
    EXPECT_THROW(ChatterboxTokenizer(tmp_ / "missing.json"), std::system_error);
}

// What a merge must give: each pass joins the pair of lowest rank, the leftmost among equals.
std::vector<std::string> mergedByScanning(const BpeMergeTable& table, const std::string& word) {
    std::vector<std::string> symbols;
    for (const char c : word) symbols.emplace_back(1, c);
    for (;;) {
        std::size_t best = symbols.size();
        std::int64_t bestRank = std::numeric_limits<std::int64_t>::max();
        for (std::size_t j = 0; j + 1 < symbols.size(); ++j) {
            const auto rank = table.rank(symbols[j] + " " + symbols[j + 1]);
            if (rank && *rank < bestRank) bestRank = *rank, best = j;
        }
        if (best == symbols.size()) return symbols;
        symbols[best] += symbols[best + 1];
        symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(best) + 1);
    }
}

TEST(BpeMergeTableTest, MergesLowestRankLeftmostFirst) {
    BpeMergeTable table;
    // Equal ranks too, so that the leftmost pair must win the tie.
    const std::pair<const char*, std::int64_t> merges[] = {
        {"a b", 0},  {"b a", 1}, {"ab ab", 2},   {"a a", 3},  {"aa a", 3}, {"c c", 4},
        {"ab c", 5}, {"b c", 5}, {"abab ab", 6}, {"cc c", 7}, {"a bc", 8}, {"aa aa", 9},
    };
    for (const auto& [key, rank] : merges) table.set(key, rank);
    std::mt19937 random(7);
    std::vector<std::string> words = {"", "a", "ab", "abab", "aaaaaaa", "cccccc", std::string(700, 'a')};
    std::string alternating;
    for (int i = 0; i < 400; ++i) alternating += "ab";
    words.push_back(alternating);
    for (int i = 0; i < 400; ++i) {
        std::string word(1 + random() % (i < 350 ? 24 : 300), ' ');
        for (char& c : word) c = static_cast<char>('a' + random() % 3);
        words.push_back(word);
    }
    BpeScratch scratch;
    for (const std::string& word : words) {
        std::vector<BpeSymbol> symbols;
        for (std::uint32_t k = 0; k < word.size(); ++k) symbols.push_back({k, k + 1});
        table.merge(word, symbols, scratch);
        std::vector<std::string> texts;
        for (const BpeSymbol& symbol : symbols)
            texts.push_back(word.substr(symbol.begin, symbol.end - symbol.begin));
        ASSERT_EQ(texts, mergedByScanning(table, word)) << word.substr(0, 80);
    }
}

TEST(ChatterboxTokenizerTextTest, PythonLowercasing) {
    struct Case {
        std::string text, expected;
    };
    const Case cases[] = {
        {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ -> οδος (final)
        {"\xCE\xA3", "\xCF\x83"},                                                  // lone Σ -> σ
        {"\xCE\x91\xCE\xA3.", "\xCE\xB1\xCF\x82."},                  // ΑΣ. : the stop is case-ignorable
        {"\xCE\xA3\xCE\x91", "\xCF\x83\xCE\xB1"},                    // ΣΑ begins with σ
        {"\xCE\x91\xCE\xA3\xCE\x91", "\xCE\xB1\xCF\x83\xCE\xB1"},    // ΑΣΑ: σ inside a word
        {"\xCE\x91\xCE\xA3'\xCE\x91", "\xCE\xB1\xCF\x83'\xCE\xB1"},  // a cased letter after the apostrophe
        {". \xCE\xA3", ". \xCF\x83"},                                // nothing cased before it
        {"\xC4\xB0", "i\xCC\x87"},                                   // İ -> i + combining dot
        {"ABC \xC3\x89t\xC3\xA9", "abc \xC3\xA9t\xC3\xA9"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ChatterboxTokenizer::pythonLowercased(c.text), c.expected);
    }
}

TEST(ChatterboxTokenizerTextTest, PunctuationNormalisation) {
    struct Case {
        std::string text, expected;
    };
    const Case cases[] = {
        {"hello world", "Hello world."},
        {"  wait...  ", "wait,"},
        {" ", "."},
        {"", "You need to add some text for me to talk."},
        {"Done!", "Done!"},
        {"\xE4\xBD\xA0\xE5\xA5\xBD\xE3\x80\x82", "\xE4\xBD\xA0\xE5\xA5\xBD\xE3\x80\x82"},  // 你好。
        {"a\x1F"
         "b",
         "A b."},
        {"x: y", "X, y."},
        {"a - b", "A, b."},
        {"a;b", "A, b."},
        {"one\xE2\x80\xA6two", "One, two."},  // …
        {"a\xE2\x80\x94"
         "b\xE2\x80\x93"
         "c",
         "A-b-c."},                     // em and en dash
        {"wait\xE2\x80\x94", "Wait-"},  // "-" ends a sentence
        {"\xE2\x80\x9Chi\xE2\x80\x9D \xE2\x80\x98yo\xE2\x80\x99", "\"hi\" 'yo'."},
        {"wait , then", "Wait, then."},
        {"tab\there\nnow", "Tab here now."},
        {"\xC3\x9F"
         "a",
         "SSa."},  // the full upper-case mapping of ß is two letters
        {"\xC3\xA9t\xC3\xA9", "\xC3\x89t\xC3\xA9."},
        {"ok\xEF\xBC\x81", "Ok\xEF\xBC\x81"},  // fullwidth exclamation mark ends a sentence
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ChatterboxTokenizer::puncNorm(c.text), c.expected);
    }
}

}  // namespace
}  // namespace aurelon
