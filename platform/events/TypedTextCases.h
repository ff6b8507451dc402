#pragma once

// Texts given to the keyboards to type, with what each of them must type for it, shared by the
// tests of every keyboard so that a text arrives the same whichever way it goes out.

#include <string>
#include <vector>

namespace platform::events::testcases {

struct TypedTextCase {
    const char* what;
    std::string text;
    std::u32string typed;  // '\n' stands for Return, '\t' for Tab
};

inline const std::vector<TypedTextCase>& typedTextCases() {
    static const std::vector<TypedTextCase> cases = {
        {"letters in and past Latin-1", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", U"a\u00e9\u20ac\U0001f600"},
        {"each kind of line end once", "a\nb\rc\r\nd", U"a\nb\nc\nd"},
        {"a tab", "a\tb", U"a\tb"},
        {"escape, interrupt, delete and a C1 control",
         "a\x1b[2J\x03\x7f\xC2\x9B"
         "b",
         U"a[2Jb"},
        {"a NUL", std::string("a\0b", 3), U"ab"},
        {"a stray byte",
         "a\xFF"
         "b",
         U"a\ufffdb"},
        {"a sequence cut short by the end", "a\xE2\x82", U"a\ufffd\ufffd"},
        {"an overlong A, a surrogate and a value past U+10FFFF",
         "\xC1\x81"
         "z\xED\xA0\x80"
         "z\xF4\x90\x80\x80",
         U"\ufffd\ufffdz\ufffd\ufffd\ufffdz\ufffd\ufffd\ufffd\ufffd"},
    };
    return cases;
}

// The X keysym of a typed character: Return and Tab for line ends and tabs, Latin-1's printable
// characters themselves, the rest of Unicode offset by 0x1000000.
inline unsigned long keysymOfTyped(char32_t c) {
    if (c == U'\n') return 0xff0d;
    if (c == U'\t') return 0xff09;
    if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return c;
    return 0x1000000ul | c;
}

inline std::string utf8Of(const std::u32string& text) {
    std::string out;
    for (const char32_t c : text) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xc0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3f));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xe0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (c & 0x3f));
        } else {
            out += static_cast<char>(0xf0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
            out += static_cast<char>(0x80 | (c & 0x3f));
        }
    }
    return out;
}

}  // namespace platform::events::testcases
