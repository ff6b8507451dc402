#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLMultiArray.h"

namespace aurelon {

// The recurrent state a caller owns and carries from one decode to the next: the prediction
// network's LSTM state, the last token, the cached prediction-network output and the frame where
// the previous window's last jump landed. Copying the value shares the two state arrays (they are
// shared objects); from() makes an independent copy.
struct TdtDecoderState {
    using Array = std::shared_ptr<platform::coreml::MLMultiArray>;
    // Width of the prediction network's state.
    static constexpr std::int64_t hiddenWidth = 640;

    Array hiddenState;  // float32 [layers, 1, 640]
    Array cellState;    // float32 [layers, 1, 640]
    // The last token the previous decode emitted or held back; none at the start of a sequence.
    std::optional<std::int64_t> lastToken;
    // The prediction network's output for lastToken, so the next step needs no prediction run.
    Array predictorOutput;
    // Frames from the end of the previous window to where its last step landed; none after a last window.
    std::optional<std::int64_t> timeJump;

    // A zeroed state for `decoderLayers` LSTM layers. Allocation failures are thrown as
    // ASRError::processingFailed("Failed to allocate decoder state: <description>").
    static TdtDecoderState make(std::int64_t decoderLayers);
    // The same, throwing the allocator's own error.
    explicit TdtDecoderState(std::int64_t decoderLayers);
    // An independent copy: new arrays with the same contents, the same last token and time jump,
    // and no cached prediction-network output.
    static TdtDecoderState from(const TdtDecoderState& other);

    // Takes "h_out" and "c_out" of a prediction-network output as the new state arrays (the output
    // objects themselves); a missing feature leaves its field as it was.
    void update(const platform::coreml::MLFeatureProvider& output);

private:
    TdtDecoderState() = default;
};

}  // namespace aurelon
