#include "aurelon/tts/kokoro/g2p/english/MisakiBritishFallback.h"

#include <string>

#include <gtest/gtest.h>

namespace aurelon {
namespace {

TEST(MisakiBritishFallbackTest, RewritesAmericanPronunciations) {
    struct Case {
        std::string american;
        std::string british;
    };
    const Case cases[] = {
        {"", ""},
        {"kˈɑɹ", "kˈɑː"},  // ɹ after ɑ lengthens it, and the long ɑ stays ɑ
        {"hˈɪɹ", "hˈɪə"},
        {"bˈʌtəɹ", "bˈʌtə"},  // after a schwa the ɹ just goes
        {"fˈɔɹ", "fˈɔː"},
        {"wˈɜɹk", "wˈɜːk"},  // a consonant after the ɹ
        {"kˈɛɹ", "kˈɛː"},
        {"pˈʊɹ", "pˈʊə"},
        {"fˈIɹ", "fˈIə"},
        {"ˈWɹ", "ˈWə"},
        {"bˈɛɹi", "bˈɛɹi"},    // a vowel follows: kept
        {"əɹˈaɪz", "əɹˈaɪz"},  // stress mark, then a vowel: kept
        {"əɹˌO", "əɹˌQ"},      // the secondary mark too, and O is a vowel after pass 1
        {"dɑɹˈk", "dɑːˈk"},    // stress mark, then a consonant: not prevocalic
        {"ɹˈk", "ɹˈk"},        // nothing written yet: kept
        {"ɹ", "ɹ"},
        {"tˈuɹ", "tˈuɹ"},  // u is none of the compensated vowels
        {"hˈɑt", "hˈɒt"},
        {"ɑ", "ɒ"},  // a final ɑ
        {"kˈæt", "kˈat"},
        {"hˈOm", "hˈQm"},
        {"sOlˈO", "sQlˈQ"},
        {"bˈɛTəɹ", "bˈɛtə"},
        {"wˈɔɾəɹ", "wˈɔtə"},
        {"bˈʌʔn", "bˈʌtn"},
        {"ɡˈɑʔ", "ɡˈɒt"},
        {"ᵻɹ", "ɪə"},  // pass 1 makes ᵻ an ɪ before the ɹ is judged
        {"ɑɹɹ", "ɑːɹ"},
        {"ɑɹ ɑɹ", "ɑː ɑː"},  // a space is not a vowel
        {"ɑɹ, x", "ɑː, x"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MisakiBritishFallback::fromAmerican(c.american), c.british) << c.american;
}

TEST(MisakiBritishFallbackTest, CharactersAreComparedWholeAndBadBytesReadAsReplacements) {
    // "æ" with a combining mark is another character: neither rewritten nor a vowel for the ɹ.
    EXPECT_EQ(MisakiBritishFallback::fromAmerican("æ\u0303ɹ"), "æ\u0303ɹ");
    EXPECT_EQ(MisakiBritishFallback::fromAmerican("k\xff"
                                                  "æ"),
              "k\uFFFDa");
}

}  // namespace
}  // namespace aurelon
