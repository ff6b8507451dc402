#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "aurelon/shared/download/ModelNames.h"

namespace aurelon {

// The streaming memory of one Sortformer session: the speaker cache (frames chosen to represent
// every speaker heard so far), the FIFO of the most recent encoder frames, their speaker
// probabilities, and the running mean of the embeddings of silent frames. Embeddings are frame-major
// with preEncoderDims values per frame, probabilities frame-major with numSpeakers values per frame.
struct SortformerStreamingState {
    std::vector<float> spkcache;
    std::int64_t spkcacheLength = 0;
    // None until the cache first grows beyond its capacity (filled just before the first compression).
    std::optional<std::vector<float>> spkcachePreds;
    std::vector<float> fifo;
    std::int64_t fifoLength = 0;
    // None until the first chunk enters the FIFO.
    std::optional<std::vector<float>> fifoPreds;
    std::vector<float> meanSilenceEmbedding;
    std::int64_t silenceFrameCount = 0;

    SortformerStreamingState() = default;
    // Empty memory with room reserved for the cache plus one update and the FIFO plus one chunk; the
    // silence mean starts as preEncoderDims zeros.
    explicit SortformerStreamingState(const SortformerConfig& config);

    // Empties everything, the silence mean included (to no values at all).
    void cleanup();

    bool operator==(const SortformerStreamingState&) const = default;
};

// What one streaming update yields: the final probabilities of the chunk's core frames and the
// provisional ones of its right context, both frame-major.
struct StreamingUpdateResult {
    std::vector<float> confirmed;
    std::vector<float> tentative;
    std::int64_t numSpeakers = 4;

    std::int64_t confirmedFrameCount() const {
        return numSpeakers > 0 ? static_cast<std::int64_t>(confirmed.size()) / numSpeakers : 0;
    }
    std::int64_t tentativeFrameCount() const {
        return numSpeakers > 0 ? static_cast<std::int64_t>(tentative.size()) / numSpeakers : 0;
    }
};

}  // namespace aurelon
