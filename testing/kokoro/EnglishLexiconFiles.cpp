/*
 * Holds two fixed pronunciation tables for tests and derives the other lexicon outputs from them.
 * The tables feed the lexicon JSON, the joined pronunciation a test can compare against, and the
 * symbol vocabulary. The allowed-token set and the vocabulary JSON are built from that vocabulary
 * in turn, so a new table entry reaches them without a second edit. Tables and vocabulary are
 * built on first use and then shared by reference.
 */
#include "testing/kokoro/EnglishLexiconFiles.h"

#include <set>
#include <stdexcept>

#include "platform/foundation/FileIO.h"

namespace testing::kokoro {

namespace {

using Tokens = std::vector<std::string>;

// Escapes only the quote and the backslash, so the text must hold no control characters if the
// JSON is to stay valid. Going byte by byte suits the UTF-8 phonemes, because no byte of a
// multi-byte character equals either of the two.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string section(const std::vector<EnglishLexiconEntry>& entries) {
    std::string out = "{";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) out += ",\n  ";
        // An entry without tokens, such as hmm, still gets its key, with an empty array.
        out += quoted(entries[i].word) + ": [";
        for (std::size_t t = 0; t < entries[i].tokens.size(); ++t) {
            if (t > 0) out += ", ";
            out += quoted(entries[i].tokens[t]);
        }
        out += "]";
    }
    return out + "}";
}

}  // namespace

const std::vector<EnglishLexiconEntry>& englishLowerEntries() {
    // Built once and never changed, so the returned reference stays valid for later callers. Entry
    // order shows in the lexicon JSON but not in the vocabulary ids, which are sorted.
    static const std::vector<EnglishLexiconEntry> entries{
        {"hello", {"h", "ə", "l", "ˈ", "O"}},
        {"world", {"w", "ˈ", "ɜ", "ɹ", "l", "d"}},
        {"don't", {"d", "ˈ", "O", "n", "t"}},
        {"well", {"w", "ˈ", "ɛ", "l"}},
        {"known", {"n", "ˈ", "O", "n"}},
        {"well-known", {"w", "ˌ", "ɛ", "l", "n", "ˈ", "O", "n"}},
        {"mother-in-law", {"m", "ˈ", "ʌ", "ð", "ə", "ɹ", "ɪ", "n", "l", "ˌ", "ɔ"}},
        {"boss", {"b", "ˈ", "ɔ", "s"}},
        {"cat", {"k", "ˈ", "æ", "t"}},
        {"dog", {"d", "ˈ", "ɔ", "ɡ"}},
        {"x", {"ˈ", "ɛ", "k", "s"}},
        {"nasa", {"n", "ˈ", "æ", "s", "ə"}},
        {"us", {"ˈ", "ʌ", "s"}},
        {"ai", {"ˈ", "I"}},
        {"'twas", {"t", "w", "ˈ", "ʌ", "z"}},
        {"rock'n'roll", {"ɹ", "ˌ", "ɑ", "k", "ə", "n", "ɹ", "ˈ", "O", "l"}},
        {"90's", {"n", "ˈ", "I", "n", "t", "i", "z"}},
        {"the", {"ð", "ə"}},
        {"is", {"ˈ", "ɪ", "z"}},
        {"a", {"ə"}},
        {"in", {"ˈ", "ɪ", "n"}},
        {"law", {"l", "ˈ", "ɔ"}},
        {"mother", {"m", "ˈ", "ʌ", "ð", "ə", "ɹ"}},
        {"church", {"ʧ", "ˈ", "ɜ", "ɹ", "ʧ"}},
        {"judge", {"ʤ", "ˈ", "ʌ", "ʤ"}},
        {"myth", {"m", "ˈ", "ɪ", "θ"}},
        {"cliff", {"k", "l", "ˈ", "ɪ", "f"}},
        {"hmm", {}},
    };
    return entries;
}

