#include "vori/api/Interface.h"

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "vori.h"

namespace vori::api {
namespace {

struct Freed {
    void operator()(char* s) const { vori_free_string(s); }
};
using Result = std::unique_ptr<char, Freed>;

TEST(InterfaceTest, TextArgumentsMustBePresentAndValidUtf8) {
    EXPECT_EQ(text_argument(nullptr), std::nullopt);
    EXPECT_EQ(text_argument("ok \xC3\xA9"), "ok \xC3\xA9");
    for (const char* bad : {"\xC3", "a\xC3(", "\xED\xA0\x80", "\xF8\x88\x80\x80\x80", "\xC0\xAF"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(text_argument(bad), std::nullopt);
    }
}

TEST(InterfaceTest, ResultsAreFreshCopiesAndTextsWithNulBytesAreRefused) {
    Result copy(to_c_string("abc"));
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy.get(), "abc");
    EXPECT_EQ(to_c_string(std::string_view("a\0b", 3)), nullptr);
    Result empty(to_c_string(""));
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty.get(), "");
}

TEST(InterfaceTest, OptionFunctionsMatchTheirPlainForms) {
    const char* text = "say hello   to\tthem.";
    Result plain(vori_normalize_sentence(text));
    Result options(vori_normalize_sentence_with_options(text, 0, 0, 0));
    Result english(vori_normalize_sentence_lang_with_options(text, "en", 0, 16, 0, 0));
    Result italian(vori_normalize_sentence_lang_with_options(text, "it", 0, 0, 0, 0));
    ASSERT_TRUE(plain && options && english && italian);
    EXPECT_STREQ(plain.get(), "say hello to them.");
    EXPECT_STREQ(options.get(), plain.get());
    EXPECT_STREQ(english.get(), plain.get());
    EXPECT_STREQ(italian.get(), plain.get());
}

TEST(InterfaceTest, VersionIsStatic) {
    EXPECT_STREQ(vori_version(), "0.3.4");
    EXPECT_EQ(vori_version(), vori_version());
}

}  // namespace
}  // namespace vori::api
