#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace aurelon {

// Kokoro's phoneme vocabulary: one character (a phoneme symbol, a punctuation mark or a space) to the
// model's input id. Keys compare as characters under canonical equivalence, so they are kept in NFC.
// A loaded vocabulary is immutable; copies share it.
class KokoroAneVocab {
public:
    using Map = std::unordered_map<std::string, std::int32_t>;

    // What a scalar matched: its id and the map's key (in NFC: the scalar itself, or the canonical
    // equivalent it stands for). The key lives as long as the vocabulary (or a copy of it).
    struct Match {
        std::int32_t id;
        const std::string* key;
    };

    // Keys are stored in NFC. Of canonically equivalent keys, one written in NFC wins, else the
    // smallest in byte order.
    explicit KokoroAneVocab(const Map& map = {});

    // Reads "vocab.json": a JSON object of one-character keys and integral ids. Entries with another
    // key length or with a value that is not an integer within 32 bits are skipped. A missing file is
    // vocabMissing, a top level other than an object vocabParseFailed; read and parse errors (nesting
    // deeper than the JSON depth limit included) pass through.
    static KokoroAneVocab load(const std::filesystem::path& url);
    // The same for a model whose token embedding has `tokenCount` rows: an integral id outside
    // 0..<tokenCount (negative, past the rows, or past 32 bits) fails the whole file with
    // vocabParseFailed naming the entry, rather than being fed to the model or skipped.
    // `anyTokenCount` refuses only what no model takes: negative ids and ids past 32 bits.
    static constexpr std::int64_t anyTokenCount = std::int64_t{1} << 31;
    static KokoroAneVocab load(const std::filesystem::path& url, std::int64_t tokenCount);

    // The ids of the string's Unicode scalars between the framing ids: [0, ids of mapped scalars, 0].
    // Unmapped scalars are skipped. More than 510 scalars throws phonemeSequenceTooLong with the
    // full count.
    std::vector<std::int32_t> encode(std::string_view phonemes) const;

    // `map` with its keys in NFC, settling canonically equivalent keys as the constructor does. Other
    // tables keyed by characters (the pause lengths) match their keys the same way.
    static Map canonicalKeys(const Map& map);

    // The number of Unicode scalars, the measure the 510 limit applies to.
    static std::int64_t phonemeLength(std::string_view phonemes);

    // The entry one scalar matches as a character, if any. A key of several scalars matches only a
    // scalar canonically equivalent to it.
    std::optional<Match> match(char32_t scalar) const;

    const Map& map() const { return data_->map; }

private:
    struct Data {
        Map map;
        // The entries whose key is a single scalar, by that scalar: nearly every lookup ends here.
        std::unordered_map<char32_t, Match> scalars;
    };
    std::shared_ptr<const Data> data_;
};

}  // namespace aurelon
