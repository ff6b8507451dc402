/*
 * Table-driven tests for two readers that take several words at once: digitRun, which spells
 * phone-like groups, and endingIn, which spells a card ending after a verb. Each case is one
 * string that is split at spaces, handed to the reader and compared as UTF-8 text together with
 * the number of words used. An expected nullopt means the reader must decline. A last test builds
 * a run of 10,000 groups and checks the size of the result instead of its text.
 */
#include <gtest/gtest.h>

#include <optional>

#include "aurelon/tts/pockettts/tessel/TesselScalar.h"
#include "aurelon/tts/pockettts/tessel/TesselTextRewriter.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {
namespace {

namespace rewriter = TesselTextRewriter;
using platform::foundation::unicode::fromCodePoints;
using platform::foundation::unicode::toCodePoints;

// Two spaces in a row must give an empty word between them. The case "0555  123" rests on that:
// the empty word ends the run after one group, so the reader declines.
std::vector<std::u32string> wordsOf(std::string_view text) {
    return TesselScalar::split(toCodePoints(text), U' ');
}

using Reading = std::pair<std::string, std::size_t>;  // text and words used

// Keeps a declined reading as nullopt, so one EXPECT_EQ covers text, word count and the decline
// itself.
std::optional<Reading> utf8(const std::optional<rewriter::MultiWordReading>& reading) {
    if (!reading) return std::nullopt;
    return Reading{fromCodePoints(reading->text), reading->wordsUsed};
}

// A reading of nullopt marks words that must be declined.
struct DigitRunCase {
    std::string words;
    std::optional<Reading> reading;
};

// GoogleTest finds this overload through the namespace of its argument, so it has to stay in the
// same namespace as the case type.
void PrintTo(const DigitRunCase& c, std::ostream* out) {
    *out << '"' << c.words << '"';
}

class TesselDigitRunTest : public ::testing::TestWithParam<DigitRunCase> {};

TEST_P(TesselDigitRunTest, SpellsPhoneLikeGroups) {
    const auto& c = GetParam();
    EXPECT_EQ(utf8(rewriter::digitRun(wordsOf(c.words))), c.reading);
}

// A suffix closes the run but its word still counts: "020 123, 4567" uses 2 words and leaves
// "4567" alone. In "0A 1B-" the "-" stays part of the group, which then is no group, so one group
// remains and the run is declined. Two groups need a "+" or a leading zero in either one: "123
// 0800" is read, "555 1234" is not.
INSTANTIATE_TEST_SUITE_P(
    Words, TesselDigitRunTest,
    ::testing::Values(
        DigitRunCase{"555 123 4567", Reading{"five five five, one two three, four five six seven", 3}},
        DigitRunCase{"+1 555 0100", Reading{"plus one, five five five, zero one zero zero", 3}},
        DigitRunCase{"020 7946 0000.",
                     Reading{"zero two zero, seven nine four six, zero zero zero zero.", 3}},
        DigitRunCase{"0800 123", Reading{"zero eight zero zero, one two three", 2}},
        DigitRunCase{"123 0800", Reading{"one two three, zero eight zero zero", 2}},
        DigitRunCase{"555 123 4567 and more",
                     Reading{"five five five, one two three, four five six seven", 3}},
        DigitRunCase{"020 123, 4567", Reading{"zero two zero, one two three,", 2}},
        DigitRunCase{"+1 555", Reading{"plus one, five five five", 2}},
        DigitRunCase{"0A 1B", Reading{"zero A, one B", 2}}, DigitRunCase{"0A 1B-", std::nullopt},
        DigitRunCase{"0555 12345678",
                     Reading{"zero five five five, one two three four five six seven eight", 2}},
        // A group of 9 scalars is no group: the run ends before it.
        DigitRunCase{"0555 123 123456789", Reading{"zero five five five, one two three", 2}},
        DigitRunCase{"555 123456789 0", std::nullopt},
        // Years: two need a leading zero like any pair, three or more are a list, not a number.
        DigitRunCase{"1999 2000 5", Reading{"one nine nine nine, two zero zero zero, five", 3}},
        DigitRunCase{"+1999 2000", Reading{"plus one nine nine nine, two zero zero zero", 2}},
        DigitRunCase{"12 34", std::nullopt}, DigitRunCase{"1999 2000", std::nullopt},
        DigitRunCase{"1999 2000 2010", std::nullopt}, DigitRunCase{"1999 2000 2010 2020.", std::nullopt},
        DigitRunCase{"+1, 555", std::nullopt}, DigitRunCase{"call 555 1234", std::nullopt},
        DigitRunCase{"555 1234", std::nullopt}, DigitRunCase{"555, 0123", std::nullopt},
        DigitRunCase{"ABC 0800", std::nullopt}, DigitRunCase{"+ 555 0100", std::nullopt},
        DigitRunCase{"555 +1", std::nullopt}, DigitRunCase{"555 12a", std::nullopt},
        DigitRunCase{"0555", std::nullopt}, DigitRunCase{"", std::nullopt},
        DigitRunCase{"0555  123", std::nullopt}));

// The word before the ones to read is kept apart from them, because it decides the reading but is
// not counted in the words used.
struct EndingCase {
    std::optional<std::string> previous;
    std::string words;
    std::optional<Reading> reading;
};

void PrintTo(const EndingCase& c, std::ostream* out) {
    *out << '"' << c.previous.value_or("(none)") << "\" \"" << c.words << '"';
}

class TesselEndingInTest : public ::testing::TestWithParam<EndingCase> {};

TEST_P(TesselEndingInTest, SpellsTheCardEndingAfterTheVerb) {
    const auto& c = GetParam();
    // Owns the decoded scalars for the whole test body, since the view passed to endingIn points
    // into this string.
    const std::optional<std::u32string> previous =
        c.previous ? std::optional(toCodePoints(*c.previous)) : std::nullopt;
    const auto reading = rewriter::endingIn(
        previous ? std::optional<std::u32string_view>(*previous) : std::nullopt, wordsOf(c.words));
    EXPECT_EQ(utf8(reading), c.reading);
}

// The verb matches in any ASCII case but "in" only in lower case, so "eNdEd" passes and "In" does
// not. The verb must also be the whole previous word, which rules out "endings" and "ending.".
// Further dashes are dropped when spelling: "--7" gives "seven".
INSTANTIATE_TEST_SUITE_P(
    Words, TesselEndingInTest,
    ::testing::Values(
        EndingCase{"ending", "in -4321.", Reading{"in four three two one.", 2}},
        EndingCase{"ends", "in -4321 today", Reading{"in four three two one", 2}},
        EndingCase{"ended", "in -4321!", Reading{"in four three two one!", 2}},
        EndingCase{"ENDING", "in -12AB", Reading{"in one two A B", 2}},
        EndingCase{"Ends", "in -4-3", Reading{"in four three", 2}},
        EndingCase{"eNdEd", "in --7", Reading{"in seven", 2}}, EndingCase{"end", "in -4321.", std::nullopt},
        EndingCase{"endings", "in -4321", std::nullopt}, EndingCase{"ending.", "in -4321", std::nullopt},
        EndingCase{std::nullopt, "in -4321", std::nullopt}, EndingCase{"ending", "In -4321", std::nullopt},
        EndingCase{"ending", "in 4321", std::nullopt}, EndingCase{"ending", "in -", std::nullopt},
        EndingCase{"ending", "in -ABC", std::nullopt}, EndingCase{"ending", "in -43a1", std::nullopt},
        EndingCase{"ending", "in", std::nullopt}, EndingCase{"ending", "on -4321", std::nullopt}));

// A long run is read in one pass: every group once, in order.
TEST(TesselDigitRunTest, LongRunReadsEveryGroupOnce) {
    // Gives "0 5 5 5 ...", 10,000 one-digit groups with a single space between them.
    std::string text;
    for (int i = 0; i < 10'000; ++i) text += i == 0 ? "0" : " 5";
    const auto reading = rewriter::digitRun(wordsOf(text));
    // Must be an ASSERT, because the checks below dereference the reading.
    ASSERT_TRUE(reading);
    EXPECT_EQ(reading->wordsUsed, 10'000u);
    // "zero" has 4 scalars and ", five" has 6, so the expected size is 4 + 9,999 * 6 = 59,998. A
    // group skipped or read twice would change it.
    EXPECT_EQ(reading->text.size(),
              std::u32string(U"zero").size() + 9'999 * std::u32string(U", five").size());
}

}  // namespace
}  // namespace aurelon
