/*
 * Turns English text into a phoneme string, and that string into symbol ids. phonemize() repairs
 * the input, has it normalised, cuts it into tokens with splitWords() and takes each token through
 * a chain of sources; the first that yields something adds one piece and ends the search. What the
 * lexicon or the model yields passes through joinExpanded(), while punctuation and unresolved
 * words are copied as they stand. The methods share only the lexicon maps, the model and the
 * logger, all set by the constructors. encode() runs the same chain and hands its result to the
 * text cleaner.
 */
#include "aurelon/tts/styletts2/StyleTTS2Phonemizer.h"

#include <algorithm>

#include "aurelon/tts/shared/EnglishInitialisms.h"
#include "aurelon/tts/shared/EnglishTextNormalizer.h"
#include "aurelon/tts/shared/g2p/G2PModel.h"
#include "aurelon/tts/styletts2/StyleTTS2Error.h"
#include "aurelon/tts/styletts2/StyleTTS2TextCleaner.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {
namespace {

namespace unicode = platform::foundation::unicode;

bool isAscii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return (static_cast<unsigned char>(c) & 0x80) == 0; });
}

// The characters (grapheme clusters) of a text as byte ranges: one byte each for ASCII text.
std::vector<std::size_t> characterBoundaries(std::string_view text) {
    // A carriage return rules out the shortcut because CR followed by LF is one grapheme cluster
    // of two bytes.
    if (isAscii(text) && text.find('\r') == std::string_view::npos) {
        // One more entry than there are characters: "ab" gives 0, 1, 2, so character i spans
        // bounds[i] to bounds[i + 1]. Empty text gives the single entry 0, which callers read as
        // no characters.
        std::vector<std::size_t> bounds(text.size() + 1);
        for (std::size_t i = 0; i <= text.size(); ++i) bounds[i] = i;
        return bounds;
    }
    return unicode::graphemeBoundaries(text);
}

char32_t firstCodePoint(std::string_view character) {
    std::size_t index = 0;
    return unicode::nextCodePoint(character, index);
}

bool isPunctuationSymbol(std::string_view character) {
    if (character.empty()) return false;
    std::size_t index = 0;
    const char32_t c = unicode::nextCodePoint(character, index);
    if (index != character.size()) return false;  // a mark or more rides on it
    // Built on the first call and then kept; the language runs this initialisation once even when
    // several threads arrive together.
    static const std::u32string symbols = unicode::toCodePoints(StyleTTS2TextCleaner::punctuation());
    return symbols.find(c) != std::u32string::npos;
}

// Joins before expanding, so that a capital ending one token and a mark opening the next are still
// seen as one character.
std::string joinExpanded(const std::vector<std::string>& tokens) {
    std::string joined;
    for (const auto& token : tokens) joined += token;
    return StyleTTS2Phonemizer::expandMisakiShorthand(joined);
}

}  // namespace

// One word or one other character of the normalised text, with what the resolution asks of it.
struct StyleTTS2Phonemizer::Token {
    std::string text;
    // Counts grapheme clusters, not bytes: "É" is one character but two bytes.
    std::size_t characters = 0;
    // Both flags start true and each added character can only clear them, so they mean something
    // only for a token that has text.
    bool allPunctuation = true;
    bool allAsciiUpper = true;
};

StyleTTS2Phonemizer::StyleTTS2Phonemizer(PronunciationMap wordToPhonemes,
                                         PronunciationMap caseSensitiveWordToPhonemes)
    : StyleTTS2Phonemizer(std::move(wordToPhonemes), std::move(caseSensitiveWordToPhonemes),
                          G2PModel::shared()) {}

StyleTTS2Phonemizer::StyleTTS2Phonemizer(PronunciationMap wordToPhonemes,
                                         PronunciationMap caseSensitiveWordToPhonemes,
                                         std::shared_ptr<G2PModel> g2p)
    : StyleTTS2Phonemizer(LexiconAssetCache::Lexicons(std::make_shared<const LexiconMaps>(LexiconMaps{
                              std::move(wordToPhonemes), std::move(caseSensitiveWordToPhonemes)})),
                          std::move(g2p)) {}

// The other constructors end here; the one that takes two maps first wraps them in a shared
// LexiconMaps, so lookups see one form.
StyleTTS2Phonemizer::StyleTTS2Phonemizer(LexiconAssetCache::Lexicons lexicons, std::shared_ptr<G2PModel> g2p)
    : logger_("StyleTTS2Phonemizer"), lexicons_(std::move(lexicons)), g2p_(std::move(g2p)) {}

