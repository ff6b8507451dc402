#include "aurelon/tts/shared/PhonemeChunker.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "platform/foundation/Unicode.h"

namespace aurelon {
namespace {

using Ranges = std::vector<HalfOpenRange>;

std::vector<std::string> characters(std::string_view text) {
    return platform::foundation::unicode::graphemes(text);
}

TEST(PhonemeChunkerTest, CutsAfterTheLastSpaceOrMarkThatFits) {
    struct Case {
        std::string text;
        std::int64_t limit;
        Ranges ranges;
    };
    const Case cases[] = {
        {"ab cd", 3, {{0, 2}, {3, 5}}},       // the space is trimmed away
        {"ab,cd", 4, {{0, 3}, {3, 5}}},       // the comma stays with the first chunk
        {"abcdef", 4, {{0, 4}, {4, 6}}},      // no cut point: a hard cut
        {".abcd", 3, {{0, 3}, {3, 5}}},       // a leading mark is never a cut point
        {"ab\u2026cd", 4, {{0, 3}, {3, 5}}},  // the ellipsis is a boundary
        {"ab\u2014cd", 4, {{0, 3}, {3, 5}}},  // and the em dash
        {"ab-cd", 4, {{0, 4}, {4, 5}}},       // a hyphen is not
        {"  ab  cd  ", 3, {{2, 4}, {6, 8}}},  // both spaces between chunks are skipped
        {"ab\ncd", 3, {{0, 2}, {3, 5}}},      // a line break is whitespace
        {"abc", 3, {{0, 3}}},                 // weight equal to the limit: one range
        {" abc\n", 5, {{1, 4}}},              // ... trimmed
        {"", 3, {}},
        {" \n  \t", 2, {}},
        {"   ", 5, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("'" + c.text + "' / " + std::to_string(c.limit));
        EXPECT_EQ(PhonemeChunker::chunkRanges(characters(c.text), c.limit), c.ranges);
    }
}

TEST(PhonemeChunkerTest, WeightsBelowOneCountAsOneAndAHeavyCharacterStandsAlone) {
    const auto text = characters("abcdef");
    for (int weight : {0, -5, 1}) {
        SCOPED_TRACE(weight);
        EXPECT_EQ(PhonemeChunker::chunkRanges(text, 4, PhonemeChunker::defaultBoundaryPunctuation(),
                                              [weight](std::string_view) { return weight; }),
                  (Ranges{{0, 4}, {4, 6}}));
    }

    std::vector<std::string> seen;
    const auto heavyX = [&seen](std::string_view c) {
        seen.emplace_back(c);
        return c == "x" ? 5 : 1;
    };
    EXPECT_EQ(PhonemeChunker::chunkRanges(characters("axb"), 3, PhonemeChunker::defaultBoundaryPunctuation(),
                                          heavyX),
              (Ranges{{0, 1}, {1, 2}, {2, 3}}));
    // Each character is weighed once, in order, before any cut.
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "x", "b"}));
}

TEST(PhonemeChunkerTest, EveryChunkFitsAndNoneStartsOrEndsWithWhitespace) {
    std::string text;
    for (int i = 0; i < 300; ++i) text += (i % 7 == 0 ? "word, " : i % 11 == 0 ? "longerword.  " : "ab ");
    const auto chars = characters(text);
    const Ranges ranges = PhonemeChunker::chunkRanges(chars, 40);
    ASSERT_FALSE(ranges.empty());
    std::int64_t previousEnd = 0;
    for (const HalfOpenRange& r : ranges) {
        EXPECT_GE(r.lowerBound, previousEnd);
        EXPECT_LE(r.count(), 40);
        EXPECT_NE(chars[static_cast<std::size_t>(r.lowerBound)], " ");
        EXPECT_NE(chars[static_cast<std::size_t>(r.upperBound - 1)], " ");
        previousEnd = r.upperBound;
    }
    // Nothing but whitespace is left out.
    std::string rejoined;
    for (const HalfOpenRange& r : ranges)
        for (auto i = r.lowerBound; i < r.upperBound; ++i) rejoined += chars[static_cast<std::size_t>(i)];
    std::string compact;
    for (char c : text)
        if (c != ' ') compact += c;
    std::erase(rejoined, ' ');
    EXPECT_EQ(rejoined, compact);
}

TEST(PhonemeChunkerTest, OnlyTheScalarModeSplitsACharacter) {
    const std::string text = "abe\u0301";  // e with a combining acute: one character of two scalars
    EXPECT_EQ(PhonemeChunker::chunk(text, 3, PhonemeChunker::defaultBoundaryPunctuation(), true),
              (std::vector<std::string>{"abe", "\u0301"}));
    EXPECT_EQ(PhonemeChunker::chunkByUnicodeScalars(text, 3), (std::vector<std::string>{"ab", "e\u0301"}));
    EXPECT_EQ(PhonemeChunker::chunk(text, 3), (std::vector<std::string>{text}));
    EXPECT_EQ(PhonemeChunker::chunk("hello there, world", 8),
              (std::vector<std::string>{"hello", "there,", "world"}));
}

TEST(PhonemeChunkerTest, TrimmingUsesSpacesAndLineBreaksOfEveryScalar) {
    EXPECT_TRUE(PhonemeChunker::isTrimmed(" "));
    EXPECT_TRUE(PhonemeChunker::isTrimmed("\r\n"));
    EXPECT_TRUE(PhonemeChunker::isTrimmed("\u3000"));
    EXPECT_TRUE(PhonemeChunker::isTrimmed("\u2028"));
    EXPECT_FALSE(PhonemeChunker::isTrimmed("a"));
    EXPECT_FALSE(PhonemeChunker::isTrimmed(" \u0301"));  // a space carrying a mark is not blank

    const auto chars = characters(" \tab \n");
    EXPECT_EQ(PhonemeChunker::trimmed({0, 6}, chars), (HalfOpenRange{2, 4}));
    EXPECT_EQ(PhonemeChunker::trimmed({0, 2}, chars), std::nullopt);
    EXPECT_EQ(PhonemeChunker::trimmed({3, 3}, chars), std::nullopt);
    EXPECT_THROW(PhonemeChunker::trimmed({4, 7}, chars), std::out_of_range);
}

TEST(PhonemeChunkerTest, ALimitBelowOneIsRefused) {
    EXPECT_THROW(PhonemeChunker::chunkRanges(characters("abc"), 0), std::invalid_argument);
    EXPECT_THROW(PhonemeChunker::chunk("", -1), std::invalid_argument);
}

}  // namespace
}  // namespace aurelon
