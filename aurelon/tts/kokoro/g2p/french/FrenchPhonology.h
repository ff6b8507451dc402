#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace aurelon {

struct KokoroAneLexicon;

// The rules that turn French text into a Kokoro phoneme string, as pure functions over constant
// tables built once on first use (safe from any thread). The text pipeline sees the lexicon and the
// neural fallback only through the two functions it is given, so FrenchG2P can run it once to learn
// which words are unknown and once more to produce the result.
//
// Phoneme strings are handled as Unicode scalars. Stress marks "ˈ" and "ˌ" stand right before the
// stressed vowel's scalar; a nasal vowel is a vowel followed by U+0303.
namespace FrenchPhonology {

enum class Stress { primary, secondary, none };

// Where a pronunciation comes from: a lexicon entry is already in the voice's conventions and is
// only re-stressed; an unmapped one (citation override or neural fallback, plain IPA) is first
// rewritten by mapToEspeak.
struct Pronunciation {
    enum class Kind { lexicon, unmapped };
    Kind kind = Kind::lexicon;
    std::string phonemes;
    bool hAspire = false;  // lexicon entries only

    static Pronunciation lexicon(std::string phonemes, bool hAspire) {
        return {Kind::lexicon, std::move(phonemes), hAspire};
    }
    static Pronunciation unmapped(std::string phonemes) {
        return {Kind::unmapped, std::move(phonemes), false};
    }
    bool operator==(const Pronunciation&) const = default;
};

using Lookup = std::function<std::optional<Pronunciation>(const std::string& word)>;
using EntryTest = std::function<bool(const std::string& word)>;

// --- Text pipeline ------------------------------------------------------------------------------

struct Token {
    std::string text;  // as written
    bool isWord = false;
    bool spaceBefore = false;
    bool operator==(const Token&) const = default;
};

// The text's phoneme string: NFC, curly apostrophes and guillemets unified, tokens, fixed phrases,
// spelled acronyms, words (through `lookup`, called with lower-case words only), liaison, join.
// Never fails; ill-formed UTF-8 reads as U+FFFD. `isLexiconEntry` says whether a word with an
// apostrophe is an entry as a whole ("l'homme").
std::string phonemize(std::string_view text, const EntryTest& isLexiconEntry, const Lookup& lookup);

// Citation overrides first (unmapped), then the case-sensitive entry, then the lower-case one
// (lexicon, with the h-aspire flag of the lower-cased word).
std::optional<Pronunciation> lookup(const std::string& word, const KokoroAneLexicon& lexicon);

// Words are runs of letters joined by inner "'" or "-", with one trailing "'" ("aujourd'hui",
// "c'est-à-dire", "l'"); digits and "_" vanish; every other non-blank character is a token alone.
std::vector<Token> tokenize(std::string_view text);
// The number of tokens of a fixed phrase starting at `index`, and its phonemes.
std::optional<std::pair<std::size_t, std::string>> matchPhrase(const std::vector<Token>& tokens,
                                                               std::size_t index);
// Capitals spelled letter by letter: one consonant, or two to five capitals without a vowel.
bool isSpelledAcronym(std::string_view text);
std::string spell(std::string_view lowerWord);
struct JoinUnit {
    bool isWord = false;
    std::string text;
    bool spaceBefore = false;
};
std::string join(const std::vector<JoinUnit>& units);

// --- Word phonology -----------------------------------------------------------------------------

struct WordResult {
    std::string phonemes;
    std::string stressWord;  // the spelling liaison looks at (after any elided prefix)
    bool hAspire = false;
    bool operator==(const WordResult&) const = default;
};

// One word token: `word` lower-cased with its trailing apostrophes removed, whether it had one, and
// the text of the next token ("." at the end). Elision, stress class, compounds, lexicon or rules.
WordResult wordToken(const std::string& word, bool endedWithApostrophe, std::string_view nextToken,
                     const EntryTest& isLexiconEntry, const Lookup& lookup);

// A word's phonemes with the requested stress and whether it starts with an aspirated h; a word
// nothing knows is built from its "-" and "'" pieces, or is empty.
std::pair<std::string, bool> wordPhonemes(const std::string& word, Stress stress, const Lookup& lookup);

// Plain IPA brought to the lexicon's conventions, by the spelling `word` ("" for an elided prefix).
std::string mapToEspeak(std::string_view phonemes, std::string_view word);

std::string addStress(std::string_view phonemes, Stress stress);
// The index of the scalar that takes the stress: the last vowel, or the one before a final schwa;
// -1 without a vowel.
int lastVowelIndex(std::u32string_view scalars);
std::string stripStress(std::string_view phonemes);
bool startsWithVowel(std::string_view phonemes);
// The phonemes with the consonant a word sounds before a vowel ("les" lez, "grand" ɡʁɑ̃t).
std::string applyLiaison(std::string_view word, std::string_view phonemes);

// Every pattern of the rules with whether it compiled (a rule whose pattern did not is skipped).
std::vector<std::pair<std::string, bool>> patterns();

}  // namespace FrenchPhonology

}  // namespace aurelon
