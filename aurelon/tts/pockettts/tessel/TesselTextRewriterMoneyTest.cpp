/*
 * Tests how money is read, from the small splitting helpers up to the full readings. One table
 * drives currency with single words, another drives splitScale with amounts that carry a suffix
 * such as "bn", and a third drives scaled with an amount and a scale word that stands alone. A
 * plain test checks symbols, unit names and splitSymbol for five currencies. As an expected value,
 * nullopt means that the input must be declined.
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
using rewriter::Currency;

// The word holds symbol, amount and trailing punctuation together; a reading of nullopt means it
// is declined.
struct MoneyCase {
    std::string word;
    std::optional<std::string> reading;
};

void PrintTo(const MoneyCase& c, std::ostream* out) {
    *out << '"' << c.word << '"';
}

class TesselCurrencyTest : public ::testing::TestWithParam<MoneyCase> {};

TEST_P(TesselCurrencyTest, ReadsTheAmount) {
    const auto& c = GetParam();
    const auto reading = rewriter::currency(toCodePoints(c.word));
    // Converts only a reading that exists, so a decline is compared as nullopt and not as an empty
    // string.
    EXPECT_EQ(reading ? std::optional(fromCodePoints(*reading)) : std::nullopt, c.reading);
}

// Some of these read oddly to an English ear ("1 dollars", "1 cents"); they are what the pack's model
// was made to read and must not change.
INSTANTIATE_TEST_SUITE_P(
    Words, TesselCurrencyTest,
    ::testing::Values(
        // Two decimals: dollars and cents.
        MoneyCase{"$12.50", "12 dollars and 50 cents"}, MoneyCase{"$1.05", "1 dollar and 5 cents"},
        MoneyCase{"$1.01", "1 dollar and 1 cents"}, MoneyCase{"$0.99", "99 cents"},
        MoneyCase{"$0.05", "5 cents"}, MoneyCase{"\u20AC3.00", "3 euros"}, MoneyCase{"$1.00", "1 dollar"},
        MoneyCase{"$0.00", "0 dollars"}, MoneyCase{"\u00A31,250.10", "1 thousand 250 pounds and 10 cents"},
        MoneyCase{"$1,000,000.00.", "1 million dollars."}, MoneyCase{"\u00A51.50", "1 yen and 50 cents"},
        MoneyCase{"12.50$", "12 dollars and 50 cents"},
        // Not two decimals, or not grouped in thousands: read as a number.
        MoneyCase{"$1.5", "1 point 5 dollars"}, MoneyCase{"$1.505", "1 point 505 dollars"},
        MoneyCase{"$12,34.56", "1 thousand 234 point 56 dollars"},
        MoneyCase{"1.50\u00A2", "1 point 50 cents"}, MoneyCase{"$-5.00", "minus 5 point 00 dollars"},
        // Scale suffixes.
        MoneyCase{"$5k", "5 thousand dollars"}, MoneyCase{"$5k.", "5 thousand dollars."},
        MoneyCase{"\u20AC1.2bn", "1 point 2 billion euros"}, MoneyCase{"\u00A33M.", "3 million pounds."},
        MoneyCase{"$1m", "1 million dollars"}, MoneyCase{"5k$", "5 thousand dollars"},
        MoneyCase{"$5kg", std::nullopt}, MoneyCase{"$k", std::nullopt}, MoneyCase{"$5.k", std::nullopt},
        MoneyCase{"$05k", std::nullopt},
        // Whole amounts: always plural, but "1¢" is one cent.
        MoneyCase{"$5", "5 dollars"}, MoneyCase{"5$", "5 dollars"}, MoneyCase{"$1", "1 dollars"},
        MoneyCase{"\u00A5500", "500 yen"}, MoneyCase{"\u00A51", "1 yen"}, MoneyCase{"1\u00A2", "1 cent"},
        MoneyCase{"50\u00A2", "50 cents"}, MoneyCase{"\u00A21", "1 cent"}, MoneyCase{"1,\u00A2", "1 cents"},
        MoneyCase{"$5,", "5 dollars,"}, MoneyCase{"$1,000", "1 thousand dollars"},
        MoneyCase{"1,$", "1 dollars"},
        // Signs.
        MoneyCase{"-$5", "minus 5 dollars"}, MoneyCase{"$-5", "minus 5 dollars"},
        MoneyCase{"-\u20AC2.50,", "minus 2 point 50 euros,"}, MoneyCase{"-$", std::nullopt},
        // Declined.
        MoneyCase{"$", std::nullopt}, MoneyCase{"\u00A45", std::nullopt}, MoneyCase{"5", std::nullopt},
        MoneyCase{"$abc", std::nullopt}, MoneyCase{"$$", std::nullopt}, MoneyCase{"$007", std::nullopt},
        MoneyCase{"$1000000000000", std::nullopt}, MoneyCase{"$5 ", std::nullopt}));

// The scale is expected as the full word, so "5bn" splits into "5" and "billion".
struct ScaleSuffixCase {
    std::string amount;
    std::optional<std::pair<std::string, std::string>> split;  // number part and scale word
};

void PrintTo(const ScaleSuffixCase& c, std::ostream* out) {
    *out << '"' << c.amount << '"';
}

class TesselSplitScaleTest : public ::testing::TestWithParam<ScaleSuffixCase> {};

TEST_P(TesselSplitScaleTest, FindsTheScaleSuffixAfterADigit) {
    const auto& c = GetParam();
    // Needs a named variable: the number part of the result is a view into this string and is read
    // further down.
    const std::u32string amount = toCodePoints(c.amount);
    const auto split = rewriter::splitScale(amount);
    // Stops the test on a mismatch, so that below this line either both optionals hold a value or
    // neither does.
    ASSERT_EQ(split.has_value(), c.split.has_value());
    if (!split) return;
    EXPECT_EQ(fromCodePoints(split->number), c.split->first);
    EXPECT_EQ(fromCodePoints(split->scale), c.split->second);
}

using Split = std::pair<std::string, std::string>;
// Suffixes match only in the listed spellings: "5bn" and "5BN" split, "5Bn" does not. Only the
// scalar right before the suffix has to be a digit, so "x9k" splits into "x9" and "thousand";
// whether "x9" is a number is not decided at this step. "5.k" fails because a dot stands before
// the "k", and "k" because nothing does.
INSTANTIATE_TEST_SUITE_P(
    Amounts, TesselSplitScaleTest,
    ::testing::Values(
        ScaleSuffixCase{"5thousand", Split{"5", "thousand"}},
        ScaleSuffixCase{"5million", Split{"5", "million"}},
        ScaleSuffixCase{"5billion", Split{"5", "billion"}},
        ScaleSuffixCase{"5trillion", Split{"5", "trillion"}}, ScaleSuffixCase{"5bn", Split{"5", "billion"}},
        ScaleSuffixCase{"5BN", Split{"5", "billion"}}, ScaleSuffixCase{"5mn", Split{"5", "million"}},
        ScaleSuffixCase{"5tn", Split{"5", "trillion"}}, ScaleSuffixCase{"5k", Split{"5", "thousand"}},
        ScaleSuffixCase{"5K", Split{"5", "thousand"}}, ScaleSuffixCase{"5m", Split{"5", "million"}},
        ScaleSuffixCase{"5M", Split{"5", "million"}}, ScaleSuffixCase{"5b", Split{"5", "billion"}},
        ScaleSuffixCase{"5B", Split{"5", "billion"}}, ScaleSuffixCase{"1.25bn", Split{"1.25", "billion"}},
        ScaleSuffixCase{"x9k", Split{"x9", "thousand"}}, ScaleSuffixCase{"5Bn", std::nullopt},
        ScaleSuffixCase{"5TN", std::nullopt}, ScaleSuffixCase{"5Million", std::nullopt},
        ScaleSuffixCase{"5kg", std::nullopt}, ScaleSuffixCase{"k", std::nullopt},
        ScaleSuffixCase{"5.k", std::nullopt}, ScaleSuffixCase{"", std::nullopt}));

TEST(TesselCurrencyTest, SymbolsAndUnitsOfEachCurrency) {
    // The four lists are parallel: position i in each belongs to the same currency. A new currency
    // has to be added to all of them at the same index.
    const std::u32string symbols = U"$\u20AC\u00A3\u00A5\u00A2";
    const std::vector<Currency> currencies{Currency::dollar, Currency::euro, Currency::pound, Currency::yen,
                                           Currency::cent};
    const std::vector<std::string> singular{"dollar", "euro", "pound", "yen", "cent"};
    const std::vector<std::string> plural{"dollars", "euros", "pounds", "yen", "cents"};
    for (std::size_t i = 0; i < currencies.size(); ++i) {
        EXPECT_EQ(rewriter::symbol(currencies[i]), symbols[i]);
        EXPECT_EQ(fromCodePoints(rewriter::singularUnit(currencies[i])), singular[i]);
        EXPECT_EQ(fromCodePoints(rewriter::pluralUnit(currencies[i])), plural[i]);
        // substr gives a string of one scalar, so "+" joins text. With symbols[i] the "+" would be
        // arithmetic on the literal's pointer.
        const std::u32string front = symbols.substr(i, 1) + U"7";
        const std::u32string back = U"7" + symbols.substr(i, 1);
        // Both sides must give the same currency and the bare amount, as with "$7" and "7$".
        for (const std::u32string& text : {front, back}) {
            const auto split = rewriter::splitSymbol(text);
            // An ASSERT, since the next two checks dereference the result.
            ASSERT_TRUE(split) << fromCodePoints(text);
            EXPECT_EQ(split->currency, currencies[i]);
            EXPECT_EQ(split->amount, U"7");
        }
    }
    // A currency sign outside the five handled ones is declined, just like empty text.
    EXPECT_EQ(rewriter::splitSymbol(U"\u00A47"), std::nullopt);
    EXPECT_EQ(rewriter::splitSymbol(U""), std::nullopt);
    // A symbol in front wins over one behind.
    EXPECT_EQ(rewriter::splitSymbol(U"$5\u20AC")->currency, Currency::dollar);
}

// A reading of nullopt means that the first two words do not form an amount with a scale word.
struct ScaledCase {
    std::string words;  // separated by single spaces
    std::optional<std::string> reading;
};

void PrintTo(const ScaledCase& c, std::ostream* out) {
    *out << '"' << c.words << '"';
}

class TesselScaledTest : public ::testing::TestWithParam<ScaledCase> {};

TEST_P(TesselScaledTest, ReadsAnAmountAndTheScaleWordAfterIt) {
    const auto& c = GetParam();
    // Splitting must keep the empty word between two spaces, as "$5  million" is expected to be
    // declined on it.
    const auto words = TesselScalar::split(toCodePoints(c.words), U' ');
    const auto reading = rewriter::scaled(words);
    ASSERT_EQ(reading.has_value(), c.reading.has_value());
    if (!reading) return;
    EXPECT_EQ(fromCodePoints(reading->text), *c.reading);
    // Checked for every accepted row: amount and scale word are the two words used, whatever
    // follows. "5$ thousand and more" leaves "and more" to the caller.
    EXPECT_EQ(reading->wordsUsed, 2u);
}

// Punctuation after the scale word moves behind the unit: "$5 million." becomes "5 million
// dollars.". Punctuation inside the amount, as in "$5. million", declines the pair. The scale word
// must be written out in lower case, so "Million", "millions" and the short "bn" are declined
// here, although "bn" is accepted when joined to the amount.
INSTANTIATE_TEST_SUITE_P(
    Words, TesselScaledTest,
    ::testing::Values(ScaledCase{"$5 million.", "5 million dollars."},
                      ScaledCase{"\u20AC2.5 billion", "2 point 5 billion euros"},
                      ScaledCase{"5$ thousand and more", "5 thousand dollars"},
                      ScaledCase{"\u00A31 trillion,", "1 trillion pounds,"},
                      ScaledCase{"$-3 million", "minus 3 million dollars"},
                      ScaledCase{"1\u00A2 million", "1 million cents"},
                      ScaledCase{"$5 Million", std::nullopt}, ScaledCase{"$5 millions", std::nullopt},
                      ScaledCase{"$5 bn", std::nullopt}, ScaledCase{"$5", std::nullopt},
                      ScaledCase{"5 million", std::nullopt}, ScaledCase{"$5. million", std::nullopt},
                      ScaledCase{"$abc million", std::nullopt}, ScaledCase{"$ million", std::nullopt},
                      ScaledCase{"$5  million", std::nullopt}));

}  // namespace
}  // namespace aurelon
