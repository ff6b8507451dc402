/*
 * Turns a pair of pronunciation maps into a compact binary file and back, so an already filtered
 * lexicon can be loaded without its JSON. Writing runs from encode, which gathers the distinct
 * tokens into one table and replaces them by indices, through an atomic file write to the deletion
 * of siblings made from other JSON bytes. Loading maps the file and decodes it front to back
 * through one cursor that refuses reads past the end. The key ties both directions together: its
 * digests go into the header and must match on reading, and shortened they form the file name.
 */
#include "aurelon/tts/shared/LexiconDerivedCache.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <system_error>
#include <unordered_map>

#include "aurelon/shared/AppLogger.h"
#include "platform/foundation/MappedFile.h"
#include "platform/crypto/Digest.h"
#include "platform/foundation/FileIO.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
using platform::crypto::Digest;
using Sha256 = LexiconDerivedCache::Sha256;

constexpr std::uint8_t kMagic[4] = {'Q', 'E', 'L', 'X'};
constexpr std::uint32_t kVersion = 1;
// Four bytes of magic, four of version and three 32-byte digests: 4 + 4 + 96 = 104. The body
// digest covers everything from this offset on.
constexpr std::size_t kHeaderSize = 104;
constexpr std::size_t kMaxTokens = 65535;

AppLogger logger() {
    return AppLogger("LexiconDerivedCache");
}

Sha256 sha256(std::span<const std::uint8_t> bytes) {
    Digest digest(Digest::Algorithm::sha256);
    digest.update(bytes);
    const std::vector<std::uint8_t> out = digest.finalize();
    Sha256 result{};
    std::copy_n(out.begin(), result.size(), result.begin());
    return result;
}

// The bytes as UTF-8, each ill-formed sequence replaced by U+FFFD.
std::string utf8Text(std::span<const std::uint8_t> bytes) {
    const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (std::all_of(view.begin(), view.end(), [](char c) { return (c & 0x80) == 0; }) ||
        platform::foundation::unicode::isValidUtf8(view)) {
        return std::string(view);
    }
    std::string repaired;
    // U+FFFD takes three bytes in UTF-8, so replacing a single bad byte lengthens the text by two;
    // 8 spare bytes leave room for four such repairs.
    repaired.reserve(view.size() + 8);
    for (std::size_t i = 0; i < view.size();)
        platform::foundation::unicode::appendUtf8(repaired,
                                                  platform::foundation::unicode::nextCodePoint(view, i));
    return repaired;
}

// A read cursor over one file's bytes; every read past the end is `truncated`.
class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

    // Returns a view into the reader's bytes, not a copy, so it is valid as long as those bytes
    // are. The count is compared with what is left instead of being added to the position, so a
    // huge count cannot wrap around and pass.
    std::span<const std::uint8_t> take(std::size_t count) {
        if (count > left()) throw LexiconDerivedCache::DecodeError::truncated();
        const auto out = bytes_.subspan(position_, count);
        position_ += count;
        return out;
    }
    std::uint8_t u8() { return take(1)[0]; }
    std::uint16_t u16() {
        const auto b = take(2);
        return static_cast<std::uint16_t>(b[0] | (b[1] << 8));
    }
    std::uint32_t u32() {
        const auto b = take(4);
        // The casts come before the shifts because a uint8 is promoted to int, where a top byte of
        // 0x80 or more shifted by 24 would not fit.
        return static_cast<std::uint32_t>(b[0]) | (static_cast<std::uint32_t>(b[1]) << 8) |
               (static_cast<std::uint32_t>(b[2]) << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
    }
    // A uint32 count of items that take at least `minimumBytesPerItem` bytes each: a count the
    // remaining bytes cannot hold is refused before anyone allocates for it.
    std::uint32_t count(std::size_t minimumBytesPerItem) {
        const std::uint32_t value = u32();
        // Dividing the bytes left avoids a product that could overflow. With 11 bytes left and 4
        // per item, 11 / 4 = 2, so a count of 3 is refused. The minimum must not be zero.
        if (value > left() / minimumBytesPerItem) throw LexiconDerivedCache::DecodeError::truncated();
        return value;
    }
    std::size_t left() const { return bytes_.size() - position_; }
    std::size_t position() const { return position_; }

private:
    std::span<const std::uint8_t> bytes_;
    // Stays between 0 and the size of bytes_, since take checks before it advances; left() relies
    // on that, or its subtraction would wrap.
    std::size_t position_ = 0;
};

