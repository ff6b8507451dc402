/*
 * Checks the span search from the bottom up: the cut into pre-tokens, the rebuilt span text, the
 * joining of pieces, the choice of the longest span, and then the whole walk. Fixed tables stand
 * in for the rule chains, so each expected text follows from the few entries given beside it.
 * Spans are looked up by exact text, which means a case also depends on how the walk spaces the
 * spans it offers.
 */
#include "vori/chains/SpanSearch.h"

#include <map>

#include <gtest/gtest.h>

namespace vori {
namespace {

// Each pair is the text of a pre-token followed by its separator, the order of the fields in
// Pretoken.
std::vector<Pretoken> tokens(std::initializer_list<std::pair<const char*, const char*>> pieces) {
    std::vector<Pretoken> out;
    for (const auto& [text, space] : pieces) out.push_back(Pretoken{text, space});
    return out;
}

// A scorer from a table of span texts.
Scorer table(std::map<std::string, ScoredRewrite> entries) {
    // The map is moved into the closure because the scorer outlives this call. A span that is not
    // listed gets no answer, so the walk tries a shorter one or copies the pre-token.
    return [entries = std::move(entries)](std::string_view span) -> std::optional<ScoredRewrite> {
        const auto found = entries.find(std::string(span));
        if (found == entries.end()) return std::nullopt;
        return found->second;
    };
}

TEST(SpanSearchTest, PretokenizesWordsAndTheirMarks) {
    struct Case {
        const char* text;
        std::vector<Pretoken> expected;
    };
    // The hyphen in "well-known" is no mark and leaves the word whole, while the apostrophe and
    // the en dash cut. The prime after 5 is cut off as an edge mark, the section sign as an inner
    // one.
    const Case cases[] = {
        {"(hello)", tokens({{"(", ""}, {"hello", ""}, {")", ""}})},
        {"say (hello) now", tokens({{"say", ""}, {"(", " "}, {"hello", ""}, {")", ""}, {"now", " "}})},
        {"don't", tokens({{"don", ""}, {"'", ""}, {"t", ""}})},
        {"well-known", tokens({{"well-known", ""}})},
        {"a ,.!", tokens({{"a", ""}, {",", " "}, {".", ""}, {"!", ""}})},
        {"  a\t\tb\nc  ", tokens({{"a", ""}, {"b", " "}, {"c", " "}})},
        {"5\u2032 x\u00A7y", tokens({{"5", ""}, {"\u2032", ""}, {"x", " "}, {"\u00A7", ""}, {"y", ""}})},
        {"\"quoted,\"", tokens({{"\"", ""}, {"quoted", ""}, {",", ""}, {"\"", ""}})},
        {"a\u2013b", tokens({{"a", ""}, {"\u2013", ""}, {"b", ""}})},
        {"", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(pretokenize(c.text), c.expected);
    }
}

// The opening bracket has a space before it in the sentence, yet the span [1, 3) starts without
// one.
TEST(SpanSearchTest, SpanTextKeepsTheSpacingOfThePreTokens) {
    const auto t = pretokenize("say (hello) now");
    EXPECT_EQ(span_text(t, 0, t.size()), "say (hello) now");
    EXPECT_EQ(span_text(t, 1, 3), "(hello");
}

TEST(SpanSearchTest, RejoinsAttachedPiecesAfterClosingMarks) {
    struct Case {
        const char* output;
        const char* separator;
        const char* text;
        const char* expected;
    };
    // A space is added only when both sides fit: a closing mark before, and an ASCII letter or
    // digit after. The point after "(5)" and the letter after "x" stay attached.
    const Case cases[] = {
        {"(5)", "", "th", "(5) th"}, {"(5)", "", ".", "(5)."}, {"wait\u2013", "", "9", "wait\u2013 9"},
        {"x", "", "y", "xy"},        {"x", " ", "y", "x y"},   {"", "", "y", "y"},
    };
    for (const Case& c : cases) {
        std::string out = c.output;
        push_detokenized(out, c.separator, c.text);
        EXPECT_EQ(out, c.expected);
    }
}

TEST(SpanSearchTest, LongestChangedSpanWinsWhateverTheScores) {
    const auto t = pretokenize("a b c d");
    const Scorer scorer = table({
        {"a b", {"AB", 110}},
        {"a b c d", {"ABCD", 1}},
        {"a b c", {"a b c", 120}},  // unchanged: does not count
    });
    // The four-token span wins with score 1 against 110. With the limit at 3, "a b c" is skipped
    // as unchanged and the search goes on to "a b".
    const auto best = best_span(t, 0, 4, scorer);
    ASSERT_TRUE(best);
    EXPECT_EQ(*best, (BestSpan{"ABCD", 4, 1}));
    // With a lower limit the two-token span is found.
    EXPECT_EQ(best_span(t, 0, 3, scorer), (BestSpan{"AB", 2, 110}));
}

// Both entries do answer, but one trims back to its own span and the other to nothing, so all
// three words are copied.
TEST(SpanSearchTest, RewritesThatAreBlankOrOnlyDifferInOuterSpaceDoNotCount) {
    const Scorer scorer = table({{"a b", {"  a b ", 90}}, {"c", {"   ", 90}}});
    EXPECT_EQ(sentence_walk("a b c", 16, scorer, {}), "a b c");
}

TEST(SpanSearchTest, BlankTextAndWhiteSpaceBetweenCopiedWords) {
    const Scorer none = table({});
    EXPECT_EQ(sentence_walk(" \t\n ", 16, none, {}), "");
    EXPECT_EQ(sentence_walk("  one\ttwo\n\nthree  ", 16, none, {}), "one two three");
}

TEST(SpanSearchTest, FullStopAfterARewriteEndingInOne) {
    const Scorer scorer = table({{"etc", {"etc.", 100}}});
    EXPECT_EQ(sentence_walk("and so on etc.", 16, scorer, {}), "and so on etc.");
    // The rewrite supplies one stop and the text two more. The first is kept because another
    // follows it, and the second because the check covers only the pre-token right after a
    // rewrite.
    EXPECT_EQ(sentence_walk("and so on etc..", 16, scorer, {}), "and so on etc...")
        << "two attached stops stay";
    EXPECT_EQ(sentence_walk("etc .", 16, scorer, {}), "etc. .") << "a detached stop stays";
}

TEST(SpanSearchTest, MaximumSpanOfOneOffersSinglePreTokensAndZeroCountsAsOne) {
    const Scorer scorer = table({{"a b", {"AB", 90}}, {"a", {"A", 90}}});
    // With room for two, "a b" is found before "a" is tried. With one, "a" is rewritten alone and
    // "b" has no entry.
    EXPECT_EQ(sentence_walk("a b", 2, scorer, {}), "AB");
    EXPECT_EQ(sentence_walk("a b", 1, scorer, {}), "A b");
    EXPECT_EQ(sentence_walk("a b", 0, scorer, {}), "A b");
}

TEST(SpanSearchTest, TrailingPunctuationAfterANumberIsGivenBack) {
    // The rewrite does not change without the comma, so the comma is copied after it.
    const Scorer same = table({{"25,", {"twenty five", 70}}, {"25", {"twenty five", 70}}});
    EXPECT_EQ(sentence_walk("I have 25, you", 16, same, {}), "I have twenty five, you");
    // A rewrite that needs the mark keeps it.
    const Scorer needs = table({{"25,", {"twenty five comma", 70}}, {"25", {"twenty five", 70}}});
    EXPECT_EQ(sentence_walk("I have 25, you", 16, needs, {}), "I have twenty five comma you");
    // Only after a pre-token that ends in a digit.
    const Scorer word = table({{"five,", {"5", 70}}, {"five", {"5", 70}}});
    // "five" ends in a letter, so the comma stays part of the rewritten span and vanishes,
    // although "five" alone gives the same text.
    EXPECT_EQ(sentence_walk("five, six", 16, word, {}), "5 six");
}

TEST(SpanSearchTest, ADateGivesUpItsLastPreTokenToAHigherScoredReading) {
    const Scorer scorer = table({
        {"may 5", {"May 5", kDateScore}},
        {"5 dollars", {"$5", 95}},
        {"june 3", {"June 3", kDateScore}},
        {"3 pm", {"3 p.m.", 85}},
    });
    // The date gives way only to a score above 88: "5 dollars" has 95 and takes the 5, "3 pm" has
    // 85 and does not. In the first case "may" is left without an entry and is copied in lower
    // case.
    const WalkVariant english{.unify_quotes = false, .date_check = true};
    EXPECT_EQ(sentence_walk("on may 5 dollars", 16, scorer, english), "on may $5");
    // A lower score after the date leaves the date alone.
    EXPECT_EQ(sentence_walk("on june 3 pm", 16, scorer, english), "on June 3 pm");
    // Without the date check the date keeps its pre-token.
    EXPECT_EQ(sentence_walk("on may 5 dollars", 16, scorer, {}), "on May 5 dollars");
}

TEST(SpanSearchTest, GraveAccentPairsBecomeQuotesInTheWrittenToSpokenWalk) {
    const Scorer none = table({});
    // The three spaces also shrink to one, which comes from the cut and not from the quote option.
    EXPECT_EQ(sentence_walk("``hi``   there", 16, none, {.unify_quotes = true}), "\"hi\" there");
    EXPECT_EQ(sentence_walk("``hi``", 16, none, {}), "``hi``");
}

}  // namespace
}  // namespace vori
