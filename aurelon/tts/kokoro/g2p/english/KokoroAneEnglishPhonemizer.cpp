/*
 * Turns English text into a phoneme string. The text is repaired, trimmed, given plain apostrophes
 * and split into tokens; single punctuation characters are copied if allowed, and other tokens go
 * to a resolver that tries its sources in a fixed order until one answers. The resolver lives for
 * one call and borrows the phonemizer's maps and the caller's fallback. Hyphenated words and
 * possessives are resolved by calling it again on their parts, with a depth count limiting nested
 * possessives. Words without an answer are left out, and a text that yields nothing at all is an
 * error.
 */
#include "aurelon/tts/kokoro/g2p/english/KokoroAneEnglishPhonemizer.h"

#include <exception>

#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/download/DownloadError.h"
#include "aurelon/tts/kokoro/KokoroAneError.h"
#include "aurelon/tts/kokoro/assets/KokoroAneVocab.h"
#include "aurelon/tts/shared/EnglishInitialisms.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {

namespace {

namespace unicode = platform::foundation::unicode;

// A possessive of a possessive ("x's's") is resolved through its base; deeper nests are no English
// and would otherwise cost a lookup of the whole word per level (and a stack frame per level).
constexpr int kMaxNestedPossessives = 8;

const AppLogger& logger() {
    static const AppLogger instance("KokoroAneEnglishPhonemizer");
    return instance;
}

// The views refer to string literals, so the set owns no text; the same goes for the sets below.
const std::unordered_set<std::string_view>& voicelessNonSibilants() {
    static const std::unordered_set<std::string_view> set{"p", "t", "k", "f", "θ"};
    return set;
}

const std::unordered_set<std::string_view>& sibilants() {
    static const std::unordered_set<std::string_view> set{"s", "z", "ʃ", "ʒ", "ʧ", "ʤ"};
    return set;
}

const std::unordered_set<std::string_view>& smartApostrophes() {
    static const std::unordered_set<std::string_view> set{"’", "‘", "ʼ"};
    return set;
}

const std::unordered_set<std::string_view>& knownLeadingApostropheWords() {
    static const std::unordered_set<std::string_view> set{"'cause", "'em", "'til", "'tis", "'twas", "'twere"};
    return set;
}

// The longest run of letters after the apostrophe that can still make one of the words above.
constexpr std::size_t kLongestLeadingApostropheRun = 5;

bool isAscii(std::string_view text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

std::string lowercase(std::string_view text) {
    // The byte loop is right only for pure ASCII; a single other byte sends the whole word to the
    // Unicode mapping.
    if (!isAscii(text)) return unicode::lowercased(text);
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The key of an already lower-cased word.
std::string keyOfLowered(std::string_view lowered) {
    std::string out;
    out.reserve(lowered.size());
    std::size_t index = 0;
    while (index < lowered.size()) {
        // Decoding moves index past the code point, so start and index frame its original bytes
        // and a kept character is copied without being encoded again. Hyphens and other
        // punctuation fall out: "well-known" becomes "wellknown", while "don't" stays as it is.
        const std::size_t start = index;
        const char32_t c = unicode::nextCodePoint(lowered, index);
        const bool kept =
            c < 0x80
                ? ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '\'')
                : (unicode::isLetter(c) || unicode::isMark(c) || unicode::isDecimalDigit(c));
        if (kept) out.append(lowered.substr(start, index - start));
    }
    return out;
}

char32_t firstCodePoint(std::string_view character) {
    std::size_t index = 0;
    return character.empty() ? U'\0' : unicode::nextCodePoint(character, index);
}

bool isLetter(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    return unicode::isAlphabetic(c);
}

bool isNumber(char32_t c) {
    if (c < 0x80) return c >= '0' && c <= '9';
    return unicode::hasNumericType(c);
}

bool isWhitespace(char32_t c) {
    if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
    return unicode::isWhitespace(c);
}

std::string joined(const std::vector<std::string>& tokens) {
    std::size_t size = 0;
    for (const std::string& token : tokens) size += token.size();
    std::string out;
    out.reserve(size);
    for (const std::string& token : tokens) out += token;
    return out;
}

// A map from the phonemizer's fields, or nothing when the map is absent or empty (an empty map is
// skipped without a lookup).
const PronunciationMap* usable(const PronunciationMap& map) {
    // The pointer refers to the given map, so it is valid only while the phonemizer holds that
    // map.
    return map.empty() ? nullptr : &map;
}

bool endsWith(std::string_view text, std::string_view suffix) {
    // The length test must come first, or the subtraction would wrap around for a text shorter
    // than the suffix.
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// One token of the text: its bytes and how many characters it has.
struct Token {
    std::string text;
    // Counted in grapheme clusters, not bytes, so that phonemize can tell a lone symbol from a
    // word whatever its encoding.
    std::size_t characters = 0;
};

// Gathers letters, digits, hyphens and inner apostrophes into one running token and emits every
// other visible character alone. Whitespace only ends the running token. Characters are grapheme
// clusters classified by their first code point, so a letter with a combining accent stays whole.
std::vector<Token> splitTokens(std::string_view text) {
    const std::vector<std::size_t> bounds = unicode::graphemeBoundaries(text);
    // The bounds include both ends of the text, so n characters have n + 1 of them.
    const std::size_t count = bounds.size() - 1;
    const auto character = [&](std::size_t i) { return text.substr(bounds[i], bounds[i + 1] - bounds[i]); };
    const auto isLetterOrNumber = [&](std::size_t i) {
        const char32_t c = firstCodePoint(character(i));
        return isLetter(c) || isNumber(c);
    };
    // Whether an apostrophe at `at` begins one of the known words: a letter follows it, and "'" with
    // the whole run of letters from there, lower-cased, is in the list.
    const auto startsKnownLeadingApostropheWord = [&](std::size_t at) {
        if (at + 1 >= count || !isLetter(firstCodePoint(character(at + 1)))) return false;
        std::string candidate = "'";
        for (std::size_t i = at + 1; i < count && isLetter(firstCodePoint(character(i))); ++i) {
            // Stops at the sixth letter, since no listed word is that long: "'causes" fails here,
            // while "'cause" and "'twere" with five letters pass. This keeps the cost small for a
            // quote before a long run of letters.
            if (i - at > kLongestLeadingApostropheRun) return false;
            candidate += character(i);
        }
        return knownLeadingApostropheWords().contains(lowercase(candidate));
    };

    std::vector<Token> tokens;
    Token current;
    // Does nothing when no token is open, so it can be called at every break. The reset after the
    // move gives the next token an empty text and a count of zero.
    const auto emitCurrent = [&] {
        if (current.characters == 0) return;
        tokens.push_back(std::move(current));
        current = Token{};
    };
    const auto emit = [&](std::string_view single) { tokens.push_back(Token{std::string(single), 1}); };
    const auto append = [&](std::string_view single) {
        current.text += single;
        ++current.characters;
    };
    for (std::size_t i = 0; i < count; ++i) {
        const std::string_view c = character(i);
        const char32_t first = firstCodePoint(c);
        if (isWhitespace(first)) {
            emitCurrent();
        } else if (c == "'") {
            if (current.characters > 0) {
                // An apostrophe stays inside a word only if a letter or digit follows: "boss's" is
                // one token, but "dogs' " gives "dogs" and "'".
                if (i + 1 < count && isLetterOrNumber(i + 1)) {
                    append(c);
                } else {
                    emitCurrent();
                    emit(c);
                }
            } else if (startsKnownLeadingApostropheWord(i)) {
                append(c);
            } else {
                emit(c);
            }
        } else if (isLetter(first) || isNumber(first) || c == "-") {
            append(c);
        } else {
            emitCurrent();
            emit(c);
        }
    }
    // The last word has no break after it and would be lost without this call.
    emitCurrent();
    return tokens;
}

}  // namespace

// The resolution of one text's words against one phonemizer and one fallback.
class KokoroAneEnglishResolution {
public:
    using Fallback = KokoroAneEnglishPhonemizer::Fallback;

    // Keeps references and raw pointers only, so the phonemizer and the fallback must outlive this
    // object. Empty maps become null, which the lookups test before searching.
    KokoroAneEnglishResolution(const KokoroAneEnglishPhonemizer& phonemizer, const Fallback& fallback)
        : p_(phonemizer),
          fallback_(fallback),
          custom_(phonemizer.customLexicon_->empty() ? nullptr : phonemizer.customLexicon_.get()),
          caseSensitive_(usable(*phonemizer.caseSensitiveWordToPhonemes_)),
          lower_(usable(*phonemizer.wordToPhonemes_)) {}

    // The order of the steps is the priority: custom entry, letter-name override, lexicon, short
    // capitals, possessive of a whole compound, hyphen parts, possessive, fallback. No value means
    // that no source answered, whereas an empty string is an answer and ends the search.
    std::optional<std::string> resolveWord(const std::string& word, bool allowFallback, int depth = 0) const {
        const std::string lowered = lowercase(word);
        const std::string key = keyOfLowered(lowered);
        if (custom_ != nullptr) {
            // The exact spelling wins over the normalised key. An empty custom entry is returned
            // too, so it silences the word.
            if (auto hit = custom_->find(word); hit != custom_->end()) return hit->second;
            if (auto hit = custom_->find(key); hit != custom_->end()) return hit->second;
        }
        if (EnglishInitialisms::letterNameOverrides().contains(word)) {
            if (auto spelled = spellAsLetterNames(word)) return spelled;
            logger().warning("Letter-name override '" + word +
                             "' unspellable (missing per-letter lexicon entries); "
                             "falling back to the bundled pronunciation");
        }
        // An entry with an empty token list gives no value here, so the word goes on to the later
        // steps as if it were unknown.
        if (auto found = lookupMisakiWord(word, lowered, key)) return found;
        // Comes after the lexicon, so a capitalised word with its own pronunciation is not spelled
        // out.
        if (isShortCapitals(word)) {
            if (auto spelled = spellAsLetterNames(word)) return spelled;
        }
        // Must precede the split at hyphens, or the possessive of a compound with its own entry
        // would be put together from its parts.
        if (auto whole = resolveWholeCompoundPossessive(word, lowered)) return whole;
        if (word.find('-') != std::string::npos) {
            if (auto compound = resolveHyphenatedCompound(word, allowFallback, depth)) return compound;
        }
        if (auto possessive = resolvePossessive(word, lowered, depth)) return possessive;
        // The key is empty for tokens such as "--", which leave nothing to ask about.
        if (allowFallback && fallback_ && !key.empty()) return askFallback(key);
        return std::nullopt;
    }

private:
    // Sets decided when the word has an entry at all, since the result alone can't tell a missing
    // entry from an empty one.
    static std::optional<std::string> pronunciation(const PronunciationMap& map, const std::string& word,
                                                    bool& decided) {
        const auto hit = map.find(word);
        if (hit == map.end()) return std::nullopt;
        decided = true;
        if (hit->second.empty()) return std::nullopt;
        return joined(hit->second);
    }

    // Tries the map with case kept before the lower-cased one, and in each the fuller spelling
    // before the key. The first entry found ends the search even if it is empty, so an empty entry
    // hides those that would come later.
    std::optional<std::string> lookupMisakiWord(const std::string& word, const std::string& lowered,
                                                const std::string& key) const {
        bool decided = false;
        if (caseSensitive_ != nullptr) {
            if (auto found = pronunciation(*caseSensitive_, word, decided); decided) return found;
            if (auto found = pronunciation(*caseSensitive_, key, decided); decided) return found;
        }
        if (lower_ != nullptr) {
            if (auto found = pronunciation(*lower_, lowered, decided); decided) return found;
            if (auto found = pronunciation(*lower_, key, decided); decided) return found;
        }
        return std::nullopt;
    }

    // Accepts two to five ASCII capitals, where bytes and characters are the same: "FBI" passes,
    // while "I", "MP3" and "ABCDEF" don't.
    static bool isShortCapitals(std::string_view word) {
        if (word.size() < 2 || word.size() > 5) return false;
        for (const char c : word)
            if (c < 'A' || c > 'Z') return false;
        return true;
    }

    std::optional<std::string> spellAsLetterNames(std::string_view word) const {
        if (caseSensitive_ == nullptr) return std::nullopt;
        const std::vector<std::size_t> bounds = unicode::graphemeBoundaries(word);
        std::string out;
        for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
            const auto hit =
                caseSensitive_->find(std::string(word.substr(bounds[i], bounds[i + 1] - bounds[i])));
            // One letter without a usable entry voids the whole spelling; a partial one would drop
            // letters unnoticed.
            if (hit == caseSensitive_->end() || hit->second.empty()) return std::nullopt;
            if (i > 0) out += ' ';
            for (const std::string& token : hit->second) out += token;
        }
        return out;
    }

    // The base of a possessive ("boss" of "boss's", case kept), or nothing when the word is none.
    static std::optional<std::string> possessiveBase(const std::string& word, const std::string& lowered) {
        // The ending is tested on the lower-cased word so that "'S" counts too, but it is cut from
        // the original, where it is also two bytes. A bare "'s" and a base that ends in an
        // apostrophe are refused.
        if (!endsWith(lowered, "'s") || word.size() < 3) return std::nullopt;
        std::string base = word.substr(0, word.size() - 2);
        if (base.empty() || base.back() == '\'') return std::nullopt;
        return base;
    }

    // Looks up the base only as a whole in the custom lexicon and the bundled maps, without
    // splitting or fallback. When nothing is found, the word goes on to the split at hyphens.
    std::optional<std::string> resolveWholeCompoundPossessive(const std::string& word,
                                                              const std::string& lowered) const {
        if (word.find('-') == std::string::npos) return std::nullopt;
        const auto base = possessiveBase(word, lowered);
        if (!base) return std::nullopt;
        const std::string baseLowered = lowercase(*base);
        const std::string baseKey = keyOfLowered(baseLowered);
        std::optional<std::string> found;
        if (custom_ != nullptr) {
            if (auto hit = custom_->find(*base); hit != custom_->end()) {
                found = hit->second;
            } else if (auto keyed = custom_->find(baseKey); keyed != custom_->end()) {
                found = keyed->second;
            }
        }
        // A custom entry, even an empty one, keeps the bundled maps from being asked; the next
        // line then rejects the empty one.
        if (!found) found = lookupMisakiWord(*base, baseLowered, baseKey);
        if (!found || found->empty()) return std::nullopt;
        return *found + KokoroAneEnglishPhonemizer::clitic(*found, p_.british_);
    }

    std::optional<std::string> resolveHyphenatedCompound(const std::string& word, bool allowFallback,
                                                         int depth) const {
        std::vector<std::string> pieces;
        std::size_t start = 0;
        while (start <= word.size()) {
            // Without a further hyphen, dash becomes the word's length, which takes the last piece
            // and moves start past the end. Empty pieces are skipped, so "a--b-" gives "a" and
            // "b".
            const std::size_t dash = std::min(word.find('-', start), word.size());
            if (dash > start) pieces.push_back(word.substr(start, dash - start));
            start = dash + 1;
        }
        // A word like "-foo" has only one piece and is no compound; it can still reach the
        // fallback under the key "foo".
        if (pieces.size() < 2) return std::nullopt;
        std::string out;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            // Pieces hold no hyphen, so this call can't split again. One piece without a
            // pronunciation gives up the compound, and the whole word may then go to the fallback
            // under its joined key.
            const auto piece = resolveWord(pieces[i], allowFallback, depth);
            if (!piece || piece->empty()) return std::nullopt;
            if (i > 0) out += ' ';
            out += *piece;
        }
        return out;
    }