// A growing byte buffer.
class Writer {
public:
    void u8(std::uint8_t value) { bytes.push_back(value); }
    void u16(std::uint16_t value) {
        bytes.push_back(static_cast<std::uint8_t>(value));
        bytes.push_back(static_cast<std::uint8_t>(value >> 8));
    }
    void u32(std::uint32_t value) {
        for (int shift = 0; shift < 32; shift += 8)
            bytes.push_back(static_cast<std::uint8_t>(value >> shift));
    }
    void append(std::string_view text) { bytes.insert(bytes.end(), text.begin(), text.end()); }
    void append(std::span<const std::uint8_t> data) { bytes.insert(bytes.end(), data.begin(), data.end()); }

    std::vector<std::uint8_t> bytes;
};

// One section into a map: entries of a word and the indices of its tokens in `table`.
PronunciationMap readSection(Reader& reader, const std::vector<std::string>& table, std::uint8_t width) {
    // The smallest entry is an empty word with no tokens: two uint16 lengths.
    const std::uint32_t entries = reader.count(4);
    PronunciationMap map;
    // The same reservation as in inReadingOrder, so the buckets match the order in which the file
    // lists the words.
    map.reserve(entries);
    for (std::uint32_t e = 0; e < entries; ++e) {
        const std::uint16_t wordLength = reader.u16();
        std::string word = utf8Text(reader.take(wordLength));
        const std::uint16_t tokenCount = reader.u16();
        const auto indices = reader.take(static_cast<std::size_t>(tokenCount) * width);
        std::vector<std::string> tokens;
        tokens.reserve(tokenCount);
        for (std::size_t t = 0; t < tokenCount; ++t) {
            // Two-byte indices are little-endian: 01 01 gives 1 + 256 = 257.
            const std::size_t index =
                width == 1 ? indices[t]
                           : static_cast<std::size_t>(indices[2 * t] | (indices[2 * t + 1] << 8));
            if (index >= table.size()) throw LexiconDerivedCache::DecodeError::badTokenIndex();
            tokens.push_back(table[index]);
        }
        // Two different byte strings can become one word once utf8Text has repaired them, such as
        // FF and FE, which both turn into U+FFFD. The later entry then replaces the earlier one.
        map.insert_or_assign(std::move(word), std::move(tokens));
    }
    return map;
}

using TokenIndex = std::unordered_map<std::string_view, std::uint16_t>;

