/*
 * Turns the raw files of a pack's constants_bin folder into float vectors, a tokenizer and voice
 * snapshots, refusing bad sizes and layouts before a result is returned. load reads the shared
 * constants; loadVoice reduces a voice name to a file name and hands the file's bytes to
 * parseVoiceSnapshot. That function gets the tensor table from parseSafetensors, then checks layer
 * numbering, shapes and types before copying numbers out. Refusals are thrown as LoadError, whose
 * message is composed once by describe. Apart from the logger, nothing is kept between calls, so
 * they need no particular order.
 */
#include "aurelon/tts/pockettts/assets/PocketTtsConstantsLoader.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/SafetensorsIndex.h"
#include "aurelon/tts/pockettts/PocketTtsConstants.h"
#include "aurelon/tts/pockettts/tokenizer/SentencePieceProto.h"
#include "platform/foundation/BoundedJson.h"
#include "platform/foundation/FileIO.h"
#include "platform/foundation/Unicode.h"

namespace aurelon::PocketTtsConstantsLoader {
namespace {

namespace fs = std::filesystem;
namespace unicode = platform::foundation::unicode;

// The files hold little-endian numbers, as every machine this runs on does.
static_assert(std::endian::native == std::endian::little);

// Built on first use and shared afterwards; the language makes that first construction
// thread-safe.
const AppLogger& logger() {
    static const AppLogger instance("PocketTtsConstantsLoader");
    return instance;
}

// Builds the message handed to the Error base. Only invalidSize shows the two numbers, as in
// "bos_emb (expected 32, found 31)"; the other kinds leave them out.
std::string describe(LoadError::Kind kind, const std::string& text, std::int64_t expected,
                     std::int64_t actual) {
    switch (kind) {
        case LoadError::Kind::fileNotFound:
            return "PocketTTS constants file not found: " + text;
        case LoadError::Kind::invalidSize:
            return text + " (expected " + std::to_string(expected) + ", found " + std::to_string(actual) +
                   ")";
        case LoadError::Kind::malformed:
            return text;
        case LoadError::Kind::tokenizerLoadFailed:
            return "PocketTTS tokenizer could not be loaded: " + text;
    }
    // Reached only by a value outside the enum, since each named kind returns above.
    return text;
}

// Whole floats of raw bytes; up to three trailing bytes are ignored.
std::vector<float> floatsOf(std::string_view bytes) {
    std::vector<float> values(bytes.size() / 4);
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes. Copying also avoids reading floats through a pointer that may not be aligned for
    // them.
    if (!values.empty()) std::memcpy(values.data(), bytes.data(), values.size() * sizeof(float));
    return values;
}

// Rounds down just as floatsOf does, so a size check made with this count matches the length of
// the vector built later. Signed because LoadError carries signed numbers.
std::int64_t floatCount(const std::string& bytes) {
    return static_cast<std::int64_t>(bytes.size() / 4);
}

// A path ending in a slash has an empty filename, so its parent is used: "packs/english/" gives
// "english" rather than an empty log entry.
std::string lastPathComponent(const fs::path& path) {
    return (path.has_filename() ? path : path.parent_path()).filename().string();
}

// "[2, 1, 5, 16, 64]"
template <typename Numbers>
std::string listText(const Numbers& numbers) {
    std::string out = "[";
    for (const auto& number : numbers) {
        // Length 1 means only the bracket has been written, so the first number gets no comma
        // before it.
        if (out.size() > 1) out += ", ";
        out += std::to_string(number);
    }
    return out + "]";
}

// A layer index as a decimal integer with an optional sign; anything else gives nothing.
std::optional<std::int64_t> layerIndex(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Catches both an empty text and a lone sign.
    if (text.empty()) return std::nullopt;
    std::uint64_t magnitude = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // Stops before the multiplication could wrap. The bound is chosen for the largest digit,
        // 9, so a few values at the very top of the unsigned range are refused early; they would
        // exceed the signed range anyway.
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - 9) / 10) return std::nullopt;
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
    }
    const auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    // The negative side reaches one further than the positive: 9223372036854775808 is accepted
    // after "-" and refused without it.
    if (magnitude > largest + (negative ? 1 : 0)) return std::nullopt;
    // The smallest value is returned as a constant because its magnitude does not fit a signed
    // 64-bit number and so cannot be negated after the cast.
    if (negative)
        return magnitude == largest + 1 ? std::numeric_limits<std::int64_t>::min()
                                        : -static_cast<std::int64_t>(magnitude);
    return static_cast<std::int64_t>(magnitude);
}

}  // namespace

