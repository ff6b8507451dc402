/*
 * Turns user-written pronunciation lines into a checked map of words to tokens and finds the
 * longest word at a position in a text. The data goes from load through parse, which splits lines
 * into fields, to fromTokenTexts, which checks each token, and to fromEntries, which also measures
 * the longest word. merged ends in fromEntries too, because longestMatch relies on that measure
 * and would miss longer words if it were too small. The checks throw, so a caller gets a complete
 * lexicon or none.
 */
#include "aurelon/tts/kokoro/g2p/mandarin/MandarinCustomLexicon.h"

#include <algorithm>
#include <set>
#include <utility>

#include "aurelon/tts/kokoro/KokoroAneError.h"
#include "aurelon/tts/kokoro/g2p/mandarin/MandarinBopomofoMap.h"
#include "aurelon/tts/kokoro/g2p/mandarin/MandarinText.h"
#include "platform/foundation/FileIO.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {

namespace unicode = platform::foundation::unicode;

namespace {

// Only builds the error; the callers throw it.
KokoroAneError failure(const std::string& text) {
    return KokoroAneError::inputProcessingFailed("MandarinCustomLexicon: " + text);
}

// Symbols a literal token may hold: the vocabulary's syllable symbols, tone digits, the r-colouring
// mark and the pause punctuation.
const std::set<std::string>& allowedBopomofoCharSet() {
    static const std::set<std::string> set = [] {
        std::set<std::string> out = MandarinBopomofoMap::symbolCharacters();
        for (const char* extra : {"1", "2", "3", "4", "5", "R"}) out.emplace(extra);
        const std::set<std::string>& punctuation = MandarinBopomofoMap::allowedPunctuation();
        out.insert(punctuation.begin(), punctuation.end());
        return out;
    }();
    return set;
}

// Checks single characters, not their order, so a literal such as R5 passes. `word` serves only
// the message.
void validateBopomofo(std::string_view token, const std::string& word) {
    for (const std::string_view ch : MandarinText::characters(token)) {
        if (!allowedBopomofoCharSet().contains(std::string(ch)))
            throw failure("'" + word + "' bopomofo token contains char '" + std::string(ch) +
                          "' that is not in the v1.1-zh vocab");
    }
}

MandarinCustomLexicon::Token parseToken(const std::string& token, const std::string& word) {
    if (token.empty()) throw failure("'" + word + "' has an empty token");
    // Testing one byte is enough: in UTF-8 an ASCII byte is never part of a longer character.
    if (token[0] == '@') {
        const std::string rest = token.substr(1);
        if (rest.empty()) throw failure("'" + word + "' has a bare '@' token");
        validateBopomofo(rest, word);
        return MandarinCustomLexicon::Bopomofo{rest};
    }
    const auto syllable = MandarinPinyinNormalizer::parseDigitForm(token);
    if (!syllable)
        throw failure("'" + word + "' has invalid pinyin token '" + token + "' (expected base+tone-digit, e.g. 'zi4')");
    // A trial run whose symbols are discarded: ng2 has the form of a syllable but no spelling in
    // the vocabulary, and is refused here instead of failing when text is converted. Testing
    // without erhua suffices, since erhua only adds an R or turns a final e into er, which has a
    // symbol.
    if (!MandarinBopomofoMap::encode(syllable->base, syllable->tone, false))
        throw failure("'" + word + "' token '" + token + "' parsed but MandarinBopomofoMap can't encode it");
    return *syllable;
}

// Unicode space separators and the tab: what trims a line and separates its fields.
bool isBlank(char32_t c) {
    return c == U'\t' || (unicode::isSeparator(c) && !unicode::isNewline(c));
}

// Walks inwards from both ends by whole code points, so a multi-byte space such as U+3000 is
// removed entirely or not at all.
std::string_view trimmed(std::string_view line) {
    std::size_t begin = 0;
    while (begin < line.size()) {
        std::size_t next = begin;
        if (!isBlank(unicode::nextCodePoint(line, next))) break;
        begin = next;
    }
    std::size_t end = line.size();
    while (end > begin) {
        // Starts at the last byte and steps back over UTF-8 continuation bytes (10xxxxxx) to the
        // lead byte; U+3000 is E3 80 80, so this takes two steps.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(line[start]) & 0xC0) == 0x80) --start;
        std::size_t probe = start;
        // The decoded code point must end exactly at `end`; if it does not, the tail is malformed
        // and trimming stops.
        if (!isBlank(unicode::nextCodePoint(line, probe)) || probe != end) break;
        end = start;
    }
    return line.substr(begin, end - begin);
}

// Fields at runs of whitespace (line breaks and other Unicode white space included).
std::vector<std::string> fields(std::string_view line) {
    std::vector<std::string> out;
    std::string current;
    for (std::size_t i = 0; i < line.size();) {
        const std::size_t start = i;
        const char32_t c = unicode::nextCodePoint(line, i);
        if (unicode::isWhitespace(c)) {
            if (!current.empty()) out.push_back(std::move(current));
            // A moved-from string has unspecified content, so it must be cleared before the next
            // field is collected.
            current.clear();
        } else {
            current.append(line.substr(start, i - start));
        }
    }
    if (!current.empty()) out.push_back(std::move(current));
    return out;
}

}  // namespace

