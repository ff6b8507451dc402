/*
 * Checks the tagger from the outside: a text is set, a byte index is asked for, and the tag or
 * range that comes back is compared. The first two tests run tables of phrases through tagOf,
 * which turns a word into its byte index. The last two build their own tagger, because they also
 * look at ranges, or at an index that has no tag.
 */
#include "platform/naturallanguage/NLTagger.h"

#include <gtest/gtest.h>

namespace platform::naturallanguage {
namespace {

// Asks at the first place where the word's letters occur, even inside a longer word, so a new row
// must not use a word whose letters turn up earlier in its text. A word that is missing gives
// npos, which lies past the end and so has no tag; the expectations then fail, and otherWord is
// returned merely to have a value.
NLTag tagOf(const std::string& text, std::string_view word) {
    NLTagger tagger({NLTagScheme::lexicalClass});
    tagger.setString(text);
    const std::size_t at = text.find(word);
    EXPECT_NE(at, std::string::npos);
    const auto result = tagger.tag(at, NLTokenUnit::word, NLTagScheme::lexicalClass);
    EXPECT_TRUE(result.tag.has_value());
    return result.tag.value_or(NLTag::otherWord);
}

TEST(NLTaggerTest, TagsClosedAndOpenWordClasses) {
    struct Case {
        const char* text;
        const char* word;
        NLTag tag;
    };
    const Case cases[] = {
        {"the cat sat quickly", "the", NLTag::determiner}, {"the cat sat quickly", "cat", NLTag::noun},
        {"the cat sat quickly", "quickly", NLTag::adverb}, {"we are walking home", "walking", NLTag::verb},
        {"a famous song", "famous", NLTag::adjective},     {"they left at 5", "5", NLTag::number},
        {"they left at 5", "at", NLTag::preposition},      {"cats and dogs", "and", NLTag::conjunction},
        {"I want to go", "to", NLTag::particle},           {"I want to go", "go", NLTag::verb},
    };
    for (const Case& c : cases) {
        // All rows fail on the same source line, so the trace is what tells which row it was.
        SCOPED_TRACE(std::string(c.text) + " / " + c.word);
        EXPECT_EQ(tagOf(c.text, c.word), c.tag);
    }
}

TEST(NLTaggerTest, SymbolNamesTakeAWordClassOnlyFromTheirContext) {
    struct Case {
        const char* text;
        const char* word;
        NLTag tag;
    };
    const Case cases[] = {
        {"the trial period ended", "period", NLTag::otherWord},  // a noun after a noun stays undecided
        {"during the period of growth", "period", NLTag::noun},
        {"add a dash of salt", "dash", NLTag::noun},
        {"I will dash home", "dash", NLTag::verb},
        {"see you soon period", "period", NLTag::otherWord},
        {"five percent", "percent", NLTag::otherWord},
        {"type a slash", "slash", NLTag::noun},
        {"the dotted line", "dot", NLTag::verb},  // inside "dotted": the word there is read
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text) + " / " + c.word);
        EXPECT_EQ(tagOf(c.text, c.word), c.tag);
    }
}

TEST(NLTaggerTest, RangesPunctuationAndOutOfRangeIndexes) {
    NLTagger tagger({NLTagScheme::lexicalClass});
    // By bytes: "Hi" is 0-1, the comma 2, a space 3, "don't" 4-8, a space 9, "(" 10, "go" 11-12,
    // ")" 13 and "." 14. Index 5 is therefore inside "don't", and 99 is past the 15 bytes.
    tagger.setString("Hi, don't (go).");
    auto word = tagger.tag(5, NLTokenUnit::word, NLTagScheme::lexicalClass);
    EXPECT_EQ(word.range, (NLRange{4, 5}));  // "don't" is one word
    EXPECT_EQ(tagger.tag(2, NLTokenUnit::word, NLTagScheme::lexicalClass).tag, NLTag::otherPunctuation);
    EXPECT_EQ(tagger.tag(10, NLTokenUnit::word, NLTagScheme::lexicalClass).tag, NLTag::openParenthesis);
    EXPECT_EQ(tagger.tag(14, NLTokenUnit::word, NLTagScheme::lexicalClass).tag, NLTag::sentenceTerminator);
    EXPECT_EQ(tagger.tag(3, NLTokenUnit::word, NLTagScheme::lexicalClass).tag, NLTag::otherWhitespace);
    EXPECT_EQ(tagger.tag(99, NLTokenUnit::word, NLTagScheme::lexicalClass).tag, std::nullopt);
    EXPECT_EQ(rawValue(NLTag::noun), "Noun");
    EXPECT_EQ(rawValue(NLTag::otherWhitespace), "OtherWhitespace");
}

// Ranges are byte ranges of the string as given, also after bytes that are not UTF-8 (a Latin-1
// "\xe9", lone continuation bytes): each of these reads as a replacement character but takes one
// byte of the string, not the three that character is written in.
TEST(NLTaggerTest, RangesStayOnTheBytesAfterInvalidUtf8) {
    const struct {
        std::string text;
        std::string word;
        NLTag tag;
    } cases[] = {
        {"caf\xe9 period of time", "period", NLTag::noun},
        {"\x80\x80 we dash home", "dash", NLTag::verb},
        {"ok \xff\xfe\xfd then the slash", "slash", NLTag::noun},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.word);
        NLTagger tagger({NLTagScheme::lexicalClass});
        tagger.setString(c.text);
        const std::size_t at = c.text.find(c.word);
        // Asking one byte into the word shows that the range starts at the word and not at the
        // index. In the first row "period" is at byte 5; counting three bytes for the bad one
        // would move it to 7.
        const auto result = tagger.tag(at + 1, NLTokenUnit::word, NLTagScheme::lexicalClass);
        EXPECT_EQ(result.range, (NLRange{at, c.word.size()}));
        EXPECT_EQ(result.tag, c.tag);
        // The bad bytes themselves are marks of one byte each.
        const std::size_t bad = c.text.find_first_of("\x80\xe9\xfe\xfd\xff");
        EXPECT_EQ(tagger.tag(bad, NLTokenUnit::word, NLTagScheme::lexicalClass).range, (NLRange{bad, 1}));
    }
}

}  // namespace
}  // namespace platform::naturallanguage
