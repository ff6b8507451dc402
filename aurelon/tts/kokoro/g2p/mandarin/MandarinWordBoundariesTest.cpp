/*
 * Checks MandarinWordBoundaries::separators against a table of short word lists, then checks that
 * characters are compared by canonical equivalence. Each row gives words with their tones and one
 * expected flag per word, where true means a separator before that word. The tones matter, since
 * some rows join through third tones alone.
 */
#include "aurelon/tts/kokoro/g2p/mandarin/MandarinWordBoundaries.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace aurelon {
namespace {

using MandarinWordBoundaries::Word;
using Flags = std::vector<bool>;

// A word of one-syllable characters, all with the same tone.
Word word(std::vector<std::string> characters, std::int64_t tone = 1) {
    // Built before characters is moved from, because its size is needed here.
    std::vector<std::int64_t> tones(characters.size(), tone);
    return Word{std::move(characters), std::move(tones)};
}

TEST(MandarinWordBoundariesTest, WordsSpokenAsOneUnitGetNoSeparator) {
    struct Case {
        const char* name;
        std::vector<Word> words;
        Flags expected;
    };
    // The third-tone rows probe the limit of three characters: 小姐 with 好 makes exactly 3 and
    // joins, 展览馆 with 我也好 makes 6 and does not.
    const Case cases[] = {
        {"none", {}, {}},
        {"one", {word({"书"})}, {false}},
        {"X一X then a word",
         {word({"看"}, 4), word({"一"}), word({"看"}, 4), word({"书"})},
         {false, false, false, true}},
        {"a word repeated", {word({"好"}, 3), word({"好"}, 3)}, {false, false}},
        {"不 with the next word", {word({"不"}, 4), word({"要"}, 4)}, {false, false}},
        {"不 at the end stays alone", {word({"要"}, 4), word({"不"}, 4)}, {false, true}},
        // The first 不 joins the second (不不), the second also joins 要 (不要): the second word still
        // starts a unit of its own.
        {"不不 then a word", {word({"不"}, 4), word({"不"}, 4), word({"要"}, 4)}, {false, true, false}},
        {"一 with the next word", {word({"一"}), word({"个"}, 4), word({"人"}, 2)}, {false, false, true}},
        {"two third tones", {word({"你"}, 3), word({"好"}, 3)}, {false, false}},
        {"two three-character third-tone words",
         {word({"展", "览", "馆"}, 3), word({"我", "也", "好"}, 3)},
         {false, true}},
        {"third tones meeting at the boundary",
         {Word{{"小", "姐"}, {3, 3}}, Word{{"好"}, {3}}, Word{{"吗"}, {5}}},
         {false, false, true}},
        {"last then first tone 3", {Word{{"大", "海"}, {4, 3}}, Word{{"里"}, {3}}}, {false, false}},
        {"儿 joins the word before",
         {word({"哪"}, 3), word({"儿"}, 2), word({"去"}, 4)},
         {false, false, true}},
        {"兒 joins the word before", {word({"这"}, 4), word({"兒"}, 2)}, {false, false}},
        {"儿 first stays", {word({"儿"}, 2), word({"子"}, 3)}, {false, true}},
        {"plain words", {word({"中", "文"}), word({"书"}), word({"人"}, 2)}, {false, true, true}},
    };
    for (const Case& c : cases) {
        // The rows share one assertion, so a failure message needs the name to tell which row it
        // was.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MandarinWordBoundaries::separators(c.words), c.expected);
    }
}

// Both words carry tone 1, so no third-tone rule can join them and the result rests on the
// characters. Compared as raw bytes they would differ and give {false, true}.
TEST(MandarinWordBoundariesTest, CharactersCompareUnderCanonicalEquivalence) {
    // U+F900 and U+8C48 are the same character: a repeated word.
    EXPECT_EQ(MandarinWordBoundaries::separators({word({"\xEF\xA4\x80"}), word({"\xE8\xB1\x88"})}),
              (Flags{false, false}));
}

}  // namespace
}  // namespace aurelon
