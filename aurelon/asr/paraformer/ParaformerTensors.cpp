/*
 * Turns model output arrays into plain floats, or refuses them with an error that states what was
 * found and what is needed. The size checks come before any pointer arithmetic, which relies on
 * them for its bounds. Densely stored values are copied or converted in bulk, and other layouts
 * are read element by element through their strides.
 */
#include "aurelon/asr/paraformer/ParaformerTensors.h"

#include <cstring>
#include <string>

#include "aurelon/asr/paraformer/ParaformerConfig.h"
#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "aurelon/shared/ModelOutputs.h"
#include "platform/accelerate/Float16.h"
#include "platform/coreml/MLMultiArray.h"

namespace aurelon {

using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

std::vector<float> ParaformerTensors::readAlphas(const MLMultiArray& alphas, std::int64_t frames) {
    // A longer array is accepted and its tail ignored; 64 values for 100 frames are refused.
    if (alphas.count() < frames)
        throw ASRError::processingFailed("Paraformer CifAlphas output `alphas` has " +
                                         std::to_string(alphas.count()) + " values; " +
                                         std::to_string(frames) + " are needed");
    std::vector<float> weights(static_cast<std::size_t>(frames));
    // memcpy knows nothing of strides, so the bulk copy needs adjacent elements as well as the
    // float type.
    if (alphas.dataType() == MLMultiArrayDataType::float32 && alphas.isContiguous()) {
        // An empty vector may give a null pointer, which memcpy must not be handed even for zero
        // bytes.
        if (frames > 0) std::memcpy(weights.data(), alphas.data<float>(), weights.size() * sizeof(float));
        return weights;
    }
    for (std::int64_t j = 0; j < frames; ++j)
        weights[static_cast<std::size_t>(j)] = static_cast<float>(alphas.value(j));
    return weights;
}

void ParaformerTensors::checkEncoderOutput(const MLMultiArray& encOut, std::int64_t frames) {
    constexpr std::int64_t width = ParaformerConfig::encoderDim;
    const auto& shape = encOut.shape();
    // The rank is tested first because the later conditions index three dimensions.
    if (shape.size() != 3 || shape[0] < 1 || shape[1] < frames || shape[2] < width)
        throw ASRError::processingFailed("Paraformer encoder output `enc_out` has shape " +
                                         ModelOutputs::shapeText(shape) + "; " + std::to_string(frames) +
                                         " rows of " + std::to_string(width) + " values are needed");
}

void ParaformerTensors::readEncoderRows(const MLMultiArray& encOut, std::int64_t frames,
                                        std::span<float> destination) {
    constexpr std::int64_t width = ParaformerConfig::encoderDim;
    checkEncoderOutput(encOut, frames);
    // The room is counted in floats: 3 rows need 3 × 512 = 1536.
    if (static_cast<std::int64_t>(destination.size()) < frames * width)
        throw ASRError::processingFailed("Paraformer encoder rows need room for " + std::to_string(frames) +
                                         " rows");
    // Strides count elements, not bytes, so they can be added to a typed pointer. With a row
    // stride of 640, row 2 is read from element 1280 and written at 1024.
    const std::int64_t rowStride = encOut.strides()[1];
    const std::int64_t valueStride = encOut.strides()[2];
    for (std::int64_t i = 0; i < frames; ++i) {
        float* row = destination.data() + i * width;
        const std::int64_t first = i * rowStride;
        switch (encOut.dataType()) {
            case MLMultiArrayDataType::float32: {
                const float* source = encOut.data<float>() + first;
                // Padding between rows does no harm here, as each row is copied on its own; only
                // the spacing inside a row decides.
                if (valueStride == 1)
                    std::memcpy(row, source, width * sizeof(float));
                else
                    for (std::int64_t j = 0; j < width; ++j) row[j] = source[j * valueStride];
                break;
            }
            case MLMultiArrayDataType::float16: {
                const std::uint16_t* source = encOut.data<std::uint16_t>() + first;
                if (valueStride == 1)
                    platform::accelerate::convertHalfToFloat(source, row, width);
                else
                    for (std::int64_t j = 0; j < width; ++j)
                        row[j] = platform::accelerate::halfBitsToFloat(source[j * valueStride]);
                break;
            }
            // The slow path lets the array resolve layout and type for each value, from the first
            // batch entry only.
            default:
                for (std::int64_t j = 0; j < width; ++j) row[j] = static_cast<float>(encOut.value({0, i, j}));
                break;
        }
    }
}

// Only the number of positions has a demanded size; the last dimension just may not be empty. [1,
// 128, 300] passes for 128 tokens.
void ParaformerTensors::checkLogits(const MLMultiArray& logits, std::int64_t tokenCount) {
    const auto& shape = logits.shape();
    if (shape.size() != 3 || shape[0] < 1 || shape[1] < tokenCount || shape[2] < 1)
        throw ASRError::processingFailed("Paraformer decoder output `logits` has shape " +
                                         ModelOutputs::shapeText(shape) + "; " + std::to_string(tokenCount) +
                                         " positions are needed");
}

}  // namespace aurelon
