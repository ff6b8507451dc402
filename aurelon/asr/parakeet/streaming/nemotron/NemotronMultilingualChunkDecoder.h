#pragma once

// The greedy search of the multilingual Nemotron recogniser over one chunk's encoder output. It works
// on the recogniser's loaded models but keeps everything it produces (tokens, timings, decoder state,
// the first language tag) to itself, so the chunk pipeline can commit the chunk whole or drop it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "aurelon/asr/parakeet/streaming/nemotron/StreamingNemotronMultilingualAsrManagerImpl.h"
#include "platform/coreml/MLFeatureProvider.h"

namespace aurelon {

class NemotronMultilingualChunkDecoder {
public:
    static constexpr std::int64_t kMaxSymbolsPerFrame = 10;
    static constexpr double kFrameSeconds = 0.08;
    // The width of a projected encoder frame, for which the speculative window is built.
    static constexpr std::int64_t kProjectedWidth = 640;

    // `bias` may be null; `window` is the recogniser's speculative window buffer (replaced when its
    // width is not K); `calls` counts model runs by role.
    NemotronMultilingualChunkDecoder(const NemotronMultilingualModelSet& models, NemotronVocabularyBias* bias,
                                     Array& window, std::map<std::string, std::int64_t>& calls,
                                     std::int64_t frameBase, Array h, Array c, std::int32_t token,
                                     std::optional<std::string> firstLanguage);

    // Frame by frame: at each frame steps until the blank or the tenth token, each step on the first
    // path that can run (decoder_joint_noencproj with a projected frame, decoder_joint_argmax unless
    // the bias wants logits, decoder_joint, decoder + joint).
    void frameLoop(const Array& encoded, const Array& encoderProj, std::int64_t frames);
    // Windows of K projected frames scored by the batched joint at once; a window without a token
    // costs one decoder and one batched call. The first token found is emitted and its frame drained
    // (up to nine more tokens) on the per-frame paths; the next window starts after it.
    void speculative(const Array& encoded, const Array& encoderProj, std::int64_t frames);

    Array h, c;
    std::int32_t token = 0;
    std::vector<std::int64_t> newTokens;
    std::vector<TokenTiming> newTimings;
    std::optional<std::string> firstLanguage;
    std::int64_t windowsTotal = 0, windowsAllBlank = 0, windowsHit = 0;

private:
    struct Step {
        std::int64_t token = 0;
        Array h, c;
    };
    Step step(const Array& encoderStep, const Array& projectedStep, bool freshTokenArrays, bool drain);
    void drain(const Array& encoded, const Array& encoderProj, std::int64_t frame);
    void emit(std::int64_t id, std::int64_t frameInChunk, const Array& hOut, const Array& cOut);
    Array encoderStep(const Array& encoded, std::int64_t t) const;
    Array projectedStep(const Array& encoderProj, std::int64_t t) const;
    std::int64_t select(const platform::coreml::MLMultiArray& logits);
    std::shared_ptr<platform::coreml::MLFeatureProvider> run(
        const std::string& role, const StreamingNemotronMultilingualAsrManager::Model& model,
        platform::coreml::MLDictionaryFeatureProvider input, const Options& options);

    const NemotronMultilingualModelSet& models_;
    NemotronVocabularyBias* bias_;
    Array& window_;
    std::map<std::string, std::int64_t>& calls_;
    std::int64_t frameBase_;
};

}  // namespace aurelon
