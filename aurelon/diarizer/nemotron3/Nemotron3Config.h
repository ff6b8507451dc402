#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace aurelon {

// The settings of the Nemotron 3 diarizer. Time is counted in encoder frames of `subsamplingFactor`
// mel frames (80 ms); its output frames are 10 ms (`upsampleFactor` per encoder frame). The model
// geometry (static members) is fixed; chunk, FIFO and cache sizes and the cache scoring are settings.
struct Nemotron3Config {
    static constexpr std::int64_t numSpeakers = 8;
    static constexpr std::int64_t preEncoderDims = 512;
    static constexpr std::int64_t subsamplingFactor = 8;
    static constexpr std::int64_t melFeatures = 128;
    static constexpr std::int64_t sampleRate = 16000;
    static constexpr std::int64_t upsampleFactor = 8;

    std::int64_t chunkLen = 0;
    std::int64_t chunkLeftContext = 0;
    std::int64_t chunkRightContext = 0;
    std::int64_t fifoLen = 0;
    std::int64_t spkcacheLen = 0;
    std::int64_t spkcacheUpdatePeriod = 0;
    float silenceThreshold = 0.2f;  // carried, not read
    float predScoreThreshold = 0.25f;
    float scoresBoostLatest = 0.05f;
    float strongBoostRate = 0.75f;
    float weakBoostRate = 1.5f;
    float minPosScoresRate = 0.5f;
    std::int64_t spkcacheSilFramesPerSpk = 1;
    static constexpr std::int64_t maxIndex = 99999;  // "no frame" in the cache's top-k selection
    bool debugMode = false;                          // carried, not read
    std::string modelFileName;
    bool splitGraph = false;

    Nemotron3Config(std::int64_t chunkLen, std::int64_t chunkLeftContext, std::int64_t chunkRightContext,
                    std::int64_t fifoLen, std::int64_t spkcacheLen, std::int64_t spkcacheUpdatePeriod,
                    std::string modelFileName, bool splitGraph);

    // Encoder frames of one chunk with both contexts, and the same in mel frames.
    std::int64_t chunkEncFrames() const { return chunkLen + chunkLeftContext + chunkRightContext; }
    std::int64_t chunkMelFrames() const { return chunkEncFrames() * subsamplingFactor; }
    // Rows of one model step: speaker cache, FIFO, chunk.
    std::int64_t packedFrames() const { return spkcacheLen + fifoLen + chunkEncFrames(); }
    // The repository folder that holds the bundle: "split" or "monolithic/v2".
    std::string hubSubdirectory() const { return splitGraph ? "split" : "monolithic/v2"; }
    static constexpr float outputFrameSeconds = 0.01f;
    double chunkSeconds() const { return static_cast<double>(chunkLen * subsamplingFactor) * 0.01; }
    double latencySeconds() const {
        return static_cast<double>((chunkLen + chunkRightContext) * subsamplingFactor) * 0.01;
    }

    static const Nemotron3Config& offline();
    static const Nemotron3Config& low();
    static const Nemotron3Config& veryLow();
    static const Nemotron3Config& summitLow();
    static const Nemotron3Config& fast();
    static const Nemotron3Config& fast24();
    static const Nemotron3Config& fast32();
    static const Nemotron3Config& fast128();
    static const Nemotron3Config& efficient();

    // The preset of a name ("offline", "low", ..., "c256-split"), compared exactly. A "-int8" suffix
    // names the same preset with its int8 bundle ("_int8.mlmodelc"); none for anything else.
    static std::optional<Nemotron3Config> preset(std::string_view name);
    // Every name preset() accepts without the suffix, in table order.
    static std::vector<std::string> presetNames();

    bool operator==(const Nemotron3Config&) const = default;
};

// The streaming memory of one audio stream: the speaker cache and the FIFO of pre-encoder
// embeddings (row-major, preEncoderDims per row; rows past the valid lengths are zero) with the
// speaker probabilities of their rows (frame-major, numSpeakers per row).
struct Nemotron3StreamingState {
    std::vector<float> spkcache;
    std::int64_t spkcacheLength = 0;
    std::vector<float> spkcachePreds;
    bool spkcacheCompressed = false;
    std::vector<float> fifo;
    std::int64_t fifoLength = 0;
    std::vector<float> fifoPreds;

    explicit Nemotron3StreamingState(const Nemotron3Config& config);
    bool operator==(const Nemotron3StreamingState&) const = default;
};

// Speaker probabilities of one chunk at 10 ms, frame-major.
struct Nemotron3ChunkResult {
    std::vector<float> probabilities;
    std::int64_t frameCount = 0;
    std::int64_t numSpeakers = 0;
    bool operator==(const Nemotron3ChunkResult&) const = default;
};

struct Nemotron3Segment {
    std::int64_t speakerIndex = 0;
    float startSeconds = 0;
    float endSeconds = 0;
    bool operator==(const Nemotron3Segment&) const = default;
};

}  // namespace aurelon
