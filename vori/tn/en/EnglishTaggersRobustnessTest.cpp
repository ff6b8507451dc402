// Every English tagger of both directions, offered a large set of generated spans built from the
// pieces the taggers look for (digits, separators, number words, units, currency signs, non-ASCII
// letters, white space of several kinds): none may throw, and a valid UTF-8 span must give valid
// UTF-8 text. The sanitizers of the test build watch for out-of-range access and overflow.

#include "platform/foundation/Unicode.h"
#include "vori/itn/en/Cardinal.h"
#include "vori/itn/en/Date.h"
#include "vori/itn/en/Decimal.h"
#include "vori/itn/en/Electronic.h"
#include "vori/itn/en/Fraction.h"
#include "vori/itn/en/Measure.h"
#include "vori/itn/en/Money.h"
#include "vori/itn/en/Ordinal.h"
#include "vori/itn/en/Punctuation.h"
#include "vori/itn/en/Telephone.h"
#include "vori/itn/en/Time.h"
#include "vori/itn/en/Whitelist.h"
#include "vori/itn/en/Word.h"
#include "vori/tn/en/Address.h"
#include "vori/tn/en/Cardinal.h"
#include "vori/tn/en/Date.h"
#include "vori/tn/en/Decimal.h"
#include "vori/tn/en/Electronic.h"
#include "vori/tn/en/Fraction.h"
#include "vori/tn/en/Math.h"
#include "vori/tn/en/Measure.h"
#include "vori/tn/en/Money.h"
#include "vori/tn/en/Ordinal.h"
#include "vori/tn/en/Range.h"
#include "vori/tn/en/Roman.h"
#include "vori/tn/en/Serial.h"
#include "vori/tn/en/Telephone.h"
#include "vori/tn/en/Time.h"
#include "vori/tn/en/Whitelist.h"
#include "vori/tn/en/Word.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace {

using Tagger = std::function<std::optional<std::string>(std::string_view)>;

// Brings the taggers under one signature so that the tests can run them all in one loop; the name
// is there for the failure messages. Lambdas adapt functions that need more than the text. Time is
// entered with its flag both ways and cardinal with both of its reading functions, so each variant
// is tested as a tagger of its own. A new tagger is covered only once it has a row here.
std::vector<std::pair<std::string, Tagger>> allTaggers() {
    namespace tn = vori::tn::en;
    namespace itn = vori::itn::en;
    return {
        {"tn whitelist", tn::whitelist::parse},
        {"tn math", tn::math::parse},
        {"tn roman", tn::roman::parse},
        {"tn roman enumerators",
         [](std::string_view s) { return std::optional(tn::roman::spell_enumerators(s)); }},
        {"tn money", tn::money::parse},
        {"tn measure", tn::measure::parse},
        {"tn address", tn::address::parse},
        {"tn date", tn::date::parse},
        {"tn time", tn::time::parse},
        {"tn fraction", tn::fraction::parse},
        {"tn electronic", tn::electronic::parse},
        {"tn range", tn::range::parse},
        {"tn telephone", tn::telephone::parse},
        {"tn ordinal", tn::ordinal::parse},
        {"tn decimal", tn::decimal::parse},
        {"tn cardinal", tn::cardinal::parse},
        {"tn serial", tn::serial::parse},
        {"tn word", tn::word::parse},
        {"itn whitelist", itn::whitelist::parse},
        {"itn punctuation", itn::punctuation::parse},
        {"itn money", itn::money::parse},
        {"itn measure", itn::measure::parse},
        {"itn date", itn::date::parse},
        {"itn time", [](std::string_view s) { return itn::time::parse_with_options(s, false); }},
        {"itn time small", [](std::string_view s) { return itn::time::parse_with_options(s, true); }},
        {"itn electronic", itn::electronic::parse},
        {"itn decimal", itn::decimal::parse},
        {"itn fraction", itn::fraction::parse},
        {"itn ordinal", itn::ordinal::parse},
        {"itn word", itn::word::parse},
        {"itn telephone", itn::telephone::parse},
        {"itn cardinal",
         [](std::string_view s) {
             // The reading function is an argument of the parser; this row and the aviation row
             // differ in nothing else.
             return itn::cardinal::parse_with_reading(s, itn::cardinal::words_to_number);
         }},
        {"itn cardinal aviation",
         [](std::string_view s) {
             return itn::cardinal::parse_with_reading(s, itn::cardinal::words_to_number_aviation);
         }},
    };
}

