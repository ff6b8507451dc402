#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aurelon/shared/AppLogger.h"
#include "aurelon/tts/shared/LexiconAssetCache.h"
#include "aurelon/tts/shared/LexiconMaps.h"

namespace aurelon {

class G2PModel;

// English text to the phoneme string that StyleTTS2 and Cadrel speak. The text is normalised
// (EnglishTextNormalizer), split into words and punctuation, and each word resolved in this order:
// punctuation passes through; "AI" and "US" are spelled from the per-letter entries; the lexicon
// (the exact spelling in the case-sensitive map, then a normalised key in both maps); words of 2 to 5
// ASCII capitals are spelled letter by letter; finally the shared neural model. A word nothing resolves
// passes through as its letters, which the symbol table maps to ids. The pieces are joined by spaces,
// so punctuation stands as its own piece ("həlˈoʊ ,").
//
// Lexicon and model entries write diphthongs as the capitals A, I, O, W and Y; they are expanded.
//
// Immutable once made: any number of tasks may use one instance. The model serialises its own calls.
class StyleTTS2Phonemizer {
public:
    // With the shared model of the default models folder.
    StyleTTS2Phonemizer(PronunciationMap wordToPhonemes, PronunciationMap caseSensitiveWordToPhonemes);
    StyleTTS2Phonemizer(PronunciationMap wordToPhonemes, PronunciationMap caseSensitiveWordToPhonemes,
                        std::shared_ptr<G2PModel> g2p);
    // The maps of a loaded lexicon cache, shared rather than copied.
    StyleTTS2Phonemizer(LexiconAssetCache::Lexicons lexicons, std::shared_ptr<G2PModel> g2p);

    // The phoneme string; "" for empty or white-space text (nothing else is touched then). Fails with
    // StyleTTS2Error::phonemizationFailed when no word resolved through punctuation, lexicon or model.
    // Errors of the model are logged and answered with the word's letters.
    std::string phonemize(std::string_view text) const;
    // phonemize(), then the symbol table's ids after the pad id.
    std::vector<std::int32_t> encode(std::string_view text) const;

    // A → eɪ, I → aɪ, O → oʊ, W → aʊ, Y → ɔɪ; every other character unchanged.
    static std::string expandMisakiShorthand(std::string_view phonemes);

    const PronunciationMap& wordToPhonemes() const { return lexicons_.word(); }
    const PronunciationMap& caseSensitiveWordToPhonemes() const { return lexicons_.caseSensitive(); }
    const std::shared_ptr<G2PModel>& g2p() const { return g2p_; }

private:
    struct Token;
    static std::vector<Token> splitWords(std::string_view text);
    const std::vector<std::string>* lookupLexicon(const std::string& word) const;
    static std::string normalizeKey(std::string_view word);
    std::optional<std::string> spellAsLetterNames(std::string_view word) const;

    AppLogger logger_;
    LexiconAssetCache::Lexicons lexicons_;
    std::shared_ptr<G2PModel> g2p_;
};

}  // namespace aurelon