const std::vector<EnglishLexiconEntry>& englishCaseSensitiveEntries() {
    static const std::vector<EnglishLexiconEntry> entries{
        {"A", {"ˈ", "A"}},
        {"B", {"b", "ˈ", "i"}},
        {"C", {"s", "ˈ", "i"}},
        {"D", {"d", "ˈ", "i"}},
        {"E", {"ˈ", "i"}},
        {"F", {"ˈ", "ɛ", "f"}},
        {"G", {"ʤ", "ˈ", "i"}},
        {"H", {"ˈ", "A", "ʧ"}},
        {"I", {"ˈ", "I"}},
        {"J", {"ʤ", "ˈ", "A"}},
        {"K", {"k", "ˈ", "A"}},
        {"L", {"ˈ", "ɛ", "l"}},
        {"M", {"ˈ", "ɛ", "m"}},
        {"N", {"ˈ", "ɛ", "n"}},
        {"O", {"ˈ", "O"}},
        {"P", {"p", "ˈ", "i"}},
        {"Q", {"k", "j", "ˈ", "u"}},
        {"R", {"ˈ", "ɑ", "ɹ"}},
        {"S", {"ˈ", "ɛ", "s"}},
        {"T", {"t", "ˈ", "i"}},
        {"U", {"j", "ˈ", "u"}},
        {"V", {"v", "ˈ", "i"}},
        {"W", {"d", "ˈ", "ʌ", "b", "ə", "l", "j", "u"}},
        {"X", {"ˈ", "ɛ", "k", "s"}},
        {"Y", {"w", "ˈ", "I"}},
        {"Z", {"z", "ˈ", "i"}},
        {"James", {"ʤ", "ˈ", "A", "m", "z"}},
        {"FBI", {"ˌ", "ɛ", "f", "b", "ˌ", "i", "ˈ", "I"}},
        {"NASA", {"n", "ˈ", "æ", "s", "ə"}},
    };
    return entries;
}

// Searches just the chosen table, by exact bytes and without falling back to the other, so James
// is found only with caseSensitive set. For cat the result is kˈæt. For hmm it is an empty string,
// which counts as found; an unknown word throws.
std::string englishPronunciation(const std::string& word, bool caseSensitive) {
    for (const auto& entry : caseSensitive ? englishCaseSensitiveEntries() : englishLowerEntries()) {
        if (entry.word != word) continue;
        std::string out;
        for (const std::string& token : entry.tokens) out += token;
        return out;
    }
    throw std::out_of_range("no fixture entry for " + word);
}

std::string englishLexiconJson() {
    return "{\"lower\": " + section(englishLowerEntries()) +
           ",\n\"caseSensitive\": " + section(englishCaseSensitiveEntries()) + "}";
}

std::filesystem::path writeEnglishLexicon(const std::filesystem::path& path) {
    // Lets a test name a folder that does not exist yet.
    std::filesystem::create_directories(path.parent_path());
    platform::foundation::writeFileAtomically(path, englishLexiconJson());
    return path;
}

const std::map<std::string, std::int32_t>& englishVocab() {
    static const std::map<std::string, std::int32_t> vocab = [] {
        // The set drops repeated symbols and sorts by unsigned bytes, so ids do not depend on
        // table order: the space gets 1, ! gets 2, and ASCII symbols precede the other phonemes. A
        // new symbol shifts the id of each one sorted after it.
        std::set<std::string> symbols{" ", ",", ".", "!", "?", ";", ":", "(", ")", "\"", "—", "'"};
        for (const auto* entries : {&englishLowerEntries(), &englishCaseSensitiveEntries()})
            for (const auto& entry : *entries) symbols.insert(entry.tokens.begin(), entry.tokens.end());
        std::map<std::string, std::int32_t> out;
        // Starting at 1 leaves 0 free, the id that FakeV3Pipeline decodes to silent samples.
        std::int32_t id = 1;
        for (const std::string& symbol : symbols) out.emplace(symbol, id++);
        return out;
    }();
    return vocab;
}

std::unordered_set<std::string> englishLexiconTokens() {
    std::unordered_set<std::string> tokens;
    // Punctuation stays allowed although no table entry uses it as a token.
    for (const auto& [symbol, id] : englishVocab())
        if (symbol != " ") tokens.insert(symbol);
    return tokens;
}

std::string englishVocabJson() {
    std::string out = "{";
    bool first = true;
    for (const auto& [symbol, id] : englishVocab()) {
        if (!first) out += ", ";
        first = false;
        // The double quote is itself a symbol, so keys need the escaping.
        out += quoted(symbol) + ": " + std::to_string(id);
    }
    return out + "}";
}

}  // namespace testing::kokoro