// Expects words and tokens that are already checked. `entries` is a public member, so code that
// adds a longer word directly must also raise maxKeyCharCount.
MandarinCustomLexicon MandarinCustomLexicon::fromEntries(std::map<std::string, std::vector<Token>> entries) {
    MandarinCustomLexicon lexicon;
    lexicon.entries = std::move(entries);
    for (const auto& [word, tokens] : lexicon.entries)
        lexicon.maxKeyCharCount = std::max<std::int64_t>(
            lexicon.maxKeyCharCount, static_cast<std::int64_t>(unicode::graphemeCount(word)));
    return lexicon;
}

// Goes through the words in the map's key order, so with several bad tokens the one reported need
// not be the first in the user's file.
MandarinCustomLexicon MandarinCustomLexicon::fromTokenTexts(
    const std::map<std::string, std::vector<std::string>>& entries) {
    std::map<std::string, std::vector<Token>> parsed;
    for (const auto& [word, texts] : entries) {
        if (word.empty()) throw failure("empty word");
        if (texts.empty()) throw failure("'" + word + "' has no tokens");
        std::vector<Token> tokens;
        tokens.reserve(texts.size());
        for (const std::string& text : texts) tokens.push_back(parseToken(text, word));
        parsed.emplace(word, std::move(tokens));
    }
    return fromEntries(std::move(parsed));
}

MandarinCustomLexicon MandarinCustomLexicon::parse(std::string_view text) {
    std::map<std::string, std::vector<std::string>> words;
    std::int64_t lineNumber = 0;
    std::size_t begin = 0;
    // With <= the last line is read even without an LF; begin then becomes size + 1 and ends the
    // loop. Text that ends in LF yields one more empty line, which is skipped.
    while (begin <= text.size()) {
        std::size_t end = text.find('\n', begin);
        if (end == std::string_view::npos) end = text.size();
        std::string_view raw = text.substr(begin, end - begin);
        begin = end + 1;
        // Counted before blank and comment lines are skipped, so the number in a message matches
        // the file.
        ++lineNumber;
        // Files written on Windows end their lines in CR LF; the CR is part of the line end.
        if (raw.ends_with('\r')) raw.remove_suffix(1);
        const std::string_view line = trimmed(raw);
        // Tested after trimming, so an indented # also starts a comment, and no word in the text
        // form can begin with #.
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> parts = fields(line);
        if (parts.size() < 2)
            throw failure("line " + std::to_string(lineNumber) + " has no tokens: '" + std::string(line) + "'");
        std::string word = std::move(parts[0]);
        if (words.contains(word))
            throw failure("duplicate word '" + word + "' on line " + std::to_string(lineNumber));
        words.emplace(std::move(word), std::vector<std::string>(parts.begin() + 1, parts.end()));
    }
    return fromTokenTexts(words);
}

MandarinCustomLexicon MandarinCustomLexicon::load(const std::filesystem::path& file) {
    const std::string bytes = platform::foundation::readFile(file);
    // Checked here because parse itself makes no such test, and only here is the path known for
    // the message.
    if (!unicode::isValidUtf8(bytes)) throw failure("file is not valid UTF-8 at " + file.string());
    return parse(bytes);
}

// Each element of `chars` should be one grapheme cluster, the unit in which maxKeyCharCount is
// measured. The test of `from` also keeps the subtraction below from wrapping around.
std::optional<MandarinCustomLexicon::Match> MandarinCustomLexicon::longestMatch(
    const std::vector<std::string>& chars, std::size_t from) const {
    if (entries.empty() || from >= chars.size()) return std::nullopt;
    const std::size_t longest = std::min<std::size_t>(chars.size() - from, static_cast<std::size_t>(maxKeyCharCount));
    std::string key;
    // Longest first, so 北京大学 wins over 北京. The length is unsigned, and stopping at 1 keeps it from
    // passing below zero.
    for (std::size_t length = longest; length >= 1; --length) {
        key.clear();
        for (std::size_t k = from; k < from + length; ++k) key += chars[k];
        if (const auto found = entries.find(key); found != entries.end())
            return Match{static_cast<std::int64_t>(length), &found->second};
    }
    return std::nullopt;
}

// Works on a copy, so both operands stay as they are. A word in both gets the other's whole token
// list; the lists are not joined.
MandarinCustomLexicon MandarinCustomLexicon::merged(const MandarinCustomLexicon& other) const {
    std::map<std::string, std::vector<Token>> all = entries;
    for (const auto& [word, tokens] : other.entries) all.insert_or_assign(word, tokens);
    return fromEntries(std::move(all));
}

}  // namespace aurelon
