/*
 * Checks the appender's trimming, its whitespace handling and its queries about the end of the
 * buffer. Tables drive the push and query tests, and two plain tests cover pushWhitespace and
 * popWhitespace. Starting contents are mostly placed straight into the buffer by a helper, so that
 * a test controls exactly what the call under test finds there.
 */
#include "aurelon/tts/pockettts/tessel/TesselStringAppender.h"

#include <gtest/gtest.h>

#include "platform/foundation/Unicode.h"

namespace aurelon {
namespace {

using platform::foundation::unicode::fromCodePoints;
using platform::foundation::unicode::toCodePoints;

// Sets the scalars directly instead of pushing them. Pushing would trim on the way in: "N.." would
// arrive as "N." and " ," as ",".
TesselStringAppender holding(std::string_view text) {
    TesselStringAppender buffer;
    buffer.scalars = toCodePoints(text);
    return buffer;
}

// The buffer's content before, the text pushed onto it, and the whole content expected afterwards.
struct PushCase {
    std::string before;
    std::string pushed;  // through pushString, scalar by scalar
    std::string after;
};

class TesselStringAppenderPushTest : public ::testing::TestWithParam<PushCase> {};

TEST_P(TesselStringAppenderPushTest, CommaAndPeriodTrimWhitespaceAndWeakPunctuation) {
    const auto& c = GetParam();
    TesselStringAppender buffer = holding(c.before);
    buffer.pushString(toCodePoints(c.pushed));
    EXPECT_EQ(fromCodePoints(buffer.scalars), c.after);
}

// Trimming stops at the first scalar that must stay. In "(a) ." the space and ")" go, but "a"
// shields the "(". In "5$ ." the space goes and the "$" after "5" holds, whereas in "5 $." both
// "$" and space go. U+2026 is neither whitespace nor weak punctuation, so a "." is added after it.
INSTANTIATE_TEST_SUITE_P(
    Texts, TesselStringAppenderPushTest,
    ::testing::Values(PushCase{"", ".", "."}, PushCase{" ,", ".", "."}, PushCase{"", ",", ","},
                      PushCase{"", "Hello , world .", "Hello, world."}, PushCase{"", "Wait...", "Wait."},
                      PushCase{"", "Hi!.", "Hi."}, PushCase{"", "Really?!,", "Really,"},
                      PushCase{"", "$.", "."}, PushCase{"", "5$.", "5$."}, PushCase{"", "a $.", "a."},
                      PushCase{"", "5 $.", "5."}, PushCase{"", "5$ .", "5$."},
                      // Only "," and "." trim; the strong punctuation stays.
                      PushCase{"", "a -!", "a -!"}, PushCase{"", "(a) .", "(a."},
                      PushCase{"", "say \"hi\" .", "say \"hi\"."}, PushCase{"", "50% .", "50%."},
                      PushCase{"", "#'&+@,", "#'&+@,"}, PushCase{"", "x\\/_^`|~{}[]<>=*;:,", "x,"},
                      PushCase{"a", "\u00A0\u3000.", "a."}, PushCase{"", "\u2026.", "\u2026."}));

TEST(TesselStringAppenderTest, PushWhitespaceAddsOneSpaceAfterText) {
    TesselStringAppender buffer;
    // On an empty buffer this must do nothing, so output never starts with a space made here.
    buffer.pushWhitespace();
    EXPECT_TRUE(buffer.scalars.empty());
    buffer.push(U'a');
    buffer.pushWhitespace();
    buffer.pushWhitespace();
    EXPECT_EQ(buffer.scalars, U"a ");
    // A tab already counts as whitespace, so no space is added after it.
    TesselStringAppender afterTab = holding("a\t");
    afterTab.pushWhitespace();
    EXPECT_EQ(afterTab.scalars, U"a\t");
}

TEST(TesselStringAppenderTest, PopWhitespaceRemovesEveryTrailingWhitespace) {
    // The tail mixes spaces, U+00A0 and a newline; the leading space must stay.
    TesselStringAppender buffer = holding(" a \u00A0\n ");
    buffer.popWhitespace();
    EXPECT_EQ(buffer.scalars, U" a");
    TesselStringAppender blank = holding("  ");
    blank.popWhitespace();
    EXPECT_TRUE(blank.scalars.empty());
}

// One buffer content with the answer expected from each of the three queries.
struct EndsCase {
    std::string text;
    bool endsWithN;
    bool endsWithOne;
    bool endsWithSpacedDigit;
};

class TesselStringAppenderEndsTest : public ::testing::TestWithParam<EndsCase> {};

TEST_P(TesselStringAppenderEndsTest, LooksAtTheEndOfTheBuffer) {
    const auto& c = GetParam();
    const TesselStringAppender buffer = holding(c.text);
    EXPECT_EQ(buffer.endsWithN(), c.endsWithN);
    EXPECT_EQ(buffer.endsWithOne(), c.endsWithOne);
    EXPECT_EQ(buffer.endsWithSpacedDigit(), c.endsWithSpacedDigit);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, TesselStringAppenderEndsTest,
    ::testing::Values(EndsCase{"N", true, false, false}, EndsCase{" N", true, false, false},
                      EndsCase{"(N", true, false, false}, EndsCase{"N.", true, false, false},
                      EndsCase{"n", true, false, false}, EndsCase{"AN", false, false, false},
                      EndsCase{"no", false, false, false}, EndsCase{"N..", false, false, false},
                      EndsCase{"\u00E9N", false, false, false}, EndsCase{"5n", false, false, false},
                      EndsCase{"", false, false, false}, EndsCase{".", false, false, false},
                      EndsCase{"1", false, true, false}, EndsCase{"-1", false, true, false},
                      EndsCase{"x 1 ", false, true, true}, EndsCase{"21", false, false, false},
                      EndsCase{"0.1", false, false, false}, EndsCase{"1,1", false, false, false},
                      EndsCase{"11", false, false, false}, EndsCase{"  ", false, false, false},
                      EndsCase{"1 \u00A0", false, true, true}, EndsCase{"25 ", false, false, true},
                      EndsCase{"a ", false, false, false}, EndsCase{"25", false, false, false}));

}  // namespace
}  // namespace aurelon