// The entries in the order of the buckets that a reader's map, made with room for them all, files them
// under. Reading them in that order fills the buckets front to back, where entries in any other order
// cost a cache miss or two each in a map of a hundred thousand words.
std::vector<const PronunciationMap::value_type*> inReadingOrder(const PronunciationMap& map) {
    // This map stays empty and just tells which bucket a word would get; its reservation must
    // equal the one in readSection. The returned pointers refer into map, which has to stay alive
    // and unchanged while they are used.
    PronunciationMap sized;
    sized.reserve(map.size());
    std::vector<std::pair<std::size_t, const PronunciationMap::value_type*>> placed;
    placed.reserve(map.size());
    for (const auto& entry : map) placed.emplace_back(sized.bucket(entry.first), &entry);
    // Words in the same bucket compare equal, so their relative order is unspecified. Two
    // encodings of equal maps can therefore differ in bytes and still decode to the same maps.
    std::sort(placed.begin(), placed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<const PronunciationMap::value_type*> entries;
    entries.reserve(placed.size());
    for (const auto& [bucket, entry] : placed) entries.push_back(entry);
    return entries;
}

// Mirrors readSection field by field. width must be the one encode stored before the sections, and
// index must hold each token of the map. An exceeded limit throws halfway and leaves a partial
// buffer in writer, which encode drops by letting the exception through.
void writeSection(Writer& writer, const PronunciationMap& map, const TokenIndex& index, std::uint8_t width) {
    if (map.size() > std::numeric_limits<std::uint32_t>::max())
        throw LexiconDerivedCache::EncodeError::limitExceeded("entry count");
    writer.u32(static_cast<std::uint32_t>(map.size()));
    for (const auto* entry : inReadingOrder(map)) {
        const auto& [word, tokens] = *entry;
        if (word.size() > std::numeric_limits<std::uint16_t>::max())
            throw LexiconDerivedCache::EncodeError::limitExceeded("word length");
        if (tokens.size() > std::numeric_limits<std::uint16_t>::max())
            throw LexiconDerivedCache::EncodeError::limitExceeded("phoneme count");
        writer.u16(static_cast<std::uint16_t>(word.size()));
        writer.append(word);
        writer.u16(static_cast<std::uint16_t>(tokens.size()));
        for (const auto& token : tokens) {
            const std::uint16_t at = index.at(token);
            // The one-byte cast loses nothing because encode picks width 1 for at most 256 tokens,
            // whose indices end at 255.
            if (width == 1)
                writer.u8(static_cast<std::uint8_t>(at));
            else
                writer.u16(at);
        }
    }
}

std::string describe(LexiconDerivedCache::DecodeError::Kind kind, std::uint32_t value) {
    using Kind = LexiconDerivedCache::DecodeError::Kind;
    switch (kind) {
        case Kind::unsupportedVersion:
            return "format version " + std::to_string(value) + " is not " + std::to_string(kVersion);
        case Kind::badIndexWidth:
            return "token index width " + std::to_string(value);
        case Kind::truncated:
            return "truncated";
        case Kind::badMagic:
            return "not a derived lexicon cache";
        case Kind::keyMismatch:
            return "derived from other JSON bytes or another token filter";
        case Kind::bodyDigestMismatch:
            return "body digest mismatch";
        case Kind::badTokenIndex:
            return "token index out of range";
        case Kind::trailingBytes:
            return "trailing bytes after the last section";
    }
    return "truncated";
}

}  // namespace

LexiconDerivedCache::DecodeError::DecodeError(Kind kind, std::uint32_t value)
    : Error(describe(kind, value)), kind_(kind), value_(value) {}

// The base class is initialised first, so limit is still intact when the message is built and is
// moved from afterwards.
LexiconDerivedCache::EncodeError::EncodeError(std::string limit)
    : Error(limit + " exceeds the format limit"), limit_(std::move(limit)) {}

LexiconDerivedCache::Key::Key(std::span<const std::uint8_t> json, const PhonemeTokenSet& allowedTokens)
    : jsonDigest(sha256(json)) {
    std::vector<std::string_view> sorted(allowedTokens.begin(), allowedTokens.end());
    // std::string_view compares as unsigned bytes: the order of the tokens' Unicode scalars.
    std::sort(sorted.begin(), sorted.end());
    Digest digest(Digest::Algorithm::sha256);
    for (const std::string_view token : sorted) {
        // The length in front of each token keeps sets apart whose joined text is the same: {"ab",
        // "c"} and {"a", "bc"} would otherwise both digest abc.
        const auto length = static_cast<std::uint32_t>(token.size());
        const std::uint8_t prefix[4] = {
            static_cast<std::uint8_t>(length), static_cast<std::uint8_t>(length >> 8),
            static_cast<std::uint8_t>(length >> 16), static_cast<std::uint8_t>(length >> 24)};
        digest.update(std::span<const std::uint8_t>(prefix, 4));
        digest.update(token);
    }
    const std::vector<std::uint8_t> out = digest.finalize();
    std::copy_n(out.begin(), tokenDigest.size(), tokenDigest.begin());
}