    // Resolves the base and adds the ending that fits its last sound. For "x's's" the base "x's"
    // is resolved at depth 1 and "x" at depth 2, unless an entry answers sooner.
    std::optional<std::string> resolvePossessive(const std::string& word, const std::string& lowered,
                                                 int depth) const {
        if (depth >= kMaxNestedPossessives) return std::nullopt;
        const auto base = possessiveBase(word, lowered);
        if (!base) return std::nullopt;
        // The fallback is barred for the base, so an unknown "zorb's" isn't asked about as "zorb";
        // the outer call asks about the full word instead.
        const auto found = resolveWord(*base, false, depth + 1);
        if (!found || found->empty()) return std::nullopt;
        return *found + KokoroAneEnglishPhonemizer::clitic(*found, p_.british_);
    }

    // Separates two outcomes: an exception is logged and passed on, which ends the whole phonemize
    // call, while no answer or an empty list only drops this word.
    std::optional<std::string> askFallback(const std::string& key) const {
        std::optional<KokoroAneEnglishPhonemizer::Tokens> answer;
        try {
            answer = fallback_(key);
        } catch (...) {
            logger().warning("G2P failed on word '" + key +
                             "': " + errorDescription(std::current_exception()));
            throw;
        }
        if (!answer || answer->empty()) {
            logger().warning("G2P returned nil for word '" + key + "' \u2014 skipping");
            return std::nullopt;
        }
        return joined(*answer);
    }

