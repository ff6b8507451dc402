#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace aurelon {

struct KokoroAneLexicon;

// Spanish text to a Kokoro phoneme string, by rule with a lexicon of exceptions: tokens, stress of
// function words, spelled acronyms, letters to segments, syllables with glides and diphthongs, the
// stressed syllable, allophones of b d g n p, and assimilation across word boundaries. Pure
// functions over constant tables built once on first use: safe from any thread, never fails (text
// without letters gives "" or its punctuation). Ill-formed UTF-8 reads as U+FFFD.
namespace SpanishG2P {

enum class Stress { primary, secondary, none };
enum class SegmentKind { consonant, vowel, glide };

struct Token {
    std::string text;
    bool isWord = false;
    bool operator==(const Token&) const = default;
};

struct Segment {
    std::string phone;
    SegmentKind kind = SegmentKind::consonant;
    bool accented = false;  // a vowel written with an acute accent
    bool operator==(const Segment&) const = default;
};

// Indices into a word's segments; the nucleus is never empty.
struct Syllable {
    std::vector<int> onset;
    std::vector<int> nucleus;
    std::vector<int> coda;
    bool operator==(const Syllable&) const = default;
};

struct Piece {
    bool isWord = false;
    std::string text;
};

// Reads `lexicon.caseSensitive` and then `lexicon.lower`, only for stressed words, with the word
// lower-cased.
std::string phonemize(std::string_view text, const KokoroAneLexicon& lexicon);

std::vector<Token> tokenize(std::string_view text);
bool isAcronym(std::string_view word);
std::string spell(std::string_view word);
std::string phonemizeWord(std::string_view word, Stress stress);
// Letters outside Spanish lose their diacritics when what remains is Spanish ("ç" c), else vanish.
std::string foldForeign(std::string_view word);
char32_t stripAccent(char32_t letter);
std::vector<Segment> segment(std::u32string_view letters);
// Settles which glides are vowels (in place) and groups the segments; nothing without a vowel or glide.
std::optional<std::vector<Syllable>> syllabify(std::vector<Segment>& segments);
std::size_t stressedSyllable(std::string_view word, const std::vector<Segment>& segments,
                             const std::vector<Syllable>& syllables);
// What is written before the stress mark and after it.
std::pair<std::string, std::string> nucleus(const Syllable& syllable, const std::vector<Segment>& segments);
std::string applyAllophones(std::string_view phones, std::optional<char32_t> previous, bool firstPhoneOnly);
std::string stripStress(std::string_view phones);
std::string join(const std::vector<Piece>& pieces);

}  // namespace SpanishG2P

}  // namespace aurelon
