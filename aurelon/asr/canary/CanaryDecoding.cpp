/*
 * Moves data between the Canary models' arrays and picks the winning token from the logits, for
 * whatever element type and strides a model returns. The shape checks come first:
 * makeDecoderContext and copyHiddenRow index through raw pointers and strides without testing
 * bounds, so they depend on a check that has passed. Common layouts take bulk paths, and the rest
 * go element by element through readStorage. In argmax these paths share BestSoFar, which keeps
 * ties and not-a-number handled alike whichever one runs. No state is kept between calls.
 */
#include "aurelon/asr/canary/CanaryDecoding.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>

#include "aurelon/asr/canary/CanaryConfig.h"
#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "aurelon/shared/ModelOutputs.h"
#include "platform/accelerate/Float16.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"

namespace aurelon {

using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

namespace {

constexpr std::int64_t kHidden = CanaryConfig::encoderHidden;
constexpr std::int64_t kFrames = CanaryConfig::encoderFrames;

// The element at a storage offset (in elements from the array's first one) as a float.
float readStorage(const MLMultiArray& array, std::int64_t offset) {
    const void* data = array.dataPointer();
    switch (array.dataType()) {
        case MLMultiArrayDataType::float16:
            return platform::accelerate::halfBitsToFloat(static_cast<const std::uint16_t*>(data)[offset]);
        case MLMultiArrayDataType::float32:
            return static_cast<const float*>(data)[offset];
        case MLMultiArrayDataType::float64:
            // Narrowing rounds to the nearest float, so two doubles closer together than a float
            // can tell apart become a tie in argmax.
            return static_cast<float>(static_cast<const double*>(data)[offset]);
        case MLMultiArrayDataType::int32:
            return static_cast<float>(static_cast<const std::int32_t*>(data)[offset]);
    }
    // Reached for an element type not listed above, which therefore reads as zero.
    return 0.0f;
}

// The largest value that is not a number, or the lowest float when there is none. Eight running
// maxima, so the compiler can keep them in vector registers.
float largest(const float* values, std::int64_t count) {
    float lanes[8];
    std::fill_n(lanes, 8, std::numeric_limits<float>::lowest());
    std::int64_t k = 0;
    // Takes whole groups of eight, and the loop after it takes the rest: of 20 values, 16 go
    // through the lanes and 4 through the tail. A comparison with not-a-number is false, so such a
    // value leaves its lane as it was.
    for (; k + 8 <= count; k += 8)
        for (int lane = 0; lane < 8; ++lane)
            lanes[lane] = lanes[lane] < values[k + lane] ? values[k + lane] : lanes[lane];
    float best = std::numeric_limits<float>::lowest();
    for (; k < count; ++k) best = best < values[k] ? values[k] : best;
    for (const float lane : lanes) best = best < lane ? lane : best;
    return best;
}

// Scans blocks in order, keeping the first value strictly greater than every one before it.
struct BestSoFar {
    float value = std::numeric_limits<float>::lowest();
    std::int64_t index = 0;

