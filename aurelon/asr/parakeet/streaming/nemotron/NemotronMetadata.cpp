/*
 * Reads numbers from a model's JSON description and refuses those that would give unusable or
 * oversized arrays. Reading is lenient: integerOr and shapeOr use wholeNumber and return the
 * caller's fallback for a value of the wrong kind. Checking is strict: the two check functions
 * throw through invalid at the first broken rule, naming the key. They rely on boundedCount to
 * limit array sizes without overflowing.
 */
#include "aurelon/asr/parakeet/streaming/nemotron/NemotronMetadata.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "aurelon/shared/ModelOutputs.h"
#include "platform/foundation/BoundedJson.h"
#include "platform/foundation/FileIO.h"

namespace aurelon::nemotron_metadata {

// Without the object test, a document such as a list would pass for one with every key missing,
// because a lookup in it finds nothing and each reader would return its fallback.
nlohmann::json readObject(const std::filesystem::path& file, const std::string& notAnObject) {
    auto document = platform::foundation::parseBoundedJsonOrThrow(platform::foundation::readFile(file));
    if (!document.is_object()) throw ASRError::processingFailed(notAnObject);
    return document;
}

std::optional<std::int64_t> wholeNumber(const nlohmann::json& value) {
    // The library reports unsigned numbers as integers too, so they are excluded here and get
    // their own range test below. The parser stores 8000 as unsigned and -5 as signed.
    if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::nullopt;
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        // 2^63 is the first value past the range; -2^63 is in it.
        if (!std::isfinite(number) || number != std::floor(number) || number >= 9223372036854775808.0 ||
            number < -9223372036854775808.0)
            return std::nullopt;
        // The range test has to come first, since converting a double outside the 64-bit range is
        // undefined behaviour.
        return static_cast<std::int64_t>(number);
    }
    return std::nullopt;
}

std::int64_t integerOr(const nlohmann::json& object, const char* key, std::int64_t fallback) {
    const auto found = object.find(key);
    if (found == object.end()) return fallback;
    // A key that is present but holds text, null or 1.5 is treated like a missing one; no error is
    // raised here.
    return wholeNumber(*found).value_or(fallback);
}

std::vector<std::int64_t> shapeOr(const nlohmann::json& object, const char* key,
                                  std::vector<std::int64_t> fallback) {
    const auto found = object.find(key);
    // An empty list is not replaced by the fallback: it comes back as an empty shape.
    if (found == object.end() || !found->is_array()) return fallback;
    std::vector<std::int64_t> shape;
    shape.reserve(found->size());
    for (const auto& element : *found) {
        const auto dimension = wholeNumber(element);
        // One bad element discards the whole list, so [1, 70.5, 8] gives the fallback and never a
        // shape with a dimension missing.
        if (!dimension) return fallback;
        shape.push_back(*dimension);
    }
    return shape;
}

std::int64_t saturatingProduct(std::int64_t a, std::int64_t b) {
    std::int64_t result = 0;
    if (!__builtin_mul_overflow(a, b, &result)) return result;
    // A product that overflows has no zero factor, so the signs alone decide the direction: the
    // minimum times -1 clamps to the maximum.
    return (a < 0) != (b < 0) ? std::numeric_limits<std::int64_t>::min()
                              : std::numeric_limits<std::int64_t>::max();
}

std::int64_t saturatingSum(std::int64_t a, std::int64_t b) {
    std::int64_t result = 0;
    if (!__builtin_add_overflow(a, b, &result)) return result;
    // A sum can overflow only when both terms have the same sign, so looking at one is enough.
    return a < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

std::string shapeText(const std::vector<std::int64_t>& shape) {
    return ModelOutputs::shapeText(shape);
}

void invalid(const std::string& key, const std::string& problem) {
    throw ASRError::processingFailed("Invalid metadata.json: " + key + " " + problem);
}

std::optional<std::int64_t> boundedCount(const std::vector<std::int64_t>& shape, std::int64_t limit) {
    std::int64_t count = 1;
    for (const std::int64_t dimension : shape) {
        // Dividing the limit avoids a product that could overflow. count stays between 1 and the
        // limit, so the division is never by zero. With a limit of 2^28 and a count of 1024, a
        // dimension of 262144 is accepted and 262145 is not. An empty shape counts as 1.
        if (dimension < 1 || dimension > limit / count) return std::nullopt;
        count *= dimension;
    }
    return count;
}

void checkChunkGeometry(std::int64_t chunkMelFrames, std::int64_t preEncodeCache, std::int64_t totalMelFrames,
                        std::int64_t melFeatures) {
    constexpr std::int64_t int32Max = std::numeric_limits<std::int32_t>::max();
    // There are 160 samples to a mel frame, so the largest chunk is 13421772 frames, or 2147483520
    // samples. This bound also keeps chunkMelFrames + 1 below from overflowing.
    if (chunkMelFrames < 1 || chunkMelFrames > int32Max / 160)
        invalid("chunk_mel_frames", "must be a positive number of frames whose samples fit in 32 bits");
    if (preEncodeCache < 0) invalid("pre_encode_cache", "must not be negative");
    // The second condition matters when pre_encode_cache is 0, where a total of 0 would pass the
    // first.
    if (totalMelFrames < preEncodeCache || totalMelFrames < 1)
        invalid("total_mel_frames", "must be at least pre_encode_cache and at least 1");
    if (melFeatures < 1) invalid("mel_features", "must be positive");
    // The filterbank, the encoder input and a chunk's mel array.
    if (!boundedCount({melFeatures, 257}, maxArrayElements) ||
        !boundedCount({melFeatures, totalMelFrames}, maxArrayElements) ||
        !boundedCount({melFeatures, chunkMelFrames + 1}, maxArrayElements))
        invalid("mel_features", "makes mel arrays too large");
}

void checkCachesAndDecoder(const std::vector<std::int64_t>& cacheChannelShape,
                           const std::vector<std::int64_t>& cacheTimeShape, std::int64_t decoderLayers,
                           std::int64_t decoderHidden) {
    const auto checkCache = [](const std::vector<std::int64_t>& shape, const char* key) {
        // The rank has its own test because boundedCount accepts any number of dimensions, even
        // none.
        if (shape.size() != 4) invalid(key, "must have four dimensions");
        if (!boundedCount(shape, maxArrayElements))
            invalid(key, "must have positive dimensions and at most " + std::to_string(maxArrayElements) +
                             " elements");
    };
    checkCache(cacheChannelShape, "cache_channel_shape");
    checkCache(cacheTimeShape, "cache_time_shape");
    if (decoderLayers < 1) invalid("decoder_layers", "must be positive");
    if (decoderHidden < 1) invalid("decoder_hidden", "must be positive");
    // Both factors are known to be positive here, so a refusal can only mean that their product is
    // too large.
    if (!boundedCount({decoderLayers, decoderHidden}, maxArrayElements))
        invalid("decoder_hidden", "makes the decoder state too large");
}

}  // namespace aurelon::nemotron_metadata
