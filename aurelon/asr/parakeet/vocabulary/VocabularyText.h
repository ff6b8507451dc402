#pragma once

// Small text helpers shared by the rescorer's files.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace aurelon::vocabtext {

// The characters (grapheme clusters) of a text with their byte offsets.
class Characters {
public:
    explicit Characters(std::string_view text);
    std::size_t size() const { return characters_.size(); }
    bool empty() const { return characters_.empty(); }
    const std::string& operator[](std::size_t i) const { return characters_[i]; }
    const std::string& front() const { return characters_.front(); }
    const std::string& back() const { return characters_.back(); }
    // Byte offset of character i; offset(size()) is the text's length.
    std::size_t offset(std::size_t i) const { return offsets_[i]; }
    bool isBoundary(std::size_t byteOffset) const;
    // Index of the first character starting at or after the byte offset (size() when none).
    std::size_t indexAtOrAfter(std::size_t byteOffset) const;
    const std::vector<std::string>& all() const { return characters_; }

private:
    std::vector<std::string> characters_;
    std::vector<std::size_t> offsets_;
};

// Number of characters (grapheme clusters).
std::size_t characterCount(std::string_view text);
// The characters of a text in composed form, so canonically equivalent characters compare equal.
std::vector<std::string> comparableCharacters(std::string_view text);
// 1 − edit distance / longer length of the lower-cased texts; 1 for two empty texts.
float characterSimilarity(std::string_view a, std::string_view b);
// Edit distance over characters (case-sensitive).
std::size_t characterDistance(std::string_view a, std::string_view b);
// Pieces between blanks, empty pieces dropped.
std::vector<std::string> splitWords(std::string_view text);
std::string joinWords(const std::vector<std::string>& words, std::string_view separator = " ");
bool endsWith(std::string_view text, std::string_view suffix);
bool startsWith(std::string_view text, std::string_view prefix);
// Replaces every "’" with "'".
std::string straightenApostrophes(std::string_view text);
// Only the letters and numbers of a text, in order.
std::string lettersAndDigits(std::string_view text);
// Drops a possessive ending: "'s" (two characters) or, failing that, the apostrophe of "s'".
std::string withoutPossessive(std::string_view form);
// Whether any scalar is a letter, mark or digit.
bool containsAlphanumeric(std::string_view text);

}  // namespace aurelon::vocabtext