// Works in two passes: it first collects the cache and offset tensors by layer number and checks
// the set as a whole, then checks and copies each layer. The result owns its numbers, so `bytes`
// need not outlive the call.
PocketTtsVoiceCacheSnapshot parseVoiceSnapshot(std::string_view bytes, std::string_view label) {
    const auto tensors = parseSafetensors(bytes, label);
    const std::string file = std::string(label) + ".safetensors: ";

    static constexpr std::string_view prefix = "transformer.layers.";
    // The pointers refer into `tensors`, which must stay alive and unchanged until the copying is
    // done. Integer keys sort layer 2 before layer 10, which sorting by name would not. Two
    // spellings of one index, such as "+1" and "1", share a key, and the later one in name order
    // is kept.
    std::map<std::int64_t, const SafetensorsTensor*> caches, offsets;
    for (const auto& [name, tensor] : tensors) {
        if (!std::string_view(name).starts_with(prefix)) continue;
        const std::string_view rest = std::string_view(name).substr(prefix.size());
        const std::size_t dot = rest.find('.');
        // Tensors whose names do not fit the pattern are passed over, not refused, so extra
        // entries in a voice file do no harm.
        if (dot == std::string_view::npos) continue;
        const auto index = layerIndex(rest.substr(0, dot));
        if (!index) continue;
        // The role keeps its leading dot and must match in full, so ".self_attn/cache_extra" is
        // not taken for a cache.
        const std::string_view role = rest.substr(dot);
        if (role == ".self_attn/cache")
            caches[*index] = &tensor;
        else if (role == ".self_attn/offset")
            offsets[*index] = &tensor;
    }

    if (caches.empty())
        throw LoadError::invalidSize(file + "no transformer.layers.*.self_attn/cache entries", 1, 0);
    std::vector<std::int64_t> cacheLayers, offsetLayers;
    for (const auto& entry : caches) cacheLayers.push_back(entry.first);
    for (const auto& entry : offsets) offsetLayers.push_back(entry.first);
    // Comparing the sorted index lists guarantees an offset for each cache, which the lookup by
    // index in the copying loop depends on.
    if (cacheLayers != offsetLayers)
        throw LoadError::malformed(file + "cache/offset layer indices differ (caches: " +
                                   listText(cacheLayers) + ", offsets: " + listText(offsetLayers) + ")");
    // Layers must run 0, 1, 2 and so on, because the snapshot stores them by position and drops
    // their numbers. With layers 0, 1 and 3 the loop stops at k = 2 and reports expected 2, found
    // 3.
    for (std::size_t k = 0; k < cacheLayers.size(); ++k) {
        if (cacheLayers[k] != static_cast<std::int64_t>(k))
            throw LoadError::invalidSize(
                file + "layer indices not contiguous (gap at " + std::to_string(k) + ")",
                static_cast<std::int64_t>(k), cacheLayers[k]);
    }

    // Layer 0 is certain to exist after the check above, and its shape becomes the reference for
    // the rest. Only the third dimension may vary; its upper limit keeps the cast to int below
    // from losing bits.
    const std::vector<std::int64_t>& shape = caches.at(0)->shape;
    if (shape.size() != 5 || shape[0] != 2 || shape[1] != 1 || shape[3] != 16 || shape[4] != 64 ||
        shape[2] > std::numeric_limits<int>::max())
        throw LoadError::malformed(file + "unexpected cache shape " + listText(shape));

    PocketTtsVoiceCacheSnapshot snapshot;
    snapshot.cacheSeqLen = static_cast<int>(shape[2]);
    for (const auto& [index, cache] : caches) {
        const std::string layer = std::to_string(index);
        if (cache->shape != shape)
            throw LoadError::malformed(file + "cache shape mismatch at layer " + layer + " (" +
                                       listText(cache->shape) + " vs " + listText(shape) + ")");
        // The type must be settled before the bytes are read as floats, as floatsOf would turn any
        // other type into meaningless numbers.
        if (cache->dtype != "F32")
            throw LoadError::malformed(file + "layer " + layer + " cache dtype " + cache->dtype +
                                       " (want F32)");
        PocketTtsVoiceCacheSnapshot::LayerCache entry;
        // byteOffset counts from the start of the whole file, not from the end of the header, so
        // it indexes `bytes` directly.
        entry.cache = floatsOf(bytes.substr(static_cast<std::size_t>(cache->byteOffset),
                                            static_cast<std::size_t>(cache->byteCount)));
        const SafetensorsTensor& offset = *offsets.at(index);
        // The counter is read from the tensor's first 8 bytes, so a shorter tensor is refused too.
        if (offset.dtype != "I64" || offset.shape != std::vector<std::int64_t>{1} || offset.byteCount < 8)
            throw LoadError::malformed(file + "layer " + layer + " offset shape/dtype unexpected (" +
                                       listText(offset.shape) + ", " + offset.dtype + ")");
        // Copied bytewise because the tensor may begin at an address not aligned for a 64-bit
        // integer.
        std::memcpy(&entry.offset, bytes.data() + offset.byteOffset, sizeof(std::int64_t));
        snapshot.layers.push_back(std::move(entry));
    }
    return snapshot;
}

