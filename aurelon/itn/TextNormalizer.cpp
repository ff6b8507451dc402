/*
 * Passes text to the vori C library and turns its answers back into native strings, with the
 * caller's own text as the fallback. The sentence rewriters first swap ambiguous words for private
 * use characters, call the library on the masked text, and then put the words back, so the
 * MaskResult of a text must be kept until its result has been restored. The other conversions go
 * straight through orInput. Rules are held by the library and not by the TextNormalizer object.
 */
#include "aurelon/itn/TextNormalizer.h"

#include <memory>
#include <unordered_set>

#include "platform/foundation/Unicode.h"
#include "platform/naturallanguage/NLTagger.h"
#include "vori.h"

namespace aurelon {
namespace {

namespace nl = platform::naturallanguage;
namespace unicode = platform::foundation::unicode;

// Deleter that gives a string back to the library that allocated it, instead of to delete or free.
struct Freed {
    void operator()(char* s) const { vori_free_string(s); }
};

// The library's result as a native string, released at once; nothing for NULL.
std::optional<std::string> take(char* result) {
    // Ownership is taken before the copy is made, so the buffer is released even if building the
    // std::string throws.
    std::unique_ptr<char, Freed> owned(result);
    if (!owned) return std::nullopt;
    return std::string(owned.get());
}

// The entries are lower case, so callers lowercase a word before looking it up.
const std::unordered_set<std::string>& ambiguousWords() {
    static const std::unordered_set<std::string> words{"period", "dash", "colon", "pipe",   "slash",
                                                       "dot",    "plus", "hash",  "percent"};
    return words;
}

// Splits at the space character only and drops empty pieces: "a  b " gives "a" and "b". At the
// last word end equals text.size(), so start becomes one more than that and the loop ends.
std::vector<std::string> splitAtSpaces(std::string_view text) {
    std::vector<std::string> words;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find(' ', start), text.size());
        if (end > start) words.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

bool isValidScalar(char32_t c) {
    // Surrogates, 0xD800 to 0xDFFF, are not characters of their own and have no valid UTF-8 form.
    return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
}

std::string utf8(char32_t c) {
    std::string out;
    unicode::appendUtf8(out, c);
    return out;
}

// The library reads every argument up to its first NUL. A text holding one is an argument it cannot
// take whole: the rest would be lost (or a rule made for the part before it), so it is not passed.
bool holdsNul(const std::string& text) {
    return text.find('\0') != std::string::npos;
}

// Takes the library call as a callable so that it runs only after the NUL check has passed.
template <typename Call>
std::string orInput(const std::string& text, Call&& call) {
    if (holdsNul(text)) return text;
    return take(call()).value_or(text);
}

}  // namespace

TextNormalizer& TextNormalizer::shared() {
    static TextNormalizer instance;
    return instance;
}

// Replaces ambiguous words used as a noun, verb, adjective or adverb. If "period" in "the period
// ended" is tagged as a noun, masked holds U+E000 in its place and restore holds the pair (U+E000,
// "period"). A text without ambiguous words comes back exactly as given; otherwise the words are
// joined again with single spaces, so runs of spaces shrink to one.
TextNormalizer::MaskResult TextNormalizer::maskAmbiguousWords(std::string_view text) {
    const std::vector<std::string> words = splitAtSpaces(text);
    bool any = false;
    for (const auto& word : words) any = any || ambiguousWords().count(unicode::lowercased(word)) > 0;
    if (!any) return {std::string(text), {}};

    nl::NLTagger tagger({nl::NLTagScheme::lexicalClass});
    tagger.setString(std::string(text));
    // Placeholders come from the private use area and skip every character the text already holds,
    // so restoring can never touch the caller's own characters.
    const std::u32string present = unicode::toCodePoints(text);
    char32_t next = 0xE000;
    // Moves to the next character that the text does not hold. If the text contains U+E001, the
    // placeholder after U+E000 is U+E002.
    const auto advance = [&] {
        do {
            ++next;
        } while (isValidScalar(next) && present.find(next) != std::u32string::npos);
    };
    if (present.find(next) != std::u32string::npos) advance();

    MaskResult result;
    std::string output;
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        std::string piece = word;
        if (ambiguousWords().count(unicode::lowercased(word))) {
            // The tag of the word unit where the word's text first occurs in the whole input.
            const std::size_t at = text.find(word);
            const auto tag = tagger.tag(at, nl::NLTokenUnit::word, nl::NLTagScheme::lexicalClass).tag;
            const bool wordClass = tag == nl::NLTag::noun || tag == nl::NLTag::verb ||
                                   tag == nl::NLTag::adjective || tag == nl::NLTag::adverb;
            // A word standing alone has no sentence around it and stays as it is. Once no valid
            // placeholder is left, further words also stay unmasked.
            if (wordClass && words.size() > 1 && isValidScalar(next)) {
                piece = utf8(next);
                // Stores the word as written, so "Period" returns with its capital. A repeated
                // word gets a new placeholder for each occurrence.
                result.restore.emplace_back(next, word);
                advance();
            }
        }
        if (i > 0) output += ' ';
        output += piece;
    }
    result.masked = std::move(output);
    return result;
}

