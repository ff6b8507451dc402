/*
 * Pins down the exact text and numbers that DiagnosticOutput produces and which cases files
 * DiagnosticCases accepts. Most tests are tables or single calls with the expected result beside
 * the input; the file test writes each content to a temporary folder and reads it back.
 */
#include "voxtil/diagnostics/DiagnosticOutput.h"

#include <gtest/gtest.h>

#include <limits>

#include "testing/TemporaryDirectory.h"

namespace voxtil {
namespace {

TEST(DiagnosticOutputTest, MillisecondsAreTruncatedTowardZero) {
    EXPECT_EQ(DiagnosticOutput::ms(120.9), 120);
    EXPECT_EQ(DiagnosticOutput::ms(0.999), 0);
    // Rounding down would give -2 here; truncation gives -1.
    EXPECT_EQ(DiagnosticOutput::ms(-1.7), -1);
    EXPECT_EQ(DiagnosticOutput::ms(1e12 + 0.5), 1'000'000'000'000);
}

// Past the range of the integer a figure stays at the end it passed, never wrapping to the other sign.
TEST(DiagnosticOutputTest, MillisecondsBeyondTheIntegerRangeStayAtItsEnds) {
    constexpr auto most = std::numeric_limits<std::int64_t>::max();
    constexpr auto least = std::numeric_limits<std::int64_t>::min();
    // The two ends are not alike: 2^63 is already out of range and is held at the maximum, while
    // -2^63 is the minimum itself. Infinity is not held at an end like 1e300 but written as 0, as
    // NaN is.
    const struct {
        double ms;
        std::int64_t written;
    } cases[] = {
        {9223372036854774784.0, 9223372036854774784},  // the largest double below 2^63
        {9223372036854775808.0, most},                 // 2^63
        {1e19, most},
        {1e300, most},
        {-9223372036854775808.0, least},  // -2^63 itself fits
        {-1e19, least},
        {std::numeric_limits<double>::infinity(), 0},
        {std::numeric_limits<double>::quiet_NaN(), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ms);
        EXPECT_EQ(DiagnosticOutput::ms(c.ms), c.written);
    }
}

TEST(DiagnosticOutputTest, ListsAreBracketedWithQuotedTexts) {
    using Texts = std::vector<std::string>;
    EXPECT_EQ(DiagnosticOutput::list(std::vector<std::string>{}), "[]");
    EXPECT_EQ(DiagnosticOutput::list(std::vector<std::int64_t>{}), "[]");
    EXPECT_EQ(DiagnosticOutput::list(std::vector<std::int64_t>{-1, 200, 500}), "[-1, 200, 500]");
    // The quotes keep the leading space of the second text visible.
    EXPECT_EQ(DiagnosticOutput::list(Texts{"Kubernetes", " Lisinopril"}), "[\"Kubernetes\", \" Lisinopril\"]");
    // Quotes and backslashes are escaped; so are control characters, which would break the line.
    EXPECT_EQ(DiagnosticOutput::list(Texts{"say \"hi\"", "a\\b", "two\nlines\t\x01"}),
              "[\"say \\\"hi\\\"\", \"a\\\\b\", \"two\\nlines\\t\\u0001\"]");
    // The two bytes of "ë" are above the control range and stay as they are.
    EXPECT_EQ(DiagnosticOutput::quoted("Zoë"), "\"Zoë\"");
}

TEST(DiagnosticOutputTest, TheMedianIsTheUpperMiddleElement) {
    EXPECT_EQ(DiagnosticOutput::upperMedian({}), 0);
    // Sorted, the values are 80.2 and 120.9; 2 / 2 is index 1, so the larger one is returned, not
    // an average.
    EXPECT_EQ(DiagnosticOutput::upperMedian({120.9, 80.2}), 120.9);
    EXPECT_EQ(DiagnosticOutput::upperMedian({120.9, 80.2, 95.0}), 95.0);
    // Index 6 / 2 = 3 holds 1100; the outlier 3000 does not shift it.
    EXPECT_EQ(DiagnosticOutput::upperMedian({900, 950, 1000, 1100, 1200, 3000}), 1100);
}

TEST(DiagnosticOutputTest, CasesFilesAreArraysOfObjectsOfTexts) {
    testing::TemporaryDirectory folder;
    using Cases = std::vector<DiagnosticCase>;
    // An empty array is a valid file with no cases, whereas an empty file gives nothing at all. In
    // the second row `{}` still counts as a case, with both fields unset, and "note" is ignored
    // because its value is a text.
    const std::pair<std::string, std::optional<Cases>> table[] = {
        {"[]", Cases{}},
        {R"([{"id": "a", "text": "one", "note": "ignored"}, {"id": "b"}, {}])",
         Cases{{"a", "one"}, {"b", std::nullopt}, {std::nullopt, std::nullopt}}},
        {R"([{"id": 1, "text": "one"}])", std::nullopt},
        {R"([{"id": "a", "text": "one", "extra": null}])", std::nullopt},
        {R"([{"id": "a", "text": ["x"]}])", std::nullopt},
        {R"([["a", "b"]])", std::nullopt},
        {R"({"id": "a", "text": "one"})", std::nullopt},
        {"[{\"id\": \"a\", \"text\": \"bad \xff byte\"}]", std::nullopt},
        {"not json", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [contents, expected] : table) {
        SCOPED_TRACE(contents);
        EXPECT_EQ(DiagnosticCases::read(folder.write("cases.json", contents)), expected);
    }
    EXPECT_EQ(DiagnosticCases::read(folder / "missing.json"), std::nullopt);
    // A folder in place of a file must give nothing, not an exception.
    EXPECT_EQ(DiagnosticCases::read(folder.path()), std::nullopt);
}

}  // namespace
}  // namespace voxtil
