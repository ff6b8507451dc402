/*
 * Checks the pass that turns a whole text into its spoken form, word by word but with an eye to
 * neighbouring words. Each case goes through `rewritten`, which runs both the code point and the
 * UTF-8 form of the pass and requires them to agree. The tables are grouped by kind of word, and
 * many cases are there to show what must stay unchanged. The last tests cover lists of years,
 * where the pass has to know how many words to step over.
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

// The pass's reading; its UTF-8 form (the one the normaliser uses) must say the same.
std::string rewritten(std::string_view text) {
    const std::u32string scalars = toCodePoints(text);
    std::string reading = fromCodePoints(rewriter::rewriteText(scalars));
    // EXPECT rather than ASSERT, as the function returns a value; on a mismatch the test is marked
    // failed and the caller still compares the code point reading.
    EXPECT_EQ(rewriter::rewriteTextUtf8(scalars), reading) << text;
    return reading;
}

struct PassCase {
    std::string text;
    std::string spoken;
};

void PrintTo(const PassCase& c, std::ostream* out) {
    *out << '"' << c.text << '"';
}

class TesselWordPassTest : public ::testing::TestWithParam<PassCase> {};

TEST_P(TesselWordPassTest, GivesEveryWordItsSpokenForm) {
    EXPECT_EQ(rewritten(GetParam().text), GetParam().spoken);
}

// The full stop of an abbreviation is dropped with it, and what follows is kept: "Jan.." loses one
// stop and gives "January.". The pair "Lt Col." is read as a unit and keeps its stop. Case matters
// for the months, and they need their stop: "jan." and "Jan" stay as they are.
INSTANTIATE_TEST_SUITE_P(
    Abbreviations, TesselWordPassTest,
    ::testing::Values(PassCase{"Lt Col. ahead", "Lieutenant Colonel. ahead"},
                      PassCase{"Lt Col", "Lieutenant Colonel"}, PassCase{"Lt. ahead", "Lieutenant ahead"},
                      PassCase{"Lt col", "Lieutenant col"}, PassCase{"Lt", "Lieutenant"},
                      PassCase{"on Jan. 5", "on January 5"}, PassCase{"Mon.,", "Monday,"},
                      PassCase{"Sgt Pepper", "Sergeant Pepper"}, PassCase{"w/o sugar", "without sugar"},
                      PassCase{"W/ love", "With love"}, PassCase{"Sept.!", "September!"},
                      PassCase{"approx. 5", "approximately 5"}, PassCase{"Dr. Who", "Dr. Who"},
                      PassCase{"jan.", "jan."}, PassCase{"Jan", "Jan"}, PassCase{"Jan..", "January."},
                      PassCase{"Mt.Everest", "Mt.Everest"}));

// Three groups that form a date stay whole; "2024-13-45" cannot be one, as neither 13 nor 45 is a
// month, so its groups are read apart. Groups of four digits are then spelled digit by digit while
// shorter ones stay together: "555-123-4567" gives "555 123 4 5 6 7". Two groups, as in "12-34",
// are a range instead. A doubled dash, or one at either end, leaves the word alone.
INSTANTIATE_TEST_SUITE_P(
    DashedDigits, TesselWordPassTest,
    ::testing::Values(PassCase{"2024-01-15", "2024-01-15"}, PassCase{"15-01-2024", "15-01-2024"},
                      PassCase{"12-25-99", "12-25-99"}, PassCase{"1-1-2020", "1-1-2020"},
                      PassCase{"on 2024-01-15.", "on 2024-01-15."}, PassCase{"2024-13-45", "2 0 2 4 13 45"},
                      PassCase{"2024_01_15", "2 0 2 4 underscore 01 underscore 15"},
                      PassCase{"555-123-4567", "555 123 4 5 6 7"},
                      PassCase{"12_34_56", "12 underscore 34 underscore 56"}, PassCase{"1-2-3.", "1 2 3."},
                      PassCase{"1-800-555-0199", "1 800 555 0 1 9 9"}, PassCase{"12-34", "12 to 34"},
                      PassCase{"1--2-3", "1--2-3"}, PassCase{"-1-2-3", "-1-2-3"},
                      PassCase{"1-2-3-", "1-2-3-"}, PassCase{"1-2_3", "1 2 underscore 3"}));

INSTANTIATE_TEST_SUITE_P(
    Addresses, TesselWordPassTest,
    ::testing::Values(
        PassCase{"user.name@example.co.uk.", "user dot name at example dot co dot U-K."},
        PassCase{"first_last+tag@mail-host.example.com",
                 "first underscore last plus tag at mail dash host dot example dot com"},
        PassCase{"mail me@example.invalid!", "mail me at example dot invalid!"}, PassCase{"a@b", "a at b"},
        PassCase{"@user", "at user"}, PassCase{"me@home", "me at home"}, PassCase{"@home", "at home"},
        PassCase{"www.example.com", "W-W-W dot example dot com"},
        PassCase{"https://example.org/a-b/2.",
                 "H-T-T-P-S colon slash slash example dot org slash a dash b slash 2."},
        PassCase{"http://x.io", "H-T-T-P colon slash slash x dot I-O"},
        PassCase{"example.co.uk", "example dot C-O dot U-K"},
        PassCase{"shop24.example.com", "shop 2 4 dot example dot com"},
        PassCase{"hello.world", "hello dot world"}, PassCase{"WWW.Example.Com", "W-W-W dot Example dot Com"},
        PassCase{"https://Example.Com", "H-T-T-P-S colon slash slash Example dot Com"},
        PassCase{"see example.com.", "see example dot com."}, PassCase{"hello.World", "hello.World"},
        PassCase{"example.com?q=1", "example.com?q=1"}, PassCase{"example.invalid", "example.invalid"},
        PassCase{"ok.go", "ok.go"}, PassCase{"e.g.", "e.g."}, PassCase{"https://", "https://"}));

// Three or more of the same vowel shrink to one, not two, hence "cooool" becomes "col"; the two in
// "good" are left. A run of "h" after a vowel shrinks too ("ahhh"), but the runs in "yesss" and
// "hmmm" stay, and so does a word in capitals.
INSTANTIATE_TEST_SUITE_P(DrawnOutWords, TesselWordPassTest,
                         ::testing::Values(PassCase{"soooo", "so"}, PassCase{"Noooo!", "No!"},
                                           PassCase{"reeeally", "really"}, PassCase{"ahhh", "ah"},
                                           PassCase{"sooooo.", "so."}, PassCase{"Woooow", "Wow"},
                                           PassCase{"wheeee", "whe"}, PassCase{"cooool", "col"},
                                           PassCase{"yesss", "yesss"}, PassCase{"hmmm", "hmmm"},
                                           PassCase{"SOOOO", "SOOOO"}, PassCase{"good", "good"},
                                           PassCase{"zzz", "zzz"}, PassCase{"oooh", "oh"}));

// A slash between words becomes a space, but units ("km/h"), single letters ("A/B") and digits
// ("24/7") keep theirs. The parts around a plus are read in their turn, so the "$5" in "a+$5"
// becomes "5 dollars".
INSTANTIATE_TEST_SUITE_P(SlashesAndSymbols, TesselWordPassTest,
                         ::testing::Values(PassCase{"and/or.", "and or."}, PassCase{"he/she", "he she"},
                                           PassCase{"TCP/IP", "TCP IP"}, PassCase{"miles/hour", "miles hour"},
                                           PassCase{"yes/no/maybe?", "yes no maybe?"},
                                           PassCase{"kg/day", "kg/day"}, PassCase{"km/h", "km/h"},
                                           PassCase{"A/B", "A/B"}, PassCase{"24/7", "24/7"},
                                           PassCase{"kWh/day", "kWh/day"}, PassCase{"C++", "C plus plus"},
                                           PassCase{"rock+roll", "rock plus roll"}, PassCase{"+", "plus"},
                                           PassCase{"1+2", "1 plus 2"}, PassCase{"a+$5", "a plus 5 dollars"},
                                           PassCase{"user@", "user at"}, PassCase{"a+.", "a plus."}));

// Here the reading depends on the words around it. "$5" takes in "million" and the currency moves
// behind it, ahead of the full stop. "-4321" is spelled after "ending in" but is a negative number
// after "in" alone. Double spaces survive the pass.
INSTANTIATE_TEST_SUITE_P(
    NumbersAndNeighbours, TesselWordPassTest,
    ::testing::Values(
        PassCase{"pay $5 million.", "pay 5 million dollars."},
        PassCase{"call 555 123 4567 now", "call five five five, one two three, four five six seven now"},
        PassCase{"card ending in -4321.", "card ending in four three two one."},
        PassCase{"in -4321", "in minus 4 thousand 321"}, PassCase{"hello 10:30", "hello 10:30"},
        PassCase{"", ""}, PassCase{"a  b", "a  b"}, PassCase{"1,000,000.", "1 million."},
        PassCase{"caf\u00E9.fr \u20AC5 \u00E9t\u00E9/hiver \U0001F600+\u00E9",
                 "caf\u00E9 dot F-R 5 euros \u00E9t\u00E9 hiver \U0001F600 plus \u00E9"},
        // A declined list of years ends where the list ends: the groups after it are read.
        PassCase{"1999 2000 2010 2020", "1999 2000 2010 2020"},
        PassCase{"1999 2000 2010. 020 7946", "1999 2000 2010. zero two zero, seven nine four six"},
        PassCase{"+1999 2000 2010 0800 123",
                 "plus one nine nine nine, two zero zero zero, two zero one "
                 "zero, zero eight zero zero, one two three"}));

TEST(TesselWordPassTest, ALongListOfYearsIsReadInOnePass) {
    std::string text;
    for (int i = 0; i < 100'000; ++i) {
        // The space goes before each word but the first, so the text has no empty word at its end.
        if (i > 0) text += ' ';
        text += i % 2 == 0 ? "1999" : "2000";
    }
    // Searching the list afresh from each of its 100,000 words would take about five billion
    // steps, which is why the pass must step over a declined list at once.
    EXPECT_EQ(rewritten(text), text);
    // The list ends at its last word's "."; the phone number after it is read.
    EXPECT_EQ(rewritten(text + ". 0800 123"), text + ". zero eight zero zero, one two three");
}

TEST(TesselWordPassTest, DeclinedYearListCountsTheWordsOfAListDigitRunDeclines) {
    // Counts from the first word on: the result is the number of leading words that belong to the
    // list, or 0 when there is none.
    const auto count = [](std::string_view text) {
        return rewriter::declinedYearList(TesselScalar::split(toCodePoints(text), U' '));
    };
    EXPECT_EQ(count("1999 2000 2010 and"), 3u);
    // The stop after 2010 closes the list, so that word still counts and 2020 does not.
    EXPECT_EQ(count("1999 2000 2010. 2020"), 3u);
    EXPECT_EQ(count("+1999 2000 2010"), 3u);
    EXPECT_EQ(count("1999 2000"), 0u);       // two years: a pair, declined for its own reason
    EXPECT_EQ(count("1999 2000 0800"), 0u);  // a phone number, read
    // The years do not come first, so nothing is counted.
    EXPECT_EQ(count("hello 1999 2000 2010"), 0u);
    EXPECT_EQ(count(""), 0u);
}

}  // namespace
}  // namespace aurelon
