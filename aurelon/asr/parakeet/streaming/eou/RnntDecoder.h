#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "aurelon/shared/Error.h"

namespace platform::coreml {
class MLModel;
class MLMultiArray;
}  // namespace platform::coreml

namespace aurelon {

// The tokens one decoding call emitted.
struct DecodeResult {
    std::vector<std::int64_t> tokenIds;
    // For each token, the encoder frame it was emitted on, counted from the first frame of the encoder
    // output given to the call.
    std::vector<std::int64_t> tokenFrames;
    // The call stopped because the model emitted the end-of-utterance token.
    bool eouDetected = false;
    bool operator==(const DecodeResult&) const = default;
};

class RnntDecoderError : public Error {
public:
    enum class Kind { missingOutput };

    // "RNNT decoder missing expected output: <name>".
    static RnntDecoderError missingOutput(std::string name) {
        return RnntDecoderError(Kind::missingOutput, std::move(name));
    }

    Kind kind() const noexcept { return kind_; }
    const std::string& outputName() const noexcept { return outputName_; }

private:
    RnntDecoderError(Kind kind, std::string outputName)
        : Error("RNNT decoder missing expected output: " + outputName),
          kind_(kind),
          outputName_(std::move(outputName)) {}
    Kind kind_;
    std::string outputName_;
};

// Greedy RNN-T decoding of the end-of-utterance transducer, one audio chunk per call. It keeps the
// prediction network's recurrent state and the last emitted token between calls, so consecutive
// chunks decode as one sequence, and reports when the model emitted the end-of-utterance token.
//
// The prediction and joint networks come either as two models (the reference path: "decoder" and a
// joint that returns the chosen token) or as one fused model that does both in one prediction.
//
// A call is all or nothing: when any prediction fails, the state is put back as it was before the
// call, so the same chunk can be decoded again from the same state. Used from one thread at a time.
class RnntDecoder {
public:
    using Model = std::shared_ptr<platform::coreml::MLModel>;
    using Array = std::shared_ptr<platform::coreml::MLMultiArray>;

    static constexpr std::int32_t blankId = 1026;
    static constexpr std::int32_t eouId = 1024;
    static constexpr std::int64_t maxSymbolsPerStep = 2;
    static constexpr std::int64_t hiddenSize = 640;
    static constexpr std::int64_t layers = 1;

    // The recurrent state between calls.
    struct State {
        Array hState;
        Array cState;
        std::int32_t lastToken = blankId;
    };

    // Counters of the model calls, for measurements.
    struct Statistics {
        std::int64_t steps = 0;       // decoding steps (one token decision each)
        std::int64_t modelCalls = 0;  // predictions made
        std::chrono::nanoseconds predictionTime{0};
    };

    // Stores the models (the fused one optional) and starts from the zero state with blank as the last
    // token. A zero state that cannot be allocated is thrown, never an abort.
    RnntDecoder(Model decoderModel, Model jointModel, Model fusedModel = nullptr);

    // Zero states and blank as the last token: the start of a stream.
    void resetState();

    // Decodes frames skipFrames ... end - 1 of `encoderOutput` ([1, D, T], read through its strides),
    // where end is T, or the smaller of T and `validOutLen` when given. Up to two tokens per frame;
    // blank moves on to the next frame without touching the state; the end-of-utterance token ends
    // the call at once (it is never part of the tokens and does not advance the state). `timeOffset`
    // is accepted and not used: frames in the result are relative to the given output.
    //
    // Errors: a prediction error is passed on; a missing output is RnntDecoderError::missingOutput; an
    // encoder output that is not [1, D, T] or a token that is not a 32-bit integer is
    // ASRError::processingFailed. On any error the state is as it was before the call.
    DecodeResult decodeWithEOU(const platform::coreml::MLMultiArray& encoderOutput, std::int64_t timeOffset,
                               std::int64_t skipFrames, std::optional<std::int64_t> validOutLen);

    State state() const { return {hState_, cState_, lastToken_}; }
    void restoreState(State state);
    std::int32_t lastToken() const { return lastToken_; }
    const Array& hState() const { return hState_; }
    const Array& cState() const { return cState_; }
    bool usesFusedModel() const { return fusedModel_ != nullptr; }
    const Statistics& statistics() const { return statistics_; }

    // A 32-bit float array [layers, 1, hiddenSize] of zeros; the allocation error is passed on.
    static Array makeZeroState(std::int64_t layers, std::int64_t hiddenSize);

private:
    struct Step {
        std::int32_t token;
        Array h;
        Array c;
    };
    struct Buffers;

    Step runReferenceStep(Buffers& buffers);
    Step runFusedStep(Buffers& buffers);

    Model decoderModel_;
    Model jointModel_;
    Model fusedModel_;
    Array hState_;
    Array cState_;
    std::int32_t lastToken_ = blankId;
    Statistics statistics_;
};

}  // namespace aurelon
