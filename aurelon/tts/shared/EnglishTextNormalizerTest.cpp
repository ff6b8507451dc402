#include "aurelon/tts/shared/EnglishTextNormalizer.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/foundation/Unicode.h"
#include "testing/FirstUse.h"

namespace aurelon {
namespace {

namespace unicode = platform::foundation::unicode;

std::optional<std::string> libraryGivesNull(std::string_view) {
    return std::nullopt;
}
std::optional<std::string> libraryGivesTextBack(std::string_view text) {
    return std::string(text);
}

struct Case {
    std::string written;
    std::string spoken;
};

void expectNormalized(const std::vector<Case>& cases, const EnglishTextNormalizer::LibraryRewrite& library) {
    for (const auto& c : cases) {
        SCOPED_TRACE("\"" + c.written + "\"");
        EXPECT_EQ(EnglishTextNormalizer::normalizeForFrontend(c.written, library), c.spoken);
    }
}

TEST(EnglishTextNormalizerTest, RomanListMarkersAreSpelledWhenTheyAreClearlyMarkers) {
    expectNormalized(
        {
            {"(i) apples (ii) pears", "(one) apples (two) pears"},
            {"(ii) only", "(two) only"},
            {"(vi) only", "(six) only"},
            // One marker alone that could as well be a letter or a label stays.
            {"(v) only", "(v) only"},
            {"(x) only", "(x) only"},
            {"(xx) only", "(xx) only"},
            {"(IV) only", "(IV) only"},
            // Two markers make each other clear, counted by occurrence.
            {"(IV) and (V)", "(four) and (five)"},
            {"(V) or (V)", "(five) or (five)"},
            {"i. Introduction", "one. Introduction"},
            {"Contents\ni. Introduction", "Contents\none. Introduction"},
            {"  ii) Methods", "  two) Methods"},
            {"as follows: ii. the rest", "as follows: two. the rest"},
            // No candidates: letters touch the parentheses, "l" is no marker letter, "IIII" no numeral.
            {"f(ii)", "f(ii)"},
            {"(ii)a", "(ii)a"},
            {"(xl)", "(xl)"},
            {"(iiii)", "(iiii)"},
            {"(xxxix)", "(thirty nine)"},
            {"(XXXIX)", "(XXXIX)"},
            {"(ii) and (xl)", "(two) and (xl)"},
        },
        libraryGivesNull);
}

TEST(EnglishTextNormalizerTest, NumericPassesSpellWhatTheLibraryLeaves) {
    const std::vector<Case> cases = {
        {"9:30 PM", "nine thirty p m"},
        {"7:00am", "seven o'clock a m"},
        {"12:05 a.m.", "twelve oh five a m"},
        {"the 1990s", "the nineteen nineties"},
        {"the '80s", "the eighties"},
        {"the 1900s", "the nineteen hundreds"},
        {"the 2000s", "the two thousands"},
        {"the 1995s", "the 1995s"},
        {"the 00s", "the 00s"},
        {"3.14", "three point one four"},
        {"0.05", "zero point zero five"},
        {"21st", "twenty first"},
        {"12th", "twelfth"},
        {"103rd", "one hundred third"},
        {"2th", "2th"},
        {"11st", "11st"},
        {"007", "zero zero seven"},
        {"1999", "nineteen ninety nine"},
        {"2024", "twenty twenty four"},
        {"2005", "two thousand five"},
        {"2000", "two thousand"},
        {"1000", "one thousand"},
        {"42", "forty two"},
        {"3000", "three thousand"},
        // Joined to letters or to other digits by ".", "," or ":": left as written.
        {"1,234", "1,234"},
        {"A4", "A4"},
        {"10:30", "10:30"},
        {"1.2.3", "1.2.3"},
        {"1234567890123456789012345", "1234567890123456789012345"},
        {"(ii) On the 21st, 3 of 12 left at 9:05 pm in 1999.",
         "(two) On the twenty first, three of twelve left at nine oh five p m in nineteen ninety nine."},
    };
    expectNormalized(cases, libraryGivesNull);
    expectNormalized(cases, libraryGivesTextBack);
}

TEST(EnglishTextNormalizerTest, ARewrittenTextSkipsThePassesAndAnEquivalentOneDoesNot) {
    // Changed: returned as the library gave it, digits and all.
    expectNormalized({{"It costs $42 in 1999.", "It costs forty-two dollars in 1999."}},
                     [](std::string_view) { return std::string("It costs forty-two dollars in 1999."); });
    // Canonically equal (the accent decomposed) counts as unchanged: the passes run on the text as it
    // came in, not on the library's form of it.
    const std::string composed = "caf\xC3\xA9 at 9:30 PM";
    expectNormalized({{composed, "caf\xC3\xA9 at nine thirty p m"}},
                     [](std::string_view text) { return unicode::nfd(text); });
}

TEST(EnglishTextNormalizerTest, RomanMarkersAreSpelledBeforeTheLibraryEvenWhenItRewrites) {
    std::vector<std::string> seen;
    const std::string result = EnglishTextNormalizer::normalizeForFrontend(
        "(i) apples (ii) 2 pears", [&seen](std::string_view text) {
            seen.emplace_back(text);
            return std::string("rewritten 2");
        });
    EXPECT_EQ(seen, std::vector<std::string>{"(one) apples (two) 2 pears"});
    EXPECT_EQ(result, "rewritten 2");
}

TEST(EnglishTextNormalizerTest, IllFormedUtf8ComesBackValidOnEveryBranch) {
    std::string seen;
    const std::string passes =
        EnglishTextNormalizer::normalizeForFrontend("\xFF 42", [&seen](std::string_view text) {
            seen = text;
            return std::nullopt;
        });
    EXPECT_EQ(seen, "\xEF\xBF\xBD 42");
    EXPECT_EQ(passes, "\xEF\xBF\xBD forty two");
    const std::string library = EnglishTextNormalizer::normalizeForFrontend(
        "42", [](std::string_view) { return std::string("forty\xC3 two"); });
    EXPECT_EQ(library, "forty\xEF\xBF\xBD two");
    EXPECT_TRUE(unicode::isValidUtf8(EnglishTextNormalizer::normalizeForFrontend("(ii) \xC3\x28 7")));
}

// Each stage is one pass over the text: megabyte texts of markers, numbers, long digit runs and
// dotted digits finish (a pass that searched again per match, or a replacement that moved the
// rest of the text per match, would not finish within the test's time), and give the same words as
// their pieces do.
TEST(EnglishTextNormalizerTest, MegabyteTextsTakeLinearTime) {
    const std::string piece = "(ii) At 9:30 PM in the 1990s, 3.14 of the 21st 007 crew of 1999 had 42 cats; ";
    const std::string spokenPiece = EnglishTextNormalizer::normalizeForFrontend(piece, libraryGivesNull);
    std::string text;
    std::string spoken;
    while (text.size() < (1u << 20)) {
        text += piece;
        spoken += spokenPiece;
    }
    EXPECT_EQ(EnglishTextNormalizer::normalizeForFrontend(text, libraryGivesNull), spoken);

    const std::string digits = std::string(1u << 20, '7') + "x";
    EXPECT_EQ(EnglishTextNormalizer::normalizeForFrontend(digits, libraryGivesNull), digits);
    std::string dotted;
    while (dotted.size() < (1u << 20)) dotted += "1.";
    dotted += "1";
    EXPECT_EQ(EnglishTextNormalizer::normalizeForFrontend(dotted, libraryGivesNull), dotted);
}

// The real library on everyday sentences: whatever its grammar does with each, the result is its
// rewrite when it changed the text and the passes' words otherwise.
TEST(EnglishTextNormalizerTest, RealLibraryFollowsTheBranchRule) {
    const char* sentences[] = {
        "Hello there, how are you today?",
        "The meeting starts at 9:30 PM.",
        "She was born on 12/25/1990 and moved in 2005.",
        "It costs $42.50 plus 7% tax.",
        "(i) apples (ii) pears",
        "Chapter 3 covers the 1990s.",
        "Call 555-0123 before the 21st.",
        "We walked 3.5 km with 007.",
        "i. Introduction\nii. Methods",
        "The US and the EU agreed.",
    };
    int rewritten = 0;
    int passed = 0;
    for (const char* sentence : sentences) {
        SCOPED_TRACE(sentence);
        std::string listed;
        const std::string passes =
            EnglishTextNormalizer::normalizeForFrontend(sentence, [&listed](std::string_view text) {
                listed = text;
                return std::nullopt;
            });
        const auto library = EnglishTextNormalizer::libraryRewrite(listed);
        const std::string result = EnglishTextNormalizer::normalizeForFrontend(sentence);
        if (library && !unicode::canonicallyEquivalent(*library, listed)) {
            EXPECT_EQ(result, *library);
            ++rewritten;
        } else {
            EXPECT_EQ(result, passes);
            ++passed;
        }
    }
    // The table keeps its point only while it reaches both branches.
    EXPECT_GT(rewritten, 0);
    EXPECT_GT(passed, 0);
}

TEST(EnglishTextNormalizerTest, EightThreadsAtFirstUseGiveTheSingleThreadAnswers) {
    testing::expectSameAnswersOnEightThreadsAtFirstUse([] {
        std::vector<std::string> out;
        for (const char* text : {"(i) apples (ii) pears at 9:30 PM", "the 1990s, 3.14 and the 21st",
                                 "007 in 1999: 42", "i. Introduction"}) {
            out.push_back(EnglishTextNormalizer::normalizeForFrontend(text, libraryGivesNull));
            out.push_back(EnglishTextNormalizer::normalizeForFrontend(text));
        }
        return out;
    });
}

}  // namespace
}  // namespace aurelon
