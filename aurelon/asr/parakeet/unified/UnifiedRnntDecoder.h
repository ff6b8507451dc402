#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "aurelon/asr/parakeet/unified/UnifiedConfig.h"
#include "platform/coreml/MLPredictionOptions.h"

namespace platform::coreml {
class MLModel;
class MLMultiArray;
}  // namespace platform::coreml

namespace aurelon {

// Greedy RNN-T decoding of a unified model set over encoder frames, one frame and one symbol at a
// time, with the single-step prediction network ("decoder") and the joint network that returns the
// chosen token ("joint decision"). The prediction network's state and the last token carry over from
// call to call, so consecutive windows of a stream decode as one sequence.
//
//   UnifiedRnntDecoder decoder(decoderModel, jointModel, config);
//   auto emissions = decoder.decode(*encoded, {first, last}, windowStartFrame);
//
// Per frame the joint network is asked up to maxSymbolsPerFrame times: blank moves on to the next
// frame and leaves the state alone; any other token is emitted and fed to the prediction network.
// The committed state is the one before the last emitted token, which each call feeds again first.
// A call is all or nothing: on any error its emissions are discarded and the state and the last
// token stay as they were.
//
// The models write into output arrays allocated once (outputBuffers()), and the token, length, state
// and encoder-step inputs are reused, so decoding allocates nothing per step. One thread at a time.
class UnifiedRnntDecoder {
public:
    using Model = std::shared_ptr<platform::coreml::MLModel>;
    using Array = std::shared_ptr<platform::coreml::MLMultiArray>;

    struct Emission {
        std::int64_t token = 0;
        std::int64_t frame = 0;  // global encoder frame
        float prob = 0;          // the joint network's "token_prob", 0 when it gives none
        bool operator==(const Emission&) const = default;
    };

    // Window-local encoder frames lowerBound ..< upperBound.
    struct FrameRange {
        std::int64_t lowerBound = 0;
        std::int64_t upperBound = 0;
        std::int64_t count() const { return upperBound > lowerBound ? upperBound - lowerBound : 0; }
        bool operator==(const FrameRange&) const = default;
    };

    // The committed state, as copies.
    struct State {
        Array hState;
        Array cState;
        std::int32_t lastToken = 0;
    };

    // Predictions made (those of failed calls included), for measurements.
    struct Statistics {
        std::int64_t decoderCalls = 0;
        std::int64_t jointCalls = 0;
    };

    // Zero state, the blank as the last token, and the output arrays of both models. Without
    // `useOutputBackings` every prediction returns new arrays (for comparisons). Allocation failures
    // are thrown.
    UnifiedRnntDecoder(Model decoderModel, Model jointDecisionModel, UnifiedConfig config,
                       bool useOutputBackings = true);
    ~UnifiedRnntDecoder();
    UnifiedRnntDecoder(const UnifiedRnntDecoder&) = delete;
    UnifiedRnntDecoder& operator=(const UnifiedRnntDecoder&) = delete;

    // Zero state and the blank as the last token. Fails only when the new state cannot be
    // allocated; the decoder is then unchanged.
    void reset();

    // Makes the zero states of later reset() and state() calls: a float32 [decoderLayers, 1,
    // decoderHidden] array of zeros, or an exception when there is no memory for one. By default
    // zeroState(). Lets a caller put the decoder under a memory limit of its own (and tests make the
    // allocation fail the way exhausted memory does).
    using StateAllocator = std::function<Array(const UnifiedConfig&)>;
    void setStateAllocator(StateAllocator allocator);

    // Decodes the frames `frameRange` of `encoded` ([1, D, T], any strides; 32-bit floats read
    // directly, other types converted) and numbers them frameRange + globalFrameOffset. The
    // prediction network runs once even for an empty range. Errors: prediction and allocation
    // errors pass through; an encoded array that is not [1, D, T] with D >= 1, a range outside
    // 0 ... T, a missing output ("Unified decoder failed", "Unified joint decision missing token_id")
    // and a token that is not a whole number are ASRError::processingFailed; a prediction state of
    // another shape or element type is ASRError::processingFailed("Unified decoder state has an
    // unexpected layout").
    std::vector<Emission> decode(const platform::coreml::MLMultiArray& encoded, FrameRange frameRange,
                                 std::int64_t globalFrameOffset);

    State state() const;
    // Puts back a state taken with state() (the arrays are copied in).
    void restoreState(const State& state);
    const Array& hState() const { return hState_; }
    const Array& cState() const { return cState_; }
    std::int32_t lastToken() const { return lastToken_; }
    const UnifiedConfig& config() const { return config_; }
    const Statistics& statistics() const { return statistics_; }
    // The arrays the models write into, by output name (empty without output backings).
    const std::map<std::string, Array>& decoderOutputBuffers() const {
        return decoderOptions_.outputBackings;
    }
    const std::map<std::string, Array>& jointOutputBuffers() const { return jointOptions_.outputBackings; }

    // A float32 [decoderLayers, 1, decoderHidden] array of zeros.
    static Array zeroState(const UnifiedConfig& config);
    // One array per output whose description fixes a non-empty shape, of that shape and element
    // type; other outputs are left to the runtime.
    static std::map<std::string, Array> outputBuffers(const platform::coreml::MLModel& model);
    // Copies `source` into `destination`: nothing for the same array, one block move when both are
    // contiguous, else element by element through both arrays' strides. Both must hold 32-bit floats
    // in equal shapes, else ASRError::processingFailed("Unified decoder state has an unexpected
    // layout").
    static void copy(const platform::coreml::MLMultiArray& source,
                     platform::coreml::MLMultiArray& destination);
    // Row-major without gaps; dimensions of size 1 may have any stride.
    static bool isContiguous(const platform::coreml::MLMultiArray& array);

private:
    struct DecoderStep {
        Array decoderOutput;
        Array hOut;
        Array cOut;
    };

    DecoderStep runDecoder(std::int32_t token);
    void extractEncoderStep(const platform::coreml::MLMultiArray& encoded, std::int64_t timeIndex);

    Model decoderModel_;
    Model jointDecisionModel_;
    UnifiedConfig config_;
    Array hState_;
    Array cState_;
    std::int32_t lastToken_;
    Array targets_;
    Array targetLength_;
    Array workH_;
    Array workC_;
    Array encoderStep_;
    platform::coreml::MLPredictionOptions decoderOptions_;
    platform::coreml::MLPredictionOptions jointOptions_;
    Statistics statistics_;
    StateAllocator stateAllocator_ = &UnifiedRnntDecoder::zeroState;
};

}  // namespace aurelon
