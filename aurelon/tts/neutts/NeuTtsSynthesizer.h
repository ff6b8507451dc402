#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "aurelon/shared/Error.h"
#include "aurelon/shared/SplitMix64.h"
#include "aurelon/tts/neutts/NeuTtsModels.h"

namespace platform::coreml {
class MLMultiArray;
class MLState;
}  // namespace platform::coreml

namespace aurelon {

// One NeuTts synthesis over a loaded set: the speaker's reference record, the prompt, one prefill,
// the prefill's cache copied into a fresh decode state as half precision, seeded top-k decoding one
// token at a time (the end token barred for the first 50), then NeuCodec on at most 2,000 codes.
// Everything it makes lives for one call, so concurrent calls on one value share only the models.
class NeuTtsSynthesizer {
public:
    struct Result {
        std::vector<float> samples;  // 24 kHz mono
        std::int64_t codeCount = 0;  // codes read from the generated tokens, before the codec's cap
        double prefillSeconds = 0;
        double decodeSeconds = 0;
        std::int64_t generatedTokenCount = 0;  // the end token included when drawn
        double codecSeconds = 0;
    };

    class SynthesisError : public Error {
    public:
        enum class Kind { missingOutput, noSpeechGenerated };
        // `what`: the output, or what is wrong with it.
        static SynthesisError missingOutput(std::string what);
        static SynthesisError noSpeechGenerated();
        Kind kind() const noexcept { return kind_; }
        const std::string& detail() const noexcept { return detail_; }
        std::string errorDescription() const { return this->what(); }

    private:
        SynthesisError(Kind kind, const std::string& message) : Error(message), kind_(kind) {}
        Kind kind_;
        std::string detail_;
    };

    // The decode state's key/value buffers: "kv_k_<l>" and "kv_v_<l>" for l < layerCount, each
    // layerElements half-precision values (28 × 1,048,576 for the published models).
    struct CacheLayout {
        std::int64_t layerCount = 0;
        std::int64_t layerElements = 0;
    };

    explicit NeuTtsSynthesizer(NeuTtsModels models) : models_(std::move(models)) {}

    // Errors in order: PromptError::unknownSpeaker; PromptError::emptyText for a text of white space
    // alone (or none); the reference file's read and decode errors;
    // those of NeuTtsPrompt::buildIds; missingSpecialToken for the end token; model errors;
    // missingOutput; noSpeechGenerated.
    Result synthesize(std::string_view text, std::string_view speaker, std::string_view emotion,
                      float temperature, std::int64_t topK, std::uint64_t seed) const;

    // One token by top-k sampling: the first k usable logits fill slots in order and a later one
    // replaces the first smallest slot only when strictly greater; one uniform draw over the slots'
    // softmax at the temperature (1e-6 at least), in slot order. k below 1 acts as 1 and above the
    // usable logits (neither `excluding`, NaN nor −∞) as their number. A zero or NaN weight sum gives
    // slot 0 without a draw. −1 only when no logit is usable.
    static std::int32_t sampleTopK(std::span<const float> logits, std::int64_t k, float temperature,
                                   std::optional<std::int32_t> excluding, SplitMix64& rng);

    // The layout the decode model's state declares; missingOutput("kv_k_0") when it has none, or a
    // layer whose buffers are missing, not half precision or of another size.
    static CacheLayout cacheLayout(const platform::coreml::MLModel& decode);

    // Copies layer l of the prefill outputs (layer-major, single or half precision, contiguous,
    // exactly layerCount × layerElements values) into "kv_k_<l>" and "kv_v_<l>". Everything is
    // checked before the first write: a mismatch fails with missingOutput naming the output or buffer
    // and its count, and leaves the state untouched.
    static void seedState(platform::coreml::MLState& state, const platform::coreml::MLMultiArray& kvK,
                          const platform::coreml::MLMultiArray& kvV, const CacheLayout& layout);

    // The values of a contiguous half- or single-precision output, into `out` (resized). `name`
    // words the error: missingOutput naming the output and its count for a strided array,
    // missingOutput("unexpected dataType <code>") for another element type.
    static void floatBuffer(const platform::coreml::MLMultiArray& array, const std::string& name,
                            std::vector<float>& out);

private:
    std::vector<float> decodeCodes(std::span<const std::int32_t> codes) const;

    NeuTtsModels models_;
};

}  // namespace aurelon
