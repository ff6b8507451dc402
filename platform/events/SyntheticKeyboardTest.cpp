#include "platform/events/SyntheticKeyboard.h"

#include <gtest/gtest.h>

#include "platform/events/TypedTextCases.h"

namespace platform::events {
namespace {

// What typing reads from the text it is given: well-formed UTF-8 of every length comes out as its
// characters, and every byte of a malformed sequence as one replacement character, so no byte
// sequence turns into a character it does not spell.
TEST(SyntheticKeyboardTest, TypedTextIsReadAsUtf8WithEachBrokenByteAReplacement) {
    constexpr std::uint32_t bad = 0xfffd;
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::uint32_t> expected;
    };
    const Case cases[] = {
        {"every length", "a\xC3\xBC\xE2\x82\xAC\xF0\x9F\x98\x80", {'a', 0xfc, 0x20ac, 0x1f600}},
        {"the ends of each length",
         "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
         {0x7f, 0x80, 0x7ff, 0x800, 0xffff, 0x10000, 0x10ffff}},
        {"around the surrogates", "\xED\x9F\xBF\xEE\x80\x80", {0xd7ff, 0xe000}},
        {"a stray continuation byte", "a\x80z", {'a', bad, 'z'}},
        {"a sequence cut short", "a\xE2\x82", {'a', bad, bad}},
        {"a lead byte followed by no continuation", "\xC3z", {bad, 'z'}},
        {"an overlong A", "\xC1\x81", {bad, bad}},
        {"an overlong NUL", "\xC0\x80", {bad, bad}},
        {"an overlong slash in three bytes", "\xE0\x80\xAF", {bad, bad, bad}},
        {"an overlong euro sign in four bytes", "\xF0\x82\x82\xAC", {bad, bad, bad, bad}},
        {"the first surrogate", "\xED\xA0\x80", {bad, bad, bad}},
        {"the last surrogate", "\xED\xBF\xBF", {bad, bad, bad}},
        {"just past U+10FFFF", "\xF4\x90\x80\x80", {bad, bad, bad, bad}},
        {"the largest four-byte value", "\xF7\xBF\xBF\xBF", {bad, bad, bad, bad}},
        {"a five-byte lead", "\xF8\x88\x80\x80\x80", {bad, bad, bad, bad, bad}},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8CodePoints(c.text), c.expected) << c.what;
}

// The keys typed for a text: Latin-1 as its own keysyms and the rest of Unicode offset, a line end
// of any kind one Return, and no control character on a key of its own (in a terminal it would
// arrive as that byte: an escape sequence, an interrupt).
TEST(SyntheticKeyboardTest, TextIsTypedAsItsCharactersWithoutControlCharacters) {
    constexpr unsigned long returnKey = 0xff0d, tabKey = 0xff09;
    struct Case {
        const char* what;
        std::string text;
        std::vector<unsigned long> expected;
    };
    const Case cases[] = {
        {"Latin-1 and beyond", "a\xC3\xA9\xE2\x82\xAC", {'a', 0xe9, 0x10020ac}},
        {"each kind of line end once", "a\nb\rc\r\nd", {'a', returnKey, 'b', returnKey, 'c', returnKey, 'd'}},
        {"a carriage return ending the text", "a\r", {'a', returnKey}},
        {"a tab", "a\tb", {'a', tabKey, 'b'}},
        {"escape, interrupt and end of file", "a\x1b[2Jb\x03\x04", {'a', '[', '2', 'J', 'b'}},
        {"NUL, delete and a C1 control",
         std::string("a\0b\x7f"
                     "c\xC2\x9B"
                     "d",
                     8),
         {'a', 'b', 'c', 'd'}},
        {"a broken byte is the replacement character",
         "a\xFF"
         "b",
         {'a', 0x100fffd, 'b'}},
    };
    for (const auto& c : cases) EXPECT_EQ(typedKeysyms(c.text), c.expected) << c.what;
}

// The keys for any text, broken UTF-8 too, are those every other keyboard types for it.
TEST(SyntheticKeyboardTest, TextIsTypedAsEveryKeyboardTypesIt) {
    for (const auto& c : testcases::typedTextCases()) {
        std::vector<unsigned long> expected;
        for (const char32_t typed : c.typed) expected.push_back(testcases::keysymOfTyped(typed));
        EXPECT_EQ(typedKeysyms(c.text), expected) << c.what;
    }
}

}  // namespace
}  // namespace platform::events
