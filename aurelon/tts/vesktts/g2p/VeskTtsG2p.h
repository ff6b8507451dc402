#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace aurelon {

// The English front end of VeskTts: written English to the phoneme string the VeskTts tokenizer reads.
// It has no letter-to-sound model; every pronunciation comes from a lexicon that lists, per word, the
// form for each context that changes it (inside a clause, at its end, before a vowel, before a pause,
// at its start, before "ɹ", unstressed), and from auxiliary tables of phrases, homographs, word
// classes and letter names. A converter is immutable once built; copies share its tables, and any
// number of threads may use one at once.
class VeskTtsG2p {
public:
    // A lexicon row. The views point into the converter's tables and stay valid while the converter
    // (or a copy of it) lives.
    struct Row {
        std::string_view mid;                   // inside a clause; the default
        std::optional<std::string_view> final;  // ending its clause
        std::optional<std::string_view> unstr;  // when no stress and no pause follows
        std::optional<std::string_view> vowel;  // before a word that begins with a vowel
        std::optional<std::string_view> pause;  // before a pause
        std::optional<std::string_view> start;  // first word of a clause
        std::optional<std::string_view> rvar;   // before a word that begins with "ɹ"
        bool operator==(const Row&) const = default;
    };

    struct PhraseEntry {
        std::optional<std::string> mid, midcap, final, vowel, start, startcap, rvar;
        bool atEndOnly = false;              // flagged "$atend": used only at the end of a clause
        std::vector<std::string> flagWords;  // the phrase's words
        bool operator==(const PhraseEntry&) const = default;
    };

    // A token of the normalised text and its half-open range in Unicode scalars.
    struct RawToken {
        std::string text;
        int start = 0;
        int end = 0;
        bool operator==(const RawToken&) const = default;
    };

    // What a clause is made of: a word as written, the letter-initial parts of a hyphenated compound,
    // or a pronunciation the driver inserts itself.
    struct Item {
        enum class Kind { word, hyph, literal };
        Kind kind = Kind::word;
        std::string text;                // word and literal
        std::vector<std::string> parts;  // hyph
        static Item word(std::string text) { return {Kind::word, std::move(text), {}}; }
        static Item hyph(std::vector<std::string> parts) { return {Kind::hyph, {}, std::move(parts)}; }
        static Item literal(std::string text) { return {Kind::literal, std::move(text), {}}; }
        bool operator==(const Item&) const = default;
    };

    // The countdowns of word-class windows while a clause is read from the front.
    struct Counters {
        int verbWindow = 0;
        int verbSWindow = 0;
        int nounWindow = 0;
        int pastWindow = 0;
        // The homograph key ("verb", "past", "noun") the next word takes, if any.
        std::optional<std::string_view> homographKey(std::string_view token) const;
    };