    const KokoroAneEnglishPhonemizer& p_;
    const Fallback& fallback_;
    const KokoroAneEnglishPhonemizer::CustomLexicon* custom_;
    const PronunciationMap* caseSensitive_;
    const PronunciationMap* lower_;
};

// A missing map is replaced by an empty one, so the code that dereferences these pointers needs no
// null check.
KokoroAneEnglishPhonemizer::KokoroAneEnglishPhonemizer(
    std::shared_ptr<const PronunciationMap> wordToPhonemes,
    std::shared_ptr<const PronunciationMap> caseSensitiveWordToPhonemes, CustomLexicon customLexicon,
    CharacterSet allowedPunctuation, bool british)
    : wordToPhonemes_(wordToPhonemes ? std::move(wordToPhonemes)
                                     : std::make_shared<const PronunciationMap>()),
      caseSensitiveWordToPhonemes_(caseSensitiveWordToPhonemes ? std::move(caseSensitiveWordToPhonemes)
                                                               : std::make_shared<const PronunciationMap>()),
      customLexicon_(std::make_shared<const CustomLexicon>(std::move(customLexicon))),
      allowedPunctuation_(std::make_shared<const CharacterSet>(std::move(allowedPunctuation))),
      british_(british) {}

std::string KokoroAneEnglishPhonemizer::phonemize(std::string_view text, const Fallback& fallback) const {
    // Repairing comes first, so that trimming and all later steps work on valid UTF-8.
    const std::string trimmed = unicode::trimmed(unicode::validUtf8(text));
    if (trimmed.empty()) throw KokoroAneError::inputProcessingFailed("(empty input)");
    const KokoroAneEnglishResolution resolution(*this, fallback);

    std::string out;
    bool hasElement = false;
    bool hasPhonemes = false;
    // Apostrophes must be made plain before the split, because the splitter knows only "'". Each
    // token owns its bytes and doesn't depend on the temporary text.
    for (const Token& token : splitTokens(normalizeApostrophes(trimmed))) {
        const char32_t first = firstCodePoint(token.text);
        // Only a single character that is neither letter nor digit is punctuation here; "a" or "7"
        // goes to the resolver like a longer word.
        if (token.characters == 1 && !isLetter(first) && !isNumber(first)) {
            if (!allowedPunctuation_->contains(token.text)) continue;
            out += token.text;
            hasElement = true;
            // Allowed punctuation counts as output, so a text of only such marks doesn't throw.
            hasPhonemes = true;
            continue;
        }
        const auto pronunciation = resolution.resolveWord(token.text, true);
        if (!pronunciation) continue;
        // Spaces go before words only, so punctuation sits directly after the preceding word.
        if (hasElement) out += ' ';
        out += *pronunciation;
        hasElement = true;
        // A word silenced by an empty custom entry doesn't count, so a text made only of such
        // words still ends in the error below.
        hasPhonemes = hasPhonemes || !pronunciation->empty();
    }
    if (!hasPhonemes)
        throw KokoroAneError::inputProcessingFailed("produced no phonemes for input '" + trimmed + "'");
    return out;
}

