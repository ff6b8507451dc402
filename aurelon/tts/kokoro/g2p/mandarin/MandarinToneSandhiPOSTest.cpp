/*
 * Runs the word-guided tone rules on short syllable lists and compares the resulting tones. Inputs
 * are written in digit form and split by a local helper, so a case reads as pinyin and does not
 * depend on the normaliser's parser. One table covers well-formed words and tags, the other ranges
 * and tags that do not fit the syllables.
 */
#include "aurelon/tts/kokoro/g2p/mandarin/MandarinToneSandhiPOS.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace aurelon {
namespace {

using MandarinPinyinNormalizer::Syllable;
using Ranges = std::vector<HalfOpenRange>;
using Tags = std::vector<std::string>;

// Takes the last byte as the tone and the rest as the base, unchecked: "lan3" gives "lan" and 3.
// An entry must be non-empty and end in a digit.
std::vector<Syllable> syllables(const std::vector<std::string>& written) {
    std::vector<Syllable> out;
    for (const std::string& s : written)
        out.push_back(Syllable{s.substr(0, s.size() - 1), s.back() - '0', false, false});
    return out;
}

// Returns tones only, so a change to a base or a flag would not show in these tests.
std::vector<std::int64_t> tonesAfter(const std::vector<std::string>& written, const Ranges& words,
                                     const Tags& tags) {
    std::vector<Syllable> list = syllables(written);
    MandarinToneSandhiPOS::apply(list, words, tags);
    std::vector<std::int64_t> out;
    for (const Syllable& s : list) out.push_back(s.tone);
    return out;
}

TEST(MandarinToneSandhiPOSTest, WordsAndTagsDriveTheRules) {
    struct Case {
        const char* name;
        std::vector<std::string> syllables;
        Ranges words;
        Tags tags;
        std::vector<std::int64_t> expected;
    };
    // The two yi1 ge4 rows share the tag "m" on yi's word and differ in its length: alone, yi is
    // exempt and stays 1; in a two-syllable word the exemption fails and it becomes 2 before the
    // fourth tone. In the wo3 xiang3 mai3 row each word has one syllable, so both changes come
    // from the boundary step.
    const Case cases[] = {
        {"A-bu-A keeps tone 4",
         {"shi4", "bu4", "shi4"},
         {{0, 1}, {1, 2}, {2, 3}},
         {"v", "d", "v"},
         {4, 4, 4}},
        {"bu before tone 4", {"bu4", "shi4"}, {{0, 1}, {1, 2}}, {"d", "v"}, {2, 4}},
        {"yi as a one-syllable numeral", {"yi1", "ge4"}, {{0, 1}, {1, 2}}, {"m", "q"}, {1, 4}},
        {"yi inside a longer numeral word", {"yi1", "ge4"}, {{0, 2}}, {"m"}, {2, 4}},
        {"yi as another part of speech", {"yi1", "tian1"}, {{0, 1}, {1, 2}}, {"d", "n"}, {4, 1}},
        {"third tones within a word", {"zhan3", "lan3", "guan3"}, {{0, 3}}, {"n"}, {2, 2, 3}},
        {"third tones across words", {"ni3", "hao3"}, {{0, 1}, {1, 2}}, {"r", "a"}, {2, 3}},
        {"across words in order",
         {"wo3", "xiang3", "mai3"},
         {{0, 1}, {1, 2}, {2, 3}},
         {"r", "v", "v"},
         {2, 2, 3}},
        {"within then across", {"xiao3", "lao3", "hu3"}, {{0, 1}, {1, 3}}, {"a", "n"}, {3, 2, 3}},
        {"one syllable is left alone", {"bu4"}, {{0, 1}}, {"d"}, {4}},
    };
    for (const Case& c : cases) {
        // Names the row in any failure message, since all rows share one assertion.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tonesAfter(c.syllables, c.words, c.tags), c.expected);
    }
}

// These rows also fix the results, not just survival, so clipping must leave the usable part of a
// range working.
TEST(MandarinToneSandhiPOSTest, InconsistentWordsAndTagsAreClippedNeverACrash) {
    struct Case {
        const char* name;
        std::vector<std::string> syllables;
        Ranges words;
        Tags tags;
        std::vector<std::int64_t> expected;
    };
    // Reversed and outside ranges clip to nothing, so ni3 hao3 stays 3 3, whereas the huge bounds
    // clip to both syllables and give 2 3. With no words, bu still changes before shi4, but the
    // third tones stay because runs are sought only inside and between words. Surplus tags are
    // ignored.
    const Case cases[] = {
        // A word without a tag is not a numeral: yi changes.
        {"fewer tags than words", {"yi1", "ge4"}, {{0, 1}, {1, 2}}, {}, {2, 4}},
        {"more tags than words", {"yi1", "ge4"}, {{0, 1}}, {"m", "q", "x"}, {1, 4}},
        {"range past the end", {"ni3", "hao3"}, {{0, 1}, {1, 9}}, {"r", "a"}, {2, 3}},
        {"range before the start", {"ni3", "hao3"}, {{-5, 1}, {1, 2}}, {"r", "a"}, {2, 3}},
        {"reversed range", {"ni3", "hao3"}, {{2, 0}}, {"x"}, {3, 3}},
        {"range wholly outside", {"ni3", "hao3"}, {{7, 9}}, {"x"}, {3, 3}},
        {"huge bounds", {"ni3", "hao3"}, {{INT64_MIN, INT64_MAX}}, {"x"}, {2, 3}},
        {"no words: bu and yi only", {"bu4", "shi4", "ni3", "hao3"}, {}, {}, {2, 4, 3, 3}},
        // Clipped, the numeral's range covers exactly one syllable again.
        {"numeral range clipped to one", {"yi1", "ge4"}, {{-1, 1}}, {"m"}, {1, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(tonesAfter(c.syllables, c.words, c.tags), c.expected);
    }
}

}  // namespace
}  // namespace aurelon
