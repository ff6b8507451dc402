#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "platform/accelerate/PackedGemm.h"
#include "platform/coreml/mil/Kernel.h"
#include "platform/coreml/mil/Tensor.h"

namespace platform::coreml::mil {

// Quantised and palettized weights kept compressed. In a large bundle (more weight-file bytes than
// compressedWeightThreshold()), a constexpr_affine_dequantize (8-bit), constexpr_blockwise_shift_scale
// or constexpr_lut_to_dense (no vector palette) whose result only products read is not expanded at
// load: its one-byte codes are packed for the products (see PackedWeights.h) and decoded a
// cache-sized slice at a time inside them, into the very values the expansion would have given
// (rounded to half where the op's result is half precision).

std::uint64_t compressedWeightThreshold();
// 64 MB by default; tests lower it to see compressed weights in small bundles.
void setCompressedWeightThreshold(std::uint64_t bytes);

// Bytes of the weight files of a bundle (its weights folder).
std::uint64_t bundleWeightBytes(const std::filesystem::path& bundleDirectory);

// The packed, still compressed, form of the dequantising op `op` whose result the products read as
// B (k x n) with `outputsAreRows` (as packedWeight), from the op's constant arguments; null when
// this op or layout cannot stay compressed (other axes, vector palettes, wider codes ...). With
// `reducedAllowed` (the plan's model allows reduced precision), 8-bit codes quantised per output
// channel or per tensor may go into 8-bit integer products as they are (see PackedWeights.h).
std::shared_ptr<const accelerate::PackedMatrix> compressedWeight(
    const Operation& op, const std::vector<ArgBinding>& args, const std::vector<Tensor>& values,
    DType resultType, const Shape& resultShape, std::int64_t k, std::int64_t n, bool outputsAreRows,
    bool reducedAllowed = false);

// Products of at most this many rows (decoder steps, short chunks) read kept-compressed weights
// straight from their codes (see platform/accelerate/CompressedProduct.h); larger ones decode slices
// for the packed kernels.
constexpr std::int64_t kFewRows = 8;

// C = epilogue(A B) as packedGemm computes it (untransposed A and C), to the bit, when B is a
// compressed weight whose codes the few-row kernels read and A has at most kFewRows rows; false
// (nothing done) otherwise.
bool fewRowProduct(std::int64_t m, const float* a, std::int64_t lda, const accelerate::PackedMatrix& b,
                   float* c, std::int64_t ldc, const accelerate::GemmEpilogue& epilogue);

// Whether few-row products read this compressed weight's codes directly.
bool readsCodesDirectly(const accelerate::PackedMatrix& b);

}  // namespace platform::coreml::mil