// Puts a word back wherever its placeholder occurs; a placeholder that the library dropped changes
// nothing. The search resumes behind the replaced character, and a word put back cannot contain a
// later placeholder, because placeholders avoid the characters of the input.
std::string TextNormalizer::restore(std::string text, const MaskResult& mask) {
    for (const auto& [placeholder, word] : mask.restore) {
        const std::string from = utf8(placeholder);
        std::string out;
        std::size_t pos = 0;
        while (true) {
            const std::size_t found = text.find(from, pos);
            if (found == std::string::npos) break;
            out.append(text, pos, found - pos);
            out += word;
            pos = found + from.size();
        }
        out.append(text, pos);
        text = std::move(out);
    }
    return text;
}

// Gives nullopt both for a text with a NUL and for a NULL from the library, so callers can tell
// "no result" from a rewritten text.
std::optional<std::string> TextNormalizer::rewriteSentence(const std::string& text) const {
    if (holdsNul(text)) return std::nullopt;
    const MaskResult mask = maskAmbiguousWords(text);
    auto result = take(vori_normalize_sentence(mask.masked.c_str()));
    if (!result) return std::nullopt;
    return restore(std::move(*result), mask);
}

std::string TextNormalizer::normalize(const std::string& text) const {
    return orInput(text, [&] { return vori_normalize(text.c_str()); });
}

std::string TextNormalizer::tnNormalize(const std::string& text) const {
    return orInput(text, [&] { return vori_tn_normalize(text.c_str()); });
}

std::string TextNormalizer::tnNormalizeSentence(const std::string& text) const {
    return orInput(text, [&] { return vori_tn_normalize_sentence(text.c_str()); });
}

std::string TextNormalizer::normalizeSentence(const std::string& text) const {
    return rewriteSentence(text).value_or(text);
}

std::string TextNormalizer::normalizeSentence(const std::string& text, std::uint32_t maxSpanTokens) const {
    if (holdsNul(text)) return text;
    const MaskResult mask = maskAmbiguousWords(text);
    auto result = take(vori_normalize_sentence_with_options(mask.masked.c_str(), 0, maxSpanTokens, 0));
    // Falls back to the original text and not to mask.masked, which may hold placeholders.
    if (!result) return text;
    return restore(std::move(*result), mask);
}

std::string TextNormalizer::normalizeSentence(const std::string& text, std::uint32_t maxSpanTokens,
                                              bool smallNumbersAsWords) const {
    if (holdsNul(text)) return text;
    const MaskResult mask = maskAmbiguousWords(text);
    auto result = take(vori_normalize_sentence_lang_with_options(mask.masked.c_str(), "en", 0, maxSpanTokens,
                                                                 0, smallNumbersAsWords ? 1 : 0));
    if (!result) return text;
    return restore(std::move(*result), mask);
}

void TextNormalizer::addRule(const std::string& spoken, const std::string& written) const {
    // Returns silently, so a caller learns only from ruleCount or later output that no rule was
    // made.
    if (holdsNul(spoken) || holdsNul(written)) return;
    vori_add_rule(spoken.c_str(), written.c_str());
}

bool TextNormalizer::removeRule(const std::string& spoken) const {
    if (holdsNul(spoken)) return false;
    return vori_remove_rule(spoken.c_str()) != 0;
}

void TextNormalizer::clearRules() const {
    vori_clear_rules();
}

std::int64_t TextNormalizer::ruleCount() const {
    return static_cast<std::int64_t>(vori_rule_count());
}

std::optional<std::string> TextNormalizer::version() const {
    // Copied but not passed to vori_free_string, unlike the results that go through take.
    const char* version = vori_version();
    if (version == nullptr) return std::nullopt;
    return std::string(version);
}

}  // namespace aurelon
