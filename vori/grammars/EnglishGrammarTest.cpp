/*
 * Holds the English grammars to two standards: the readings of the rule chain, computed while the
 * test runs, and readings written out in tables. The first two tests call the chain for their
 * expected values, once on a single item and once on a longer text. The everyday sentences are
 * held to both standards, except where the two are known to part. The remaining tests use tables
 * alone, for readings that differ from the chain or that depend on the words around a number. Each
 * test builds its own list, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "vori/chains/TnChains.h"
#include "vori/grammars/SpokenForm.h"

namespace vori::grammars {
namespace {

// The English grammars read written text as the English rule chain does. Each written item below
// is read by the grammars exactly as the chain reads the same text as one span (vori_tn_normalize):
// cardinals, ordinals, roman numerals, times, money, fixed phrases, measures, equations, addresses,
// dates, ranges, decimals, fractions and telephone numbers, including the texts the chain leaves
// alone.
TEST(EnglishGrammarTest, ReadsWrittenItemsAsTheRuleChainDoes) {
    // No reading is written beside these items, so a text that both sides leave unchanged passes
    // too. Neighbours often differ in one feature: 11th and 11st, $5.05 and $5.5, St. Louis and
    // St. louis, 10:30 and 10:30:15:20. The integer parts of 9223372036854775807.5 and
    // 9223372036854775808.5 are 2^63 - 1, the largest signed 64-bit value, and the number after
    // it. An item that the two sides read differently cannot stay in this list: -12345 is here,
    // while 12345 is in the table of differences further down.
    const char* const items[] = {
        "0",
        "7",
        "42",
        "101",
        "1001",
        "1234",
        "1,234",
        "12,345",
        "007",
        "-7",
        "-007",
        "-12345",
        "1,000,000",
        "120,500",
        "0,001",
        "00",
        "-0",
        "1000",
        "10,000",
        "1st",
        "2nd",
        "3rd",
        "4th",
        "11th",
        "12th",
        "21st",
        "42nd",
        "100th",
        "101st",
        "111th",
        "1,000th",
        "0th",
        "1th",
        "22th",
        "11st",
        "111st",
        ",1st",
        "Chapter XIV",
        "part iv",
        "SECTION MCMXCIV",
        "paragraph xl",
        "Article IIII",
        "10:30",
        "10:05",
        "10:00",
        "0:00",
        "10:00 pm",
        "10:30pm",
        "7 PM",
        "10.30 a.m.",
        "10:30 EST",
        "10:30 pm est",
        "1:02:03",
        "10:30:15 pm",
        "10:00 utc",
        "9:05 am",
        "10:30:00",
        "13 pm",
        "24:00",
        "10",
        "10:30:15:20",
        "009:30",
        "10 : 30",
        "$5",
        "$1",
        "$0",
        "$1,234",
        "$1005",
        "$5.50",
        "$5.5",
        "$5.05",
        "$5.00",
        "$0.01",
        "$.50",
        "$0.00",
        "$1.01",
        "$5.123",
        "£1.50",
        "€2",
        "¥100",
        "US$10",
        "$5k",
        "$1.5m",
        "$2 billion",
        "$15/hr",
        "$5/each",
        "5$",
        "$1,5",
        "$5.1230",
        "$1.5.5k",
        "Dr.",
        "e.g.",
        "401(k)",
        "No. 5",
        "No. 1,234",
        "St. Louis",
        "St Petersburg",
        "St. louis",
        "U.S.A.",
        "U. S.",
        "A.",
        "Ph.D.",
        "dr.",
        "5 km",
        "1 km",
        "-1 km",
        "0 km",
        "105 kg",
        "1,500 m",
        "5kg",
        "5m",
        "5 m",
        "100%",
        "37°C",
        "5 C",
        "-5 °C",
        "2.5 kg",
        "1.0 km",
        ".5 km",
        "1.2.3 km",
        "+5 km",
        "5 sq ft",
        "2 million km",
        "1 Million km",
        "1990 s",
        "1995 s",
        "2.5-inch",
        "1.5x",
        "1.5X",
        "2-inch",
        "2x",
        "3x4 m2",
        "10X20 km²",
        "60 km/h",
        "5 km/s",
        "100/s",
        "10 m³",
        "5 psi",
        "2+2=4",
        "x = y + 1",
        "3*4=12",
        "10/2=5",
        "-5=x",
        "a=b",
        "105=105",
        "=",
        "==",
        "2+2",
        "E=mc2",
        "1.5+1.5=3",
        "1,000=1000",
        "X = Y",
        "john.smith@example.com",
        "John.Smith@Example.COM",
        "support@daze.example.org",
        "info@example.de",
        "me@example.xyz",
        "john_doe99@example.org",
        "earlyaccessprogram@example.com",
        "@example.com",
        "john@",
        "https://example.com",
        "http://example.com/index.html",
        "https://www.example.com/en-us/",
        "ftp://ftp.example.org",
        "file:///home/a.txt",
        "www.example.com",
        "example.com",
        "EXAMPLE.COM",
        "example.co.uk",
        "example.xyz",
        "daze.example.org",
        "photo.jpg",
        "index.html",
        "example.com/index.html",
        "ab1.2.io",
        "3.14",
        "e.g",
        "1.2.3.4.5",
        "192.168.0.1",
        "010.1.1.1",
        "yes/no",
        "Yes / No",
        "TCP/IP",
        "and/or",
        "AND/OR",
        "1980s",
        "'80s",
        "80s",
        "10s",
        "00s",
        "1900s",
        "2000s",
        "2010s",
        "1980 s",
        "January 5, 2024",
        "March 3 2024",
        "11th October, 1999",
        "Jan 5",
        "5th Jan",
        "Dec. 25",
        "sept 9",
        "may.",
        "the 5th January",
        "Jan-05-2024",
        "2024-01-05",
        "13/13/2024",
        "0/5/2024",
        "05.06.2024",
        "1/2/3/4",
        "3Q 2024",
        "1q24",
        "500 BC",
        "44 b.c.",
        "2024 A.D.",
        "2000",
        "2100",
        "2099",
        "2005",
        "2010",
        "1999",
        "2024",
        "1066",
        "Jan/5/2024",
        "25/12/2024",
        "12/25/24",
        "02/03/05",
        "12/25/2024",
        "mid-1980s",
        "mid-2024",
        "2x4",
        "$5-$10",
        "9:00-17:00",
        "5-10 km",
        "1980s-1990s",
        "2010-2015",
        "1990-95",
        "1999-2000",
        "mid-May",
        "1+",
        "-5",
        "5-",
        "2+x",
        "2X4",
        "1990s-2000",
        "$5-10",
        "0.5",
        "12.0",
        ".5",
        "-.5",
        "1.5 million",
        "7 K",
        "5",
        "billion",
        "2 thousand",
        "3.5 quintillion",
        "1.5M",
        "1.5 M",
        "-2.75 million",
        "1,000.5",
        "+3.5",
        "1.2.3",
        "1/2",
        "3/4",
        "2 1/2",
        "2 3/4",
        "-2 1/2",
        "1/3",
        "2/3",
        "2/2",
        "3/1",
        "1/1",
        "1/8",
        "5/8",
        "1 / 2",
        "1/4th",
        "x/2",
        "-1/2",
        "-1/8",
        "-3/4",
        "1/x",
        "+1 (555) 123-4567",
        "555.123.4567",
        "3.1415926535",
        "12.3456789",
        "9223372036854775807.5",
        "9223372036854775808.5",
        "-9223372036854775808.5",
        "12345678901234567890.25",
        "99999999999999999999.5 million",
        "1-800-ABCDEFG",
        "1-800-abcdefg",
        "555-1234x",
        "+44 20 7946 0000",
    };
    for (const char* item : items) {
        SCOPED_TRACE(item);
        // The expected value is computed, so a change in the rule chain moves it without an edit
        // here. A mismatch can therefore come from either side, and the trace names the item that
        // caused it.
        EXPECT_EQ(spoken_form(item, "en"), tn_normalize(item));
    }
}

// These texts hold an item and more: the grammars read the item inside, as the chain's sentence
// walk does (vori_tn_normalize_sentence), where the chain read as one span leaves the whole text.
TEST(EnglishGrammarTest, ReadsItemsInsideLongerTextsAsTheSentenceWalkDoes) {
    // Small changes separate these from the single items above. "the 5th January" is in the list
    // above, but the word "of" puts "the 5th of May" here; "5" is there and "5." with its full
    // stop is here. In "5 km/furlong" the measure "5 km" is followed by text that does not belong
    // to it, and in "1/2 cup" the fraction is followed by a plain noun.
    const char* const texts[] = {
        "St. Kitts and Nevis", "5 km/furlong", "January. 5", "the 5th of May",
        "the January 5",       "5.",           "1/2 cup",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        // The sentence walk is used because tn_normalize takes the text as one span. The limit of
        // 16 is also what the everyday sentences pass, so the two tests compare with the same
        // walk.
        EXPECT_EQ(spoken_form(text, "en"), tn_normalize_sentence_with_max_span(text, 16));
    }
}

// Where the grammar path reads differently from the chain: ungrouped numbers up to eighteen digits
// are numbers, a colon that cannot be a time makes a ratio, a dash between numbers is "to", 24/7 is a
// phrase, a Roman numeral after a name is a ruler's ordinal and after a noun a cardinal, capitals
// glued to digits are read letter and digits, and units of area are spoken.
TEST(EnglishGrammarTest, ReadsWhereTheRuleChainReadsOtherwise) {
    // Several rows sit right beside a form that is read in another way. 10:60 is a ratio because
    // minutes end at 59, and 9:7 because its second part has one digit. 555-123 is a range, but
    // one more digit makes 555-1234 a telephone number. 5551234567 standing alone is a cardinal;
    // after "Call", in the telephone test, the same digits are read in groups of three, three and
    // four. In "Q3 2024" the letter stays, 3 is a plain digit, and 2024 is read in pairs as a
    // year.
    const SpokenCase cases[] = {
        {"number", "12345", "twelve thousand three hundred and forty five"},
        {"number", "10000", "ten thousand"},
        {"number", "No. 12345", "number twelve thousand three hundred and forty five"},
        {"number", "5551234567",
         "five billion five hundred fifty one million two hundred thirty four thousand five hundred and "
         "sixty seven"},
        {"ratio", "9:7", "nine to seven"},
        {"ratio", "10:60", "ten to sixty"},
        {"ratio", "24/7", "twenty four seven"},
        {"range", "5-10", "five to ten"},
        {"range", "555-123", "five hundred and fifty five to one hundred and twenty three"},
        {"telephone", "555-1234", "five five five, one two three four"},
        {"roman", "Louis XIV", "Louis the fourteenth"},
        {"roman", "Henry VIII", "Henry the eighth"},
        {"roman", "Henry V", "Henry the fifth"},
        {"roman", "McDonald III", "McDonald the third"},
        {"roman", "World War II", "World War two"},
        {"code", "Q3 2024", "Q three twenty twenty four"},
        {"measure", "5 m2", "five square meters"},
        {"measure", "3 x 4 m2", "three by four square meters"},
    };
    // The rule chain is not asked here: the table is the only statement of these readings, so a
    // deliberate change of a reading has to be made in its row.
    expect_readings(cases, "en");
}

// Everyday sentences: the grammar path and the sentence walk of the rule chain say the same.
TEST(EnglishGrammarTest, ReadsEverydaySentencesAsTheSentenceWalkDoes) {
    // These rows show how the classes behave side by side. 3/4/2024 is month first, "march
    // fourth", and gets no comma, while "January 5, 2024" keeps the comma it was written with.
    // Month names come out in lower case, am and pm in capitals. Punctuation that ends a sentence
    // stays, as in "nine thirty!", but the point of an abbreviation goes: "Feb. 3" becomes
    // "february third".
    const SpokenCase cases[] = {
        {"sentence", "I paid $5.50 on 3/4/2024.",
         "I paid five dollars fifty cents on march fourth twenty twenty four."},
        {"sentence", "The meeting starts at 10:30 am on January 5, 2024.",
         "The meeting starts at ten thirty AM on january fifth, twenty twenty four."},
        {"sentence", "Dr. Smith lives at No. 5, near St. Louis.",
         "doctor Smith lives at number five, near saint Louis."},
        {"sentence", "We ran 5 km in 25 min, then drank 2.5 l of water.",
         "We ran five kilometers in twenty five minutes, then drank two point five liters of water."},
        {"sentence", "It was the 21st time she called 555.123.4567 this year.",
         "It was the twenty first time she called five five five, one two three, four five six seven this "
         "year."},
        {"sentence", "Prices rose 15% in the 1990s, from $1,200 to $1,500.",
         "Prices rose fifteen percent in the nineteen nineties, from one thousand two hundred dollars to one "
         "thousand five hundred dollars."},
        {"sentence", "Send it to john.smith@example.com or visit www.example.com today.",
         "Send it to john dot smith at example dot com or visit WWW dot example dot com today."},
        {"sentence", "About 1/4 of the 300 people voted for Chapter XIV.",
         "About one quarter of the three hundred people voted for Chapter fourteen."},
        {"sentence", "In 1999 the temperature hit -5 °C on Feb. 3.",
         "In nineteen ninety nine the temperature hit minus five degrees Celsius on february third."},
        {"sentence", "He owes me £20 and €15.", "He owes me twenty pounds and fifteen euros."},
        {"sentence", "The score was 3-2 after 90 min.", "The score was three to two after ninety minutes."},
        {"sentence", "Call me at 9 pm, not 9:30!", "Call me at nine PM, not nine thirty!"},
        {"sentence", "Louis XIV ruled France for 72 years.",
         "Louis the fourteenth ruled France for seventy two years."},
    };
    for (const SpokenCase& c : cases) {
        SCOPED_TRACE(c.written);
        const auto spoken = spoken_form(c.written, "en");
        // This check runs for each row, also for those that skip the comparison with the chain
        // below, so no sentence goes untested.
        EXPECT_EQ(spoken, c.spoken);
        // The chain reads a dash between numbers and a ruler's numeral otherwise.
        const std::string written = c.written;
        // The filter looks at characters, not at meaning. It leaves out four of the thirteen rows:
        // those with "-5 °C" and "3-2" for their hyphen, and those with "Chapter XIV" and "Louis
        // XIV" for the numeral. A new sentence with a hyphen anywhere, even inside a word, would
        // also skip the chain and rest on its written reading alone.
        if (written.find('-') == std::string::npos && written.find("XIV") == std::string::npos) {
            EXPECT_EQ(spoken, tn_normalize_sentence_with_max_span(c.written, 16));
        }
    }
}

// Whole numbers up to 10^18 - 1, grouped or not, with the language's scale words; one below and one above
// each step, zeros inside groups; 10^18, the first number beyond, is read digit by digit.
TEST(EnglishGrammarTest, ReadsLargeNumbersUpToTheLargestSupported) {
    // Digits are read in groups of three, and "and" appears only in the last group, between its
    // hundreds and the rest: 999999 has it once, after the second "nine hundred". A last group
    // without hundreds has none, so 1000001 is "one million one", and neither has 100300, where
    // nothing follows the hundreds. At 10^18 commas decide: the plain form is spelled out, the
    // grouped form is "one quintillion", and a much longer grouped number is spelled out again.
    // Leading zeros (007) and a letter joined to the digits (A1234) also lead to single digits.
    const SpokenCase cases[] = {
        {"number", "999999", "nine hundred ninety nine thousand nine hundred and ninety nine"},
        {"number", "1000000", "one million"},
        {"number", "1000001", "one million one"},
        {"number", "999999999",
         "nine hundred ninety nine million nine hundred ninety nine thousand nine hundred and ninety nine"},
        {"number", "1000000000", "one billion"},
        {"number", "1000000001", "one billion one"},
        {"number", "999999999999",
         "nine hundred ninety nine billion nine hundred ninety nine million nine hundred ninety nine "
         "thousand nine hundred and ninety nine"},
        {"number", "1000000000000", "one trillion"},
        {"number", "1000000000001", "one trillion one"},
        {"number", "999999999999999",
         "nine hundred ninety nine trillion nine hundred ninety nine billion nine hundred ninety nine "
         "million nine hundred ninety nine thousand nine hundred and ninety nine"},
        {"number", "1000000000000000", "one quadrillion"},
        {"number", "1000000000000001", "one quadrillion one"},
        {"number", "999999999999999999",
         "nine hundred ninety nine quadrillion nine hundred ninety nine trillion nine hundred ninety nine "
         "billion nine hundred ninety nine million nine hundred ninety nine thousand nine hundred and ninety "
         "nine"},
        {"number", "1000000000000000000",
         "one zero zero zero zero zero zero zero zero zero zero zero zero zero zero zero zero zero zero"},
        {"number", "1000005", "one million five"},
        {"number", "100300", "one hundred thousand three hundred"},
        {"number", "We sold 1000000 units.", "We sold one million units."},
        {"number", "We sold 999999 units.",
         "We sold nine hundred ninety nine thousand nine hundred and ninety nine units."},
        {"number", "We sold 1000001 units.", "We sold one million one units."},
        {"number", "We sold 12345 units.", "We sold twelve thousand three hundred and forty five units."},
        {"number", "We sold 100005 units.", "We sold one hundred thousand five units."},
        {"number", "It is 999999999999999999.",
         "It is nine hundred ninety nine quadrillion nine hundred ninety nine trillion nine hundred ninety "
         "nine billion nine hundred ninety nine million nine hundred ninety nine thousand nine hundred and "
         "ninety nine."},
        {"number", "It is 1000000000000000000.",
         "It is one zero zero zero zero zero zero zero zero zero zero zero zero zero zero zero zero zero "
         "zero."},
        {"number", "It is 1,000,000,000,000,000,000.", "It is one quintillion."},
        {"number", "Agent 007 is here.", "Agent zero zero seven is here."},
        {"number", "Use part A1234 now.", "Use part A one two three four now."},
        {"number", "In 1999 we met.", "In nineteen ninety nine we met."},
        {"number", "It is 100,000,000,000,000,000,000,000,000,000,000,000,000.",
         "It is one zero zero zero zero zero zero zero zero zero zero zero zero zero zero zero zero zero "
         "zero zero zero zero zero zero zero zero zero zero zero zero zero zero zero zero zero zero zero "
         "zero zero."},
    };
    expect_readings(cases, "en");
}

// Telephone numbers in the forms the language writes them, read in their digit groups; an amount stays an
// amount.
TEST(EnglishGrammarTest, ReadsTelephoneNumbersInTheirGroups) {
    // The words around the digits decide as much as their form. "Call" turns 911 into single
    // digits and 5551234567 into groups, while "We sold ... units" makes the latter a cardinal. A
    // comma in the reading marks the end of a digit group, so +44 20 7946 0000 has three; brackets
    // and hyphens are not spoken. The postal code after "IL" is spelled out as one run without
    // commas. With a point, 555.1234 has three digits before it and is a telephone number, while
    // 0.1234567 has one and is a decimal, though seven digits follow.
    const SpokenCase cases[] = {
        {"telephone", "She lives in Springfield, IL 62704.",
         "She lives in Springfield, IL six two seven zero four."},
        {"telephone", "Call 555-1234 now.", "Call five five five, one two three four now."},
        {"telephone", "Call 555-123-4567 now.",
         "Call five five five, one two three, four five six seven now."},
        {"telephone", "Call (555) 123-4567 now.",
         "Call five five five, one two three, four five six seven now."},
        {"telephone", "Call +44 20 7946 0000 now.",
         "Call plus four four, two zero, seven nine four six, zero zero zero zero now."},
        {"telephone", "Call 5551234567 now.", "Call five five five, one two three, four five six seven now."},
        {"telephone", "Call 911 now.", "Call nine one one now."},
        {"telephone", "We sold 5551234567 units.",
         "We sold five billion five hundred fifty one million two hundred thirty four thousand five hundred "
         "and sixty seven units."},
        // One or two digits before a lone point are a decimal's integer part, however long the fraction.
        {"telephone", "Pi is 3.1415926.", "Pi is three point one four one five nine two six."},
        {"telephone", "It is 0.1234567 now.", "It is zero point one two three four five six seven now."},
        {"telephone", "Call 555.1234 now.", "Call five five five, one two three four now."},
        // So are nineteen digits and more, too long to read as a number: digit by digit, then "point".
        {"telephone", "It is 12345678901234567890.25 now.",
         "It is one two three four five six seven eight nine zero one two three four five six seven eight "
         "nine "
         "zero point two five now."},
        // A leading "-" is a minus sign, so the number keeps it and is no telephone number.
        {"telephone", "It fell by -1234567.",
         "It fell by minus one million two hundred thirty four thousand five hundred and sixty seven."},
    };
    expect_readings(cases, "en");
}

// Ratios and scores (a colon that cannot be a time), ranges with a dash, 24/7, and the Unicode minus sign.
TEST(EnglishGrammarTest, ReadsRatiosScoresRangesAndMinus) {
    // A hyphen has two readings, told apart by what precedes it: between digits, as in 3-2, it is
    // "to"; after a space and before a digit, as in " -5", it is "minus". Each has a second
    // character that must give the same words, the en dash in 17–19 and the Unicode minus in −5.
    // 16:9 could begin a time, as 16 is an hour, but minutes need two digits; 10:70 has two, yet
    // 70 is too large. The 10:30 row guards the other side and must remain a time.
    const SpokenCase cases[] = {
        {"ratio", "The screen is 16:9.", "The screen is sixteen to nine."},
        {"ratio", "An aspect ratio of 4:3 is old.", "An aspect ratio of four to three is old."},
        {"ratio", "They won 10:70.", "They won ten to seventy."},
        {"ratio", "It starts at 10:30.", "It starts at ten thirty."},
        {"ratio", "We are open 24/7.", "We are open twenty four seven."},
        {"ratio", "Read pages 17–19 today.", "Read pages seventeen to nineteen today."},
        {"ratio", "Read pages 17-19 today.", "Read pages seventeen to nineteen today."},
        {"ratio", "The score was 3-2.", "The score was three to two."},
        {"ratio", "It was −5 outside.", "It was minus five outside."},
        {"ratio", "It was −5 °C outside.", "It was minus five degrees Celsius outside."},
        {"ratio", "It was -5 °C outside.", "It was minus five degrees Celsius outside."},
        {"fraction", "The slope is -1/2 here.", "The slope is minus one half here."},
        {"fraction", "The slope is -3/8 here.", "The slope is minus three eighths here."},
    };
    expect_readings(cases, "en");
}

// Fractions, ordinals, Roman numerals and amounts in the form the noun and the words around them ask for.
TEST(EnglishGrammarTest, MakesNumbersAgreeWithTheirNouns) {
    // The same numeral changes its form with the word before it: XIV is 10 + 4, "the fourteenth"
    // after Louis but "fourteen" after Chapter. The ordinal brings an added "the", the cardinal
    // does not. II shows the same split between Queen Elizabeth and World War, so capitals alone
    // cannot decide it. LVII, 50 + 5 + 1 + 1 = 57, covers a numeral with more than one step.
    const SpokenCase cases[] = {
        {"agreement", "World War II ended.", "World War two ended."},
        {"agreement", "Louis XIV ruled.", "Louis the fourteenth ruled."},
        {"agreement", "Henry VIII ruled.", "Henry the eighth ruled."},
        {"agreement", "Queen Elizabeth II spoke.", "Queen Elizabeth the second spoke."},
        {"agreement", "Super Bowl LVII was fun.", "Super Bowl fifty seven was fun."},
        {"agreement", "Read Chapter XIV now.", "Read Chapter fourteen now."},
    };
    expect_readings(cases, "en");
}

// Street abbreviations, feet and inches, squared and cubed units.
TEST(EnglishGrammarTest, SpeaksStreetsFeetAndInchesAndUnitsOfAreaAndVolume) {
    // "St." is "Street" after a name and "saint" before one, so its place decides. Inside a
    // sentence its point is dropped, but in "12 Main St." the same point also ends the sentence
    // and is kept. Feet and inches agree with their number: 5'11" has "feet" and "inches", 1'1"
    // has "foot" and "inch", and 6' works without inches. m2 and m² must give the same words. In
    // 3x4 m2 the x is "by", and the unit is spoken once, after the second number.
    const SpokenCase cases[] = {
        {"written", "He lives on Main St. now.", "He lives on Main Street now."},
        {"written", "He lives at 12 Main St.", "He lives at twelve Main Street."},
        {"written", "He lives in St. Louis.", "He lives in saint Louis."},
        {"written", "Take 5th Ave. north.", "Take fifth Avenue north."},
        {"written", "He is 5'11\" tall.", "He is five feet eleven inches tall."},
        {"written", "He is 6' tall.", "He is six feet tall."},
        {"written", "It is 1'1\" long.", "It is one foot one inch long."},
        {"written", "It is 5 m2 big.", "It is five square meters big."},
        {"written", "It is 5 m² big.", "It is five square meters big."},
        {"written", "It is 3 km³ big.", "It is three cubic kilometers big."},
        {"written", "It is 3x4 m2 big.", "It is three by four square meters big."},
    };
    // Inch marks are escaped in the table, so the grammars receive a plain double quote after the
    // digits.
    expect_readings(cases, "en");
}

}  // namespace
}  // namespace vori::grammars
