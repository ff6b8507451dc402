#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "aurelon/tts/shared/LexiconMaps.h"

namespace aurelon {

class KokoroAneVocab;

// Turns normalised English text (numbers already spelled out) into a Kokoro phoneme string: each word
// replaced by its pronunciation, words separated by single spaces, each allowed punctuation character
// glued to the end of the word before it.
//
// A word's pronunciation comes from the first of these that knows it: the caller's custom lexicon (the
// word as written, then its key); letter names for "AI" and "US"; the case-sensitive and then the
// lower-case pronunciation map; letter names for 2 to 5 ASCII capitals; the lexicon's entry for the
// base of a hyphenated possessive ("mother-in-law's") plus its ending; the pieces of a hyphenated
// compound one by one; the base of a possessive plus its ending; and last the caller's fallback (a
// neural word model), which only ever receives a word's key. A word nothing knows is dropped.
//
// The key of a word is the word lower-cased with everything but letters, marks, decimal digits and
// "'" removed ("Don't!" → "don't").
//
// An immutable value: the two maps are the lexicon cache's own, shared and read in place, so building
// or copying a phonemizer costs no copy of them. Usable from any thread at once.
class KokoroAneEnglishPhonemizer {
public:
    using Tokens = std::vector<std::string>;
    // Word to finished pronunciation string.
    using CustomLexicon = std::unordered_map<std::string, std::string>;
    // Single characters (grapheme clusters).
    using CharacterSet = std::unordered_set<std::string>;
    // Takes a non-empty word key; answers phoneme tokens (joined without separator), nothing, or throws.
    using Fallback = std::function<std::optional<Tokens>(const std::string& key)>;

    // Null maps read as empty ones. With `british`, the possessive ending after a sibilant is "ɪz"
    // rather than "ᵻz"; everything else British comes from the maps and the fallback the caller passes.
    KokoroAneEnglishPhonemizer(std::shared_ptr<const PronunciationMap> wordToPhonemes,
                               std::shared_ptr<const PronunciationMap> caseSensitiveWordToPhonemes,
                               CustomLexicon customLexicon = {}, CharacterSet allowedPunctuation = {},
                               bool british = false);

    // The text's phoneme string. Words are resolved one after another in text order; `fallback` (which
    // may be empty: then never called) is asked only for words everything else missed. Ill-formed
    // UTF-8 reads as U+FFFD. Throws KokoroAneError::inputProcessingFailed with "(empty input)" for a
    // text of white space only, and with "produced no phonemes for input '<trimmed text>'" when
    // nothing non-empty comes out. A fallback's exception ends the call unchanged, after the warning
    // "G2P failed on word '<key>': <description>".
    std::string phonemize(std::string_view text, const Fallback& fallback) const;

    const PronunciationMap& wordToPhonemes() const { return *wordToPhonemes_; }
    const PronunciationMap& caseSensitiveWordToPhonemes() const { return *caseSensitiveWordToPhonemes_; }
    const CustomLexicon& customLexicon() const { return *customLexicon_; }
    const CharacterSet& allowedPunctuation() const { return *allowedPunctuation_; }
    bool british() const { return british_; }

    // The punctuation the engines let through: every character of the vocabulary that is neither a
    // letter, nor a number, nor white space.
    static CharacterSet punctuationOf(const KokoroAneVocab& vocab);

    // The pieces of the phonemizer's rules, exposed for their tests.

    // The ending of a possessive after `pronunciation` (non-empty), by its last character: "s" after
    // p t k f θ; "ᵻz" (British "ɪz") after s z ʃ ʒ ʧ ʤ; otherwise "z".
    static std::string clitic(std::string_view pronunciation, bool british);
    static std::string normalizeKey(std::string_view word);
    // ’ ‘ ʼ become "'".
    static std::string normalizeApostrophes(std::string_view text);
    // Words (letters, numbers, hyphens and inner apostrophes), and every other non-space character as
    // a token of its own. A leading apostrophe starts a word only for 'cause 'em 'til 'tis 'twas
    // 'twere.
    static std::vector<std::string> splitWords(std::string_view text);

private:
    friend class KokoroAneEnglishResolution;

    std::shared_ptr<const PronunciationMap> wordToPhonemes_;
    std::shared_ptr<const PronunciationMap> caseSensitiveWordToPhonemes_;
    std::shared_ptr<const CustomLexicon> customLexicon_;
    std::shared_ptr<const CharacterSet> allowedPunctuation_;
    bool british_;
};

}  // namespace aurelon