LexiconDerivedCache::Key::Key(std::string_view json, const PhonemeTokenSet& allowedTokens)
    : Key(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()),
          allowedTokens) {}

std::string LexiconDerivedCache::Key::fileTag() const {
    // The shortened digests just name the file. decode compares the full ones, so two keys that
    // share a tag still do not accept each other's file.
    return hex(std::span(jsonDigest).first(8)) + "-" + hex(std::span(tokenDigest).first(8));
}

std::string LexiconDerivedCache::Key::hex(std::span<const std::uint8_t> bytes) {
    return Digest::toHex(bytes);
}

fs::path LexiconDerivedCache::url(const fs::path& json, const Key& key) {
    return json.parent_path() / (json.stem().string() + ".derived-" + key.fileTag() + ".bin");
}

// The header checks come first, so a file for another key is refused before its body is hashed.
// The same reader then walks the body, which must end exactly with the second section.
LexiconMaps LexiconDerivedCache::decode(std::span<const std::uint8_t> bytes, const Key& key) {
    Reader reader(bytes);
    if (!std::equal(std::begin(kMagic), std::end(kMagic), reader.take(4).begin()))
        throw DecodeError::badMagic();
    const std::uint32_t version = reader.u32();
    if (version != kVersion) throw DecodeError::unsupportedVersion(version);
    const auto jsonDigest = reader.take(32);
    const auto tokenDigest = reader.take(32);
    if (!std::equal(jsonDigest.begin(), jsonDigest.end(), key.jsonDigest.begin()) ||
        !std::equal(tokenDigest.begin(), tokenDigest.end(), key.tokenDigest.begin())) {
        throw DecodeError::keyMismatch();
    }
    const auto bodyDigest = reader.take(32);
    // The reads above have consumed 4 + 4 + 32 + 32 + 32 = 104 bytes, so the span is known to
    // reach this offset and the cursor now stands at the body.
    const Sha256 actual = sha256(bytes.subspan(kHeaderSize));
    if (!std::equal(bodyDigest.begin(), bodyDigest.end(), actual.begin()))
        throw DecodeError::bodyDigestMismatch();

    const std::uint32_t tokenCount = reader.count(1);
    std::vector<std::string> table;
    table.reserve(tokenCount);
    for (std::uint32_t t = 0; t < tokenCount; ++t) table.push_back(utf8Text(reader.take(reader.u8())));
    const std::uint8_t width = reader.u8();
    // readSection treats any width other than 1 as two bytes, so other values have to stop here.
    if (width != 1 && width != 2) throw DecodeError::badIndexWidth(width);

    LexiconMaps maps;
    maps.lower = readSection(reader, table, width);
    maps.caseSensitive = readSection(reader, table, width);
    if (reader.left() != 0) throw DecodeError::trailingBytes();
    return maps;
}

std::vector<std::uint8_t> LexiconDerivedCache::encode(const LexiconMaps& maps, const Key& key) {
    // The table and the index hold views into the strings of maps, so the maps must not change
    // until the body is written.
    std::vector<std::string_view> table;
    {
        std::unordered_map<std::string_view, bool> seen;
        for (const PronunciationMap* map : {&maps.lower, &maps.caseSensitive})
            for (const auto& entry : *map)
                for (const auto& token : entry.second)
                    if (seen.emplace(token, true).second) table.push_back(token);
    }
    // Comes before the indices are cast to uint16: 65535 tokens end at index 65534, which fits.
    if (table.size() > kMaxTokens) throw EncodeError::limitExceeded("token table");
    std::sort(table.begin(), table.end());
    TokenIndex index;
    index.reserve(table.size());
    for (std::size_t i = 0; i < table.size(); ++i) index.emplace(table[i], static_cast<std::uint16_t>(i));
    // 256 tokens have the indices 0 to 255 and still fit one byte; a 257th needs index 256 and so
    // two bytes. One width serves both sections.
    const std::uint8_t width = table.size() < 257 ? 1 : 2;

    Writer body;
    body.u32(static_cast<std::uint32_t>(table.size()));
    for (const std::string_view token : table) {
        if (token.size() > 255) throw EncodeError::limitExceeded("token length");
        body.u8(static_cast<std::uint8_t>(token.size()));
        body.append(token);
    }
    body.u8(width);
    writeSection(body, maps.lower, index, width);
    writeSection(body, maps.caseSensitive, index, width);

    Writer file;
    file.bytes.reserve(kHeaderSize + body.bytes.size());
    file.append(std::span<const std::uint8_t>(kMagic, 4));
    file.u32(kVersion);
    file.append(key.jsonDigest);
    file.append(key.tokenDigest);
    file.append(sha256(body.bytes));
    file.append(body.bytes);
    // A member of a local object is not moved implicitly on return, so without std::move the whole
    // buffer would be copied.
    return std::move(file.bytes);
}

