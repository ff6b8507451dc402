#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "aurelon/asr/lfm3audio/LFM3AudioInputs.h"
#include "aurelon/asr/lfm3audio/LFM3AudioMel.h"
#include "platform/accelerate/Float16.h"
#include "platform/coreml/MLPredictionOptions.h"

namespace platform::coreml {
class MLModel;
}

namespace aurelon {

// The inputs of one call of the streaming audio encoder, which turns 8 n mel frames (plus 8 frames of
// left context) into n rows.
struct LFM3AudioEncoderCall {
    std::vector<float> mel;   // 128 x (8n + 8), band-major: 8 context columns, then 8n frame columns
    std::vector<float> m1;    // 4n + 4: 1 where the first stride-2 stage's output is valid
    std::vector<float> m2;    // 2n + 2: the same for the second stage
    std::vector<float> mask;  // n x (n + fifo), row-major: 0 where a row may attend a key, -30000 elsewhere
    std::int64_t outputRows = 0;  // how many of the n rows are real
};

// Buffers mel frames and cuts them into encoder calls of n rows, keeping the 8 frames of left context
// and the count of rows already made (which the attention mask over the carried keys needs).
class LFM3AudioEncoderPlanner {
public:
    explicit LFM3AudioEncoderPlanner(std::int64_t tokensPerCall, std::int64_t fifo = 31,
                                     std::int64_t window = 32);

    // Appends the frames and returns the calls that became ready: whole calls of 8n frames, and with
    // isFinal one last call of what is left (a final push always makes at least one call). After the
    // final push the planner returns nothing.
    std::vector<LFM3AudioEncoderCall> push(const LFM3AudioMelBuffer& mel, bool isFinal);

    std::int64_t tokensPerCall() const { return n_; }
    std::int64_t tokens() const { return tokens_; }
    std::int64_t pendingFrames() const { return pending_.frames; }
    bool finished() const { return finished_; }

private:
    LFM3AudioEncoderCall makeCall(const LFM3AudioMelBuffer& frames, bool final);
    std::pair<std::vector<float>, std::vector<float>> stageMasks(bool first, std::int64_t length) const;

    std::int64_t n_;
    std::int64_t fifo_;
    std::int64_t window_;
    LFM3AudioMelBuffer pending_;
    std::optional<std::vector<float>> context_;  // 128 x 8, band-major
    std::int64_t tokens_ = 0;
    bool finished_ = false;
};

// The streaming audio encoder on CoreML: one model per block size n, run call after call with a
// carried state (a convolution cache and attention keys and values). Inputs and two sets of outputs
// are made once per model; calls alternate between the sets, so each call reads the state the
// previous one wrote without a copy. Used by one owner at a time.
class LFM3AudioCoreMLEncoder {
public:
    using Float16 = platform::accelerate::Float16;
    using Model = std::shared_ptr<platform::coreml::MLModel>;
    using ArrayPtr = std::shared_ptr<platform::coreml::MLMultiArray>;

    static constexpr std::int64_t rowWidth = 2048;

    // Failures (LFM3AudioError): no models; a model without a state input, an output without a static
    // shape, an "emb" smaller than n rows or a state output shaped unlike its input (named with the
    // function and tensor).
    explicit LFM3AudioCoreMLEncoder(const std::map<std::int64_t, Model>& models);
    ~LFM3AudioCoreMLEncoder();
    LFM3AudioCoreMLEncoder(const LFM3AudioCoreMLEncoder&) = delete;
    LFM3AudioCoreMLEncoder& operator=(const LFM3AudioCoreMLEncoder&) = delete;

    // The carried state back to zeros.
    void resetState();
    // Runs the calls in order on the model of `tokensPerCall` rows and appends their real rows.
    void run(const std::vector<LFM3AudioEncoderCall>& calls, std::int64_t tokensPerCall,
             std::vector<Float16>& rows);
    // A whole segment from a fresh state: ceil(frames / 8) rows, by the smallest offline block size
    // that holds it in one call, else by calls of the largest.
    std::vector<Float16> encode(const LFM3AudioMelBuffer& mel);

    std::vector<std::int64_t> blockSizes() const;
    // The state the next call reads.
    struct State {
        ArrayPtr conv, k, v;
    };
    State carriedState() const { return {conv_, k_, v_}; }

private:
    struct Function;

    static void copy(const std::vector<float>& values, platform::coreml::MLMultiArray& into);

    std::map<std::int64_t, std::unique_ptr<Function>> functions_;
    ArrayPtr zeroConv_, zeroK_, zeroV_;
    ArrayPtr conv_, k_, v_;
    int flip_ = 0;
};

}  // namespace aurelon
