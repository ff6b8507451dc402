#include "vori/itn/hi/Words.h"

#include <gtest/gtest.h>

namespace vori::itn::hi {
namespace {

TEST(HindiWordsTest, ComparesFixedPhrasesWordByWord) {
    // The precomposed ज़ (U+095B) of a table entry is compared in its decomposed form.
    const std::vector<std::string> phrase = phrase_words(" \u095B\u0930\u093E  \u0938\u093E ");
    EXPECT_EQ(phrase, (std::vector<std::string>{"\u091C\u093C\u0930\u093E", "\u0938\u093E"}));

    const std::vector<std::string_view> words = split_words("\u0915 \u091C\u093C\u0930\u093E \u0938\u093E");
    EXPECT_FALSE(matches_at(words, 0, phrase));
    EXPECT_TRUE(matches_at(words, 1, phrase));
    EXPECT_FALSE(matches_at(words, 2, phrase));  // runs past the last word
    EXPECT_FALSE(matches_at(words, 3, phrase));
    EXPECT_TRUE(matches_at(words, 3, {}));
}

}  // namespace
}  // namespace vori::itn::hi
