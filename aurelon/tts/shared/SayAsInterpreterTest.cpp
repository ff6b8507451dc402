/*
 * Runs tables of written items through SayAsInterpreter and compares the spoken words exactly. A
 * row passes through expectReadings to the local interpret helper, which turns its C strings into
 * the views the interpreter takes. Content that cannot be read has its expected fallback in the
 * tables too, so a change of fallback shows up like a change of wording. The last tests call the
 * interpreter directly, for the ordinal helpers, for broken UTF-8 and for answers given on several
 * threads.
 */
#include "aurelon/tts/shared/SayAsInterpreter.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/foundation/Unicode.h"
#include "testing/FirstUse.h"

namespace aurelon {
namespace {

// Holds borrowed pointers only. Rows built from a temporary string's c_str() work because the
// table is written inside the expectReadings call, and the temporaries live until that full
// expression ends. Moving such a table into a variable first would leave the pointers dangling.
struct Case {
    const char* content;
    const char* interpretAs;
    std::optional<const char*> format;
    const char* words;
};

// An absent format stays absent instead of becoming an empty one, so the interpreter's own default
// is what gets tested.
std::string interpret(const Case& c) {
    return SayAsInterpreter::interpret(c.content, c.interpretAs,
                                       c.format ? std::optional<std::string_view>(*c.format) : std::nullopt);
}

// EXPECT_EQ does not stop the test, so one wrong row does not hide the rows after it. The trace
// names the class, content and format, as the rows share one source line.
void expectReadings(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.interpretAs) + " \"" + c.content + "\"" +
                     (c.format ? std::string(" ") + *c.format : ""));
        EXPECT_EQ(interpret(c), c.words);
    }
}

// Thirty digits are far beyond a signed 64-bit integer, which has at most nineteen, so this drives
// the readings that must give up on a number.
const std::string kThirtyDigits = "123456789012345678901234567890";

// Both the class and the content of a known class are trimmed, and a no-break space counts as a
// space. With an unknown class nothing is trimmed, so the two kinds of row differ in their outer
// spaces.
TEST(SayAsInterpreterTest, DispatchTrimsAndFoldsTheClassAndKeepsUnknownContent) {
    expectReadings({
        {" 42 ", " CARDINAL ", std::nullopt, "forty-two"},
        {"42", "Number", std::nullopt, "forty-two"},
        {"\t7\u00A0", "cardinal\t", std::nullopt, "seven"},
        // A class that is none of the keys gives the content back as passed, spaces included.
        {" 42 dollars ", "currency", std::nullopt, " 42 dollars "},
        {" 42 ", "", std::nullopt, " 42 "},
        // Line breaks are not trimmed: "cardinal\n" is no key.
        {"42", "cardinal\n", std::nullopt, "42"},
    });
}

// Spelled characters are joined by one space, and a space in the content is a character too: "A B"
// gives A, space, B, hence three spaces in the result. A minus sign counts only in front of a
// cardinal; between digits it makes the content unreadable, and "12-34" comes back. Ordinals are
// looser and pick out the number characters, so "2nd" is read from its 2.
TEST(SayAsInterpreterTest, CharactersCardinalsAndOrdinals) {
    expectReadings({
        {"ABC", "characters", std::nullopt, "A B C"},
        {"A B", "spell-out", std::nullopt, "A   B"},
        {"e\u0301x", "characters", std::nullopt, "e\u0301 x"},  // a letter with its accent is one character
        {"1,234", "cardinal", std::nullopt, "one thousand two hundred thirty-four"},
        {"-7", "cardinal", std::nullopt, "minus seven"},
        {"\u22127", "cardinal", std::nullopt, "minus seven"},  // the typeset minus sign
        {"\u22121,500", "number", std::nullopt, "minus one thousand five hundred"},
        {"12\u221234", "cardinal", std::nullopt, "12\u221234"},
        {"12-34", "cardinal", std::nullopt, "12-34"},
        {"3,000,000", "cardinal", std::nullopt, "three million"},
        {"abc", "cardinal", std::nullopt, "abc"},
        {kThirtyDigits.c_str(), "cardinal", std::nullopt, kThirtyDigits.c_str()},
        {"\u0663", "cardinal", std::nullopt, "\u0663"},  // a number character, but no ASCII digit
        {"2nd", "ordinal", std::nullopt, "second"},
        {"21", "ordinal", std::nullopt, "twenty-first"},
        {"twenty", "ordinal", std::nullopt, "twenty"},
        {"0", "ordinal", std::nullopt, "zeroth"},
        {"100", "ordinal", std::nullopt, "one hundredth"},
        {"12", "ordinal", std::nullopt, "twelfth"},
        {"212", "ordinal", std::nullopt, "two hundred twelfth"},
        {"-3rd", "ordinal", std::nullopt, "third"},  // the sign is no number character
        {kThirtyDigits.c_str(), "ordinal", std::nullopt, kThirtyDigits.c_str()},
    });
}

