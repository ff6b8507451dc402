#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace aurelon {

// The numbers that describe one tier's English Nemotron model: audio and mel geometry of a chunk,
// vocabulary and blank, encoder and decoder sizes, and the shapes of the encoder caches. The default
// values are those of the 2240 ms tier; a tier's "metadata.json" replaces them.
//
//   NemotronStreamingConfig config(folder / "metadata.json");   // keys it lacks take fallbacks
//   config.validateForStreaming();                              // before a recogniser relies on it
struct NemotronStreamingConfig {
    std::int64_t sampleRate = 16000;
    std::int64_t melFeatures = 128;     // mel bands per frame
    std::int64_t chunkMelFrames = 224;  // mel frames (10 ms each) of new audio per chunk
    std::int64_t chunkMs = 2240;
    std::int64_t preEncodeCache = 9;    // mel frames of the previous chunk in front of each chunk
    std::int64_t totalMelFrames = 233;  // mel frames of one encoder input (carried frames plus chunk)
    std::int64_t vocabSize = 1024;
    std::int64_t blankIdx = 1024;  // one past the last token id with the built-in values
    std::int64_t encoderDim = 1024;
    std::int64_t decoderHidden = 640;  // width of the prediction network's recurrent states
    std::int64_t decoderLayers = 2;
    std::vector<std::int64_t> cacheChannelShape{1, 24, 70, 1024};
    std::vector<std::int64_t> cacheTimeShape{1, 24, 1024, 8};

    // The 2240 ms values.
    NemotronStreamingConfig() = default;
    // Reads "metadata.json". A read or JSON syntax error is passed on; a document that is not an
    // object is ASRError::processingFailed("Invalid metadata.json format"). A key that is missing or
    // holds anything but a whole number (a shape: anything but a list of whole numbers) gives the field
    // its fallback: the values above, except chunkMelFrames 112, chunkMs 1120 and totalMelFrames 121
    // (the 1120 ms tier). No fallback depends on another key, and no value is range-checked here.
    explicit NemotronStreamingConfig(const std::filesystem::path& metadataUrl);

    // Audio samples of one chunk: chunkMelFrames x 160 (saturating at the 64-bit maximum).
    std::int64_t chunkSamples() const;

    // Whether a streaming recogniser can run this configuration: a positive chunk whose samples fit in
    // 32 bits, a non-negative pre-encode cache with totalMelFrames at least that (and at least 1), a
    // positive band count, vocabulary size and blank id in the 32-bit range, rank-4 cache shapes and
    // a decoder state with positive dimensions, and no array of more than maxArrayElements. Otherwise
    // ASRError::processingFailed("Invalid metadata.json: <key> <what is wrong>").
    void validateForStreaming() const;
    static constexpr std::int64_t maxArrayElements = std::int64_t{1} << 28;

    bool operator==(const NemotronStreamingConfig&) const = default;
};

}  // namespace aurelon
