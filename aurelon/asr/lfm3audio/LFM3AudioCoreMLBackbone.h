#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "aurelon/asr/lfm3audio/LFM3AudioEmbeddingTable.h"
#include "aurelon/asr/lfm3audio/LFM3AudioInputs.h"
#include "aurelon/asr/lfm3audio/LFM3AudioLanguageModel.h"
#include "aurelon/asr/lfm3audio/LFM3AudioPackConfig.h"
#include "platform/coreml/MLPredictionOptions.h"

namespace platform::coreml {
class MLModel;
class MLState;
}  // namespace platform::coreml

namespace aurelon {

// The LFM3 language model on CoreML: a chain of stage models, each a package of functions over the same
// weights (a decode function of one row, prefill functions of a block of rows, each for a cache span),
// and a head giving top-k candidates per vocabulary chunk. It owns the key/value cache (one state per
// stage, shared by every function of that stage), the slot counter, the rotary tables and the masks,
// and plans how a feed is cut into calls.
//
// No array is allocated per call: every function's inputs, every stage's outputs and the head's outputs
// are made once; stages hand the hidden state on by binding the previous stage's output array as the
// next stage's input. One mutex serialises prepare, reset and feed.
class LFM3AudioCoreMLBackbone final : public LFM3AudioLanguageModel {
public:
    using Model = std::shared_ptr<platform::coreml::MLModel>;
    using ArrayPtr = std::shared_ptr<platform::coreml::MLMultiArray>;
    using Arrays = std::map<std::string, ArrayPtr>;

    // `stageModels` are keyed by stage index, ":" and the function name each call plan names for that
    // stage. Failures (LFM3AudioError): a missing rope entry, embedding rows of another width than
    // the hidden size, a missing stage model, decode function or head input "h", a model array of the
    // wrong size (named with its function and tensor), an output without a static shape; errors of
    // loading models and making states pass unchanged.
    LFM3AudioCoreMLBackbone(LFM3AudioPackConfig config, LFM3AudioEmbeddingTable embedding,
                            std::map<std::string, LFM3AudioStageModel> stageModels, Model head);
    ~LFM3AudioCoreMLBackbone() override;
    LFM3AudioCoreMLBackbone(const LFM3AudioCoreMLBackbone&) = delete;
    LFM3AudioCoreMLBackbone& operator=(const LFM3AudioCoreMLBackbone&) = delete;

    void prepare(std::int64_t rows) override;
    void reset() override;
    LFM3AudioFeedResult feed(const LFM3AudioRows& rows, const LFM3AudioWant& want) override;

    // The cache's rows (padding included) and the padding at its front.
    std::int64_t slot() const;
    std::int64_t padding() const;

    // The arrays a built function of `q` rows (its smallest span) uses in one stage: its inputs as
    // bound now and its output backings. Nothing when there is no such built function.
    struct StageArrays {
        Arrays inputs;
        Arrays outputs;
    };
    std::optional<StageArrays> stageArrays(std::int64_t q, std::size_t stage) const;

private:
    struct Function;
    struct Stage;

    void build(Function& function) const;
    Function& function(std::int64_t q);
    std::vector<std::shared_ptr<platform::coreml::MLState>> makeStates();
    const platform::coreml::MLMultiArray& call(const LFM3AudioChunk& chunk, const LFM3AudioRows& rows,
                                               std::int64_t rowStart, std::int64_t& cursor);
    std::int32_t greedy(const platform::coreml::MLMultiArray& h, std::int64_t row,
                        const std::set<std::int32_t>& suppress);

    mutable std::mutex mutex_;
    LFM3AudioPackConfig config_;
    LFM3AudioEmbeddingTable embedding_;
    LFM3AudioRope ropeFull_;
    LFM3AudioRope ropeSliding_;
    std::map<std::int64_t, std::vector<std::unique_ptr<Function>>> functions_;  // by q, spans ascending
    std::vector<std::int64_t> buckets_;                                         // distinct, largest first
    Model head_;
    std::unique_ptr<LFM3AudioInputs> headInputs_;
    Arrays headOutputs_;
    ArrayPtr headHidden_;
    platform::coreml::MLPredictionOptions headOptions_;
    std::vector<std::shared_ptr<platform::coreml::MLState>> states_;
    std::int64_t slot_ = 0;
    std::int64_t nPad_ = 0;
    std::vector<LFM3AudioChunk> chunks_;  // reused by every feed
};

}  // namespace aurelon