// A number with a fractional part is no whole number: its digits run together would read another
// amount ("1.5" as fifteen, "$3.05" as three hundred five), so it comes back as written.
TEST(SayAsInterpreterTest, IntegerReadingsDeclineANumberWithAFractionalPart) {
    // The year row keeps its outer spaces, because an unreadable year comes back as passed and not
    // trimmed. The ".75" row shows that a fractional part counts even with no digit before the
    // full stop.
    expectReadings({
        {"1.5", "cardinal", std::nullopt, "1.5"},
        {"$3.05", "cardinal", std::nullopt, "$3.05"},
        {"-0.25", "number", std::nullopt, "-0.25"},
        {".75", "cardinal", std::nullopt, ".75"},
        {"1,234.5", "cardinal", std::nullopt, "1,234.5"},
        {"2.5", "ordinal", std::nullopt, "2.5"},
        {" 19.95 ", "year", std::nullopt, " 19.95 "},
        // A full stop that no digit follows ends the text, not a whole part.
        {"42.", "cardinal", std::nullopt, "forty-two"},
        {"3rd.", "ordinal", std::nullopt, "third"},
        {"1999.", "year", std::nullopt, "nineteen ninety-nine"},
    });
}

// Four-digit years split into two pairs: 1995 is 19 and 95, 1905 puts "oh" before a single final
// digit, and 2100 is 21 followed by "hundred". The rows for 2009 and 2010 stand on either side of
// the switch from a plain number to pairs. Years of three or five digits are plain numbers.
TEST(SayAsInterpreterTest, YearsReadInPairsAndWholeThousandsAsNumbers) {
    expectReadings({
        {"1900", "year", std::nullopt, "nineteen hundred"},
        {"1995", "year", std::nullopt, "nineteen ninety-five"},
        {"2000", "year", std::nullopt, "two thousand"},
        {"2005", "year", std::nullopt, "two thousand five"},
        {"2009", "year", std::nullopt, "two thousand nine"},
        {"2010", "year", std::nullopt, "twenty ten"},
        {"2024", "year", std::nullopt, "twenty twenty-four"},
        {"2100", "year", std::nullopt, "twenty-one hundred"},
        {"1905", "year", std::nullopt, "nineteen oh five"},
        {"999", "year", std::nullopt, "nine hundred ninety-nine"},
        {"10000", "year", std::nullopt, "ten thousand"},
        // Whole thousands read as numbers, not as "ten hundred" or "thirty hundred".
        {"1000", "year", std::nullopt, "one thousand"},
        {"3000", "year", std::nullopt, "three thousand"},
        {"in 1999", "year", std::nullopt, "nineteen ninety-nine"},
        {" abc ", "year", std::nullopt, " abc "},  // no digits: exactly as passed
        {(" " + kThirtyDigits + " ").c_str(), "year", std::nullopt, (" " + kThirtyDigits + " ").c_str()},
    });
}

// Whatever is not a digit is dropped, including the plus sign and brackets of a telephone number.
// Content without digits therefore reads as an empty string here, whereas "abc" as a cardinal
// comes back unchanged.
TEST(SayAsInterpreterTest, DigitsAndTelephoneNumbersReadDigitByDigit) {
    expectReadings({
        {"0123", "digits", std::nullopt, "zero one two three"},
        {"12-34", "digits", std::nullopt, "one two three four"},
        {"abc", "digits", std::nullopt, ""},
        {"1\uFE0F\u20E3 2", "digits", std::nullopt, "two"},  // the keycap one is a character of its own
        {"(555) 010-9999", "telephone", std::nullopt, "five five five zero one zero nine nine nine nine"},
        {"+1 (555)", "telephone", std::nullopt, "one five five five"},
        {"call me", "telephone", std::nullopt, ""},
    });
}

