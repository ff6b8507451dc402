#include "vori/itn/cjk/Numerals.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/foundation/CompilerWarnings.h"
#include "vori/itn/ja/Cardinal.h"
#include "vori/itn/zh/Cardinal.h"

namespace vori::itn::cjk {
namespace {

// A made-up script that shows the walks take everything from the script: the letters a to j are
// the digits 0 to 9, and a run reads digit by digit when it has at most three letters.
int letterValue(char32_t c) {
    return c >= U'a' && c <= U'j' ? static_cast<int>(c - U'a') : -1;
}
bool isLetterNumeral(char32_t c) {
    return letterValue(c) >= 0;
}
std::optional<int64_t> readLetters(std::u32string_view run) {
    if (run.empty() || run.size() > 3) return std::nullopt;
    int64_t value = 0;
    for (const char32_t c : run) value = value * 10 + letterValue(c);
    return value;
}
constexpr NumeralScript kLetters{isLetterNumeral, letterValue, readLetters, 3};

std::optional<std::string> writeValue(const CodePointText& text, std::size_t start, std::size_t end) {
    const auto value = read_run(kLetters, text, start, end);
    if (!value) return std::nullopt;
    VOXTIL_GCC12_STRING_INSERT_BEGIN
    return "<" + std::to_string(*value) + ">";
    VOXTIL_GCC12_WARNINGS_END
}

TEST(CjkNumeralsTest, RewritesWholeRunsOnly) {
    // A run that does not read stays whole (never cut to a part that reads), and so does a run
    // touching a written digit; text between runs is copied byte for byte, invalid bytes included.
    EXPECT_EQ(rewrite_runs(kLetters, "x bc y abcd z", writeValue), "x <12> y abcd z");
    EXPECT_EQ(rewrite_runs(kLetters,
                           "bc7 ７bc \xFF"
                           "d",
                           writeValue),
              "bc7 ７bc \xFF<3>");
    EXPECT_EQ(rewrite_runs(kLetters, "", writeValue), "");
}

TEST(CjkNumeralsTest, RewritesTheRunAfterAMarker) {
    EXPECT_EQ(rewrite_after_marker(kLetters, "No.bc No. No.abcd No.d!", U"No.", writeValue),
              "No.<12> No. No.abcd No.<3>!");
}

TEST(CjkNumeralsTest, RewritesTheRunBeforeAMarker) {
    const auto skipBang = [](const CodePointText& text, std::size_t at) {
        return at + 1 < text.size() && text[at + 1] == U'!';
    };
    EXPECT_EQ(rewrite_before_marker(kLetters, "bcMcM xM 9bM abcdM", U"M"), "12M2M xM 9bM abcdM");
    // The run before a marker never reaches back into the previous marker, even where that marker
    // ends in a numeral.
    EXPECT_EQ(rewrite_before_marker(kLetters, "bcMjcMj", U"Mj"), "12Mj2Mj");
    EXPECT_EQ(rewrite_before_marker(kLetters, "bcM! bcM", U"M", skipBang), "bcM! 12M");
}

TEST(CjkNumeralsTest, RewritesDecimals) {
    constexpr DecimalWords kWords{
        [](char32_t c) { return c == U'.'; },
        [](const CodePointText& text, std::size_t at) -> std::size_t {
            return text.matches(at, U"neg ") ? 4 : 0;
        },
        [](int64_t value) {
            VOXTIL_GCC12_STRING_INSERT_BEGIN
            return "#" + std::to_string(value);
            VOXTIL_GCC12_WARNINGS_END
        },
    };
    // A sign word counts only before a decimal; a run too long to read is retried from each later
    // numeral; a point without digits after it is no decimal.
    EXPECT_EQ(rewrite_decimals(kLetters, kWords, "neg bc.de, neg x, abcd.e, bc. end"),
              "-#12.34, neg x, a#123.4, bc. end");
    const auto found = decimal_at_start(kLetters, kWords, "bc.dex");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->first, "#12.34");
    EXPECT_EQ(found->second, 5u);
    EXPECT_FALSE(decimal_at_start(kLetters, kWords, "x bc.de").has_value());
}

// The decimal walk as it was: every numeral (or minus word) tried as a start, the point looked for
// from each. The walk now looks for a run's point once and tries only the starts close enough to it
// to read; it must write what this writes.
std::string decimalsFromEveryStart(const NumeralScript& script, const DecimalWords& words,
                                   std::string_view source) {
    const CodePointText text(source);
    std::string out;
    std::size_t copied = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t minus = words.minus_length(text, i);
        if (minus > 0 || script.is_numeral(text[i])) {
            if (auto found = decimal_at(script, words, text, i + minus)) {
                text.append(out, copied, i);
                if (minus > 0) out.push_back('-');
                out += found->first;
                copied = i = found->second;
                continue;
            }
        }
        ++i;
    }
    text.append(out, copied, text.size());
    return out;
}

