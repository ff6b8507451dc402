#pragma once

#include <cstdint>

#include "platform/accelerate/PackedGemm.h"

namespace platform::accelerate {

// Products of a few rows (a decoder step) against a matrix B (k x n) held as one-byte codes, read
// straight from the codes. Such a product is bound by memory: it reads every weight once and does one
// multiply-add with it per row, so reading one byte per weight instead of two or four is what makes
// it fast. Each code is decoded in registers (with the scales of its block, loaded once per block) and
// multiplied into single-precision sums; column bands run on the shared pool (Parallel.h) so every
// core pulls memory.
//
// Each result is the same sum, in the same order and with the same roundings, as packedGemm over the
// decoded values: the two are interchangeable to the bit, and results do not depend on the split.

// B's codes in panels of `panelWidth` columns: the code of (kk, j) is at
// codes[((j / panelWidth) * k + kk) * panelWidth + j % panelWidth] (columns past n are padding).
struct CodeMatrix {
    enum class Kind {
        // (code - shift) * scale with the shift and scale of the element's column for its row's
        // group g = rowGroup[kk] (0 for every row without rowGroup), held in tiles of 32 columns so
        // that a panel reads its scales in order with its codes:
        // scale[((j / 32) * groups + g) * 32 + j % 32] for the columns of every tile; no shift array
        // is a shift of 0.
        columnScaled,
        // (code - shift[kk]) * scale[kk]: one shift and scale per row of B.
        rowScaled,
        // table[base[j] + code]: a palette per column (base[j] its first entry); codes are unsigned
        // and within the palette.
        palette,
    };
    Kind kind = Kind::columnScaled;
    const std::uint8_t* codes = nullptr;
    std::int64_t k = 0, n = 0;
    int panelWidth = 0;
    bool isSigned = false;     // codes are two's-complement bytes
    bool roundToHalf = false;  // decoded values are rounded to half precision (not for palettes)
    // columnScaled: every scale is a half-precision value and every shift a whole number within
    // +-1792, so that (code - shift) and its product with the scale, rounded once to half, can be
    // formed in half precision (where the processor has it) with the very same result.
    bool halfScales = false;
    const std::int32_t* rowGroup = nullptr;
    const float* scale = nullptr;
    const float* shift = nullptr;
    std::int64_t groups = 1;
    const float* table = nullptr;
    const std::int32_t* base = nullptr;  // one per column of the panels
};

// Whether compressedProduct can take this matrix and epilogue on this processor: a panel width its
// kernels read (32 with AVX-512, 16 with AVX2), C not transposed, alpha 1, no unrounded scaled
// residual (whose multiply and add the packed kernels may fuse), and neither parts handed back apart
// nor rows normalised first, which its kernels do not do.
bool compressedProductFits(const CodeMatrix& b, const GemmEpilogue& epilogue);

// C = epilogue(A B) for A (m x k) at a[i * lda + kk] and C at c[i * ldc + j], when
// compressedProductFits. Any m works; rows are taken a few at a time, each group reading the codes
// again, so it pays only for a few rows.
void compressedProduct(std::int64_t m, const float* a, std::int64_t lda, const CodeMatrix& b, float* c,
                       std::int64_t ldc, const GemmEpilogue& epilogue = {});

}  // namespace platform::accelerate
