/*
 * Exercises the C boundary from both sides: the internal helpers for argument checks and copies
 * are called directly, and the exported functions are run through the whole library. Returned
 * strings are held in an owning pointer that hands them back to vori_free_string, so a failed
 * assertion does not leak them. The custom rules are shared by the process, so the test that adds
 * some clears the list before and after.
 */
#include "vori/api/Interface.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "vori.h"

namespace vori::api {
namespace {

// Memory from the library must go back through vori_free_string, not delete, which is unique_ptr's
// default. unique_ptr skips the deleter for a null pointer, so NULL results can be held as well.
struct Freed {
    void operator()(char* s) const { vori_free_string(s); }
};
using Result = std::unique_ptr<char, Freed>;

TEST(InterfaceTest, TextArgumentsMustBePresentAndValidUtf8) {
    EXPECT_EQ(text_argument(nullptr), std::nullopt);
    EXPECT_EQ(text_argument("ok \xC3\xA9"), "ok \xC3\xA9");
    // The cases are different kinds of broken UTF-8: a lead byte with nothing after it, a lead
    // byte followed by "(", an encoded surrogate, a five-byte form and an overlong form.
    for (const char* bad : {"\xC3", "a\xC3(", "\xED\xA0\x80", "\xF8\x88\x80\x80\x80", "\xC0\xAF"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(text_argument(bad), std::nullopt);
    }
}

TEST(InterfaceTest, ResultsAreFreshCopiesAndTextsWithNulBytesAreRefused) {
    Result copy(to_c_string("abc"));
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy.get(), "abc");
    // The explicit length 3 keeps the NUL inside the view; built from the bare literal, the view
    // would stop after "a" and the copy would succeed.
    EXPECT_EQ(to_c_string(std::string_view("a\0b", 3)), nullptr);
    Result empty(to_c_string(""));
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty.get(), "");
}

TEST(InterfaceTest, OptionFunctionsMatchTheirPlainForms) {
    const char* text = "say hello   to\tthem.";
    Result plain(vori_normalize_sentence(text));
    Result options(vori_normalize_sentence_with_options(text, 0, 0, 0));
    // Here the span limit is given as 16, while the neighbouring calls pass 0 to keep the default;
    // this sentence must come out the same.
    Result english(vori_normalize_sentence_lang_with_options(text, "en", 0, 16, 0, 0));
    // AvailableTaggers.h has no entry for "it", yet the call must return the text with its white
    // space collapsed, not NULL.
    Result italian(vori_normalize_sentence_lang_with_options(text, "it", 0, 0, 0, 0));
    ASSERT_TRUE(plain && options && english && italian);
    EXPECT_STREQ(plain.get(), "say hello to them.");
    EXPECT_STREQ(options.get(), plain.get());
    EXPECT_STREQ(english.get(), plain.get());
    EXPECT_STREQ(italian.get(), plain.get());
}

// Numbers far beyond any integer type, in every language and both directions: each tagger must give
// up on a value that does not fit (checked arithmetic; the sanitizers catch any overflow), and the
// call still returns text.
TEST(InterfaceTest, NumbersBeyondEveryIntegerTypeAreLeftAlone) {
    // Joins the copies with single spaces and puts none in front: repeat("nine", 3) gives "nine
    // nine nine".
    const auto repeat = [](const std::string& word, int times) {
        std::string out;
        for (int i = 0; i < times; ++i) out += (i ? " " : "") + word;
        return out;
    };
    const std::pair<const char*, std::string> spoken[] = {
        {"en", repeat("nine", 60)},
        {"en", "nine hundred ninety nine undecillion undecillion undecillion dollars"},
        {"de", repeat("neun", 60)},
        {"de", "neun billiarden billiarden billiarden trillionen euro"},
        {"es", repeat("nueve", 60)},
        {"es", "nueve mil millones de billones de trillones de dólares"},
        {"fr", repeat("neuf", 60)},
        {"fr", "neuf milliards de milliards de milliards de milliards"},
        {"hi", repeat("\u0928\u094C", 60)},
        {"hi", "\u0928\u094C \u0916\u0930\u092C \u0916\u0930\u092C \u0916\u0930\u092C \u0916\u0930\u092C"},
        {"ja", "\u4E5D\u5343\u4E07\u5104\u5146\u4EAC\u5793\u79ED\u7A63\u6E9D\u6F97"},
        {"zh", "\u4E5D\u5343\u4E07\u4EBF\u4EBF\u4EBF\u4EBF\u4EBF\u4EBF"},
    };
    // Both settings of aviation_cardinals are run on each text. The checks ask just for a non-null
    // result, so the exact wording stays free.
    for (const auto& [language, text] : spoken) {
        SCOPED_TRACE(std::string(language) + ": " + text);
        Result sentence(vori_normalize_sentence_lang_with_options(text.c_str(), language, 0, 0, 0, 0));
        Result aviation(vori_normalize_sentence_lang_with_options(text.c_str(), language, 1, 0, 0, 0));
        EXPECT_NE(sentence, nullptr);
        EXPECT_NE(aviation, nullptr);
    }
    // The temporary string lives until the end of the full expression, so the pointer from c_str()
    // is valid throughout the call.
    Result single(vori_normalize(repeat("nine", 60).c_str()));
    EXPECT_NE(single, nullptr);

    // The inputs spread the long digit runs over amounts, ordinals, fractions, times, measures,
    // dates and phone-like forms. The negative number is -2^127 - 1, one below what a signed
    // 128-bit integer can hold.
    for (const char* written :
         {"99999999999999999999999999999999999999999", "$99999999999999999999999999999999999999999.99",
          "99999999999999999999999999999th", "-170141183460469231731687303715884105729",
          "1/99999999999999999999999999999", "99999999999999999999999:99999999999999",
          "99999999999999999999999999 km", "9999999999999999999999999999%", "1999999999999999999999s",
          "99999999999999999999999999999999/99/99", "555-99999999999999999999999"}) {
        SCOPED_TRACE(written);
        Result sentence(vori_tn_normalize_sentence(written));
        Result single(vori_tn_normalize(written));
        EXPECT_NE(sentence, nullptr);
        EXPECT_NE(single, nullptr);
    }
}

// Rules taught through the interface cannot break ordinary sentences: an empty written form used to
// delete "twenty" from "twenty five" ("20 5"), an empty key fired on blank input, and a padded key
// could neither match nor be removed.
TEST(InterfaceTest, CustomRulesRefuseEmptyKeysAndTextsAndTrimKeys) {
    // Rules left by other code in the process would upset the counts below, so the test starts
    // from an empty list.
    vori_clear_rules();
    vori_add_rule("twenty", "");
    vori_add_rule("", "boo");
    vori_add_rule("  ", "boo");
    EXPECT_EQ(vori_rule_count(), 0u);
    Result number(vori_normalize_sentence("twenty five"));
    ASSERT_TRUE(number);
    EXPECT_STREQ(number.get(), "25");
    // Blank input is valid, so the answer is an allocated empty string and not NULL.
    Result blank(vori_normalize(""));
    ASSERT_TRUE(blank);
    EXPECT_STREQ(blank.get(), "");

    vori_add_rule(" open ai ", "OpenAI");
    EXPECT_EQ(vori_rule_count(), 1u);
    Result rewritten(vori_normalize_sentence("open ai"));
    ASSERT_TRUE(rewritten);
    EXPECT_STREQ(rewritten.get(), "OpenAI");
    // The rule was added as " open ai ", but adding and removing both lower-case and trim the key,
    // so "Open AI" finds it.
    EXPECT_EQ(vori_remove_rule("Open AI"), 1);
    vori_clear_rules();
}

TEST(InterfaceTest, VersionIsStatic) {
    EXPECT_STREQ(vori_version(), "0.3.4");
    // This compares addresses, not characters: repeated calls must return the same static string,
    // without a fresh copy that somebody would have to free.
    EXPECT_EQ(vori_version(), vori_version());
}

}  // namespace
}  // namespace vori::api
