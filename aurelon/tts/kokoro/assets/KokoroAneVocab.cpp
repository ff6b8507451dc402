#include "aurelon/tts/kokoro/assets/KokoroAneVocab.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "aurelon/tts/kokoro/KokoroAneConstants.h"
#include "aurelon/tts/kokoro/KokoroAneError.h"
#include "platform/foundation/BoundedJson.h"
#include "platform/foundation/FileIO.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {
namespace {

namespace unicode = platform::foundation::unicode;

// An integral JSON number (5.0 counts, 5.5 does not) as a 64-bit value; one past that range reads as
// the nearest end, which is past 32 bits all the same. Nothing for any other value.
std::optional<std::int64_t> integralValue(const nlohmann::json& value) {
    constexpr auto low = std::numeric_limits<std::int64_t>::min();
    constexpr auto high = std::numeric_limits<std::int64_t>::max();
    if (value.is_number_unsigned()) {
        const auto v = value.get<std::uint64_t>();
        return v > static_cast<std::uint64_t>(high) ? high : static_cast<std::int64_t>(v);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) {
        const double v = value.get<double>();
        if (!std::isfinite(v) || v != std::trunc(v)) return std::nullopt;
        // 2^63 is the first double past the range.
        if (v >= 0x1p63) return high;
        if (v < -0x1p63) return low;
        return static_cast<std::int64_t>(v);
    }
    return std::nullopt;
}

bool fits32Bits(std::int64_t value) {
    return value >= std::numeric_limits<std::int32_t>::min() &&
           value <= std::numeric_limits<std::int32_t>::max();
}

// The only scalar of `text`, or nothing when it holds none or several.
std::optional<char32_t> singleScalar(std::string_view text) {
    if (text.empty()) return std::nullopt;
    std::size_t index = 0;
    const char32_t scalar = unicode::nextCodePoint(text, index);
    if (index != text.size()) return std::nullopt;
    return scalar;
}

}  // namespace

KokoroAneVocab::KokoroAneVocab(const Map& map) {
    auto data = std::make_shared<Data>();
    data->map = canonicalKeys(map);
    for (const auto& [key, id] : data->map)
        if (auto scalar = singleScalar(key)) data->scalars[*scalar] = Match{id, &key};
    data_ = std::move(data);
}

KokoroAneVocab::Map KokoroAneVocab::canonicalKeys(const Map& map) {
    Map out;
    out.reserve(map.size());
    // The key each canonical form was written as, so that which of several equivalent keys wins does
    // not depend on the order the caller's map iterates in.
    std::unordered_map<std::string, const std::string*> writtenAs;
    for (const auto& entry : map) {
        const std::string& key = entry.first;
        const bool ascii = std::all_of(key.begin(), key.end(), [](char c) { return (c & 0x80) == 0; });
        std::string canonical = ascii ? key : unicode::nfc(key);
        auto [it, fresh] = writtenAs.try_emplace(canonical, &key);
        if (!fresh) {
            const std::string& earlier = *it->second;
            if (earlier == canonical || (key != canonical && earlier < key)) continue;
            it->second = &key;
        }
        out[std::move(canonical)] = entry.second;
    }
    return out;
}

namespace {

struct Entry {
    std::string key;
    std::int64_t id;
    // The value as the file has it, for an id that saturated or does not fit 32 bits.
    std::string written;
};

// The file's entries with a one-character key and an integral value, the value whatever its size.
std::vector<Entry> readEntries(const std::filesystem::path& url) {
    std::error_code missing;
    if (!std::filesystem::exists(url, missing)) throw KokoroAneError::vocabMissing(url);
    const std::string text = platform::foundation::readFile(url);
    // Nesting past the limit is refused before anything is built, as malformed text is.
    if (!platform::foundation::jsonDepthWithin(text))
        throw nlohmann::json::parse_error::create(101, 0, "JSON nested too deeply", nullptr);
    const nlohmann::json root = nlohmann::json::parse(text);
    if (!root.is_object()) throw KokoroAneError::vocabParseFailed(url, "expected top-level JSON object");

    std::vector<Entry> entries;
    entries.reserve(root.size());
    for (const auto& [key, value] : root.items()) {
        if (key.empty()) continue;
        if (!singleScalar(key) && unicode::graphemeCount(key) != 1) continue;
        if (auto id = integralValue(value))
            entries.push_back({key, *id, fits32Bits(*id) ? std::string() : value.dump()});
    }
    return entries;
}

}  // namespace

KokoroAneVocab KokoroAneVocab::load(const std::filesystem::path& url) {
    const auto entries = readEntries(url);
    Map map;
    map.reserve(entries.size());
    for (const auto& [key, id, written] : entries)
        if (fits32Bits(id)) map[key] = static_cast<std::int32_t>(id);
    return KokoroAneVocab(map);
}

KokoroAneVocab KokoroAneVocab::load(const std::filesystem::path& url, std::int64_t tokenCount) {
    const auto entries = readEntries(url);
    // Ids are stored in 32 bits whatever the caller allows.
    const std::int64_t limit = std::min(tokenCount, anyTokenCount);
    Map map;
    map.reserve(entries.size());
    for (const auto& [key, id, written] : entries) {
        // The id picks a row of the model's token embedding: one outside it would read another row
        // (a negative index counts from the end) or fail deep inside a synthesis. A file that holds
        // one is not this model's vocabulary.
        if (id < 0 || id >= limit)
            throw KokoroAneError::vocabParseFailed(
                url, "id " + (written.empty() ? std::to_string(id) : written) + " of \"" + key +
                         "\" is outside the model's token ids 0..." + std::to_string(limit - 1));
        map[key] = static_cast<std::int32_t>(id);
    }
    return KokoroAneVocab(map);
}

std::vector<std::int32_t> KokoroAneVocab::encode(std::string_view phonemes) const {
    const std::int64_t count = phonemeLength(phonemes);
    if (count > KokoroAneConstants::maxPhonemeLength) throw KokoroAneError::phonemeSequenceTooLong(count);
    std::vector<std::int32_t> ids;
    ids.reserve(static_cast<std::size_t>(count) + 2);
    ids.push_back(KokoroAneConstants::bosTokenId);
    for (std::size_t index = 0; index < phonemes.size();) {
        if (auto found = match(unicode::nextCodePoint(phonemes, index))) ids.push_back(found->id);
    }
    ids.push_back(KokoroAneConstants::eosTokenId);
    return ids;
}

std::int64_t KokoroAneVocab::phonemeLength(std::string_view phonemes) {
    std::int64_t count = 0;
    for (std::size_t index = 0; index < phonemes.size(); ++count) unicode::nextCodePoint(phonemes, index);
    return count;
}

std::optional<KokoroAneVocab::Match> KokoroAneVocab::match(char32_t scalar) const {
    const Data& data = *data_;
    if (auto it = data.scalars.find(scalar); it != data.scalars.end()) return it->second;
    // A scalar that is not its own canonical form (the Ångström sign, the Greek question mark, a
    // precomposed letter excluded from composition) matches the key of its equivalent. ASCII is
    // always canonical, so only the rare miss outside it asks the normaliser.
    if (scalar < 0x80) return std::nullopt;
    std::string text;
    unicode::appendUtf8(text, scalar);
    const std::string canonical = unicode::nfc(text);
    if (canonical == text) return std::nullopt;
    if (auto it = data.map.find(canonical); it != data.map.end()) return Match{it->second, &it->first};
    return std::nullopt;
}

}  // namespace aurelon