std::optional<LexiconMaps> LexiconDerivedCache::load(const fs::path& url, const Key& key) {
    std::error_code error;
    // With the error_code overload a status that cannot be read gives false instead of throwing,
    // so it is treated like an absent file.
    if (!fs::exists(url, error)) return std::nullopt;
    try {
        // data keeps the mapping alive while decode reads from it; the maps own copies of their
        // strings, so they outlast it.
        const auto data = platform::foundation::MappedFile::map(url);
        return decode(data->bytes(), key);
    } catch (const std::exception& failure) {
        logger().warning("Ignoring derived lexicon cache " + url.filename().string() + ": " + failure.what());
        return std::nullopt;
    }
}

void LexiconDerivedCache::write(const LexiconMaps& maps, const Key& key, const fs::path& url) {
    const std::string name = url.filename().string();
    try {
        // Encoding finishes before the file is touched, so maps that do not fit leave an existing
        // file as it was.
        const std::vector<std::uint8_t> bytes = encode(maps, key);
        platform::foundation::writeFileAtomically(
            url, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        logger().info("Wrote derived lexicon cache " + name + " (" + std::to_string(bytes.size()) +
                      " bytes)");
    } catch (const std::exception& failure) {
        logger().info("Not caching the derived lexicon " + name + ": " + failure.what());
        // Returning here skips the clean-up, so a failed write deletes no older sibling.
        return;
    }
    removeStaleSiblings(url, key);
}

void LexiconDerivedCache::removeStaleSiblings(const fs::path& url, const Key& key) {
    const std::string name = url.filename().string();
    const std::string tag = key.fileTag();
    const std::string suffix = ".derived-" + tag + ".bin";
    // A url without this key's own suffix is left alone, since the lexicon name cannot be cut from
    // it. From us.derived-TAG.bin the prefix us.derived- remains.
    if (name.size() < suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return;
    const std::string prefix = name.substr(0, name.size() - suffix.size()) + ".derived-";
    const std::string jsonTag = tag.substr(0, 16);

    std::error_code error;
    fs::directory_iterator entries(url.parent_path(), error);
    if (error) return;
    // Paths are collected first and deleted after the loop, because it is unspecified whether a
    // directory iterator still shows entries removed during the walk.
    std::vector<fs::path> stale;
    for (const auto& entry : entries) {
        const std::string sibling = entry.path().filename().string();
        if (sibling == name || !sibling.starts_with(prefix) || !sibling.ends_with(".bin")) continue;
        const std::string_view rest = std::string_view(sibling).substr(prefix.size());
        // Names too short to carry a JSON tag are not ours to judge.
        if (platform::foundation::unicode::graphemeCount(rest) < 17) continue;
        // The same JSON read through another token filter belongs to another engine.
        if (rest.starts_with(jsonTag)) continue;
        stale.push_back(entry.path());
    }
    for (const auto& path : stale) {
        std::error_code removal;
        // remove returns false when the file is already gone, so the log names just the files
        // deleted here.
        if (fs::remove(path, removal) && !removal)
            logger().info("Removed stale derived lexicon cache " + path.filename().string());
    }
}

}  // namespace aurelon
