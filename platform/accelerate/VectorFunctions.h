#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::accelerate {

// Element-wise functions over float arrays, vectorised for AVX-512 or AVX2 where the processor has
// them (a plain loop otherwise) and split over the shared pool's idle threads for long arrays (see
// Parallel.h). `out` may equal `in`. Results agree with the scalar functions to a few units in the
// last place; the kernels of PackedGemm's epilogue compute the same values.
// e^x, NaN for NaN (vexp in VectorOps.h is the C library's, for callers that need its exact figures).
void vexpFast(const float* in, float* out, std::size_t n);
// 1 / (1 + e^-x)
void vsigmoid(const float* in, float* out, std::size_t n);
// x / (1 + e^-x)
void vsilu(const float* in, float* out, std::size_t n);
// tanh within two units in the last place of the C library's (also near zero)
void vtanh(const float* in, float* out, std::size_t n);
// Each value rounded to the nearest half-precision value (ties to even; beyond the half range,
// infinity), in place.
void vroundToHalf(float* values, std::size_t n);
// out = a * sigmoid(b): the gate of a gated linear unit.
void vgate(const float* a, const float* b, float* out, std::size_t n);

// Softmax of each of `rows` rows of `length` contiguous values: e^(x - max) / sum. A row of only
// -infinity gives zeros; a row holding a NaN gives NaN throughout. `out` may equal `in`. With roundToHalf the
// results are rounded to half precision as each row is written (as vroundToHalf would round them).
void softmaxRows(const float* in, float* out, std::size_t rows, std::size_t length, bool roundToHalf = false);

// Layer normalisation of each of `rows` rows of `length` values: (x - mean) / sqrt(variance + eps),
// then times gamma and plus beta (per position; either may be null). Statistics in double precision.
// roundToHalf as above.
void layerNormRows(const float* in, float* out, std::size_t rows, std::size_t length, const float* gamma,
                   const float* beta, float epsilon, bool roundToHalf = false);
// One row of layerNormRows on the calling thread (for work already split over the pool), to the bit.
void layerNormRowHere(const float* in, float* out, std::size_t length, const float* gamma, const float* beta,
                      float epsilon, bool roundToHalf = false);
// vroundToHalf on the calling thread only (for work already split over the pool).
void roundToHalfHere(float* values, std::size_t n);

// out = in (n values, not overlapping) on the calling thread, with streaming stores for the whole
// vectors that land on their alignment: for results a band of a split writes and other threads read
// next. An ordinary store first takes its line back from the caches of the threads that read it in
// its last use, which on eight threads made writing a band several times slower than on one. The
// streaming stores are ordered with the thread's later stores only by streamingFence(), which the
// band calls before it ends.
void copyStreamingHere(const float* in, float* out, std::size_t n);
void streamingFence();

// out = (x + addend) * scale on the calling thread: without the sum when addend is null, without
// the scaling when !scaled; with roundToHalf each stage rounded to half precision as separate ops
// would round their results. `out` may equal `x`.
void sumAndScaleHere(const float* x, const float* addend, bool scaled, float scale, bool roundToHalf,
                     float* out, std::size_t n);

// out[k] = in[table[k] + offset], or fill where table[k] < 0, for k < count, on the calling thread.
// The offset lets a table of positions in one place read the same values kept at another.
void gatherHere(const std::int32_t* table, const float* in, float fill, float* out, std::size_t count,
                std::int32_t offset = 0);

// One channel of a one-dimensional depthwise convolution with stride 1 on the calling thread:
// out[o] = sum over t of kernel[t] * in[o + t * dilation - padBegin] (terms outside the input
// left out), for o < outLength, each sum taken in the order of t from 0, with a multiply and an add
// per term (no fused multiply-add), as a plain loop over the taps would.
void depthwise1dHere(const float* in, std::int64_t inLength, const float* kernel, std::int64_t taps,
                     std::int64_t dilation, std::int64_t padBegin, float* out, std::int64_t outLength);

// One tap of a depthwise convolution along a row, on the calling thread: out[o] += weight *
// in[o * stride] for o < count (in[(count - 1) * stride] is the last value read), with a multiply
// and an add per term (no fused multiply-add), as the plain loop would.
void stridedMultiplyAddHere(const float* in, std::int64_t stride, float weight, float* out,
                            std::int64_t count);

// One output row of a two-dimensional depthwise convolution, on the calling thread: out[o] for
// o < outWidth is the sum, taken from zero tap by tap in order (kernel rows, then columns), of
// kernel[r * kernelColumns + t] * rows[r][o * stride + t * dilation - padBegin] over the taps whose
// input row rows[r] is given (not null) and whose column lies in [0, inWidth), with a multiply and an
// add per term: the values of stridedMultiplyAddHere tap by tap over a row filled with zeros, kept in
// registers across the taps instead.
void depthwiseRowHere(const float* const* rows, std::int64_t kernelRows, const float* kernel,
                      std::int64_t kernelColumns, std::int64_t inWidth, std::int64_t stride,
                      std::int64_t dilation, std::int64_t padBegin, float* out, std::int64_t outWidth);

// depthwiseRowHere over `outRows` output rows of one plane (`inRows` rows of `inWidth` values from
// `plane`, a row after another; output rows `outWidth` apart from `out`): output row oh reads, for
// kernel row r (at most 16 of them), input row oh * rowStride + r * rowDilation - rowPad where that
// lies in [0, inRows), and no row elsewhere. One call for the plane instead of one per row.
void depthwisePlaneHere(const float* plane, std::int64_t inRows, std::int64_t inWidth, std::int64_t rowStride,
                        std::int64_t rowDilation, std::int64_t rowPad, const float* kernel,
                        std::int64_t kernelRows, std::int64_t kernelColumns, std::int64_t stride,
                        std::int64_t dilation, std::int64_t padBegin, float* out, std::int64_t outRows,
                        std::int64_t outWidth);

// Rows of a product over few taps, on the calling thread: out[r * ldOut + p], for r < rows and
// p < positions, is the sum, taken from zero term by term in order, of w[r * taps + t] *
// cols[t * ldCols + p] over t < taps, with a multiply and an add per term; then rowBias[r] added to
// it where rowBias is given, and then, with `relu`, a value not above zero (or NaN) made zero. A
// convolution over a few taps (a front end's first, over one input channel) is this product of its
// weight and its im2col columns: packing the operands for a general matrix product costs more than
// such a product itself.
inline constexpr std::int64_t kFewTaps = 16;  // the most taps a product is worked this way over
void tapRowsHere(const float* w, std::int64_t taps, const float* cols, std::int64_t ldCols, std::int64_t rows,
                 std::int64_t positions, float* out, std::int64_t ldOut, const float* rowBias = nullptr,
                 bool relu = false);

// Makes the functions above use the AVX2 forms even where AVX-512 is there (false: the widest
// again), so tests cover both on one machine. Returns whether AVX2 forms exist here.
bool useNarrowVectorsForTesting(bool narrow);

}  // namespace platform::accelerate