std::string StyleTTS2Phonemizer::expandMisakiShorthand(std::string_view phonemes) {
    std::string out;
    // An expansion puts 3 bytes, or 4 for Y, in place of 1, so the spare 8 hold two to four of
    // them; beyond that the string simply grows.
    out.reserve(phonemes.size() + 8);
    // Walking bytes is enough: in UTF-8 no byte of a multi-byte character is below 0x80, so the
    // switch can't match inside one.
    for (std::size_t i = 0; i < phonemes.size(); ++i) {
        const char c = phonemes[i];
        const char* expansion = nullptr;
        switch (c) {
            case 'A':
                expansion = "e\u026A";
                break;
            case 'I':
                expansion = "a\u026A";
                break;
            case 'O':
                expansion = "o\u028A";
                break;
            case 'W':
                expansion = "a\u028A";
                break;
            case 'Y':
                expansion = "\u0254\u026A";
                break;
            default:
                break;
        }
        // A mark or a joiner after the capital makes one character with it, which is not the capital.
        if (expansion && i + 1 < phonemes.size() && (static_cast<unsigned char>(phonemes[i + 1]) & 0x80)) {
            // nextCodePoint() advances the index it is given, so it gets a copy; i stays on the
            // capital and later rounds copy the mark.
            std::size_t next = i + 1;
            const char32_t following = unicode::nextCodePoint(phonemes, next);
            if (unicode::isMark(following) || following == U'\u200D') expansion = nullptr;
        }
        if (expansion)
            out += expansion;
        else
            out += c;  // bytes of other characters, multi-byte ones included, pass unchanged
    }
    return out;
}

// "don't go, e-mail" becomes "don't", "go", "," and "e-mail": apostrophes and hyphens stay inside
// words, white space is dropped and any other character is a token by itself.
std::vector<StyleTTS2Phonemizer::Token> StyleTTS2Phonemizer::splitWords(std::string_view text) {
    std::vector<Token> tokens;
    Token current;
    // The fresh Token also resets the count and the flags, which would otherwise carry over into
    // the next word.
    const auto flush = [&] {
        if (!current.text.empty()) tokens.push_back(std::move(current));
        current = Token{};
    };
    const auto add = [](Token& token, std::string_view character) {
        token.text += character;
        ++token.characters;
        token.allPunctuation = token.allPunctuation && isPunctuationSymbol(character);
        token.allAsciiUpper =
            token.allAsciiUpper && character.size() == 1 && character[0] >= 'A' && character[0] <= 'Z';
    };
    const std::vector<std::size_t> bounds = characterBoundaries(text);
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
        const std::string_view character = text.substr(bounds[i], bounds[i + 1] - bounds[i]);
        // The first code point decides for the whole cluster, so a letter with combining marks
        // stays in its word.
        const char32_t c = firstCodePoint(character);
        if (unicode::isWhitespace(c)) {
            flush();
        } else if (unicode::isAlphabetic(c) || unicode::hasNumericType(c) || c == U'\'' || c == U'-') {
            add(current, character);
        } else {
            // The pending word goes out first, which keeps the tokens in text order.
            flush();
            Token single;
            add(single, character);
            tokens.push_back(std::move(single));
        }
    }
    flush();
    return tokens;
}

// Gives the spelling used for the second round of lookups: "Don't" becomes "don't" and "e-mail"
// becomes "email". A word such as "-" leaves an empty key.
std::string StyleTTS2Phonemizer::normalizeKey(std::string_view word) {
    std::string key;
    if (isAscii(word)) {
        key.reserve(word.size());
        for (char c : word) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '\'') key += c;
        }
        return key;
    }
    const std::string lower = unicode::lowercased(word);
    // The loop has no increment because nextCodePoint() moves the index.
    for (std::size_t index = 0; index < lower.size();) {
        const char32_t c = unicode::nextCodePoint(lower, index);
        if (unicode::isLetter(c) || unicode::isMark(c) || unicode::isDecimalDigit(c) || c == U'\'')
            unicode::appendUtf8(key, c);
    }
    return key;
}

// The result points into the maps held by lexicons_ and may be an entry without tokens, so callers
// test for both null and empty. "NASA" with only a lower-case entry misses on its exact spelling
// and is then found as "nasa".
const std::vector<std::string>* StyleTTS2Phonemizer::lookupLexicon(const std::string& word) const {
    const PronunciationMap& caseSensitive = lexicons_.caseSensitive();
    if (const auto found = caseSensitive.find(word); found != caseSensitive.end()) return &found->second;
    const std::string key = normalizeKey(word);
    if (key.empty()) return nullptr;
    if (const auto found = caseSensitive.find(key); found != caseSensitive.end()) return &found->second;
    if (const auto found = lexicons_.word().find(key); found != lexicons_.word().end()) return &found->second;
    return nullptr;
}