// The base class is initialised first, so describe reads `text` before it is moved into text_.
// Passing the moved string to describe instead would lose the message.
LoadError::LoadError(Kind kind, std::string text, std::int64_t expected, std::int64_t actual)
    : Error(describe(kind, text, expected, actual)),
      kind_(kind),
      text_(std::move(text)),
      expected_(expected),
      actual_(actual) {}

PocketTtsConstantsBundle load(const fs::path& packRoot) {
    const fs::path folder = packRoot / "constants_bin";
    PocketTtsConstantsBundle bundle;

    const fs::path bosFile = folder / "bos_emb.bin";
    if (!fs::exists(bosFile)) throw LoadError::fileNotFound("bos_emb");
    const std::string bos = platform::foundation::readFile(bosFile);
    // The comparison is in whole floats, not bytes: 130 bytes count as 32 and pass, while 132
    // bytes count as 33 and are refused.
    if (floatCount(bos) != PocketTtsConstants::latentDim)
        throw LoadError::invalidSize("bos_emb", PocketTtsConstants::latentDim, floatCount(bos));
    bundle.bosEmbedding = floatsOf(bos);

    const fs::path tableFile = folder / "text_embed_table.bin";
    if (!fs::exists(tableFile)) throw LoadError::fileNotFound("text_embed_table");
    const std::string table = platform::foundation::readFile(tableFile);
    // Zero is a multiple of any row width, so the length test is what refuses a table without a
    // single float. The expected number in the error is the width of one row, not a full table
    // size: 4101 bytes report expected 1024, found 1025.
    if (table.size() < 4 || floatCount(table) % PocketTtsConstants::embeddingDim != 0)
        throw LoadError::invalidSize("text_embed_table", PocketTtsConstants::embeddingDim, floatCount(table));
    bundle.textEmbedTable = floatsOf(table);

    const fs::path tokenizerFile = folder / "tokenizer.model";
    if (!fs::exists(tokenizerFile)) throw LoadError::fileNotFound("tokenizer.model");
    try {
        // Only the reader's own parse error is translated; a failure to read the file leaves as it
        // is.
        bundle.tokenizer = SentencePieceTokenizer(platform::foundation::readFile(tokenizerFile));
    } catch (const SentencePieceProto::ParseError& error) {
        throw LoadError::tokenizerLoadFailed(error.what());
    }

    bundle.bosBeforeVoice = loadBosBeforeVoiceIfPresent(folder);
    logger().info("Loaded PocketTTS constants from " + lastPathComponent(packRoot));
    return bundle;
}

// Only absence gives an empty result. A file that is there but has the wrong size throws, which
// makes load fail as a whole.
std::optional<std::vector<float>> loadBosBeforeVoiceIfPresent(const fs::path& constantsFolder) {
    const fs::path file = constantsFolder / "bos_before_voice.bin";
    if (!fs::exists(file)) {
        logger().debug(
            "PocketTTS constants_bin/bos_before_voice.bin not present; cloned-voice v1 prefill will fail "
            "until "
            "the language pack is updated");
        return std::nullopt;
    }
    std::string bytes;
    try {
        bytes = platform::foundation::readFile(file);
    } catch (const std::system_error&) {
        // The file may vanish between the check above and the read; that is reported as missing,
        // while other read errors are passed on unchanged.
        if (!fs::exists(file)) throw LoadError::fileNotFound("bos_before_voice");
        throw;
    }
    if (floatCount(bytes) != PocketTtsConstants::embeddingDim)
        throw LoadError::invalidSize("bos_before_voice", PocketTtsConstants::embeddingDim, floatCount(bytes));
    return floatsOf(bytes);
}

