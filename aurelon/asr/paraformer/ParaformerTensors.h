#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace platform::coreml {
class MLMultiArray;
}

namespace aurelon {

// How the Paraformer recogniser reads the outputs of its models, whatever their layout. Each read
// checks first that the output holds what is asked of it; an output that does not is
// ASRError::processingFailed naming the model and the output, and nothing is read past an array.
struct ParaformerTensors {
    ParaformerTensors() = delete;

    // The first `frames` weights of the alpha model's "alphas", in the array's element order (for
    // [1, B]: the elements [0, j]), converted from its data type.
    static std::vector<float> readAlphas(const platform::coreml::MLMultiArray& alphas, std::int64_t frames);

    // Checks that the encoder's "enc_out" is [1 or more, at least `frames`, at least 512].
    static void checkEncoderOutput(const platform::coreml::MLMultiArray& encOut, std::int64_t frames);
    // Copies the first `frames` rows of 512 values of the encoder's "enc_out" [1, B, 512 or more]
    // into `destination` (row i at i × 512): row i starts at element i × the stride of dimension 1
    // and its values lie the stride of dimension 2 apart. 32-bit floats are copied, 16-bit floats
    // widened, other types converted.
    static void readEncoderRows(const platform::coreml::MLMultiArray& encOut, std::int64_t frames,
                                std::span<float> destination);

    // Checks that the decoder's "logits" is [1 or more, at least `tokenCount`, 1 or more].
    static void checkLogits(const platform::coreml::MLMultiArray& logits, std::int64_t tokenCount);
};

}  // namespace aurelon