// All or nothing: one letter without a usable entry gives nullopt, never a partial spelling. With
// entries for U and S, "US" gives "jˈu ˈɛs", the letters parted by a space.
std::optional<std::string> StyleTTS2Phonemizer::spellAsLetterNames(std::string_view word) const {
    const std::vector<std::size_t> bounds = characterBoundaries(word);
    // Without this check an empty word would count as spelled, with an empty result.
    if (bounds.size() < 2) return std::nullopt;
    std::string spelled;
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
        // Looks up the letter exactly as written, with no normalised key, so its case matters.
        const auto found =
            lexicons_.caseSensitive().find(std::string(word.substr(bounds[i], bounds[i + 1] - bounds[i])));
        if (found == lexicons_.caseSensitive().end() || found->second.empty()) return std::nullopt;
        if (i > 0) spelled += ' ';
        spelled += joinExpanded(found->second);
    }
    return spelled;
}

std::string StyleTTS2Phonemizer::phonemize(std::string_view input) const {
    // Ill-formed bytes read as U+FFFD from here on, so every later step sees valid UTF-8.
    const std::string text = unicode::validUtf8(input);
    const std::string trimmed = unicode::trimmed(text);
    if (trimmed.empty()) return "";

    const std::vector<Token> tokens = splitWords(EnglishTextNormalizer::normalizeForFrontend(trimmed));
    // Punctuation and words passed through as letters count in neither number, so the two may add
    // up to less than the token count.
    int lexiconHits = 0, g2pFallbacks = 0;
    // One resolved token is enough for the whole text. An unknown "xyz" fails alone, but "xyz."
    // returns "xyz ." because the full stop resolves.
    bool resolved = false;
    std::vector<std::string> pieces;
    pieces.reserve(tokens.size());
    const auto& overrides = EnglishInitialisms::letterNameOverrides();
    for (const Token& token : tokens) {
        if (token.text.empty()) continue;
        if (token.allPunctuation) {
            pieces.push_back(token.text);
            resolved = true;
            continue;
        }
        if (overrides.contains(token.text)) {
            if (auto spelled = spellAsLetterNames(token.text)) {
                pieces.push_back(std::move(*spelled));
                ++lexiconHits;
                resolved = true;
                continue;
            }
            logger_.notice("Letter-name override '" + token.text +
                           "' unspellable (missing per-letter lexicon entries); falling back to the bundled "
                           "pronunciation");
        }
        // An entry without tokens is treated as absent, and the word moves on to the later
        // sources.
        if (const auto* entry = lookupLexicon(token.text); entry && !entry->empty()) {
            pieces.push_back(joinExpanded(*entry));
            ++lexiconHits;
            resolved = true;
            continue;
        }
        // Comes after the lexicon, so that capitals with an entry of their own are not spelled
        // out. A digit or hyphen clears allAsciiUpper, so "B2B" goes on to the model.
        if (token.characters >= 2 && token.characters <= 5 && token.allAsciiUpper) {
            if (auto spelled = spellAsLetterNames(token.text)) {
                pieces.push_back(std::move(*spelled));
                ++lexiconHits;
                resolved = true;
                continue;
            }
        }
        // Catching per word keeps one failure from losing the rest of the text. A null model
        // counts as no answer. Neither way of passing the letters through sets resolved.
        try {
            const auto phonemes = g2p_ ? g2p_->phonemize(token.text) : std::nullopt;
            if (phonemes && !phonemes->empty()) {
                pieces.push_back(joinExpanded(*phonemes));
                ++g2pFallbacks;
                resolved = true;
            } else {
                logger_.notice("G2P returned nil for '" + token.text + "'; passing graphemes");
                pieces.push_back(token.text);
            }
        } catch (const std::exception& error) {
            logger_.warning("G2P failed for '" + token.text + "': " + error.what() + "; passing graphemes");
            pieces.push_back(token.text);
        }
    }
    if (!lexicons_.word().empty())
        logger_.debug("Phonemized " + std::to_string(tokens.size()) + " tokens \u2014 lexicon hits: " +
                      std::to_string(lexiconHits) + ", G2P fallback: " + std::to_string(g2pFallbacks));
    // Also reached when the text was not blank but its normalised form left no tokens.
    if (!resolved) {
        const std::vector<std::size_t> bounds = characterBoundaries(text);
        // With n characters there are n + 1 boundaries, so entry 40 is the end of the fortieth
        // character, and a shorter text takes its last boundary. The cut never falls inside a
        // character.
        const std::size_t cut = bounds[std::min<std::size_t>(40, bounds.size() - 1)];
        throw StyleTTS2Error::phonemizationFailed("no words resolved by lexicon or G2P (input='" +
                                                  text.substr(0, cut) + "')");
    }
    std::string joined;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        if (i) joined += ' ';
        joined += pieces[i];
    }
    return joined;
}

std::vector<std::int32_t> StyleTTS2Phonemizer::encode(std::string_view text) const {
    // Blank text gives the pad id alone, since phonemize() returns an empty string for it and
    // doesn't throw.
    return StyleTTS2TextCleaner::encode(phonemize(text), true);
}

}  // namespace aurelon