TEST(CjkNumeralsTest, DecimalsInLongRunsReadAsFromEveryStart) {
    constexpr DecimalWords kWords{
        [](char32_t c) { return c == U'点'; },
        [](const CodePointText& text, std::size_t at) -> std::size_t { return text[at] == U'负' ? 1 : 0; },
        [](int64_t value) { return std::to_string(value); },
    };
    const std::pair<const NumeralScript*, std::vector<std::string>> scripts[] = {
        {&zh::numeral_script(), {"一", "二", "五", "九", "十", "百", "千", "万", "亿", "零", "〇", "两"}},
        {&ja::numeral_script(), {"一", "二", "五", "九", "十", "百", "千", "万", "億", "兆", "〇"}},
    };
    // Runs of every length up to past the longest number, ended by a point with or without digits
    // after it, a minus word, a written digit or a plain character.
    const char* const ends[] = {"点五", "点五一", "点", "负", "3", "的"};
    std::mt19937 random(5);
    for (const auto& [script, numerals] : scripts) {
        for (int round = 0; round < 20; ++round) {
            std::string text;
            for (int run = 0; run < 30; ++run) {
                const std::size_t length = random() % (script->longest_number + 20);
                for (std::size_t k = 0; k < length; ++k) text += numerals[random() % numerals.size()];
                text += ends[random() % std::size(ends)];
            }
            SCOPED_TRACE(text);
            ASSERT_EQ(rewrite_decimals(*script, kWords, text), decimalsFromEveryStart(*script, kWords, text));
        }
    }
}

TEST(CjkNumeralsTest, RewritesFractionsAfterTheirLead) {
    // A whole part joined by '+' belongs to the fraction.
    const FractionLeadReader plusWhole = [](const CodePointText& text, std::size_t floor, std::size_t start) {
        if (start > floor && text[start - 1] == U'+') {
            const std::size_t wholeStart = run_start_before(kLetters, text, start - 1, floor);
            if (const auto whole = read_run(kLetters, text, wholeStart, start - 1)) {
                return FractionLead{wholeStart, std::to_string(*whole) + " "};
            }
        }
        return FractionLead{start, ""};
    };
    const auto dot = [](char32_t c) { return c == U'.'; };
    EXPECT_EQ(rewrite_fractions(kLetters, "x b+dofc y, dofc, ofc, dof", U"of", dot, plusWhole),
              "x 1 2/3 y, 2/3, ofc, dof");
    // Digits after a point belong to the numerator; a point without digits after it stays.
    EXPECT_EQ(rewrite_fractions(kLetters, "dofc.fg y, b+dofc.f, dofc.", U"of", dot, plusWhole),
              "2.56/3 y, 1 2.5/3, 2/3.");
}

TEST(CjkNumeralsTest, FormatsWithCommas) {
    EXPECT_EQ(format_with_commas(0), "0");
    EXPECT_EQ(format_with_commas(999), "999");
    EXPECT_EQ(format_with_commas(1'000), "1,000");
    EXPECT_EQ(format_with_commas(-1'234'567), "-1,234,567");
    EXPECT_EQ(format_with_commas(std::numeric_limits<int64_t>::min()), "-9,223,372,036,854,775,808");
}

}  // namespace
}  // namespace vori::itn::cjk
