#pragma once

#include <string>
#include <string_view>

namespace aurelon {

// The English text front end of the tessel31m small pack: it brings a text into the form the pack's
// tokenizer and model read well. Typographic quotes and hyphens become ASCII, dashes, bullets and
// pictographs separate words, most accented Latin letters lose their accent, symbols, Greek
// letters, superscripts, star ratings and degrees become words, and then every word is given its
// spoken form by the word pass (TesselTextRewriter: numbers, money, addresses, abbreviations).
//
// Some results look odd to an English reader and are kept on purpose, because they are the input
// the pack's model was made for: "★" reads "1 stars", "wheeee" "whe", "cooool" "col",
// "1-800-555-0199" "1 800 555 0 1 9 9". Do not "fix" them.
//
// Pure functions: no state beyond tables built once on first use (safe from any thread), no
// errors, no input rejected. Text is UTF-8; bad bytes are read as U+FFFD. Linear in the text's length.
namespace TesselTextNormalizer {

// The whole front end: the scalar pass, the word pass, and closing double quotes (and an apostrophe
// after sentence punctuation) removed from the end. Empty or all-whitespace text gives "".
std::string normalize(std::string_view text);

struct PreparedPrompt {
    std::string text;
    // Frames the synthesis loop still generates after the end-of-speech signal: 3 for a prompt of
    // fewer than five words, else 1.
    int framesAfterEos = 3;
    bool operator==(const PreparedPrompt&) const = default;
};

// The last tidy-up before tokenisation: white space runs (line breaks too) made single spaces, the
// ends trimmed, the first character upper-cased (fully: "ß" becomes "SS"), and "." appended when
// the text ends in a letter or digit. "hello world" gives ("Hello world.", 3); "" gives ("", 3).
PreparedPrompt prepareTextPrompt(std::string_view text);

}  // namespace TesselTextNormalizer

}  // namespace aurelon
