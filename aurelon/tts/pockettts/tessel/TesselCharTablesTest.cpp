/*
 * Checks the character tables against expectations worked out apart from them. The fold table is
 * compared in full with one rebuilt here from the platform's NFD function, minus a separately
 * listed set of kept letters. The subscript, separator and symbol lookups are checked entry by
 * entry, together with near neighbours that must give nothing. Scalars are printed in hexadecimal
 * on failure so they can be found in the Unicode charts.
 */
#include "aurelon/tts/pockettts/tessel/TesselCharTables.h"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <set>

#include "platform/foundation/Unicode.h"

namespace aurelon {
namespace {

using platform::foundation::unicode::appendUtf8;
using platform::foundation::unicode::fromCodePoints;
using platform::foundation::unicode::nfd;
using platform::foundation::unicode::toCodePoints;

// The Latin-1 letters that keep their accent, as the front end's users know them: À–Ë, Í–Ï, Ñ,
// Ó–Ö, Ù–Ü and their lower-case forms (Ì, Ò, Ý and ÿ are not among them).
std::set<char32_t> keptLetters() {
    std::set<char32_t> kept;
    // The upper-case ranges hold 12 + 3 + 1 + 4 + 4 = 24 letters. The gaps at 0xCC, 0xD2 and 0xDD
    // are the letters that do fold.
    for (const auto& [from, to] : std::vector<std::pair<char32_t, char32_t>>{
             {0xC0, 0xCB}, {0xCD, 0xCF}, {0xD1, 0xD1}, {0xD3, 0xD6}, {0xD9, 0xDC}}) {
        for (char32_t c = from; c <= to; ++c) {
            kept.insert(c);
            // In Latin-1 the lower-case form lies 0x20 above the upper-case one, so 0xC9 also
            // brings in 0xE9. This doubles the set to 48 without overlap.
            kept.insert(c + 0x20);
        }
    }
    return kept;
}

TEST(TesselCharTablesTest, FoldsFollowTheCanonicalDecompositionsExceptTheKeptLetters) {
    const std::set<char32_t> kept = keptLetters();
    ASSERT_EQ(kept.size(), 48u);  // 46 with a decomposition, plus Æ and æ, which have none
    std::size_t keptWithDecomposition = 0;
    std::map<char32_t, char32_t> expected;
    for (char32_t c = 0xC0; c <= 0x1EFF; ++c) {
        std::string utf8;
        appendUtf8(utf8, c);
        const std::u32string decomposed = toCodePoints(nfd(utf8));
        // The range test must come before the cast: U+0391 would otherwise be cut to 0x91 and
        // classified as a different character. A decomposition may hold more than two scalars, as
        // U+01D6 does with its two marks; only the first matters here.
        const bool folds = decomposed.size() > 1 && decomposed[0] < 0x80 &&
                           std::isalpha(static_cast<unsigned char>(decomposed[0]));
        if (!folds) continue;
        if (kept.contains(c)) {
            // Kept letters are counted rather than dropped silently, so the total of 46 shows that
            // the exception list covers real decompositions and not scalars that would never fold.
            ++keptWithDecomposition;
        } else {
            expected[c] = decomposed[0];
        }
    }
    EXPECT_EQ(keptWithDecomposition, 46u);

    const auto& folds = TesselCharTables::folds();
    EXPECT_EQ(folds.size(), 442u);
    // Copied into an ordered map so that it has the same type as the expected one and can be
    // compared whole, which catches missing, extra and wrong entries alike.
    const std::map<char32_t, char32_t> sorted(folds.begin(), folds.end());
    EXPECT_EQ(sorted, expected);
    for (const char32_t c : kept) EXPECT_FALSE(folds.contains(c)) << std::hex << std::uint32_t(c);
    // Examples: ā, Ạ, İ, ř, ǖ (two marks), ÿ, Ì, Ò, Ý.
    for (const auto& [c, letter] : std::vector<std::pair<char32_t, char32_t>>{{0x0101, U'a'},
                                                                              {0x1EA0, U'A'},
                                                                              {0x0130, U'I'},
                                                                              {0x0159, U'r'},
                                                                              {0x01D6, U'u'},
                                                                              {0x00FF, U'y'},
                                                                              {0x00CC, U'I'},
                                                                              {0x00D2, U'O'},
                                                                              {0x00DD, U'Y'}}) {
        // Stops the test on a missing entry, because at() on the next line would throw.
        ASSERT_TRUE(folds.contains(c)) << std::hex << std::uint32_t(c);
        EXPECT_EQ(folds.at(c), letter) << std::hex << std::uint32_t(c);
    }
    // Letters without a decomposition and scalars outside the range do not fold.
    for (const char32_t c : {char32_t(0x00C6), char32_t(0x00D8), char32_t(0x0131), char32_t(0x1F00)}) {
        EXPECT_FALSE(folds.contains(c)) << std::hex << std::uint32_t(c);
    }
}

TEST(TesselCharTablesTest, SubscriptsGiveTheirPlainCharacter) {
    const std::u32string subscripts =
        U"\u2080\u2081\u2082\u2083\u2084\u2085\u2086\u2087\u2088\u2089\u208A\u208B\u2090\u2091\u2092\u2093"
        U"\u2095\u2096\u2097\u2098\u2099\u209A\u209B\u209C\u1D62\u2C7C";
    // Position k here is the plain form of position k above: ten digits, two signs, then fourteen
    // letters in the order of the code points, with i and j last because theirs lie in other
    // blocks.
    const std::u32string plain = U"0123456789+-aeoxhklmnpstij";
    // Must hold before the loop, which indexes both strings with the same k.
    ASSERT_EQ(subscripts.size(), plain.size());
    for (std::size_t k = 0; k < subscripts.size(); ++k) {
        EXPECT_EQ(TesselCharTables::subscriptBase(subscripts[k]), plain[k]) << k;
    }
    // U+2094 falls in the gap between the entries for x (U+2093) and h (U+2095). U+00B2 is a
    // superscript, and the plain "x" and "2" are results of the lookup, not inputs it accepts.
    for (const char32_t c : std::u32string(U"\u208C\u208D\u208E\u208F\u2094\u00B2x2")) {
        EXPECT_EQ(TesselCharTables::subscriptBase(c), std::nullopt) << std::hex << std::uint32_t(c);
    }
}

TEST(TesselCharTablesTest, SpaceLikeScalarsAndSymbolWords) {
    for (const char32_t c :
         std::u32string(U"*[]{}\u00B7\u2013\u2014\u2022\u2023\u2190\u2191\u2192\u2193\u25E6\u279C\u27A1")) {
        EXPECT_TRUE(TesselCharTables::isSpaceLike(c)) << std::hex << std::uint32_t(c);
    }
    // These sit next to accepted scalars: U+2194 follows the four plain arrows, and U+2012 and
    // U+2015 lie on either side of the en and em dashes. Parentheses are refused although square
    // and curly brackets are accepted, and so is an ordinary space.
    for (const char32_t c : std::u32string(U"()-_/\u2194\u2012\u2015 a")) {
        EXPECT_FALSE(TesselCharTables::isSpaceLike(c)) << std::hex << std::uint32_t(c);
    }
    const std::vector<std::pair<char32_t, std::string>> words{{0x00D7, "times"},
                                                              {0x00F7, "divided by"},
                                                              {0x2030, "per mille"},
                                                              {0x2211, "sigma"},
                                                              {0x221A, "square root of"},
                                                              {0x221E, "infinity"},
                                                              {0x2248, "approximately"},
                                                              {0x2260, "is not equal to"},
                                                              {0x2264, "less than or equal to"},
                                                              {0x2265, "greater than or equal to"}};
    for (const auto& [c, word] : words) {
        const auto spoken = TesselCharTables::symbol(c);
        // The optional must hold a word before it is dereferenced below.
        ASSERT_TRUE(spoken) << std::hex << std::uint32_t(c);
        EXPECT_EQ(fromCodePoints(*spoken), word);
    }
    EXPECT_EQ(TesselCharTables::symbol(U'+'), std::nullopt);
    // U+2261 directly follows U+2260, which does have a word.
    EXPECT_EQ(TesselCharTables::symbol(0x2261), std::nullopt);
    EXPECT_EQ(fromCodePoints(TesselCharTables::greekNames.front()), "alpha");
    // Rho is the last name whose index equals its letter's offset from alpha in Unicode (U+03C1 -
    // U+03B1 = 16). Final sigma comes next there but has no name of its own here, so later letters
    // sit one index lower than their offset.
    EXPECT_EQ(fromCodePoints(TesselCharTables::greekNames[16]), "rho");
    EXPECT_EQ(fromCodePoints(TesselCharTables::greekNames.back()), "omega");
}

}  // namespace
}  // namespace aurelon