// Dropping characters can make different names equal: "al-ba." and "../alba" both give "alba".
// Letters outside ASCII are kept, so "Zoë_2" is unchanged.
std::string safeVoiceName(std::string_view name) {
    // Only letters, numbers and "_" survive, so the name cannot leave the folder.
    std::string safe;
    for (char32_t c : unicode::toCodePoints(name))
        if (c == U'_' || unicode::isLetter(c) || unicode::isNumeric(c)) unicode::appendUtf8(safe, c);
    return safe;
}

PocketTtsVoiceData loadVoice(std::string_view name, const fs::path& packRoot) {
    const std::string safe = safeVoiceName(name);
    // Without this check a name such as "---" would look for a file called just ".safetensors".
    // The error quotes the name as given, since nothing is left of the reduced one.
    if (safe.empty()) throw LoadError::fileNotFound("invalid voice name: " + std::string(name));

    const fs::path file = packRoot / "constants_bin" / (safe + ".safetensors");
    if (!fs::exists(file)) throw LoadError::fileNotFound(safe + ".safetensors");
    PocketTtsVoiceCacheSnapshot snapshot = parseVoiceSnapshot(platform::foundation::readFile(file), safe);
    logger().info("Loaded PocketTTS voice '" + safe + "' from safetensors (" +
                  std::to_string(snapshot.layers.size()) +
                  " layers, seq=" + std::to_string(snapshot.cacheSeqLen) + ")");
    // The empty prompt and length 0 mark a voice that carries its state in the snapshot instead.
    return PocketTtsVoiceData{{}, 0, std::move(snapshot)};
}

// Leaves the parsing to indexSafetensors and translates its fault into a LoadError that names the
// file. The returned entries hold positions, not data, so callers still need `bytes` to read
// values.
std::map<std::string, SafetensorsTensor> parseSafetensors(std::string_view bytes,
                                                          std::string_view fileLabel) {
    auto indexed = indexSafetensors(bytes, {.skipNonObjectEntries = true});
    if (auto* tensors = std::get_if<SafetensorsIndex>(&indexed)) return std::move(*tensors);

    const std::string file = std::string(fileLabel) + ".safetensors: ";
    const auto size = static_cast<std::int64_t>(bytes.size());
    const auto& failure = std::get<SafetensorsFault>(indexed);
    const std::string quoted = "'" + failure.name + "'";
    using Kind = SafetensorsFault::Kind;
    switch (failure.kind) {
        case Kind::truncated:
            // The 8 is the length field that starts the file; anything shorter cannot even state
            // its header size.
            throw LoadError::invalidSize(file + "too small", 8, size);
        case Kind::lengthNegative:
            throw LoadError::invalidSize(
                file + "header length " + std::to_string(static_cast<std::uint64_t>(failure.headerLength)) +
                    " exceeds Int.max",
                std::numeric_limits<std::int64_t>::max(), size);
        case Kind::lengthPastFile:
            throw LoadError::invalidSize(file + "header overflow", size, failure.headerLength);
        case Kind::tooDeep:
            throw LoadError::malformed(file + "header JSON parse failed: nested deeper than " +
                                       std::to_string(platform::foundation::kMaxJsonDepth) + " levels");
        case Kind::jsonSyntax:
            try {
                // The stored exception is thrown again only to get at its message; one that is not
                // a JSON exception passes through.
                std::rethrow_exception(failure.jsonError);
            } catch (const nlohmann::json::exception& error) {
                throw LoadError::malformed(file + "header JSON parse failed: " + error.what());
            }
        case Kind::notObject:
            throw LoadError::malformed(file + "header is not a JSON object");
        case Kind::entryNotObject:
        case Kind::entryIncomplete:
            throw LoadError::malformed(file + "malformed entry " + quoted);
        case Kind::badShape:
            throw LoadError::malformed(file + "bad shape for " + quoted);
        case Kind::badOffsets:
            throw LoadError::malformed(file + "bad offsets for " + quoted);
        case Kind::negativeSpan:
            throw LoadError::invalidSize(file + "negative span for " + quoted, failure.begin, failure.end);
        case Kind::pastDataArea:
            throw LoadError::invalidSize(file + "tensor " + quoted + " overflows file", size,
                                         8 + failure.headerLength + failure.end);
    }
    throw LoadError::malformed(file + "header is not a JSON object");
}

}  // namespace aurelon::PocketTtsConstantsLoader