    struct StringHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept {
            return std::hash<std::string_view>{}(text);
        }
    };
    using StringSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;
    template <class Value>
    using StringMap = std::unordered_map<std::string, Value, StringHash, std::equal_to<>>;

    // Fixed symbol sets, compared as whole characters.
    static constexpr std::array<std::string_view, 6> clausePunct{",", ".", "!", "?", ";", ":"};
    static constexpr std::array<std::string_view, 19> vowelScalars{
        "a", "e", "i", "o", "u", "æ", "ɑ", "ɐ", "ɔ", "ə", "ɛ", "ɜ", "ɪ", "ʊ", "ʌ", "ʉ", "ɒ", "ɚ", "ᵻ"};
    static constexpr std::array<std::string_view, 2> stressMarks{"ˈ", "ˌ"};
    static constexpr std::array<std::string_view, 7> voiceless{"p", "t", "k", "f", "θ", "s", "ʃ"};
    static constexpr std::array<std::string_view, 4> sibilant{"s", "z", "ʃ", "ʒ"};
    // "won't" → "will", "can't" → "can", "shan't" → "shall".
    static std::optional<std::string_view> contractionBase(std::string_view word);

    // Inflated lexicons larger than this are refused: no real lexicon comes near it, and it stops a
    // damaged or hostile file from taking the machine's memory.
    static constexpr std::size_t maxInflatedLexiconBytes = std::size_t{512} << 20;
    // Lexicon rows the table has room for before the first row is stored.
    static constexpr std::size_t expectedLexiconRows = 140'000;

    // Builds the converter from the resource folder (VeskTtsG2pResources). Fails with
    // VeskTtsError::tokenizerFailed("bundled G2P resources missing") when either file is missing.
    VeskTtsG2p();
    // Builds the converter from the two files: the lexicon (raw DEFLATE of UTF-8 tab-separated text) is
    // read first, then the aux JSON. Fails with VeskTtsError::tokenizerFailed ("cannot decompress
    // lexicon: …", "lexicon is not UTF-8", "malformed G2P aux JSON"); read errors (std::system_error)
    // and JSON syntax errors (nlohmann::json::parse_error) pass through.
    VeskTtsG2p(const std::filesystem::path& lexiconURL, const std::filesystem::path& auxURL);

    // Inflates a raw DEFLATE stream (no zlib header or trailer); fails with "cannot decompress
    // lexicon: …" when the stream is damaged or incomplete or inflates past `limit` bytes.
    static std::string inflateLexicon(std::string_view deflated, std::size_t limit = maxInflatedLexiconBytes);

    // The tables.
    std::optional<Row> entry(std::string_view key) const;  // exactly as keyed
    std::size_t entryCount() const;
    const StringMap<PhraseEntry>& phrases() const;
    int maxPhraseLength() const;
    const StringMap<StringMap<std::string>>& homographs() const;
    const StringSet& verbf() const;
    const StringSet& verbsf() const;
    const StringSet& nounf() const;
    const StringSet& pastf() const;
    const StringSet& verbextend() const;
    const StringSet& pauseWords() const;
    const StringSet& allcapsWords() const;
    const StringMap<std::string>& letters() const;

    // Clauses: text → normalised text → tokens → clauses → one phoneme string. Never fails.
    std::string phonemize(std::string_view text) const;
    // The same for text that has already been normalised.
    std::string phonemizeNormalized(std::string_view text) const;
    static std::vector<RawToken> rawTokens(std::string_view text);

    // Choice in context: one pronunciation per unit (phrase or single item) of a clause, in order.
    std::vector<std::string> phonemizeClause(const std::vector<Item>& items, bool clauseInitial,
                                             const std::vector<bool>& breakBefore) const;
    std::string selectWord(std::string_view word, std::optional<std::string_view> flag, bool atEnd,
                           bool atStart, std::optional<std::string_view> nextFirstPhone, bool nextIsBreak,
                           bool stressedAfter) const;
    std::string selectHyph(const std::vector<std::string>& parts, std::optional<std::string_view> flag,
                           bool atEnd, bool atStart, std::optional<std::string_view> nextFirstPhone,
                           bool nextIsBreak, bool stressedAfter) const;

    // Words: lexicon lookup and words the lexicon lacks.
    std::optional<Row> lookup(std::string_view word) const;
    std::string oovPron(std::string_view word) const;
    std::string spellLetters(std::string_view word) const;
    static std::string letterNameWithStress(std::string_view name, std::string_view mark);
    static std::string suffixS(std::string_view pron);
    static std::vector<std::string> camelParts(std::string_view word);
    static std::optional<std::string> firstPhone(std::string_view pron);

    // The tables behind a converter, shared by its copies (defined with the implementation).
    struct Tables;

private:
    struct Choice;
    struct WordContext;
    Choice chooseWord(std::string_view word, const WordContext& context, bool withHomograph,
                      bool withStart) const;
    std::string choosePhrase(const PhraseEntry& entry, const std::vector<Item>& items, std::size_t start,
                             std::size_t length, const WordContext& context) const;

    std::shared_ptr<const Tables> tables_;
};

}  // namespace aurelon
