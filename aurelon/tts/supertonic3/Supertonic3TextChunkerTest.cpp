#include "aurelon/tts/supertonic3/Supertonic3TextChunker.h"

#include <gtest/gtest.h>

#include "aurelon/tts/supertonic3/Supertonic3UnicodeProcessor.h"

namespace aurelon {
namespace {

using Chunks = std::vector<std::string>;

TEST(Supertonic3TextChunkerTest, ChunksAtTheBestBoundary) {
    struct Case {
        const char* text;
        int maxLen;
        Chunks expected;
    };
    const Case cases[] = {
        {" \n\t ", 10, {}},
        {"  short text \n", 50, {"short text"}},
        {"Meet at Oak Ave. near the park. Bring tea.", 35, {"Meet at Oak Ave. near the park.", "Bring tea."}},
        {"It cost 1,000 dollars, then more", 25, {"It cost 1,000 dollars", "then more"}},
        {"One.\n\nTwo.", 100, {"One.", "Two."}},
        {"tiny supercalifragilistic word", 10, {"tiny", "supercalifragilistic", "word"}},
        {"Dr. Who came. He left quickly, then came back, again.",
         20,
         {"Dr. Who came.", "He left quickly", "then came back", "again."}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Supertonic3TextChunker::chunk(c.text, c.maxLen), c.expected) << c.text;
}

TEST(Supertonic3TextChunkerTest, LongRunOfAbbreviationsIsOneSentenceUntilARealEnd) {
    // 20,000 "e.g. " never end a sentence; "Done." does. The run is packed by words: 22 of them
    // (109 characters) to a chunk, the last two with "Done.", then the next sentence.
    std::string text;
    for (int k = 0; k < 20000; ++k) text += "e.g. ";
    text += "Done. Next one.";
    std::string full;
    for (int k = 0; k < 22; ++k) full += k ? " e.g." : "e.g.";
    const auto chunks = Supertonic3TextChunker::chunk(text, 110);
    ASSERT_EQ(chunks.size(), 911u);
    for (std::size_t k = 0; k < 909; ++k) ASSERT_EQ(chunks[k], full) << k;
    EXPECT_EQ(chunks[909], "e.g. e.g. Done.");
    EXPECT_EQ(chunks[910], "Next one.");
}

TEST(Supertonic3TextChunkerTest, ChunkGrownPastTheWindowIsCutAgain) {
    // 100 characters, but each "@" grows into " at ", so the tagged form overflows 128 scalars.
    std::string text;
    for (int k = 0; k < 25; ++k) text += k ? " a@b" : "x a@";
    text.resize(100);
    ASSERT_LE(Supertonic3TextChunker::chunk(text, 110).size(), 1u);
    const auto chunks = Supertonic3TextChunker::chunksFittingTextWindow(text, "en", 110);
    ASSERT_GT(chunks.size(), 1u);
    std::string joined;
    for (const auto& chunk : chunks) {
        EXPECT_LE(Supertonic3UnicodeProcessor::taggedScalarCount(chunk, "en"), 128u) << chunk;
        joined += (joined.empty() ? "" : " ") + chunk;
    }
    EXPECT_EQ(joined, text);
}

TEST(Supertonic3TextChunkerTest, LongUrlIsCutByCharactersWithNothingLost) {
    std::string url = "https://example.com/";
    while (url.size() < 300) url += "segment-" + std::to_string(url.size());
    url.resize(300);
    const auto chunks = Supertonic3TextChunker::chunksFittingTextWindow("See " + url + " now", "en", 110);
    ASSERT_GE(chunks.size(), 3u);
    std::string joined;
    for (const auto& chunk : chunks) {
        EXPECT_LE(Supertonic3UnicodeProcessor::taggedScalarCount(chunk, "en"), 128u) << chunk;
        joined += chunk;
    }
    EXPECT_EQ(joined, "See" + url + "now");
    EXPECT_EQ(Supertonic3TextChunker::chunksFittingTextWindow("a b", "en", 0), (Chunks{"a", "b"}));
}

TEST(Supertonic3TextChunkerTest, WordOfMostlyEmojiIsCutIntoBoundedPieces) {
    // 200 letters, each followed by 50 emoji, with no space: one word of 200 scalars once the emoji
    // are removed, so it is cut by characters. The emoji add nothing to the window count, yet every
    // piece is measured by normalising all of it; pieces stay within a few window's worth of bytes.
    std::string text;
    for (int k = 0; k < 200; ++k) {
        text += static_cast<char>('a' + k % 26);
        for (int e = 0; e < 50; ++e) text += "\xF0\x9F\x8E\x89";  // U+1F389
    }
    const auto chunks = Supertonic3TextChunker::chunksFittingTextWindow(text, "en", 110);
    ASSERT_GE(chunks.size(), 2u);
    std::string joined;
    for (const auto& chunk : chunks) {
        EXPECT_LE(Supertonic3UnicodeProcessor::taggedScalarCount(chunk, "en"), 128u);
        EXPECT_LE(chunk.size(), 2048u);
        joined += chunk;
    }
    EXPECT_EQ(joined, text);
}

}  // namespace
}  // namespace aurelon