KokoroAneEnglishPhonemizer::CharacterSet KokoroAneEnglishPhonemizer::punctuationOf(
    const KokoroAneVocab& vocab) {
    CharacterSet out;
    for (const auto& [character, id] : vocab.map()) {
        const char32_t first = firstCodePoint(character);
        // The empty key needs its own test, because its first code point reads as U+0000 and
        // passes the others. Whitespace is left out since phonemize sets the spaces itself.
        if (character.empty() || isLetter(first) || isNumber(first) || isWhitespace(first)) continue;
        out.insert(character);
    }
    return out;
}

// Picks the ending from the last character of the pronunciation: "kˈæt" takes "s", "bɔs" takes
// "ɪz" or "ᵻz" by variant, and "dˈɔɡ" takes "z". An empty pronunciation also gets "z".
std::string KokoroAneEnglishPhonemizer::clitic(std::string_view pronunciation, bool british) {
    const std::vector<std::size_t> bounds = unicode::graphemeBoundaries(pronunciation);
    const std::size_t count = bounds.size() - 1;
    const std::string_view last =
        count == 0 ? std::string_view()
                   : pronunciation.substr(bounds[count - 1], bounds[count] - bounds[count - 1]);
    if (voicelessNonSibilants().contains(last)) return "s";
    if (sibilants().contains(last)) return british ? "ɪz" : "ᵻz";
    return "z";
}

