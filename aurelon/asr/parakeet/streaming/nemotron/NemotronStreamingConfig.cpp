/*
 * Fills the configuration from a metadata document and checks it as a separate, later step.
 * Reading is lenient and replaces an unusable entry by its fallback; validation is strict and
 * throws at the first problem. A constructed object may therefore still hold unusable numbers
 * until validateForStreaming() has passed.
 */
#include "aurelon/asr/parakeet/streaming/nemotron/NemotronStreamingConfig.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "aurelon/asr/parakeet/streaming/nemotron/NemotronMetadata.h"

namespace aurelon {

using namespace nemotron_metadata;

NemotronStreamingConfig::NemotronStreamingConfig(const std::filesystem::path& metadataUrl) {
    // Only this call rejects a document as a whole; the lookups below fall back key by key.
    const auto document = readObject(metadataUrl, "Invalid metadata.json format");
    sampleRate = integerOr(document, "sample_rate", 16000);
    melFeatures = integerOr(document, "mel_features", 128);
    chunkMelFrames = integerOr(document, "chunk_mel_frames", 112);
    chunkMs = integerOr(document, "chunk_ms", 1120);
    preEncodeCache = integerOr(document, "pre_encode_cache", 9);
    totalMelFrames = integerOr(document, "total_mel_frames", 121);
    vocabSize = integerOr(document, "vocab_size", 1024);
    blankIdx = integerOr(document, "blank_idx", 1024);
    encoderDim = integerOr(document, "encoder_dim", 1024);
    decoderHidden = integerOr(document, "decoder_hidden", 640);
    decoderLayers = integerOr(document, "decoder_layers", 2);
    cacheChannelShape = shapeOr(document, "cache_channel_shape", {1, 24, 70, 1024});
    cacheTimeShape = shapeOr(document, "cache_time_shape", {1, 24, 1024, 8});
}

std::int64_t NemotronStreamingConfig::chunkSamples() const {
    // The factor is fixed and does not follow sampleRate: 112 frames give 17,920 samples.
    return saturatingProduct(chunkMelFrames, 160);
}

void NemotronStreamingConfig::validateForStreaming() const {
    // Stops the build if the public limit and the one the shared checks use ever differ.
    static_assert(maxArrayElements == nemotron_metadata::maxArrayElements);
    constexpr std::int64_t int32Max = std::numeric_limits<std::int32_t>::max();
    constexpr std::int64_t int32Min = std::numeric_limits<std::int32_t>::min();
    checkChunkGeometry(chunkMelFrames, preEncodeCache, totalMelFrames, melFeatures);
    // Tests the range only, so negative values pass.
    if (vocabSize < int32Min || vocabSize > int32Max) invalid("vocab_size", "must be a 32-bit integer");
    if (blankIdx < int32Min || blankIdx > int32Max) invalid("blank_idx", "must be a 32-bit integer");
    checkCachesAndDecoder(cacheChannelShape, cacheTimeShape, decoderLayers, decoderHidden);
}

}  // namespace aurelon