// The format sets both which part is which and the order of the words: "dmy" puts the day before
// the month. It is matched case-blind, and an unknown format falls back to "mdy". Parts are
// assigned after unusable ones are dropped, so with the thirty digits skipped, 12, 25 and 2024
// become month, day and year. Parts beyond the third are ignored: "1/2/3/4" takes 3 as its year.
TEST(SayAsInterpreterTest, DatesInEveryFormat) {
    expectReadings({
        {"12/25/2024", "date", std::nullopt, "December twenty-fifth twenty twenty-four"},
        {"12/25/2024", "date", "mdy", "December twenty-fifth twenty twenty-four"},
        {"25/12/2024", "date", "dmy", "twenty-fifth December twenty twenty-four"},
        {"2024-12-25", "date", "ymd", "twenty twenty-four December twenty-fifth"},
        {"12/25", "date", "md", "December twenty-fifth"},
        {"25.12.", "date", "DM", "twenty-fifth December"},
        {"in 1999", "date", "Y", "nineteen ninety-nine"},
        {"7", "date", "m", "July"},
        {"3", "date", "d", "third"},
        {"12/25/2024", "date", "other", "December twenty-fifth twenty twenty-four"},
        // No calendar check, but the month must be one.
        {"2/30/2024", "date", std::nullopt, "February thirtieth twenty twenty-four"},
        {"13/1/2024", "date", std::nullopt, "13/1/2024"},
        {"0/1/2024", "date", std::nullopt, "0/1/2024"},
        // Too few parts, no parts, and parts beyond 64 bits (skipped).
        {" 12/25 ", "date", std::nullopt, "12/25"},
        {"Christmas", "date", std::nullopt, "Christmas"},
        {("12/" + kThirtyDigits + "/25/2024").c_str(), "date", std::nullopt,
         "December twenty-fifth twenty twenty-four"},
        {"1/2/3/4", "date", std::nullopt, "January second three"},
    });
}

// A colon marks a clock time, and the quote marks a duration in minutes and seconds. Clock seconds
// are accepted but not spoken, zero minutes become "o'clock", and minutes below ten take "oh". A
// duration of zero has no words, so "0'" comes back, as does a time lacking its minutes.
TEST(SayAsInterpreterTest, ClockTimesAndDurations) {
    expectReadings({
        {"9:30", "time", std::nullopt, "nine thirty"},
        {"9:05", "time", std::nullopt, "nine oh five"},
        {"15:00", "time", std::nullopt, "fifteen o'clock"},
        {"12:30:15", "time", std::nullopt, "twelve thirty"},
        {"25 : 99", "time", std::nullopt, "twenty-five ninety-nine"},  // no range check
        {"5'30\"", "time", std::nullopt, "five minutes thirty seconds"},
        {"1'", "time", std::nullopt, "one minute"},
        {"1\"", "time", std::nullopt, "one second"},
        {"0'", "time", std::nullopt, "0'"},
        {"12", "time", std::nullopt, "12"},
        {"12:", "time", std::nullopt, "12:"},
        {(kThirtyDigits + ":30").c_str(), "time", std::nullopt, (kThirtyDigits + ":30").c_str()},
    });
}

// Denominators 2 and 4 have words of their own, while 3, 12 and 21 use their ordinal: 7/12 is
// "seven" with "twelfth" in the plural. A whole number before the fraction is joined by "and".
// Zero as a numerator takes the plural, and zero as a denominator makes the content come back.
TEST(SayAsInterpreterTest, FractionsWithSingularAndWholeDenominators) {
    expectReadings({
        {"3/4", "fraction", std::nullopt, "three quarters"},
        {"1/2", "fraction", std::nullopt, "one half"},
        {"2/3", "fraction", std::nullopt, "two thirds"},
        {"1 1/2", "fraction", std::nullopt, "one and one half"},
        {"1+1/2", "fraction", std::nullopt, "one and one half"},
        {"7/12", "fraction", std::nullopt, "seven twelfths"},
        {"5/0", "fraction", std::nullopt, "5/0"},
        {"0/4", "fraction", std::nullopt, "zero quarters"},
        // A numerator of one or minus one takes the singular, and a denominator of one is "whole".
        {"-1/2", "fraction", std::nullopt, "minus one half"},
        {"-1/4", "fraction", std::nullopt, "minus one quarter"},
        {"-1/3", "fraction", std::nullopt, "minus one third"},
        {"1/1", "fraction", std::nullopt, "one whole"},
        {"3/1", "fraction", std::nullopt, "three wholes"},
        {"2 / 21", "fraction", std::nullopt, "two twenty-firsts"},  // three pieces: read as one fraction
        {"1 2 3/4", "fraction", std::nullopt, "1 2 3/4"},
        {"2/21", "fraction", std::nullopt, "two twenty-firsts"},
        {("1/" + kThirtyDigits).c_str(), "fraction", std::nullopt, ("1/" + kThirtyDigits).c_str()},
    });
}