// The vocabulary of the generated spans. Each piece must be complete, valid UTF-8, because the
// first test demands valid output and would otherwise blame a tagger for bad input. The list must
// not be empty, since generateSpan subtracts one from its size. The long digit runs reach and pass
// the limit of a signed 64-bit integer. Letters such as U+0130 and U+1E9E can change their byte
// length when lowered, which tests code that carries offsets between two forms of a text. Adding
// or moving a piece changes which spans a given seed produces.
const std::vector<std::string> kPieces = {
    "0",
    "1",
    "7",
    "12",
    "99",
    "007",
    "1,234",
    "9223372036854775807",
    "99999999999999999999999999999999999999999",
    ".",
    ",",
    "-",
    "/",
    ":",
    "+",
    "x",
    "X",
    "=",
    "@",
    "#",
    "%",
    "&",
    "'",
    "(",
    ")",
    "$",
    "US$",
    "\u00A3",
    "\u20AC",
    "\u00A5",
    "\u20A9",
    "\u00B0",
    "\u00B0C",
    "m\u00B2",
    "km",
    "kg",
    "s",
    "st",
    "nd",
    "th",
    "am",
    "p.m.",
    "est",
    "BC",
    "a.d.",
    "Q",
    "q",
    "Jan",
    "May",
    "the",
    "of",
    "St.",
    "No.",
    "Dr.",
    "IV",
    "xii",
    "Chapter",
    "Louis",
    "Main",
    "Ave",
    "IL",
    "N",
    "www",
    "https",
    "com",
    "zuzevo",
    "earlyaccess",
    "jpg",
    "zero",
    "oh",
    "o",
    "one",
    "two",
    "five",
    "nine",
    "ten",
    "twelve",
    "fifteen",
    "twenty",
    "forty",
    "ninety",
    "hundred",
    "thousand",
    "million",
    "sextillion",
    "lakh",
    "crore",
    "a",
    "and",
    "minus",
    "negative",
    "point",
    "dot",
    "at",
    "dash",
    "slash",
    "colon",
    "underscore",
    "double",
    "triple",
    "plus",
    "ssn",
    "is",
    "first",
    "second",
    "twenty-first",
    "hundredth",
    "thousandth",
    "half",
    "quarters",
    "thirds",
    "fifths",
    "dollars",
    "dollar",
    "cents",
    "cent",
    "won",
    "yen",
    "yuan",
    "billion",
    "kilograms",
    "square",
    "cubic",
    "per",
    "miles per hour",
    "degrees celsius",
    "percent",
    "quarter past",
    "half past",
    "to",
    "o'clock",
    "p m",
    "e s t",
    "in the evening",
    "january",
    "b c",
    "a d",
    "nineties",
    "quarter of",
    "\u00C9",
    "\u0130",
    "\u1E9E",
    "\u03A3",
    "\u00DF",
    "\xF0\x9F\x98\x80",
    "\u00A0",
    "\u202F",
    "\u3000",
    "\t",
    "\n",
};

