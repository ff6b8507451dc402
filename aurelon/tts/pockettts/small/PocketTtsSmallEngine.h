#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "aurelon/shared/Error.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsStateEngine.h"
#include "aurelon/tts/pockettts/small/PocketTtsSmallConstants.h"
#include "aurelon/tts/pockettts/small/PocketTtsSmallModels.h"

namespace platform::coreml {
class MLFeatureProvider;
class MLMultiArray;
class MLState;
}  // namespace platform::coreml

namespace aurelon {

// Runs one small pack's stateful model for one stream of speech. It owns the model state the pack's
// functions share: per layer an fp16 key buffer "k_cache<i>" and value buffer "v_cache<i>" of
// kvBufferElementCount() values each (position, then head, then dimension), and in the fused form the
// Mimi decoder's fp16 buffers of pocket_state.json's "mimi_state". Beside it: the cache position, the
// Mimi frame counter and the Mimi decoder's convolution tensors, which pass from one frame's outputs
// to the next frame's inputs without a copy.
//
// Use: per voice, fp16Snapshot(voice), or resetToZero() + prefill(rows) + captureSnapshot(); per
// utterance beginUtterance(); per chunk reset(snapshot), prefill(embedded text), then one
// generateDecodeFrame() per audio frame.
//
// Thread-safe: each operation holds the engine's lock for its whole run (predictions included).
class PocketTtsSmallEngine {
public:
    using Fp16Snapshot = PocketTtsStateEngine::Fp16Snapshot;
    using ConvState = std::map<std::string, std::shared_ptr<platform::coreml::MLMultiArray>>;

    struct Frame {
        std::vector<float> latent;  // ldim values: the next frame's sequence
        std::vector<float> audio;   // frameSize samples
        float eosLogit = 0;         // element 0 of "is_eos", not thresholded
    };

    class EngineError : public Error {
    public:
        enum class Kind {
            missingOutput,           // "PocketTTS small: model output '<name>' missing"
            stateBufferMismatch,     // "... state buffer '<name>' has <actual> elements, expected <expected>"
            unsupportedStateLayout,  // "... state buffer '<name>' is not fp16"
            perFrameModelMissing,    // "... the per-frame models for mimiPrecision .<fp32|fp16Fused> are not
                                     // loaded"
            unexpectedInput,         // "... mimi_decoder input '<name>' is not a multi-array"
            outputShapeMismatch,     // "... output '<name>' has <actual> elements, expected <expected>"
            phaseOutOfRange,         // "... Mimi phase <phase> outside [0, <phases>)"
            fusedFunctionMissing,    // "... pocket_state.mlmodelc has no generate_decode function"
        };
        static EngineError missingOutput(std::string name);
        static EngineError stateBufferMismatch(std::string name, std::int64_t expected, std::int64_t actual);
        static EngineError unsupportedStateLayout(std::string name);
        static EngineError perFrameModelMissing(PocketTtsSmallMimiPrecision precision);
        static EngineError unexpectedInput(std::string name);
        static EngineError outputShapeMismatch(std::string name, std::int64_t expected, std::int64_t actual);
        static EngineError phaseOutOfRange(std::int64_t phase, std::int64_t phases);
        static EngineError fusedFunctionMissing();

        Kind kind() const noexcept { return kind_; }
        const std::string& name() const noexcept { return name_; }
        std::int64_t expected() const noexcept { return expected_; }  // phaseOutOfRange: the phases
        std::int64_t actual() const noexcept { return actual_; }      // phaseOutOfRange: the phase

    private:
        EngineError(Kind kind, std::string name, std::int64_t expected, std::int64_t actual,
                    const std::string& message);
        Kind kind_;
        std::string name_;
        std::int64_t expected_ = 0;
        std::int64_t actual_ = 0;
    };