std::string KokoroAneEnglishPhonemizer::normalizeKey(std::string_view word) {
    // Applies the same two steps in the same order as resolveWord, so the keys agree: "Don't!"
    // gives "don't".
    return keyOfLowered(lowercase(unicode::validUtf8(word)));
}

std::string KokoroAneEnglishPhonemizer::normalizeApostrophes(std::string_view text) {
    bool any = false;
    // A plain byte search spares texts without such marks the cost of finding the character
    // boundaries.
    for (const std::string_view apostrophe : smartApostrophes())
        any = any || text.find(apostrophe) != text.npos;
    if (!any) return std::string(text);
    const std::vector<std::size_t> bounds = unicode::graphemeBoundaries(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
        const std::string_view character = text.substr(bounds[i], bounds[i + 1] - bounds[i]);
        // Replaces only a mark that forms a whole character; one carrying a combining accent is
        // left as it is.
        if (smartApostrophes().contains(character)) {
            out += '\'';
        } else {
            out += character;
        }
    }
    return out;
}

// Splits as phonemize does but leaves apostrophes alone, so "it’s" comes apart into three words
// unless the caller normalises it first.
std::vector<std::string> KokoroAneEnglishPhonemizer::splitWords(std::string_view text) {
    std::vector<std::string> words;
    for (Token& token : splitTokens(unicode::validUtf8(text))) words.push_back(std::move(token.text));
    return words;
}

}  // namespace aurelon
