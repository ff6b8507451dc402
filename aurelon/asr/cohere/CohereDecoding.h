#pragma once

#include <map>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "aurelon/asr/cohere/CohereAsrConfig.h"
#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLMultiArray.h"

namespace platform::coreml {
class MLModel;
}

namespace aurelon {

// The model work of one Cohere window: the encoder run and the greedy decoding loop over the
// cache-external decoder. The pipeline calls them; they are open here so that tests drive them with
// scripted models and benchmarks time the loop's own work.
struct CohereDecoding {
    CohereDecoding() = delete;

    // The mel rows and frames the encoder takes.
    static constexpr int melBands = 128;
    static constexpr int melFrames = 3500;

    struct EncoderOutput {
        // "hidden_states" as the encoder returned it, [1, T, hidden].
        std::shared_ptr<platform::coreml::MLMultiArray> hidden;
        int encoderValidFrames = 0;
    };

    struct DecodeOutput {
        // Generated ids, without the prompt and the end token.
        std::vector<int> tokens;
        // True when the step budget ran out before the end token.
        bool hitCap = false;
    };

    // Runs the encoder on the padded mel (128 rows of at least 3500 frames, the first 3500 used) and
    // the feature length. Other mel sizes are CohereAsrError::invalidInput; an output without
    // "hidden_states" (or of rank below 2) is CohereAsrError::encodingFailed.
    static EncoderOutput runEncoder(const std::vector<std::vector<float>>& paddedMel, int featureLength,
                                    const platform::coreml::MLModel& encoder, CohereAsrConfig::Model model);

    // Feeds the prompt a token per step, then decodes greedily until the end token, the token budget
    // or the cache runs out: at most min(cacheLength, prompt + maxNewTokens - 1) steps. The stop token
    // is checked before every step (CancellationError).
    static DecodeOutput decodeCacheExternal(
        const std::shared_ptr<platform::coreml::MLMultiArray>& encoderHidden, int encoderValidFrames,
        std::span<const int> prompt, int maxNewTokens, float repetitionPenalty, int noRepeatNgram,
        const platform::coreml::MLModel& decoder, int numLayers, int kvHeads, int headDim, int cacheLength,
        platform::coreml::MLMultiArrayDataType cacheDType, bool useStaticSelfMask, std::stop_token stop = {});

    // The state of one decoding run between the predictions: the decoder's inputs (made once and
    // updated in place, the caches replaced by each step's outputs), the history and the chosen
    // tokens. decodeCacheExternal is
    //   for p in 0 ..< stepCount(): outputs = decoder.prediction(prepareStep(p)); if finishStep(p, outputs)
    //   stop
    class Session {
    public:
        Session(std::shared_ptr<platform::coreml::MLMultiArray> encoderHidden, int encoderValidFrames,
                std::span<const int> prompt, int maxNewTokens, float repetitionPenalty, int noRepeatNgram,
                int numLayers, int kvHeads, int headDim, int cacheLength,
                platform::coreml::MLMultiArrayDataType cacheDType, bool useStaticSelfMask);

        int stepCount() const { return steps_; }
        // The decoder's inputs for step p: the token to feed, the position and the self mask set.
        const platform::coreml::MLFeatureProvider& prepareStep(int p);
        // Takes step p's outputs: from the last prompt step on, chooses the next token; adopts the
        // updated caches. Returns true when the end token was chosen (decoding is over).
        bool finishStep(int p, const platform::coreml::MLFeatureProvider& outputs);
        const std::vector<int>& tokens() const { return tokens_; }
        std::vector<int> takeTokens() { return std::move(tokens_); }

    private:
        // Serves the inputs by name without rebuilding a map per step.
        class Inputs : public platform::coreml::MLFeatureProvider {
        public:
            std::set<std::string> featureNames() const override;
            std::optional<platform::coreml::MLFeatureValue> featureValue(
                const std::string& name) const override;
            std::map<std::string, platform::coreml::MLFeatureValue> values;
        };

        int chooseToken(const platform::coreml::MLMultiArray& logits);

        std::vector<int> prompt_;
        float repetitionPenalty_;
        int noRepeatNgram_;
        platform::coreml::MLMultiArrayDataType cacheDType_;
        bool useStaticSelfMask_;
        bool penalties_;
        int steps_;
        int nextToken_;
        std::shared_ptr<platform::coreml::MLMultiArray> inputId_;
        std::shared_ptr<platform::coreml::MLMultiArray> positionId_;
        std::shared_ptr<platform::coreml::MLMultiArray> selfMask_;
        Inputs inputs_;
        platform::coreml::MLFeatureValue* selfMaskValue_ = nullptr;
        std::vector<platform::coreml::MLFeatureValue*> cacheValues_;  // k0, v0, k1, v1, ...
        std::vector<std::string> outputNames_;                        // k_cache_0_out, v_cache_0_out, ...
        std::vector<float> scores_;
        std::vector<int> history_;
        std::vector<int> tokens_;
    };
};

}  // namespace aurelon