    // Makes the model state from models.stateSource; writes nothing into it. The fused form takes its
    // convolution tensors from pocket_state.json; the fp32 form reads and checks them in the Mimi
    // decoder's description: inputs "latent" (ldim elements) and "phase" (mimiPhases), output "audio"
    // (frameSize), and for every other input X an output "X_out" of X's element count (unexpectedInput
    // for a missing feature or one that is no multi-array, outputShapeMismatch for another count).
    // perFrameModelMissing when the form's frame models are absent.
    PocketTtsSmallEngine(PocketTtsSmallModels models,
                         std::shared_ptr<const PocketTtsSmallConstants> constants);
    ~PocketTtsSmallEngine();
    PocketTtsSmallEngine(const PocketTtsSmallEngine&) = delete;
    PocketTtsSmallEngine& operator=(const PocketTtsSmallEngine&) = delete;

    float position() const;
    std::int64_t mimiFrame() const;
    PocketTtsSmallMimiPrecision mimiPrecision() const { return models_.mimiPrecision; }
    const PocketTtsSmallArch& arch() const { return constants_->arch; }
    std::int64_t kvBufferElementCount() const { return kvBufferElements_; }
    // The convolution tensors the next frame feeds the Mimi decoder (the last frame's outputs).
    ConvState convState() const;

    // Starts an utterance of the Mimi decoder: zeroes the fused form's Mimi state buffers, the
    // convolution tensors and the frame counter. The position and the key/value cache stay.
    void beginUtterance();
    // Writes every layer's key then value buffer and takes the snapshot's position. A snapshot with
    // fewer buffers than layers, or a position that is not a whole-cache count (not finite, below 0,
    // beyond kv_cache_len), is refused before anything is written (PocketTTSError::processingFailed).
    void reset(const Fp16Snapshot& snapshot);
    // Zeroes every layer's key/value buffers; position 0.
    void resetToZero();
    Fp16Snapshot captureSnapshot() const;

    // `tokenCount` rows of dModel values through "prefill", condPrefillTMax rows per call, zero-padded,
    // after one capacity check against the position before the first call:
    // processingFailed("PocketTTS small: conditioning (p + n) exceeds the K-slot KV cache"). Fewer than
    // tokenCount × dModel values are refused before any call. The position follows the model's
    // "new_position" when it returns one (refused, position unchanged, when it is not finite or outside
    // 0 … kv_cache_len), else grows by the rows fed. Nothing happens for fewer than one row.
    void prefill(std::span<const float> flatConditioning, std::int64_t tokenCount);
    // One frame from the previous latent and the noise (the first ldim values of each, zero-padded):
    // one "generate_decode" call, or "generate" then the Mimi decoder. processingFailed("PocketTTS
    // small: KV cache exhausted at position p") when no slot is left.
    Frame generateDecodeFrame(std::span<const float> sequence, std::span<const float> noise);

    // A voice's float keys and values as the fp16 buffers reset() writes: each layer zero-padded or cut
    // to kvBufferElementCount() values, position = promptLength. processingFailed("voice n has L
    // layers, model has M") and ("voice n prompt length T exceeds the KV cache"). Touches no state.
    Fp16Snapshot fp16Snapshot(const PocketTtsSmallVoice& voice) const;

    // The first `count` elements of a model output as floats, whatever its element type and layout:
    // one block from dense fp32 or fp16 storage, element by element (honouring the strides)
    // otherwise. outputShapeMismatch(name, count, actual) when it holds fewer.
    static std::vector<float> readFloats(const platform::coreml::MLMultiArray& array, std::int64_t count,
                                         const std::string& name);

private:
    void writeStateBuffer(std::span<const std::uint16_t> values, const std::string& name);
    std::vector<std::uint16_t> readStateBuffer(const std::string& name) const;
    static ConvState makeZeroConvState(const std::map<std::string, std::vector<std::int64_t>>& dims);
    void collectConvOutputs(const platform::coreml::MLFeatureProvider& outputs);

    mutable std::mutex mutex_;
    std::shared_ptr<const PocketTtsSmallConstants> constants_;
    PocketTtsSmallModels models_;
    std::shared_ptr<platform::coreml::MLState> mlState_;
    std::int64_t kvBufferElements_ = 0;
    float position_ = 0;
    std::int64_t mimiFrame_ = 0;
    ConvState convState_;
    std::map<std::string, std::vector<std::int64_t>> convShapes_;
    std::vector<std::string> convNames_;
};

}  // namespace aurelon
