#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform::coreml {
class MLModel;
class MLMultiArray;
}  // namespace platform::coreml

namespace aurelon {

// The array work of one Canary window around the model predictions: reading outputs of any element
// type and memory layout, the encoder frames in the decoder's layout with their mask, the hidden row
// of one decoder position, and the greedy choice over the logits. CanaryManager runs them; they are
// open here so that each can be checked on arrays of every layout.
struct CanaryDecoding {
    CanaryDecoding() = delete;

    // The encoder frames transposed to batch × frames × hidden ([1, 188, 1024]) and the frame mask
    // ([1, 188]): 1 for the first `validFrames` frames (clamped to 1 ... 188), 0 after.
    struct DecoderContext {
        std::shared_ptr<platform::coreml::MLMultiArray> embeddings;
        std::shared_ptr<platform::coreml::MLMultiArray> mask;
    };

    // Element `index` (row-major over the logical shape, through the strides) as a 32-bit float:
    // 16-bit floats widened exactly, 32-bit floats as they are, other types through their number value.
    static std::function<float(std::int64_t)> floatReader(const platform::coreml::MLMultiArray& array);
    // The index of the first largest element, starting from the lowest finite float at index 0: ties
    // keep the earlier index, not-a-number is never chosen, an array of nothing above the lowest
    // finite float gives 0.
    static std::int64_t argmax(const platform::coreml::MLMultiArray& array);

    // The decoder's sequence length: the last dimension its "input_ids" declares, or 128 when it
    // declares none.
    static std::int64_t sequenceLength(const platform::coreml::MLModel& decoder);

    // Throws ASRError::processingFailed naming the model when the "encoder" output is not at least
    // [1, 1024, 188] (rank 3 or more, every dimension at least 1).
    static void checkEncoderOutput(const platform::coreml::MLMultiArray& encoder);
    // The same for the "decoder" output against [1, length, 1024].
    static void checkDecoderOutput(const platform::coreml::MLMultiArray& decoder, std::int64_t length);

    // Frame t, unit d of the embeddings is encoder element (0, d, t). The output must have passed
    // checkEncoderOutput.
    static DecoderContext makeDecoderContext(const platform::coreml::MLMultiArray& encoder,
                                             std::int64_t validFrames);
    // Copies decoder element (0, position, d) for d < 1024 into `hidden` (fp32, [1, 1024], contiguous).
    // The output must have passed checkDecoderOutput with a length above `position`.
    static void copyHiddenRow(const platform::coreml::MLMultiArray& decoder, std::int64_t position,
                              platform::coreml::MLMultiArray& hidden);

    // "[1, 1024, 188]"
    static std::string shapeText(const std::vector<std::int64_t>& shape);
};

}  // namespace aurelon