    void scan(const float* values, std::int64_t count, std::int64_t firstIndex) {
        const float blockBest = largest(values, count);
        // An equal block is skipped too, which keeps the earlier index on a tie between blocks.
        // Past this line the block's largest is above the lowest float, so it is one of the
        // block's own elements and the search below is sure to stop.
        if (!(blockBest > value)) return;
        // The first element equal to the block's largest is the first one above everything before.
        std::int64_t at = 0;
        while (!(values[at] == blockBest)) ++at;
        value = blockBest;
        index = firstIndex + at;
    }
};

// IEEE half to single precision, exact for every value (subnormals, infinities, not-a-number), in
// integer and float steps without branches, so a block converts in vector registers.
inline float widen(std::uint16_t half) {
    // The shift puts exponent and fraction where a single keeps them, leaving only the bias wrong
    // by 127 - 15 = 112. For 0x3C00 the shifted bits mean 2^-112, and the scaling makes that 1.0.
    // For 0x0001 they mean 2^-136, which becomes 2^-24; this needs subnormal floats to take part
    // in the product and not be flushed to zero.
    const std::uint32_t magnitude = static_cast<std::uint32_t>(half & 0x7FFFu) << 13;
    // Scaling by 2^112 moves the exponent from half to single bias; subnormal halves become normal.
    const std::uint32_t scaled = std::bit_cast<std::uint32_t>(std::bit_cast<float>(magnitude) * 0x1p112f);
    // Infinities and not-a-number keep their payload under the single-precision all-ones exponent.
    const std::uint32_t special = 0u - static_cast<std::uint32_t>((half & 0x7C00u) == 0x7C00u);
    // special is all ones or all zeros, so this picks one of the two results without a branch. For
    // 0x7C00 it picks 0x0F800000 | 0x7F800000 = 0x7F800000, infinity; the sign is added
    // afterwards.
    const std::uint32_t bits = (scaled & ~special) | ((magnitude | 0x7F800000u) & special);
    return std::bit_cast<float>(bits | (static_cast<std::uint32_t>(half & 0x8000u) << 16));
}

// Larger dimensions pass, since the readers take the leading part of batch 0. A zero in any
// dimension fails, because such an array holds no elements to read.
bool shapeFits(const std::vector<std::int64_t>& shape, std::int64_t dim1, std::int64_t dim2) {
    if (shape.size() < 3) return false;
    for (auto d : shape)
        if (d < 1) return false;
    return shape[1] >= dim1 && shape[2] >= dim2;
}

}  // namespace

std::string CanaryDecoding::shapeText(const std::vector<std::int64_t>& shape) {
    return ModelOutputs::shapeText(shape);
}

std::function<float(std::int64_t)> CanaryDecoding::floatReader(const MLMultiArray& array) {
    // Both readers hold a reference to the array, so the array must outlive the returned function.
    // In a contiguous array the logical index already is the storage offset.
    if (array.isContiguous()) return [&array](std::int64_t index) { return readStorage(array, index); };
    return [&array](std::int64_t index) { return readStorage(array, array.storageOffset(index)); };
}

std::int64_t CanaryDecoding::argmax(const MLMultiArray& array) {
    const std::int64_t count = array.count();
    BestSoFar best;
    if (array.isContiguous() && array.dataType() == MLMultiArrayDataType::float32) {
        best.scan(static_cast<const float*>(array.dataPointer()), count, 0);
    } else if (array.isContiguous() && array.dataType() == MLMultiArrayDataType::float16) {
        // Widened a block at a time, so the scan runs over plain floats.
        std::array<float, 512> block;
        const auto* half = static_cast<const std::uint16_t*>(array.dataPointer());
        // 1000 logits go through as blocks of 512 and 488. Passing start to scan turns a position
        // in the block into an index over the whole array.
        for (std::int64_t start = 0; start < count; start += static_cast<std::int64_t>(block.size())) {
            const std::int64_t n =
                std::min<std::int64_t>(static_cast<std::int64_t>(block.size()), count - start);
            for (std::int64_t k = 0; k < n; ++k) block[static_cast<std::size_t>(k)] = widen(half[start + k]);
            best.scan(block.data(), n, start);
        }
    } else {
        const auto read = floatReader(array);
        for (std::int64_t k = 0; k < count; ++k) {
            const float v = read(k);
            best.scan(&v, 1, k);
        }
    }
    return best.index;
}

std::int64_t CanaryDecoding::sequenceLength(const platform::coreml::MLModel& decoder) {
    const auto& inputs = decoder.modelDescription().inputDescriptionsByName;
    const auto found = inputs.find("input_ids");
    // The order matters: the entry must exist before its constraint is looked at, and the
    // constraint before its shape. A declared [1, 64] gives 64.
    if (found == inputs.end() || !found->second.multiArrayConstraint ||
        found->second.multiArrayConstraint->shape.empty())
        return CanaryConfig::maxDecoderSteps;
    return found->second.multiArrayConstraint->shape.back();
}

void CanaryDecoding::checkEncoderOutput(const MLMultiArray& encoder) {
    // Here hidden units come before frames; the decoder output checked below has positions first
    // and hidden units last. The limits in the message are written out and have to follow the
    // constants.
    if (!shapeFits(encoder.shape(), kHidden, kFrames))
        throw ASRError::processingFailed("Canary encoder output `encoder` has shape " +
                                         shapeText(encoder.shape()) + "; at least [1, 1024, 188] is needed");
}

void CanaryDecoding::checkDecoderOutput(const MLMultiArray& decoder, std::int64_t length) {
    if (!shapeFits(decoder.shape(), length, kHidden))
        throw ASRError::processingFailed("Canary decoder output `decoder` has shape " +
                                         shapeText(decoder.shape()) + "; at least " +
                                         shapeText({1, length, kHidden}) + " is needed");
}

CanaryDecoding::DecoderContext CanaryDecoding::makeDecoderContext(const MLMultiArray& encoder,
                                                                  std::int64_t validFrames) {
    DecoderContext context;
    context.embeddings = MLMultiArray::create({1, kFrames, kHidden}, MLMultiArrayDataType::float32);
    context.mask = MLMultiArray::create({1, kFrames}, MLMultiArrayDataType::float32);
    const std::int64_t s1 = encoder.strides()[1], s2 = encoder.strides()[2];
    float* embeddings = context.embeddings->data<float>();
    if (encoder.dataType() == MLMultiArrayDataType::float32) {
        const float* source = static_cast<const float*>(encoder.dataPointer());
        // In a row-major encoder output (s1 = 188, s2 = 1), unit 5 of frame 3 is read at 3 + 5 *
        // 188 = 943 and written at 3 * 1024 + 5 = 3077. Batch 0 starts at offset 0, so its stride
        // is not needed.
        for (std::int64_t d = 0; d < kHidden; ++d)
            for (std::int64_t t = 0; t < kFrames; ++t) embeddings[t * kHidden + d] = source[t * s2 + d * s1];
    } else {
        for (std::int64_t d = 0; d < kHidden; ++d)
            for (std::int64_t t = 0; t < kFrames; ++t)
                embeddings[t * kHidden + d] = readStorage(encoder, t * s2 + d * s1);
    }
    // At least the first frame stays visible, whatever length the encoder reported.
    const std::int64_t valid = std::clamp<std::int64_t>(validFrames, 1, kFrames);
    // Writes just the leading ones. The frames after them keep the values the array was created
    // with, and the mask needs those to be zero.
    std::fill_n(context.mask->data<float>(), valid, 1.0f);
    return context;
}

void CanaryDecoding::copyHiddenRow(const MLMultiArray& decoder, std::int64_t position, MLMultiArray& hidden) {
    const std::int64_t s1 = decoder.strides()[1], s2 = decoder.strides()[2];
    float* target = hidden.data<float>();
    const std::int64_t row = position * s1;
    // A block copy is right only when neighbouring units are neighbours in memory. Padding between
    // positions does no harm, since it is already in row: position 2 with a stride of 1100 starts
    // at 2200.
    if (decoder.dataType() == MLMultiArrayDataType::float32 && s2 == 1) {
        std::memcpy(target, static_cast<const float*>(decoder.dataPointer()) + row, kHidden * sizeof(float));
    } else if (decoder.dataType() == MLMultiArrayDataType::float16 && s2 == 1) {
        platform::accelerate::convertHalfToFloat(
            static_cast<const std::uint16_t*>(decoder.dataPointer()) + row, target, kHidden);
    } else {
        for (std::int64_t d = 0; d < kHidden; ++d) target[d] = readStorage(decoder, row + d * s2);
    }
}

}  // namespace aurelon
