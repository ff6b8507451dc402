#include <string>

#include <gtest/gtest.h>

#include "vori/grammars/SpokenForm.h"

namespace vori::grammars {
namespace {

const char* const kLanguages[] = {"en", "de", "es", "fr", "hi", "it", "ja", "zh"};

TEST(GrammarPathTest, TextWithNothingToReadAloudComesBackByteForByte) {
    const std::string texts[] = {
        "hello",
        "  two  spaces,\ttabs\nand lines  ",
        "Plain words (in brackets) and \"quotes\"; stops.",
        "Ich gehe nach Hause.",
        "¿Qué tal? ¡Muy bien!",
        "« Bonjour », dit-il ; puis : « Au revoir ! »",
        "यह एक वाक्य है ।",
        "これは普通の文章です。",
        "这是一个普通的句子。",
        "ünïcödé — “curly” ‘quotes’ … ",
    };
    for (const char* language : kLanguages) {
        for (const std::string& text : texts) {
            SCOPED_TRACE(std::string(language) + ": " + text);
            EXPECT_EQ(spoken_form(text, language), text);
        }
    }
}

TEST(GrammarPathTest, EmptyTextComesBackEmptyAndInvalidTextGivesNothing) {
    const std::string invalid = std::string("5 \xC3\x28 km");
    for (const char* language : kLanguages) {
        SCOPED_TRACE(language);
        EXPECT_EQ(spoken_form("", language), "");
        EXPECT_EQ(spoken_form(invalid, language), std::nullopt);
    }
}

// Each language reads a number with its own words and no other language's.
TEST(GrammarPathTest, EachLanguageUsesItsOwnGrammars) {
    const std::pair<const char*, const char*> cases[] = {
        {"en", "twelve"}, {"de", "zwölf"},  {"es", "doce"}, {"fr", "douze"},
        {"hi", "बारह"},   {"it", "dodici"}, {"ja", "十二"}, {"zh", "十二"},
    };
    for (const auto& [language, twelve] : cases) {
        SCOPED_TRACE(language);
        const auto spoken = spoken_form("12", language);
        ASSERT_TRUE(spoken.has_value());
        EXPECT_EQ(*spoken, twelve);
    }
    // A German date is not read by the Spanish grammars, nor a Spanish one by the German grammars.
    EXPECT_EQ(spoken_form("am 3. Mai", "es"), "am tres. Mai");
    EXPECT_EQ(spoken_form("el 3 de mayo", "de"), "el drei de mayo");
}

// One hundredth of a currency is one coin, said in the singular with the word for one that goes with
// it, as the whole unit is; twenty-one of them take the plural (and Spanish shortens "veintiuno"
// before the masculine noun).
TEST(GrammarPathTest, OneHundredthOfACurrencyIsSaidInTheSingular) {
    const struct {
        const char* language;
        const char* written;
        const char* spoken;
    } cases[] = {
        {"en", "$0.01", "one cent"},
        {"de", "0,01 €", "ein Cent"},
        {"de", "0,01 £", "ein Penny"},
        {"de", "0,21 €", "einundzwanzig Cent"},
        {"es", "0,01 €", "un céntimo"},
        {"es", "0,21 €", "veintiún céntimos"},
        {"es", "5,21 $", "cinco dólares con veintiún centavos"},
        {"fr", "0,01 €", "un centime"},
        {"fr", "0,01 $", "un cent"},
        {"fr", "0,02 €", "deux centimes"},
        {"it", "0,01 €", "un centesimo"},
        {"it", "0,01 £", "un penny"},
        {"it", "0,02 €", "due centesimi"},
        {"hi", "₹0.01", "एक पैसा"},
        {"hi", "₹5.01", "पाँच रुपये एक पैसा"},
        {"hi", "₹0.21", "इक्कीस पैसे"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.language) + ": " + c.written);
        EXPECT_EQ(spoken_form(c.written, c.language), c.spoken);
    }
}

// A negative number of seven digits or more keeps its sign in every language: its "-" is no
// telephone separator, so the number is read as a number with the language's minus word, and one too
// long for words keeps its "-" beside its digits. Alone and after a word, as unspaced text gives the
// number's token the space before it.
TEST(GrammarPathTest, ALongNegativeNumberKeepsItsSign) {
    const std::pair<const char*, const char*> minus_words[] = {
        {"en", "minus "}, {"de", "minus "}, {"es", "menos "},   {"fr", "moins "},
        {"hi", "ऋण "},    {"it", "meno "},  {"ja", "マイナス"}, {"zh", "负"},
    };
    for (const auto& [language, minus] : minus_words) {
        SCOPED_TRACE(language);
        const std::optional<std::string> positive = spoken_form("1234567", language);
        ASSERT_TRUE(positive.has_value());
        EXPECT_EQ(spoken_form("-1234567", language), minus + *positive);
        const std::optional<std::string> after_word = spoken_form("x -1234567", language);
        ASSERT_TRUE(after_word.has_value());
        EXPECT_NE(after_word->find(minus + *positive), std::string::npos) << *after_word;
        const std::optional<std::string> too_long = spoken_form("x -1000000000000000000", language);
        ASSERT_TRUE(too_long.has_value());
        EXPECT_TRUE(too_long->find('-') != std::string::npos || too_long->find(minus) != std::string::npos)
            << *too_long;
    }
}

// A megabyte of text: the plain text around an item deep inside comes back as it is, and the item
// is read.
TEST(GrammarPathTest, ReadsAMegabyteOfText) {
    const std::string sentence = "これは普通の文章です。";
    std::string text;
    while (text.size() < 512 * 1024) text += sentence;
    const std::string tail = text;
    text += "価格は500円です。";
    text += tail;
    ASSERT_GE(text.size(), std::size_t(1024 * 1024));

    const auto spoken = spoken_form(text, "ja");
    ASSERT_TRUE(spoken.has_value());
    EXPECT_EQ(*spoken, tail + "価格は五百円です。" + tail);
}

}  // namespace
}  // namespace vori::grammars
