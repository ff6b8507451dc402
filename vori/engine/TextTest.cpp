/*
 * Pins down the text helpers at their edges: ill-formed UTF-8, white space beyond ASCII, case
 * mappings that change length, and empty patterns or lists. Most expected values are written out
 * by hand. The Latin-1 test instead compares lowercase with the platform's full mapping, so the
 * two must agree byte for byte even on broken input.
 */
#include "vori/engine/Text.h"

#include <gtest/gtest.h>

#include "platform/foundation/Unicode.h"

namespace vori {
namespace {

TEST(TextTest, DecodesAndReplacesInvalidSequencesWhole) {
    struct Case {
        std::string bytes;
        std::u32string expected;
    };
    // The literal holding "A" is split because a hex escape takes in every hex digit after it, and
    // A is one.
    const Case cases[] = {
        {"a\xC3\xA9", U"a\u00E9"},
        {"\xF0\x9F\x98\x80", U"\U0001F600"},
        {"\xE2\x82", U"\uFFFD"},  // cut short: one replacement for the prefix
        {"\xE2\x82"
         "A",
         U"\uFFFDA"},
        {"\xC0\xAF", U"\uFFFD\uFFFD"},            // overlong: each byte on its own
        {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},  // surrogate
        {"\xFF", U"\uFFFD"},
    };
    for (const Case& c : cases) {
        std::u32string decoded;
        // next_code_point moves pos itself, so the number of code points also shows how many bytes
        // each call took: one U+FFFD for E2 82 means both went together.
        for (std::size_t pos = 0; pos < c.bytes.size();) decoded.push_back(next_code_point(c.bytes, pos));
        EXPECT_EQ(decoded, c.expected);
        // No input here encodes U+FFFD itself, so one in the expected text can only stand for
        // ill-formed bytes.
        EXPECT_EQ(is_valid_utf8(c.bytes), c.expected.find(U'\uFFFD') == std::u32string::npos);
    }
    EXPECT_TRUE(is_valid_utf8("\xEF\xBF\xBD"));  // a real replacement character is valid text
}

TEST(TextTest, TrimsAndSplitsAtUnicodeWhiteSpace) {
    EXPECT_EQ(trim("\u3000 a b\u00A0\t"), "a b");
    EXPECT_EQ(trim("\u2028"), "");
    EXPECT_EQ(trim("x\u00E9"), "x\u00E9");
    EXPECT_EQ(split_whitespace(" one\u2003two\n\nthree "),
              (std::vector<std::string_view>{"one", "two", "three"}));
    EXPECT_TRUE(split_whitespace(" \t ").empty());
}

TEST(TextTest, CaseAndReplacement) {
    EXPECT_EQ(lowercase("HeLLo"), "hello");
    // U+0130 becomes two code points, growing from two bytes to three, so the result can be longer
    // than the input.
    EXPECT_EQ(lowercase("ÉCOLE \u0130"), "école i\u0307");  // full lower case, no locale tricks
    EXPECT_TRUE(equals_ignoring_ascii_case("Second", "sECOND"));
    EXPECT_FALSE(equals_ignoring_ascii_case("second", "seconds"));
    // The match at 0 uses up two letters and the search goes on at 2, leaving the last "a" as it
    // is.
    EXPECT_EQ(replace_all("aaa", "aa", "b"), "ba");
    EXPECT_EQ(replace_all("abc", "", "x"), "abc");
}

// Latin-1 text is lowered without the full case mapping, and must come out as the mapping gives it:
// every code point up to Latin Extended-A alone and between others, and ill-formed bytes.
TEST(TextTest, LowerCaseOfLatinOneIsTheFullMapping) {
    // Two bytes reach only up to U+07FF, enough for the loop below. For example, U+00E9 gives C3
    // (C0 | 3) and A9 (80 | 29).
    const auto encode = [](char32_t c) {
        std::string out;
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
        return out;
    };
    for (char32_t c = 1; c < 0x180; ++c) {
        SCOPED_TRACE(static_cast<unsigned>(c));
        for (const std::string& text : {encode(c), "A" + encode(c) + "\u00C9x", "\u00E9" + encode(c) + "Z"}) {
            EXPECT_EQ(lowercase(text), platform::foundation::unicode::lowercased(text));
        }
    }
    for (const std::string text : {"\xC3", "A\xC3", "\xC3\x41", "\xC3\xC3\x89", "\xC0\x80", "\xC2\xFF",
                                   "\x89\xC3\x89", "\xC3\x89\xF0\x9F\x98", "\u0152UVRE \u00C9T\u00C9"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(lowercase(text), platform::foundation::unicode::lowercased(text));
    }
}

TEST(TextTest, KnowsTheAsciiPunctuation) {
    const std::string_view punctuation = "!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~";
    // Guards the escapes in the literal: a lost character would change the count.
    ASSERT_EQ(punctuation.size(), 32u);
    for (char32_t c = 0; c < 0x100; ++c) {
        SCOPED_TRACE(static_cast<unsigned>(c));
        EXPECT_EQ(is_ascii_punctuation(c),
                  c < 0x80 && punctuation.find(static_cast<char>(c)) != std::string_view::npos);
    }
    EXPECT_FALSE(is_ascii_punctuation(U'\u3002'));
}

TEST(TextTest, CountsAndJoins) {
    // Matches at 0 and 2; counting overlaps would give 3.
    EXPECT_EQ(count_of("aaaa", "aa"), 2u);  // non-overlapping
    EXPECT_EQ(count_of("abc", ""), 0u);
    EXPECT_EQ(count_of("", "a"), 0u);
    EXPECT_EQ(join(std::vector<std::string>{"1", "", "3"}, ", "), "1, , 3");
    EXPECT_EQ(join(std::vector<std::string_view>{"only"}, "-"), "only");
    EXPECT_EQ(join(std::vector<std::string_view>{}, "-"), "");
}

}  // namespace
}  // namespace vori
