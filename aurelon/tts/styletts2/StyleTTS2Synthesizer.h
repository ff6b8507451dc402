#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "aurelon/shared/AppLogger.h"

namespace platform::coreml {
class MLModel;
class MLMultiArray;
class MLFeatureProvider;
class MLFeatureValue;
}  // namespace platform::coreml

namespace aurelon {

class StyleTTS2ModelStore;

// One chunk of StyleTTS2 token ids to 24 kHz speech in the style of a reference mel: text encoder,
// BERT, reference encoder, fused diffusion sampler, duration predictor, F0/N/harmonic source, decoder
// pre and decoder upsample, one after another, with the style blend, the hard alignment, the
// expansion to frames, the one-frame shift and the tail trim between them (StyleTTS2GlueOps).
//
// Holds no mutable state: the models come from the store on every call, and every call draws its
// sampler noise from a fresh source of its seed, so equal inputs give equal samples. Any number of
// calls may run at once.
//
// The stage runners are public so that one stage can be run and checked alone. Channel counts are
// derived from the outputs (length ÷ token or frame count); an output that does not divide, a style
// that is not 256 values, an empty token array or a mel that is not 80 × frames values is
// StyleTTS2Error::invalidTensorShape naming the stage, never a read past an array.
class StyleTTS2Synthesizer {
public:
    struct BertOutputs {
        std::vector<float> bertDur;  // paddedT × bertDurChannels
        std::vector<float> dEn;      // dEnChannels × realN
        int dEnChannels = 0;
    };
    struct DurationOutputs {
        std::vector<float> d;                                    // realN × dChannels
        std::shared_ptr<platform::coreml::MLMultiArray> logits;  // [1, realN, C]
    };
    struct F0nHar {
        std::vector<float> f0, n, har;
    };

    explicit StyleTTS2Synthesizer(std::shared_ptr<StyleTTS2ModelStore> store);

    // The chunk's samples (the decoder's output without its last 50). At most 256 ids (else
    // noBucketAvailable before any model runs); a seed of 0 is the noise source's fixed seed. Refused
    // before any model runs, as inferenceFailed: an id outside the symbol table ("text_encoder"), an
    // alpha or beta that is not a finite number ("style_blend"), a NaN or an infinity in the reference
    // mel ("ref_encoder").
    std::vector<float> synthesize(std::span<const std::int32_t> tokenIds, std::span<const float> referenceMel,
                                  int referenceMelFrames, float alpha, float beta, std::uint64_t noiseSeed,
                                  std::stop_token stop = {}) const;

    std::vector<float> runTextEncoder(std::span<const std::int32_t> tokenIds) const;
    BertOutputs runBert(std::span<const std::int32_t> tokenIds, int paddedT, std::stop_token stop = {}) const;
    std::vector<float> runRefEncoder(std::span<const float> mel, int frames) const;
    std::vector<float> runFusedSampler(std::span<const float> bertDur, int bertDurChannels, int paddedT,
                                       std::span<const float> refS, std::uint64_t noiseSeed, int tokenCount,
                                       std::stop_token stop = {}) const;
    DurationOutputs runDurationPredictor(std::span<const float> dEn, int dEnChannels, int realN,
                                         std::span<const float> s) const;
    F0nHar runFusedF0nHarSource(std::span<const float> en, int enChannels, int totalFrames,
                                std::span<const float> s) const;
    std::vector<float> runDecoderPre(std::span<const float> asr, int asrChannels, int totalFrames,
                                     std::span<const float> f0Pred, std::span<const float> nPred,
                                     std::span<const float> ref) const;
    std::vector<float> runDecoderUpsample(std::span<const float> xPre, int xPreChannels, int xPreFrames,
                                          std::span<const float> ref, std::span<const float> harSource) const;

    // One prediction; any failure is inferenceFailed(stage, its description).
    static std::shared_ptr<platform::coreml::MLFeatureProvider> predict(
        const platform::coreml::MLModel& model,
        const std::map<std::string, platform::coreml::MLFeatureValue>& inputs, const std::string& stage);
    // The model's output names in ascending byte order.
    static std::vector<std::string> orderedOutputs(const platform::coreml::MLModel& model);

    const std::shared_ptr<StyleTTS2ModelStore>& store() const { return store_; }

private:
    AppLogger logger_;
    std::shared_ptr<StyleTTS2ModelStore> store_;
};

}  // namespace aurelon
