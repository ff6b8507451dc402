/*
 * Checks the chunker in two ways: tables pair inputs with exact results for packCap, split and
 * chunkRanges, and random texts are held against rules that do not depend on the particular text.
 * Table texts pass through characters() first, while the random test builds its character list
 * directly. The tests share no state, so each can run alone.
 */
#include "aurelon/tts/kokoro/v3/KokoroAneSentenceChunker.h"

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/foundation/Unicode.h"

namespace aurelon {
namespace {

using Ranges = std::vector<HalfOpenRange>;
using Policy = KokoroAneChunkPolicy;
using Chunker = KokoroAneSentenceChunker;

// Expected bounds count graphemes, not bytes: the closing quotation mark takes three UTF-8 bytes
// yet moves a bound by one.
std::vector<std::string> characters(std::string_view text) {
    return platform::foundation::unicode::graphemes(text);
}

bool isSpace(const std::string& character) {
    return PhonemeChunker::isTrimmed(character);
}

TEST(KokoroAneSentenceChunkerTest, PackingBudget) {
    const float inf = std::numeric_limits<float>::infinity();
    // The rows up to NaN take the early return; 25 and 26 frames reach the formula, give 0 and
    // 0.4, and are raised to 1. 640 frames at 1.5 give 615 * 1.5 / 2.5 = 369.
    const struct {
        std::int64_t frames;
        float speed;
        std::int64_t cap;
    } cases[] = {
        {0, 1, 1},
        {-5, 2, 1},
        {640, 0, 1},
        {640, -1, 1},
        {640, inf, 1},
        {640, std::nanf(""), 1},
        {25, 1, 1},
        {26, 1, 1},
        {640, 1, 246},
        {640, 1.5f, 369},
        {1000, 0.5f, 195},
        // A quotient beyond the integers saturates.
        {std::numeric_limits<std::int64_t>::max(), 3e38f, std::numeric_limits<std::int64_t>::max()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Chunker::packCap(c.frames, c.speed), c.cap) << c.frames << " @ " << c.speed;
}

TEST(KokoroAneSentenceChunkerTest, SentencesEndAfterTheirTerminatorAndClosingMarks) {
    const struct {
        std::string text;
        Ranges sentences;
    } cases[] = {
        {"Hi! Ok.", {{0, 3}, {3, 7}}},
        {"Wait?!\u201D Yes", {{0, 7}, {7, 11}}},  // through the closing quotation mark
        {"3.5 kg", {{0, 2}, {2, 6}}},             // a full stop before a digit still ends one
        {"So\u2026 well; yes: no", {{0, 17}}},    // ellipsis, semicolon and colon do not
        {"Done...", {{0, 7}}},
        {"", {}},
    };
    for (const auto& c : cases) {
        const auto chars = characters(c.text);
        EXPECT_EQ(Chunker::split({0, static_cast<std::int64_t>(chars.size())}, Chunker::sentencePunctuation(),
                                 chars),
                  c.sentences)
            << c.text;
    }
    // For a range inside the text, the resulting bounds still count from the start of the text,
    // not of the range.
    const auto chars = characters("Hi! Ok.");
    EXPECT_EQ(Chunker::split({4, 7}, Chunker::sentencePunctuation(), chars), (Ranges{{4, 7}}));
    EXPECT_THROW(Chunker::split({0, 8}, Chunker::sentencePunctuation(), chars), std::out_of_range);
}

TEST(KokoroAneSentenceChunkerTest, PoliciesGroupSentences) {
    // 300 + 1 + 298 + 1 = 600 characters, above the hard limit of 510, so this sentence must be
    // cut.
    const std::string sentence600 = std::string(300, 'a') + " " + std::string(298, 'b') + ".";
    // With target 5, "A." and "B." merge to {0, 5}, which just fits; adding "C." would make 8, so
    // it starts a new chunk.
    const struct {
        std::string text;
        Policy policy;
        std::int64_t maxLength, hardLimit;
        Ranges chunks;
    } cases[] = {
        {"A. B. C.", Policy::firstSentenceThenPacked, 10, 510, {{0, 2}, {3, 8}}},
        {"A. B. C.", Policy::sentencePerChunk, 10, 510, {{0, 2}, {3, 5}, {6, 8}}},
        {"A. B. C.", Policy::packed, 10, 510, {{0, 8}}},
        {"  A. B. C.  ", Policy::packed, 8, 510, {{2, 10}}},  // fits once trimmed
        {"A. B. C.", Policy::packed, 5, 510, {{0, 5}, {6, 8}}},
        {"A. B. C.", Policy::firstSentenceThenPacked, 2, 510, {{0, 2}, {3, 5}, {6, 8}}},
        // Longer than the budget within the hard limit: alone, never merged with its neighbours.
        {"A. Bcdefg. C.", Policy::packed, 4, 510, {{0, 2}, {3, 10}, {11, 13}}},
        {"", Policy::packed, 4, 510, {}},
        {" \n ", Policy::sentencePerChunk, 4, 510, {}},
        {"no terminator here", Policy::firstSentenceThenPacked, 4, 510, {{0, 18}}},
        // 600 characters with a space after 300: cut by the foundation chunker, shifted into place.
        {"Hi. " + sentence600, Policy::firstSentenceThenPacked, 62, 510, {{0, 3}, {4, 304}, {305, 604}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 20) + " / " + std::to_string(static_cast<int>(c.policy)) + " / " +
                     std::to_string(c.maxLength));
        EXPECT_EQ(Chunker::chunkRanges(characters(c.text), c.policy, c.maxLength, c.hardLimit), c.chunks);
    }
    const auto chars = characters("A. B.");
    EXPECT_THROW(Chunker::chunkRanges(chars, Policy::packed, 0, 510), std::invalid_argument);
    EXPECT_THROW(Chunker::chunkRanges(chars, Policy::packed, 20, 10), std::invalid_argument);
}

// Random texts of letters, spaces, line breaks and punctuation: every chunk is trimmed, in order,
// within the hard limit, and no letter is lost.
TEST(KokoroAneSentenceChunkerTest, RandomTextsGiveTrimmedOrderedChunks) {
    const std::vector<std::string> alphabet{"a", "\u0259", "\u02C8", " ", " ",      "\n",
                                            ".", "!",      "?",      ",", "\u201D", "1"};
    // A fixed seed, so a failing round comes up again on the next run.
    std::mt19937 random(7);
    for (int round = 0; round < 300; ++round) {
        std::vector<std::string> text(std::uniform_int_distribution<int>(0, 700)(random));
        for (auto& character : text) character = alphabet[random() % alphabet.size()];
        // Relies on the enum's values being 0 to 2; a further policy is covered only if the
        // modulus grows with it.
        const Policy policy = static_cast<Policy>(round % 3);
        const std::int64_t maxLength = 1 + round % 80;
        // Never below maxLength, so chunkRanges does not throw; when round is a multiple of 50 the
        // two limits are equal. Round 159 gives 80 and 89.
        const std::int64_t hardLimit = maxLength + round % 50;
        const auto chunks = Chunker::chunkRanges(text, policy, maxLength, hardLimit);
        std::int64_t previousEnd = 0;
        for (const auto& chunk : chunks) {
            // Checked first, since looking up the first and last character below needs a non-empty
            // chunk.
            ASSERT_FALSE(chunk.isEmpty());
            // Equality is allowed: chunks may touch where no whitespace separates them, as in
            // "a.a".
            ASSERT_GE(chunk.lowerBound, previousEnd);
            ASSERT_LE(chunk.count(), hardLimit);
            ASSERT_FALSE(isSpace(text[static_cast<std::size_t>(chunk.lowerBound)]));
            ASSERT_FALSE(isSpace(text[static_cast<std::size_t>(chunk.upperBound - 1)]));
            // Whatever is skipped between chunks must be whitespace, so lost punctuation or digits
            // fail here as well.
            for (auto i = previousEnd; i < chunk.lowerBound; ++i)
                ASSERT_TRUE(isSpace(text[static_cast<std::size_t>(i)]));
            previousEnd = chunk.upperBound;
        }
        // Also covers a text without chunks: previousEnd is then 0 and the whole text must be
        // whitespace.
        for (auto i = previousEnd; i < static_cast<std::int64_t>(text.size()); ++i)
            ASSERT_TRUE(isSpace(text[static_cast<std::size_t>(i)]));
    }
}

}  // namespace
}  // namespace aurelon
