#include "aurelon/asr/parakeet/streaming/nemotron/NemotronMultilingualTokenizer.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "testing/TemporaryDirectory.h"
#include "testing/nemotron/NemotronMultilingualSet.h"

namespace aurelon {
namespace {

namespace tn = testing::nemotron;

const std::string kMarker = "\u2581";

// A vocabulary written as the model's "tokenizer.json", with tags among ordinary pieces.
class NemotronMultilingualTokenizerTest : public ::testing::Test {
protected:
    NemotronMultilingualTokenizer read(std::set<std::int64_t> tags) {
        return NemotronMultilingualTokenizer(folder.write("tokenizer.json", tn::vocabularyJson(vocabulary)),
                                             std::move(tags));
    }
    testing::TemporaryDirectory folder{"nemotron-ml-tokenizer"};
    std::map<std::int64_t, std::string> vocabulary{
        {0, "<de>"},
        {1, kMarker + "Hallo"},
        {2, "<en>"},
        {3, kMarker + "Welt"},
        {4, "de"},
        {5, "<>"},
        {6, kMarker + "a"},
        {7, kMarker},
        {8, kMarker + "b"},
        {9, "\n"},
        {10, kMarker + "x\n"},
        {11, "<EN>"},
        {12, "<fr>"},
        {13, "\t"},
        {14, kMarker + "c" + kMarker},
        {15, "<en>"},
    };
};

TEST_F(NemotronMultilingualTokenizerTest, DropsTagsWhereverTheyStandAndReportsTheFirstLanguage) {
    // 0 <de>, 2 <en>, 4 "de", 5 <>, 12 <fr> and 40 (no piece) are tags; 11 <EN> and 15 <en> are not.
    const auto tokenizer = read({0, 2, 4, 5, 12, 40});
    struct Case {
        std::vector<std::int64_t> ids;
        std::string text;
        std::optional<std::string> language;
    };
    const Case cases[] = {
        {{0, 1, 2, 3}, "Hallo Welt", "de"},
        {{1, 2, 3, 0}, "Hallo Welt", "en"},
        {{1, 3}, "Hallo Welt", std::nullopt},
        {{}, "", std::nullopt},
        {{4, 1}, "Hallo", "de"},              // a tag piece without brackets is the language as it stands
        {{5, 3}, "Welt", ""},                 // "<>": the empty language, present
        {{40, 12, 1}, "Hallo", "fr"},         // a tag without a piece detects nothing; the next one does
        {{6, 7, 7, 8}, "a b", std::nullopt},  // runs of spaces become one after trimming
        {{6, 7, 0, 7, 8}, "a b", "de"},
        {{9, 6, 9}, "\n a\n", std::nullopt},  // line breaks at both ends stay
        {{13, 6, 13, 7}, "a", std::nullopt},  // tabs and spaces at both ends go
        {{6, 14, 8}, "a c b", std::nullopt},
        {{6, 13, 7, 8}, "a\t b", std::nullopt},             // a tab is no space: only space runs collapse
        {{11, 15, 99, 1}, "<EN><en> Hallo", std::nullopt},  // pieces in brackets that are no tags stay text
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.ids));
        const auto decoded = tokenizer.decode(c.ids);
        EXPECT_EQ(decoded.text, c.text);
        EXPECT_EQ(decoded.detectedLanguage, c.language);
    }
}

TEST_F(NemotronMultilingualTokenizerTest, FindsTheTagOfALanguageOnlyAmongTheTagIds) {
    const auto tokenizer = read({0, 2, 4, 5, 12, 40});
    EXPECT_EQ(tokenizer.langTagTokenId("en"), 2);
    EXPECT_EQ(tokenizer.langTagTokenId("de"), 0);
    EXPECT_EQ(tokenizer.langTagTokenId("fr"), 12);
    EXPECT_EQ(tokenizer.langTagTokenId(""), 5);
    // <EN> is a piece, but of no tag id; the code is used as given.
    EXPECT_EQ(tokenizer.langTagTokenId("EN"), std::nullopt);
    EXPECT_EQ(tokenizer.langTagTokenId(" en"), std::nullopt);
    EXPECT_EQ(tokenizer.langTagTokenId("es"), std::nullopt);
    // With <EN> a tag too, EN finds it; two ids with one piece: the lower id wins.
    const auto wider = read({0, 2, 11, 15});
    EXPECT_EQ(wider.langTagTokenId("EN"), 11);
    EXPECT_EQ(wider.langTagTokenId("en"), 2);
    EXPECT_EQ(read({0, 15}).langTagTokenId("en"), 15);

    EXPECT_EQ(tokenizer.rawToken(1), kMarker + "Hallo");
    EXPECT_EQ(tokenizer.rawToken(0), "<de>");
    EXPECT_EQ(tokenizer.rawToken(40), std::nullopt);
    EXPECT_EQ(tokenizer.langTagTokenIds(), (std::set<std::int64_t>{0, 2, 4, 5, 12, 40}));
}

TEST(NemotronMultilingualTokenizerStaticTest, StripsBracketsOnlyFromAWholeBracketedText) {
    const std::pair<std::string, std::string> cases[] = {
        {"<de>", "de"},
        {"<>", ""},
        {"<", "<"},
        {">", ">"},
        {"<x", "<x"},
        {"x>", "x>"},
        {"", ""},
        {"<<a>>", "<a>"},
        {"de", "de"},
        {"<zh-Hant>", "zh-Hant"},
        // A bracket carrying a combining mark is another character.
        {"<de>\u0301", "<de>\u0301"},
    };
    for (const auto& [text, stripped] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(NemotronMultilingualTokenizer::stripAngleBrackets(text), stripped);
    }
}

TEST_F(NemotronMultilingualTokenizerTest, PassesOnTheVocabularyErrors) {
    EXPECT_THROW(NemotronMultilingualTokenizer(folder / "absent.json", {}), std::exception);
    EXPECT_THROW(NemotronMultilingualTokenizer(folder.write("broken.json", "{\"0\": "), {}),
                 nlohmann::json::parse_error);
    EXPECT_THROW(NemotronMultilingualTokenizer(folder.write("list.json", "[\"a\"]"), {}), ASRError);
}

}  // namespace
}  // namespace aurelon
