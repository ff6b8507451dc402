// The French text pipeline: tokens, fixed phrases, spelled acronyms, words, liaison and the join.
#include <unordered_map>

#include "aurelon/tts/kokoro/g2p/KokoroAneG2PText.h"
#include "aurelon/tts/kokoro/g2p/KokoroAneLexicon.h"
#include "aurelon/tts/kokoro/g2p/french/FrenchPhonology.h"
#include "platform/foundation/Unicode.h"

namespace aurelon::FrenchPhonology {

namespace unicode = platform::foundation::unicode;
namespace text = kokoro_g2p;

namespace {

// `words` are compared one for one with lower-cased tokens, so each must be spelled as tokenize
// cuts it: "est-ce" is one word here, not two.
struct Phrase {
    std::vector<std::string> words;
    std::string phonemes;
};

// The phonemes go out as they stand, without lookup or restressing, so they must already carry
// their stress marks and any inner blank, as in "ɛs kə".
const std::vector<Phrase>& phrases() {
    static const std::vector<Phrase> table{
        {{"tout", "le", "monde"}, "tulmˈɔ̃d"}, {{"parce", "que"}, "paʁskˌə"}, {{"est-ce", "que"}, "ɛs kə"},
        {{"c'est-à-dire"}, "sɛtadˈiʁ"},       {{"etc"}, "ɛtseteʁˈa"},
    };
    return table;
}

// Words read in their citation form whatever the lexicon says.
const std::unordered_map<std::string, std::string>& citationOverrides() {
    // Keys are lower case and are compared with the word exactly as passed in. The values are
    // plain IPA without stress, since they go through mapToEspeak and addStress later.
    static const std::unordered_map<std::string, std::string> table{
        {"est", "ɛ"},    {"plus", "ply"}, {"tous", "tu"}, {"un", "œ̃"},  {"six", "sis"}, {"dix", "dis"},
        {"fils", "fis"}, {"y", "i"},      {"ces", "se"},  {"os", "ɔs"}, {"ai", "e"},    {"es", "ɛ"},
        {"as", "a"},     {"eu", "y"},     {"eus", "y"},   {"eut", "y"}, {"août", "ut"}, {"pays", "pɛi"},
    };
    return table;
}

// Names are stored without stress because the mark depends on the letter's place, which spell
// decides. The keys also tell isSpelledAcronym which single characters can be spelled.
const std::unordered_map<std::string, std::string>& letterNames() {
    static const std::unordered_map<std::string, std::string> table{
        {"a", "a"},  {"b", "be"},      {"c", "se"},  {"d", "de"},    {"e", "ə"},   {"f", "ɛf"}, {"g", "ʒe"},
        {"h", "aʃ"}, {"i", "i"},       {"j", "ʒi"},  {"k", "ka"},    {"l", "ɛl"},  {"m", "ɛm"}, {"n", "ɛn"},
        {"o", "o"},  {"p", "pe"},      {"q", "ky"},  {"r", "ɛʁ"},    {"s", "ɛs"},  {"t", "te"}, {"u", "y"},
        {"v", "ve"}, {"w", "dubləve"}, {"x", "iks"}, {"y", "iɡʁɛk"}, {"z", "zɛd"},
    };
    return table;
}

// Searched for a whole UTF-8 character at a time, so an accented capital matches only in its
// composed form; phonemize composes the text before it gets here.
constexpr std::string_view kAcronymVowels = "AEIOUYÀÂÉÈÊËÎÏÔÛÙÜ";

// For punctuation `phonemes` holds the token's own text and `word` is empty. For words `word` is
// the spelling that applyLiaison reads.
struct Item {
    bool isWord = false;
    std::string phonemes;
    std::string word;
    bool hAspire = false;
    bool spaceBefore = false;
};

}  // namespace

std::optional<Pronunciation> lookup(const std::string& word, const KokoroAneLexicon& lexicon) {
    if (const auto found = citationOverrides().find(word); found != citationOverrides().end())
        return Pronunciation::unmapped(found->second);
    const std::string lower = text::lowercased(word);
    // The word is tried as given before its lower-case form, so an entry that differs only by
    // capitals can have its own pronunciation. The h-aspire set is keyed by lower case, so both
    // paths test `lower`.
    auto found = lexicon.caseSensitive.find(word);
    if (found == lexicon.caseSensitive.end()) {
        found = lexicon.lower.find(lower);
        if (found == lexicon.lower.end()) return std::nullopt;
    }
    return Pronunciation::lexicon(found->second, lexicon.hAspireWords.contains(lower));
}

std::vector<Token> tokenize(std::string_view input) {
    // Character i runs from bounds[i] to bounds[i + 1], so there is one more bound than
    // characters. `count` relies on at least one bound being present even for empty text, as the
    // subtraction is unsigned.
    const std::vector<std::size_t> bounds = unicode::graphemeBoundaries(input);
    const std::size_t count = bounds.size() - 1;
    const auto character = [&](std::size_t i) { return input.substr(bounds[i], bounds[i + 1] - bounds[i]); };
    const auto isLetterAt = [&](std::size_t i) { return i < count && text::isLetter(character(i)); };
    std::vector<Token> tokens;
    // Remembers a blank until the next token takes it, even if digits or "_" are dropped in
    // between.
    bool space = false;
    for (std::size_t i = 0; i < count;) {
        const std::string_view c = character(i);
        if (text::isWhitespace(c)) {
            space = true;
            ++i;
        } else if (text::isLetter(c)) {
            std::size_t end = i;
            while (isLetterAt(end)) ++end;
            // A joiner is taken only when a letter follows it, so the token cannot end in "-" and
            // a free-standing hyphen becomes a token of its own. "c'est-à-dire" goes round three
            // times, for est, à and dire.
            while (end + 1 < count && (character(end) == "'" || character(end) == "-") &&
                   isLetterAt(end + 1)) {
                ++end;
                while (isLetterAt(end)) ++end;
            }
            // The apostrophe stays in the token because phonemize reads elision from it; a second
            // one would become a separate token.
            if (end < count && character(end) == "'") ++end;
            tokens.push_back({std::string(input.substr(bounds[i], bounds[end] - bounds[i])), true, space});
            space = false;
            i = end;
        } else if (text::isNumber(c) || c == "_") {
            // `space` is left alone, so in "x_1y" the y does not get a blank it never had.
            ++i;
        } else {
            tokens.push_back({std::string(c), false, space});
            space = false;
            ++i;
        }
    }
    return tokens;
}

std::optional<std::pair<std::size_t, std::string>> matchPhrase(const std::vector<Token>& tokens,
                                                               std::size_t index) {
    for (const Phrase& phrase : phrases()) {
        const std::size_t n = phrase.words.size();
        // Keeps the comparison below inside the vector; a phrase that ends exactly at the last
        // token still fits.
        if (index + n > tokens.size()) continue;
        bool matched = true;
        for (std::size_t k = 0; k < n && matched; ++k)
            matched = tokens[index + k].isWord && text::lowercased(tokens[index + k].text) == phrase.words[k];
        if (matched) return std::pair{n, phrase.phonemes};
    }
    return std::nullopt;
}

bool isSpelledAcronym(std::string_view word) {
    bool ascii = true, hasLower = false, hasUpper = false;
    for (const char c : word) {
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
        hasLower = hasLower || (c >= 'a' && c <= 'z');
        hasUpper = hasUpper || (c >= 'A' && c <= 'Z');
    }
    // Pure ASCII needs a capital and no lower-case letter. Other text must equal its upper-case
    // form and differ from its lower-case one, which rules out characters that have no case.
    if (ascii ? (hasLower || !hasUpper)
              : (word != unicode::uppercased(word) || word == text::lowercased(word)))
        return false;
    const std::vector<std::string> chars = text::characters(word);
    // A single letter is decided by its letter name, before the vowel test below: "B" passes, "É"
    // has no name, and "A" and "Y" are excluded because they are also French words.
    if (chars.size() == 1)
        return letterNames().contains(text::lowercased(chars[0])) && word != "A" && word != "Y";
    if (chars.size() > 5) return false;
    for (const std::string& c : chars)
        if (kAcronymVowels.find(c) != std::string_view::npos) return false;
    return true;
}

std::string spell(std::string_view lowerWord) {
    std::vector<const std::string*> names;
    // Characters without a name are dropped here, before stress is placed, so the primary mark
    // lands on the last letter that is really spoken.
    for (const std::string& c : text::characters(lowerWord))
        if (const auto found = letterNames().find(c); found != letterNames().end())
            names.push_back(&found->second);
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i + 1 == names.size()) {
            out += addStress(*names[i], Stress::primary);
            continue;
        }
        std::u32string name = unicode::toCodePoints(*names[i]);
        // The index counts scalars, so the mark is inserted into the code points and not the UTF-8
        // bytes. For "dubləve" the last vowel is at 6, giving "dubləvˌe".
        if (const int at = lastVowelIndex(name); at >= 0) name.insert(name.begin() + at, U'\u02CC');
        out += unicode::fromCodePoints(name);
    }
    return out;
}

