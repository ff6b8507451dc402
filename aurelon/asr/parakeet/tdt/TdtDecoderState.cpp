/*
 * Creates, copies and refreshes the recurrent state that travels from one decode to the next. make
 * wraps the allocating constructor so that failures arrive as an ASRError, from gives a copy with
 * arrays of its own, and update swaps in the arrays of a prediction-network output.
 */
#include "aurelon/asr/parakeet/tdt/TdtDecoderState.h"

#include <exception>
#include <string>

#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "aurelon/shared/ANEMemoryUtils.h"
#include "aurelon/shared/MLMultiArrayExtensions.h"

namespace aurelon {

using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

TdtDecoderState::TdtDecoderState(std::int64_t decoderLayers) {
    const std::vector<std::int64_t> shape{decoderLayers, 1, hiddenWidth};
    hiddenState = ANEMemoryUtils::createAlignedArray(shape, MLMultiArrayDataType::float32, true);
    cellState = ANEMemoryUtils::createAlignedArray(shape, MLMultiArrayDataType::float32, true);
    // Zero whatever the allocator handed out.
    resetData(*hiddenState, 0);
    resetData(*cellState, 0);
}

TdtDecoderState TdtDecoderState::make(std::int64_t decoderLayers) {
    // A failed allocation is the caller's to handle; it must not end the process.
    try {
        return TdtDecoderState(decoderLayers);
    } catch (const std::exception& error) {
        throw ASRError::processingFailed(std::string("Failed to allocate decoder state: ") + error.what());
    }
}

TdtDecoderState TdtDecoderState::from(const TdtDecoderState& other) {
    TdtDecoderState copy;
    auto duplicate = [](const Array& source) -> Array {
        // An absent array stays absent, so a state without arrays can still be copied.
        if (!source) return nullptr;
        auto array = MLMultiArray::create(source->shape(), MLMultiArrayDataType::float32);
        copyData(*array, *source);
        return array;
    };
    copy.hiddenState = duplicate(other.hiddenState);
    copy.cellState = duplicate(other.cellState);
    copy.lastToken = other.lastToken;
    copy.timeJump = other.timeJump;
    return copy;
}

void TdtDecoderState::update(const platform::coreml::MLFeatureProvider& output) {
    // Only the pointer is replaced, so other holders of the previous array keep its contents. Each
    // feature is tested alone, so one field may change without the other.
    if (auto h = output.featureValue("h_out"); h && h->multiArrayValue()) hiddenState = h->multiArrayValue();
    if (auto c = output.featureValue("c_out"); c && c->multiArrayValue()) cellState = c->multiArrayValue();
}

}  // namespace aurelon
