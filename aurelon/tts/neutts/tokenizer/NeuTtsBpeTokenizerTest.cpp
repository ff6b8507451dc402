#include "aurelon/tts/neutts/tokenizer/NeuTtsBpeTokenizer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/TemporaryDirectory.h"

namespace aurelon {
namespace {

using Json = nlohmann::json;
using Ids = std::vector<std::int32_t>;

constexpr std::string_view kDefaultPattern =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
constexpr std::int32_t kHello = 303, kWorld = 308, kApostropheM = 309, kTwenty = 310, kTwentyFour = 311;
constexpr std::int32_t kSpeech0 = 1000;

// A NeuTts tokenizer.json: every byte character as a symbol with the byte's value as id (the
// printable ASCII bytes stand for themselves), merged words from 300 on, and `preTokenizer`.
std::string tokenizerJson(const Json& preTokenizer) {
    Json vocab = Json::object();
    for (unsigned b = 0x21; b < 0x7F; ++b) vocab[std::string(1, static_cast<char>(b))] = b;
    vocab["\xC4\xA0"] = 0x20;  // the space's character, U+0120
    std::int32_t next = 300;
    for (const char* merged : {"He", "ll", "llo", "Hello", "\xC4\xA0w", "or", "\xC4\xA0wor", "ld",
                               "\xC4\xA0world", "'M", "20", "24"})
        vocab[merged] = next++;
    vocab["bad"] = "7";  // not an integer: left out
    const Json merges = Json::array({"H e", "l l", Json::array({"ll", "o"}), "He llo", "\xC4\xA0 w", "o r",
                                     "\xC4\xA0w or", "l d", "\xC4\xA0wor ld", "' M", "2 0", "2 4"});
    Json root{{"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}}},
              {"added_tokens", Json::array({Json{{"content", "<|speech_0|>"}, {"id", kSpeech0}},
                                            Json{{"content", "<|TEXT|>"}, {"id", 1001}},
                                            Json{{"content", "<|TEXT|>"}, {"id", 1002}},
                                            Json{{"content", "<|no_id|>"}}, Json::object()})}};
    if (!preTokenizer.is_null()) root["pre_tokenizer"] = preTokenizer;
    return root.dump();
}

Json split(const Json& pattern) {
    return Json{{"type", "Split"}, {"pattern", pattern}, {"behavior", "Isolated"}, {"invert", false}};
}
const Json kByteLevel{{"type", "ByteLevel"}, {"add_prefix_space", false}, {"use_regex", false}};

class NeuTtsBpeTokenizerTest : public ::testing::Test {
protected:
    NeuTtsBpeTokenizer make(const std::string& json) {
        return NeuTtsBpeTokenizer(tmp_.write("tokenizer.json", json));
    }
    testing::TemporaryDirectory tmp_;
};

TEST_F(NeuTtsBpeTokenizerTest, TakesTheSplitPatternFromThePreTokenizer) {
    const std::string twoDigits = R"(\p{N}{2}|[^\p{N}]+)";
    struct Case {
        std::string name;
        Json preTokenizer;
        std::string pattern;
        Ids twentyTwentyFour;
    };
    const Case cases[] = {
        {"sequence with a split",
         Json{{"type", "Sequence"}, {"pretokenizers", {kByteLevel, split({{"Regex", twoDigits}})}}},
         twoDigits,
         {kTwenty, kTwentyFour}},
        {"a split alone", split({{"Regex", twoDigits}}), twoDigits, {kTwenty, kTwentyFour}},
        // A "String" pattern is no regular expression: the next split description counts.
        {"string then regex",
         Json{{"type", "Sequence"},
              {"pretokenizers", {split({{"String", " "}}), split({{"Regex", twoDigits}})}}},
         twoDigits,
         {kTwenty, kTwentyFour}},
        // The default pattern takes digits one by one.
        {"byte level alone", kByteLevel, std::string(kDefaultPattern), {'2', '0', '2', '4'}},
        {"a string pattern", split({{"String", " "}}), std::string(kDefaultPattern), {'2', '0', '2', '4'}},
        {"no pre-tokenizer", Json(), std::string(kDefaultPattern), {'2', '0', '2', '4'}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto tokenizer = make(tokenizerJson(c.preTokenizer));
        EXPECT_EQ(tokenizer.splitPattern(), c.pattern);
        EXPECT_EQ(tokenizer.encode("2024"), c.twentyTwentyFour);
    }
}

TEST_F(NeuTtsBpeTokenizerTest, EncodesWithTheDefaultPattern) {
    const auto tokenizer = make(tokenizerJson(kByteLevel));
    struct Case {
        std::string text;
        Ids expected;
    };
    std::string speech = "<|speech_0|>";
    const Case cases[] = {
        {"", {}},
        // Contractions in any letter case.
        {"I'M", {'I', kApostropheM}},
        {"Hello, world!", {kHello, ',', kWorld, '!'}},
        // An added token written in the text is ordinary text, byte by byte.
        {speech, Ids(speech.begin(), speech.end())},
        // Symbols outside the vocabulary (the bytes of "é") give nothing.
        {"\xC3\xA9!", {'!'}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(tokenizer.encode(c.text), c.expected);
    }
}

TEST_F(NeuTtsBpeTokenizerTest, ExposesVocabularyAndAddedTokensForThePrompt) {
    const auto tokenizer = make(tokenizerJson(kByteLevel));
    EXPECT_EQ(tokenizer.vocab().count("bad"), 0u);
    EXPECT_EQ(tokenizer.vocab().at("Hello"), kHello);
    // A repeated content keeps its last id; elements without an id or empty are skipped.
    EXPECT_EQ(tokenizer.addedTokens().size(), 2u);
    EXPECT_EQ(tokenizer.addedTokens().at("<|speech_0|>"), kSpeech0);
    EXPECT_EQ(tokenizer.addedTokens().at("<|TEXT|>"), 1002);
    // An added-token list holding anything but objects is ignored as a whole.
    const auto ignored = make(R"({"model": {"vocab": {}, "merges": []},
                                 "added_tokens": [{"content": "<s>", "id": 1}, "x"]})");
    EXPECT_TRUE(ignored.addedTokens().empty());
}

TEST_F(NeuTtsBpeTokenizerTest, StructuralFaultsAreMalformedTokenizerJson) {
    struct Case {
        std::string json, detail;
    };
    const Case cases[] = {
        {"[]", "root is not an object"},
        {"7", "root is not an object"},
        {"{}", "missing model.vocab"},
        {R"({"model": {}})", "missing model.vocab"},
        {R"({"model": []})", "missing model.vocab"},
        {R"({"model": {"vocab": []}})", "missing model.vocab"},
        {R"({"model": {"vocab": {}}})", "missing model.merges"},
        {R"({"model": {"vocab": {}, "merges": {}}})", "missing model.merges"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        try {
            make(c.json);
            ADD_FAILURE() << "loaded";
        } catch (const NeuTtsBpeTokenizer::TokenizerError& error) {
            EXPECT_EQ(error.detail(), c.detail);
            EXPECT_EQ(error.errorDescription(), "Malformed tokenizer.json: " + c.detail);
        }
    }
    EXPECT_THROW(make("{\"model\""), nlohmann::json::parse_error);
    EXPECT_THROW(make(std::string(200, '[') + std::string(200, ']')), nlohmann::json::parse_error);
    EXPECT_THROW(make(tokenizerJson(split({{"Regex", "(unclosed"}}))), std::invalid_argument);
}

TEST_F(NeuTtsBpeTokenizerTest, RunawaySplitPatternEndsTheEncodingWithTheLimitError) {
    // Nested repetition that backtracks exponentially on a run of "a" that does not end the text.
    const auto tokenizer = make(tokenizerJson(split({{"Regex", "(a+)+$"}})));
    try {
        tokenizer.encode(std::string(40, 'a') + "b");
        ADD_FAILURE() << "encoded";
    } catch (const NeuTtsBpeTokenizer::TokenizerError& error) {
        EXPECT_EQ(error.kind(), NeuTtsBpeTokenizer::TokenizerError::Kind::malformedTokenizerJson);
        EXPECT_STREQ(error.what(), "Malformed tokenizer.json: split pattern exceeded its time limit");
    }
    // The same pattern on text it handles quickly still encodes.
    EXPECT_EQ(tokenizer.encode("ba"), (Ids{'a'}));
}

}  // namespace
}  // namespace aurelon
