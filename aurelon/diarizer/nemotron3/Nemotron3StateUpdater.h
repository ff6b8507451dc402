#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "aurelon/diarizer/nemotron3/Nemotron3Config.h"

namespace aurelon {

// Turns one model step into the chunk's 10 ms speaker probabilities and advances the streaming
// memory: the chunk's new embeddings enter the FIFO, frames that overflow it move into the speaker
// cache, and an overflowing cache is compressed back to its capacity by keeping, per speaker, the
// frames that best represent that speaker, padded with the learned silence embedding.
//
// Step outputs are in packed row order: the valid cache rows, the valid FIFO rows, then the chunk's
// encoder rows (left context first); the 10 ms predictions have upsampleFactor rows per encoder row.
class Nemotron3StateUpdater {
public:
    Nemotron3StateUpdater(Nemotron3Config config, std::vector<float> silenceEmbedding);

    // `chunkEncLength`: valid encoder frames of the chunk counted from its first row; `lc`, `rc`: the
    // left and right context present, in encoder frames. Outputs shorter than the packed rows read as
    // zero where they end.
    Nemotron3ChunkResult update(Nemotron3StreamingState& state, std::span<const float> chunkEmbeddings,
                                std::int64_t chunkEncLength, std::span<const float> predictions,
                                std::span<const float> highResPredictions, std::int64_t lc,
                                std::int64_t rc) const;

    // The compression of `frameCount` cache candidates (embeddings and their probabilities) into
    // exactly spkcacheLen rows. Public for its tests.
    std::pair<std::vector<float>, std::vector<float>> compressSpkcache(std::span<const float> embs,
                                                                       std::span<const float> preds,
                                                                       std::int64_t frameCount) const;

    const Nemotron3Config& config() const { return config_; }
    const std::vector<float>& silenceEmbedding() const { return silenceEmbedding_; }

private:
    std::vector<float> logPredScores(std::span<const float> preds, std::int64_t frameCount) const;
    void disableLowScores(std::span<const float> preds, std::vector<float>& scores, std::int64_t frameCount,
                          std::int64_t minPosScores) const;
    void boostTopKScores(std::vector<float>& scores, std::int64_t frameCount, std::int64_t k,
                         float scaleFactor) const;
    std::pair<std::vector<std::int64_t>, std::vector<bool>> topKIndices(const std::vector<float>& scores,
                                                                        std::int64_t frameCount,
                                                                        std::int64_t k) const;

    Nemotron3Config config_;
    std::vector<float> silenceEmbedding_;
};

}  // namespace aurelon
