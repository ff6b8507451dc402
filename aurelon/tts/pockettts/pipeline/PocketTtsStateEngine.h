#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "aurelon/shared/Error.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsModelStore.h"

namespace platform::coreml {
class MLMultiArray;
class MLState;
}  // namespace platform::coreml

namespace aurelon {

struct PocketTtsVoiceCacheSnapshot;

// The stateful placement's flow model: one multifunction model whose "prefill" and "generate"
// functions share a model state holding the key/value cache as half-precision tensors "k_cache<i>" and
// "v_cache<i>" (512 positions × 1024 values each, position-major). The engine owns that state and the
// cache position, and saves and restores the whole cache as half-precision snapshots so a voice
// prefilled once can be put back before every text.
//
// Thread-safe: each public operation holds the engine's lock for its whole run.
class PocketTtsStateEngine {
public:
    static constexpr std::int64_t stateElements = 512 * 1024;

    // The whole cache as half-precision bit patterns, one buffer per layer and kind, in the tensors'
    // row-major order, with the position it holds.
    struct Fp16Snapshot {
        std::vector<std::vector<std::uint16_t>> kBuffers;
        std::vector<std::vector<std::uint16_t>> vBuffers;
        float position = 0;
        bool operator==(const Fp16Snapshot&) const = default;
    };

    class StateError : public Error {
    public:
        enum class Kind { stateBufferMismatch, unsupportedStateLayout, missingOutput };
        static StateError stateBufferMismatch(std::string name, std::int64_t expected, std::int64_t actual);
        static StateError unsupportedStateLayout(std::string name);
        static StateError missingOutput(std::string name);

        Kind kind() const noexcept { return kind_; }
        const std::string& name() const noexcept { return name_; }
        std::int64_t expected() const noexcept { return expected_; }
        std::int64_t actual() const noexcept { return actual_; }

    private:
        StateError(Kind kind, std::string name, std::int64_t expected, std::int64_t actual);
        Kind kind_;
        std::string name_;
        std::int64_t expected_ = 0;
        std::int64_t actual_ = 0;
    };

    struct Frame {
        std::vector<float> latent;  // 32 values
        float eosLogit = 0;
    };

    // A fresh model state (zeros) made from the generate function, position 0.
    PocketTtsStateEngine(PocketTtsStateModels models, int layers);
    ~PocketTtsStateEngine();
    PocketTtsStateEngine(const PocketTtsStateEngine&) = delete;
    PocketTtsStateEngine& operator=(const PocketTtsStateEngine&) = delete;

    float position() const;
    int layers() const { return layers_; }

    // Writes every layer's K then V buffer; the position follows only when all writes succeeded.
    void reset(const Fp16Snapshot& snapshot);
    void resetToZero();
    Fp16Snapshot captureSnapshot() const;

    // `tokenCount` rows of 1024 values, at most 256 per call of the prefill function, after one
    // capacity check; the position follows "new_position" when the model returns it, else the rows fed.
    // Nothing happens for fewer than one row.
    void prefill(std::span<const float> flatConditioning, int tokenCount);
    // One frame from the previous latent and the initial noise (the first 32 values of each), after a
    // capacity check for one position.
    Frame generateFrame(std::span<const float> sequence, std::span<const float> noise);

    // A voice's float32 cache snapshot as a half-precision one for `layers` layers. processingFailed:
    // "voice snapshot layer count <n> != model layer count <layers>", "voice snapshot seqLen <T> exceeds
    // capacity 512", "voice snapshot layer <i> has <n> floats, expected <T × 2048>".
    static Fp16Snapshot fp16Snapshot(const PocketTtsVoiceCacheSnapshot& snapshot, int layers);
    // Whether `strides` (in elements) are the dense row-major strides of `shape`.
    static bool isContiguous(std::span<const std::int64_t> shape, std::span<const std::int64_t> strides);
    // Copies half-precision bit patterns into or out of a tensor in its logical row-major order: one
    // block for a dense layout, an element walk for a strided 4-D one. The tensor must be float16 with
    // exactly values.size() elements (stateBufferMismatch, unsupportedStateLayout otherwise; a strided
    // tensor of another rank is unsupportedStateLayout too).
    static void writeTensor(platform::coreml::MLMultiArray& tensor, std::span<const std::uint16_t> values,
                            const std::string& name);
    static std::vector<std::uint16_t> readTensor(const platform::coreml::MLMultiArray& tensor,
                                                 const std::string& name);

private:
    void writeStateBuffer(std::span<const std::uint16_t> values, const std::string& name);
    std::vector<std::uint16_t> readStateBuffer(const std::string& name) const;
    // The position as a whole number for the capacity check; not finite: the capacity error.
    std::int64_t checkedPosition(std::int64_t additional) const;

    mutable std::mutex mutex_;
    PocketTtsStateModels models_;
    std::shared_ptr<platform::coreml::MLState> mlState_;
    int layers_;
    float position_ = 0;
};

}  // namespace aurelon
