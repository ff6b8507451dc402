#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "aurelon/diarizer/sortformer/SortformerTypes.h"
#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/download/ModelNames.h"

namespace aurelon {

// Turns one streaming step's model output into the next streaming memory: cuts the chunk's
// probabilities into final (core) and provisional (right context) ones, moves the core embeddings
// into the FIFO, moves overflowing FIFO frames into the speaker cache while keeping a running mean of
// the silent ones, and compresses an overflowing cache back to its capacity by per-speaker scoring
// and top-k selection. It keeps no state of its own; everything lives in the state passed to it.
//
// Arrays are frame-major: numSpeakers probabilities, or preEncoderDims embedding values, per frame.
class SortformerStateUpdater {
public:
    explicit SortformerStateUpdater(SortformerConfig config);

    const SortformerConfig& config() const { return config_; }

    // One step. `chunk` holds the chunk's T embedding frames (left context, core, right context),
    // `preds` the model's probabilities of the cache frames, then the FIFO frames, then the T chunk
    // frames. The contexts are in encoder frames. Throws SortformerError (insufficientPredsLength,
    // insufficientChunkLength); an error thrown before the FIFO is touched leaves the state as it was
    // apart from the refreshed FIFO probabilities.
    StreamingUpdateResult streamingUpdate(SortformerStreamingState& state, std::span<const float> chunk,
                                          std::span<const float> preds, std::int64_t leftContext,
                                          std::int64_t rightContext) const;

    // 1 / (1 + e^-x) of every element.
    static std::vector<float> applySigmoid(std::span<const float> values);

    // The steps of an update, public for their own tests.
    // Averages the embeddings of the frames whose probabilities sum below the silence threshold into
    // the running silence mean.
    void updateSilenceProfile(SortformerStreamingState& state, std::span<const float> embs,
                              std::span<const float> preds, std::int64_t frameCount) const;
    // Brings a cache longer than its capacity back to spkcacheLen frames; nothing without cache
    // probabilities.
    void compressSpkcache(SortformerStreamingState& state) const;
    // How clearly each frame belongs to each speaker alone (frameCount x numSpeakers scores).
    std::vector<float> getLogPredScores(std::span<const float> preds, std::int64_t frameCount) const;
    // -infinity for frames a speaker is not active in, and for its non-positive scores once it has at
    // least minPosScores positive ones.
    std::vector<float> disableLowScores(std::span<const float> preds, std::vector<float> scores,
                                        std::int64_t frameCount, std::int64_t minPosScores) const;
    // Adds scaleFactor to each speaker's k best finite scores (the earlier frame wins a tie).
    std::vector<float> boostTopKScores(std::vector<float> scores, std::int64_t frameCount, std::int64_t k,
                                       float scaleFactor) const;
    // The k best (speaker, frame) pairs as frame indices in ascending speaker-major order, and which of
    // the k entries are disabled (no pair, -infinity, or a silence slot); disabled entries are 0.
    std::pair<std::vector<std::int64_t>, std::vector<bool>> getTopKIndices(std::span<const float> scores,
                                                                           std::int64_t frameCount,
                                                                           std::int64_t k) const;

private:
    AppLogger logger_;
    SortformerConfig config_;
};

}  // namespace aurelon