// The words and the number are separate arguments and must describe the same value, since the
// words are edited and not spelled afresh from the number.
TEST(SayAsInterpreterTest, OrdinalSuffixes) {
    struct Suffix {
        const char* words;
        std::int64_t number;
        const char* ordinal;
    };
    // Endings depend on the last two digits, not just the last one: 103 gives "third", but 112 and
    // 113 end like 12 and 13. Tens change their spelling, as in "twentieth".
    const Suffix cases[] = {
        {"twenty-one", 21, "twenty-first"},
        {"one hundred three", 103, "one hundred third"},
        {"one hundred twelve", 112, "one hundred twelfth"},
        {"one thousand", 1000, "one thousandth"},
        {"twenty", 20, "twentieth"},
        {"twenty-four", 24, "twenty-fourth"},
        {"zero", 0, "zeroth"},
        {"one hundred thirteen", 113, "one hundred thirteenth"},
        {"thirty-five", 35, "thirty-fifth"},
        {"forty-eight", 48, "forty-eighth"},
        {"ninety-nine", 99, "ninety-ninth"},
        {"minus twenty-one", -21, "minus twenty-oneth"},  // negative numbers match no digit rule
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        EXPECT_EQ(SayAsInterpreter::addOrdinalSuffix(c.words, c.number), c.ordinal);
    }
    // 19 is the last of the irregular range, and a million goes through the spelled number and its
    // ending.
    EXPECT_EQ(SayAsInterpreter::ordinalWord(19), "nineteenth");
    EXPECT_EQ(SayAsInterpreter::ordinalWord(1'000'000), "one millionth");
}

TEST(SayAsInterpreterTest, IllFormedUtf8ComesBackValid) {
    // The literal is split because a hex escape takes as many hex digits as follow, so "\xFF12"
    // would be one escape. FF never occurs in UTF-8, and C3 opens a two-byte sequence that has no
    // second byte here.
    const std::string bad =
        "\xFF"
        "12\xC3";
    // "currency" is included because an unknown class hands its content back, and that path must
    // repair the bytes too.
    for (const char* cls :
         {"cardinal", "characters", "digits", "date", "time", "fraction", "currency", "year"}) {
        SCOPED_TRACE(cls);
        const std::string words = SayAsInterpreter::interpret(bad, cls);
        EXPECT_TRUE(platform::foundation::unicode::isValidUtf8(words)) << words;
    }
    // The replacement characters around the digits do not stop the number from being read.
    EXPECT_EQ(SayAsInterpreter::interpret(bad, "cardinal"), "twelve");
    // A bad byte in the class does not vanish to leave a near match: the class is simply unknown.
    EXPECT_EQ(SayAsInterpreter::interpret("12", "card\xFF"), "12");
}

// The lambda captures nothing and fills a local vector, so parallel runs share only what the
// interpreter itself holds. The 49 answers come in a fixed order, which makes runs comparable.
TEST(SayAsInterpreterTest, EightThreadsAtFirstUseGiveTheSingleThreadAnswers) {
    testing::expectSameAnswersOnEightThreadsAtFirstUse([] {
        std::vector<std::string> out;
        // Many of these pairs do not fit, such as "1/2" as a time, so the fallbacks are compared
        // along with the readings.
        for (const char* cls : {"cardinal", "ordinal", "year", "date", "time", "fraction", "digits"}) {
            for (const char* content : {"21", "1/2", "12/25/2024", "9:05", "5'30\"", "1999", "3,000"})
                out.push_back(SayAsInterpreter::interpret(content, cls));
        }
        return out;
    });
}

}  // namespace
}  // namespace aurelon