// Takes the generator by reference so that its state moves on from call to call; with a copy, each
// round of the caller would get the same span.
std::string generateSpan(std::mt19937& random) {
    // Both bounds of these distributions are included, hence the size minus one below. A count of
    // zero gives the empty span, which the taggers must withstand too. The standard does not fix
    // how a distribution maps the generator's output, so another standard library may build other
    // spans from the same seed.
    std::uniform_int_distribution<std::size_t> count(0, 7);
    std::uniform_int_distribution<std::size_t> pick(0, kPieces.size() - 1);
    std::uniform_int_distribution<int> joiner(0, 4);
    std::string span;
    const std::size_t n = count(random);
    for (std::size_t i = 0; i < n; ++i) {
        // The first piece has no joiner before it. Of the five joiner values, 0 glues the pieces,
        // 1 puts two spaces between them, and 2 to 4 give a single space, so about three joints in
        // five look like ordinary text. Glued pieces form mixed tokens such as "12km"; double
        // spaces produce empty pieces in code that splits at each space.
        if (i > 0) {
            switch (joiner(random)) {
                case 0:
                    break;  // glued
                case 1:
                    span += "  ";
                    break;
                default:
                    span += " ";
                    break;
            }
        }
        // Whole pieces are appended, so the span stays valid UTF-8 however they are joined.
        span += kPieces[pick(random)];
    }
    return span;
}

TEST(EnglishTaggers, GeneratedSpansNeverThrowAndStayValidUtf8) {
    const auto taggers = allTaggers();
    // The fixed seed makes a run repeatable: with the same build, a failing span comes up again in
    // the same round.
    std::mt19937 random(20240611);
    for (int round = 0; round < 3000; ++round) {
        // One span goes to all the taggers, including those it was not made for. With 33 rows in
        // the table, 3000 rounds make 99000 calls.
        const std::string span = generateSpan(random);
        for (const auto& [name, tagger] : taggers) {
            std::optional<std::string> result;
            // The result is declared outside the macro because it is needed after it. A throw ends
            // the whole test at this point, while invalid output below is recorded and the loop
            // goes on. Both messages carry the span, so a failure can be replayed by hand.
            ASSERT_NO_THROW(result = tagger(span)) << name << " on \"" << span << "\"";
            // A tagger may decline any span, so a missing result is no failure.
            if (result) {
                EXPECT_TRUE(platform::foundation::unicode::isValidUtf8(*result))
                    << name << " on \"" << span << "\" gave \"" << *result << "\"";
            }
        }
    }
}

// Asks only that nothing throws. Some of these spans are not valid UTF-8 themselves, so the
// validity of the output is not checked.
TEST(EnglishTaggers, InvalidUtf8AndHugeInputsAreHandled) {
    const auto taggers = allTaggers();
    // The first four spans break UTF-8 in different ways: a byte that occurs in no sequence, a
    // three-byte sequence cut after two bytes, a lead byte at the very end, and a lead byte
    // followed by "(". The long runs strain number parsing and any work that grows with length.
    // The last span starts with a zero byte; its explicit length of 5 is needed because a plain
    // literal would end there and give an empty string.
    const std::vector<std::string> spans = {"\xFF",
                                            "\xE2\x82",
                                            "12\xC3",
                                            "\xC3\x28 dollars",
                                            std::string(5000, '9'),
                                            std::string(2000, '-'),
                                            "one " + std::string(3000, 'x'),
                                            [] {
                                                // Each word brings its own space, so the text is
                                                // 2500 bytes long and ends in a blank.
                                                std::string many;
                                                for (int i = 0; i < 500; ++i) many += "nine ";
                                                return many;
                                            }(),
                                            [] {
                                                // Multiplying by a thousand for each word would
                                                // overflow a 64-bit integer after a few of the 200
                                                // words, so a reader has to stop or decline in time.
                                                std::string many;
                                                for (int i = 0; i < 200; ++i) many += "thousand ";
                                                return many;
                                            }(),
                                            std::string("\0five", 5)};
    for (const std::string& span : spans) {
        for (const auto& [name, tagger] : taggers) {
            // The result is dropped. A failure here does not end the test, so the remaining
            // taggers and spans are still tried.
            EXPECT_NO_THROW(tagger(span)) << name;
        }
    }
}

}  // namespace
