#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "aurelon/asr/parakeet/tdt/ASRResult.h"

namespace platform::coreml {
class MLModel;
class MLMultiArray;
}  // namespace platform::coreml

namespace aurelon {

class Tokenizer;

// The prediction network's recurrent state and the last emitted token, carried from chunk to chunk.
struct NemotronDecoderState {
    std::shared_ptr<platform::coreml::MLMultiArray> hState;  // float32 [layers, 1, hidden]
    std::shared_ptr<platform::coreml::MLMultiArray> cState;
    std::int32_t lastToken = 0;
};

// The networks that decode: the prediction network and the joint, or one fused model that does both in
// one prediction (used whenever it is present).
struct NemotronDecoderModels {
    std::shared_ptr<platform::coreml::MLModel> decoder;
    std::shared_ptr<platform::coreml::MLModel> joint;
    std::shared_ptr<platform::coreml::MLModel> decoderJoint;  // optional
};

// What decoding one chunk produced; nothing of the caller's state is touched while it runs.
struct NemotronChunkDecoding {
    std::vector<std::int64_t> tokenIds;
    std::vector<TokenTiming> tokenTimings;  // one per token, same order
    NemotronDecoderState state;   // the final token and state (the start's when nothing was emitted)
    std::int64_t steps = 0;       // token decisions
    std::int64_t modelCalls = 0;  // predictions made
    std::chrono::nanoseconds predictionTime{0};
};

// Greedy transducer decoding of the English Nemotron models, one chunk of encoder frames per call:
// frame by frame the joint scores every token and the blank for the frame and the last emitted token;
// the best is emitted and decoding stays on the frame, or, for the blank, moves to the next frame with
// token and state unchanged. At most 10 tokens per frame. A token emitted on frame t of a chunk whose
// first frame is `absoluteFrameBase` is timed (base + t) x 0.08 s to 0.08 s later.
//
// Model features: decoder "token" int32 [1, 1], "token_length" int32 [1] (always 1), "h_in" and
// "c_in" float32 [layers, 1, hidden] -> "decoder_out" [1, H, >= 1], "h_out", "c_out"; joint "encoder"
// [1, D, 1] and "decoder" [1, H, 1] (the first step of "decoder_out") -> "logits"; the fused model
// takes the decoder's inputs and "encoder" and returns "logits", "h_out" and "c_out". The value at
// flat position k of "logits" scores token id k.
class NemotronGreedyDecoder {
public:
    using Array = std::shared_ptr<platform::coreml::MLMultiArray>;
    static constexpr std::int64_t maxSymbolsPerFrame = 10;
    static constexpr double frameSeconds = 0.08;

    // Decodes every frame of `encoded` ([1, D, T], read through its strides) from `start`. Pieces for
    // the timings come from the tokenizer ("" without one or for an id without a piece).
    //
    // Errors: a prediction's error unchanged; ASRError::processingFailed with "Fused decoder_joint
    // failed", "Decoder failed" or "Joint failed" when a model's output lacks a feature, and with a
    // description of the shape for an encoder output that is not [1, D, T], a prediction output of an
    // unexpected shape or empty logits.
    static NemotronChunkDecoding decode(const NemotronDecoderModels& models,
                                        const platform::coreml::MLMultiArray& encoded,
                                        const NemotronDecoderState& start, std::int64_t blankIdx,
                                        std::int64_t absoluteFrameBase, const Tokenizer* tokenizer);

    // A new float32 [1, D, 1] array with element i = encoded[0, i, timeIndex].
    static Array extractEncoderStep(const platform::coreml::MLMultiArray& encoded, std::int64_t timeIndex);
    // A new float32 [1, H, 1] array with element i = decoderOut[0, i, 0].
    static Array sliceDecoderOutput(const platform::coreml::MLMultiArray& decoderOut);
    // The position of the greatest value in logical row-major order; the lowest position wins ties and
    // NaN never wins. Empty logits are ASRError::processingFailed.
    static std::int64_t argmax(const platform::coreml::MLMultiArray& logits);
};

}  // namespace aurelon
