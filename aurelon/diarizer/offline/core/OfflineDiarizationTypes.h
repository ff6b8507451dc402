#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace aurelon {

// Values the stages of whole-recording diarization hand to one another. A window (chunk) of audio
// yields F frames; the segmentation scores K powerset classes per frame; each window has S = 3
// local speaker slots, whose indices mean something only within that window. All are plain values,
// safe to copy between threads.

// One window's segmentation, streamed from the segmentation to the embedding extraction.
struct SegmentationChunk {
    std::int64_t chunkIndex = 0;                     // from 0, in recording order
    double chunkOffsetSeconds = 0;                   // window start sample / sample rate
    double frameDuration = 0;                        // seconds per output frame (window duration / F)
    std::vector<std::vector<float>> logProbs;        // F rows of K class log-probabilities
    std::vector<std::vector<float>> speakerWeights;  // F rows of S weights: 1 when in the winning class

    bool operator==(const SegmentationChunk&) const = default;
};

// The segmentation of a whole recording, window by window.
struct SegmentationOutput {
    std::vector<std::vector<std::vector<float>>> logProbs;        // per window: F rows of K
    std::vector<std::vector<std::vector<float>>> speakerWeights;  // per window: F rows of S
    std::int64_t numChunks = 0;
    std::int64_t numFrames = 0;        // F
    std::int64_t numSpeakers = 0;      // S
    std::vector<double> chunkOffsets;  // start of each window, seconds
    double frameDuration = 0;

    bool operator==(const SegmentationOutput&) const = default;
};

// A chunk handler's answer to each window it receives.
enum class SegmentationChunkContinuation {
    proceed,  // keep delivering windows
    stop,     // deliver no more windows (the segmentation itself still runs to the end)
};

// The embedding of one local speaker in one window.
struct TimedEmbedding {
    std::int64_t chunkIndex = 0;
    std::int64_t speakerIndex = 0;    // local slot, 0 to 2
    std::int64_t startFrame = 0;      // first frame whose mask weight exceeds 0.001 (0 when none does)
    std::int64_t endFrame = 0;        // last such frame (startFrame when none does)
    std::vector<float> frameWeights;  // the mask that weighted the embedding, one value per frame
    double startTime = 0;             // window offset + frame duration x startFrame
    double endTime = 0;               // window offset + frame duration x (endFrame + 1)
    std::vector<float> embedding256;
    std::vector<double> rho128;  // PLDA features of the embedding

    bool operator==(const TimedEmbedding&) const = default;
};

// The result of VBx clustering, possibly re-clustered to meet speaker-count bounds.
struct VBxOutput {
    // A cluster weight at or below this does not count as an active cluster.
    static constexpr double activeClusterEpsilon = 1e-7;

    std::vector<std::vector<double>> gamma;  // N rows of M responsibilities, each summing to 1
    std::vector<double> pi;                  // M cluster weights summing to 1
    // One row of one label per training embedding.
    std::vector<std::vector<std::int64_t>> hardClusters;
    // Cluster centres in embedding space; empty unless the speaker-count step re-clustered.
    std::vector<std::vector<double>> centroids;
    std::int64_t numClusters = 0;  // M
    std::vector<double> elbos;     // evidence lower bound after each iteration, oldest first
    bool wasAdjusted = false;      // the speaker-count step re-clustered the result
    std::optional<std::int64_t> originalClusterCount;  // the count that broke the bounds

    // The weights in pi above activeClusterEpsilon; numClusters when pi is empty.
    std::int64_t activeClusterCount() const;
    // The number of distinct row-wise argmaxes of gamma (first maximum wins, NaN never replaces,
    // empty rows skipped); activeClusterCount() when no row contributes.
    std::int64_t assignedClusterCount() const;

    bool operator==(const VBxOutput&) const = default;
};

}  // namespace aurelon