std::string join(const std::vector<JoinUnit>& units) {
    std::string out;
    bool pendingSpace = false;
    bool lastWasWord = false;
    for (const JoinUnit& unit : units) {
        if (unit.text.empty()) {
            // `lastWasWord` is not touched, so two words around an empty one are still separated.
            pendingSpace = pendingSpace || unit.spaceBefore;
            continue;
        }
        // Two words in a row get a blank even if the source had none between them, as with x and y
        // from "x_1y".
        if (!out.empty() && (pendingSpace || unit.spaceBefore || (unit.isWord && lastWasWord))) out += ' ';
        out += unit.text;
        pendingSpace = false;
        lastWasWord = unit.isWord;
    }
    return out;
}

std::string phonemize(std::string_view input, const EntryTest& isLexiconEntry, const Lookup& lookup) {
    // Composition and the replacements must come before tokenize, which joins words only at the
    // plain "'" and whose tokens are compared with composed table keys.
    std::string normalized = text::composed(input);
    text::replaceAll(normalized, "’", "'");
    text::replaceAll(normalized, "«", "“");
    text::replaceAll(normalized, "»", "”");
    const std::vector<Token> tokens = tokenize(normalized);

    std::vector<Item> items;
    items.reserve(tokens.size());
    std::size_t skip = 0;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (skip > 0) {
            --skip;
            continue;
        }
        const Token& token = tokens[i];
        if (!token.isWord) {
            items.push_back({false, token.text, "", false, token.spaceBefore});
            continue;
        }
        if (const auto phrase = matchPhrase(tokens, i)) {
            // The phrase's last word is kept as the spelling for liaison with what follows. The
            // blank comes from its first token, and `skip` then passes over the others.
            items.push_back({true, phrase->second, text::lowercased(tokens[i + phrase->first - 1].text),
                             false, token.spaceBefore});
            skip = phrase->first - 1;
            continue;
        }
        std::string word = text::lowercased(token.text);
        const bool endedWithApostrophe = !word.empty() && word.back() == '\'';
        while (!word.empty() && word.back() == '\'') word.pop_back();
        // Tests the text as written, since `word` has already lost its capitals.
        if (isSpelledAcronym(token.text)) {
            std::string spelled = spell(word);
            items.push_back({true, std::move(spelled), std::move(word), false, token.spaceBefore});
            continue;
        }
        // The end of the text reads as ".", so a last word is stressed as it would be before a
        // pause.
        const std::string_view next = i + 1 < tokens.size() ? std::string_view(tokens[i + 1].text) : ".";
        WordResult result = wordToken(word, endedWithApostrophe, next, isLexiconEntry, lookup);
        items.push_back({true, std::move(result.phonemes), std::move(result.stressWord), result.hAspire,
                         token.spaceBefore});
    }

    // A second pass, because liaison depends on the next word's phonemes and h-aspire flag, which
    // are not known until that word is done. Punctuation between two words blocks it. Only item i
    // changes, so the start of item i + 1 is still as built when it is tested: "les" before "ami"
    // turns le into lez.
    for (std::size_t i = 0; i + 1 < items.size(); ++i) {
        const Item& next = items[i + 1];
        if (items[i].isWord && next.isWord && !next.hAspire && startsWithVowel(next.phonemes))
            items[i].phonemes = applyLiaison(items[i].word, items[i].phonemes);
    }

    std::vector<JoinUnit> units;
    units.reserve(items.size());
    for (Item& item : items) units.push_back({item.isWord, std::move(item.phonemes), item.spaceBefore});
    return join(units);
}

}  // namespace aurelon::FrenchPhonology
