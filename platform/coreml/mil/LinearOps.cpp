// linear and matmul, both straight onto BLAS with the weights in the layout they were stored in.

#include "platform/accelerate/Blas.h"
#include "platform/accelerate/Float16.h"
#include "platform/accelerate/Isa.h"
#include "platform/accelerate/PackedGemm.h"
#include "platform/accelerate/Parallel.h"
#include "platform/accelerate/VectorFunctions.h"

#include <algorithm>
#include <limits>
#include <map>

#include "platform/coreml/mil/CompressedWeights.h"
#include "platform/coreml/mil/ElementwiseSupport.h"
#include "platform/coreml/mil/OpSupport.h"

namespace platform::coreml::mil {

namespace {

int blasInt(const OpContext& c, std::int64_t v) {
    if (v < 0 || v > std::numeric_limits<int>::max())
        c.fail("dimension " + std::to_string(v) + " is too large for BLAS");
    return static_cast<int>(v);
}

void requireFloat(const OpContext& c, const Tensor& t, const char* name) {
    if (!t.isFloat()) c.fail(std::string(name) + " must be floating point, not " + dtypeName(t.dtype));
}

// C (m x n, ldc apart) = op(A) op(B) for a B of half-precision values (a state read where it lives):
// B is widened a band of C's columns at a time into scratch, and each band is one product over the
// whole inner dimension, so no single-precision copy of all of B is made. Each element is then the
// sgemm of the widened B's values, but not always with the bits one product of all of B gives it:
// OpenBLAS rounds a column differently with the width of the call (its Haswell and Zen kernels for
// any width, its Skylake-X ones for some), as with sgemm's own split into bands (Blas.h).
void productOfHalf(OpContext& c, bool tx, bool ty, std::int64_t m, std::int64_t n, std::int64_t k,
                   const float* a, std::int64_t lda, const std::uint16_t* b, std::int64_t ldb, float* o,
                   std::int64_t ldc) {
    constexpr std::int64_t kBandBytes = std::int64_t{1} << 20, kBandUnit = 64;
    const std::int64_t band = std::max<std::int64_t>(
        kBandUnit, kBandBytes / (4 * std::max<std::int64_t>(k, 1)) / kBandUnit * kBandUnit);
    float* wide = c.scratch<float>(static_cast<std::size_t>(std::min(band, n) * k), 2);
    for (std::int64_t j0 = 0; j0 < n; j0 += band) {
        const std::int64_t w = std::min(band, n - j0);
        if (ty) {
            // B is [n, k]: rows j0 ... j0 + w.
            for (std::int64_t r = 0; r < w; ++r)
                accelerate::convertHalfToFloat(b + (j0 + r) * ldb, wide + r * k, static_cast<std::size_t>(k));
            accelerate::sgemm(tx, true, blasInt(c, m), blasInt(c, w), blasInt(c, k), 1.0f, a, blasInt(c, lda),
                              wide, blasInt(c, k), 0.0f, o + j0, blasInt(c, ldc));
        } else {
            // B is [k, n]: columns j0 ... j0 + w of every row.
            for (std::int64_t r = 0; r < k; ++r)
                accelerate::convertHalfToFloat(b + r * ldb + j0, wide + r * w, static_cast<std::size_t>(w));
            accelerate::sgemm(tx, false, blasInt(c, m), blasInt(c, w), blasInt(c, k), 1.0f, a,
                              blasInt(c, lda), wide, blasInt(c, w), 0.0f, o + j0, blasInt(c, ldc));
        }
    }
}

// A linear layer whose outputs are the parts of a split of its result along the last axis (see
// Fusion::splitOutputs): the packed product writes each part where it lives.
void splitLinear(OpContext& c, const Tensor& x, const Tensor& w, const Tensor* bias, std::int64_t rows,
                 const Fusion& fusion, const accelerate::RowNormalisation* normalise) {
    const int parts = fusion.splitOutputs;
    std::int64_t total = 0;
    for (int s = 0; s < parts; ++s) total += fusion.splitWidths[static_cast<std::size_t>(s)];
    if (!w.packed || parts != c.outputCount() || parts < 1 || parts > accelerate::GemmParts::kMost + 1 ||
        total != w.shape[0])
        c.fail("the parts of the product do not match its " + std::to_string(w.shape[0]) + " outputs");
    accelerate::GemmEpilogue epilogue;
    epilogue.columnBias = bias ? bias->f() : nullptr;
    epilogue.roundToHalf = x.dtype == DType::fp16;
    accelerate::GemmParts others;
    float* first = nullptr;
    std::int64_t start = 0;
    for (int s = 0; s < parts; ++s) {
        const std::int64_t width = fusion.splitWidths[static_cast<std::size_t>(s)];
        Shape shape = x.shape;
        shape[shape.rank() - 1] = width;
        Tensor& out = c.output(s, x.dtype, shape);
        if (s == 0) {
            first = out.f();
        } else {
            others.start[s - 1] = start;
            others.width[s - 1] = width;
            others.data[s - 1] = out.f();
        }
        start += width;
        if (epilogue.roundToHalf) c.markRoundedToHalf(s);
    }
    others.count = parts - 1;
    if (others.count > 0) epilogue.parts = &others;
    epilogue.normaliseRows = normalise;
    if (rows == 0 || total == 0) return;
    accelerate::packedGemm(rows, x.f(), w.shape[1], false, *w.packed, first, fusion.splitWidths[0], false,
                           epilogue);
}

void linear(OpContext& c) {
    const Tensor& x = c.input("x");
    const Tensor& w = c.input("weight");
    const Tensor* bias = c.find("bias");
    requireFloat(c, x, "x");
    requireFloat(c, w, "weight");
    if (x.shape.rank() < 1 || w.shape.rank() != 2) {
        c.fail("needs x of rank >= 1 and a weight of rank 2, not " + x.shape.toString() + " and " +
               w.shape.toString());
    }
    const std::int64_t in = x.shape[x.shape.rank() - 1];
    const std::int64_t outFeatures = w.shape[0];
    if (w.shape[1] != in)
        c.fail("weight " + w.shape.toString() + " does not take inputs of " + std::to_string(in) +
               " features");
    if (bias && (bias->count() != outFeatures || !bias->isFloat())) {
        c.fail("bias of shape " + bias->shape.toString() + " does not match " + std::to_string(outFeatures) +
               " outputs");
    }
    Shape shape = x.shape;
    shape[shape.rank() - 1] = outFeatures;
    // Without features x holds nothing, yet its rows still each have a result (the bias, or zeros):
    // they are counted from the result's shape then.
    std::int64_t rows = in == 0 ? 0 : x.count() / in;
    // x's rows normalised as the product prepares them (the layer norm before it merged in).
    accelerate::RowNormalisation normalisation;
    const accelerate::RowNormalisation* normalise = nullptr;
    if (const Fusion* fusion = c.fusion(); fusion && fusion->normaliseRows) {
        if (!w.packed || in == 0) c.fail("a merged layer norm needs a packed weight and rows to normalise");
        normalisation.epsilon = fusion->normEpsilon;
        normalisation.roundToHalf = x.dtype == DType::fp16;
        normalise = &normalisation;
    }
    if (const Fusion* fusion = c.fusion(); fusion && fusion->splitOutputs > 0) {
        splitLinear(c, x, w, bias, rows, *fusion, normalise);
        return;
    }
    Tensor& out = c.output(0, x.dtype, shape);
    float* y = out.f();
    if (in == 0 && outFeatures > 0) rows = out.count() / outFeatures;
    if (rows == 0 || outFeatures == 0) return;
    if (w.packed) {
        accelerate::GemmEpilogue epilogue;
        epilogue.columnBias = bias ? bias->f() : nullptr;
        epilogue.roundToHalf = out.dtype == DType::fp16;
        if (const Fusion* fusion = c.fusion()) {
            epilogue.activation = productActivation(fusion->activation);
            if (fusion->residual) {
                const Tensor& residual = c.input("$residual");
                if (!residual.isFloat() || residual.count() != out.count())
                    c.fail("the residual " + residual.shape.toString() + " does not match " +
                           out.shape.toString());
                epilogue.residual = residual.f();
                epilogue.residualStride = outFeatures;
                epilogue.residualScale = fusion->residualScale;
            }
        }
        epilogue.normaliseRows = normalise;
        if (normalise || !fewRowProduct(rows, x.f(), in, *w.packed, y, outFeatures, epilogue))
            accelerate::packedGemm(rows, x.f(), in, false, *w.packed, y, outFeatures, false, epilogue);
        if (epilogue.roundToHalf) c.markRoundedToHalf(0);
        return;
    }
    float beta = 0;
    if (bias) {
        for (std::int64_t r = 0; r < rows; ++r) std::copy_n(bias->f(), outFeatures, y + r * outFeatures);
        beta = 1;
    }
    if (in == 0) {
        if (!bias) std::fill_n(y, rows * outFeatures, 0.0f);
        return;
    }
    if (rows == 1) {
        accelerate::sgemv(blasInt(c, outFeatures), blasInt(c, in), 1.0f, w.f(), blasInt(c, in), x.f(), beta,
                          y);
    } else {
        accelerate::sgemm(false, true, blasInt(c, rows), blasInt(c, outFeatures), blasInt(c, in), 1.0f, x.f(),
                          blasInt(c, in), w.f(), blasInt(c, in), beta, y, blasInt(c, outFeatures));
    }
}

// One product of a batch (an attention head's scores or context) on the calling thread: through the
// packed products' kernels, both operands packed per call, when the processor has them and the
// operands are small enough to pack; else through sgemm. Every batch of a product takes the same
// way, so a product's results do not depend on how its operands are laid out.
// With columnRanges (two per row), row i needs only columns [columnRanges[2 i], columnRanges[2 i + 1]).
// Products of at least `reducedFrom` multiply-adds (0: none) take the bfloat16 kernels where the
// processor has them (the plan allows reduced precision), every batch of a product alike.
// The way is chosen by the product's size: `wholeRows` (m when 0) stands for a product whose rows
// [0, m) here are some rows of it, computed apart, which then take the way the whole product takes.
void batchProduct(bool tx, bool ty, int m, int n, int k, const float* a, int lda, const float* b, int ldb,
                  float* o, int ldc, const std::int32_t* columnRanges = nullptr, std::int64_t reducedFrom = 0,
                  std::int64_t wholeRows = 0) {
    const std::int64_t rows = wholeRows > 0 ? wholeRows : m;
    const bool local = rows * k <= kLocalProductFloats && std::int64_t{k} * n <= kLocalProductFloats;
    if (local && reducedFrom > 0 && rows * n * k >= reducedFrom &&
        accelerate::localGemmBfloat16(tx, ty, m, n, k, 1.0f, a, lda, b, ldb, o, ldc, columnRanges))
        return;
    if (local && accelerate::localGemm(tx, ty, m, n, k, 1.0f, a, lda, b, ldb, o, ldc, columnRanges))
        return;
    accelerate::sgemm(tx, ty, m, n, k, 1.0f, a, lda, b, ldb, 0.0f, o, ldc);
}

// batchProduct for a y of half-precision values (ldb apart): the same way on the widened y, so the same
// bits. y is widened whole when batchProduct would pack it (at most kLocalProductFloats values), else
// a band at a time for sgemm.
void halfBatchProduct(OpContext& c, bool tx, bool ty, std::int64_t m, std::int64_t n, std::int64_t k,
                      const float* a, std::int64_t lda, const std::uint16_t* b, std::int64_t ldb, float* o,
                      std::int64_t ldc) {
    if (m * k > kLocalProductFloats || k * n > kLocalProductFloats) {
        productOfHalf(c, tx, ty, m, n, k, a, lda, b, ldb, o, ldc);
        return;
    }
    const std::int64_t rows = ty ? n : k, columns = ty ? k : n;
    float* wide = c.scratch<float>(static_cast<std::size_t>(rows * columns), 3);
    for (std::int64_t r = 0; r < rows; ++r)
        accelerate::convertHalfToFloat(b + r * ldb, wide + r * columns, static_cast<std::size_t>(columns));
    batchProduct(tx, ty, blasInt(c, m), blasInt(c, n), blasInt(c, k), a, blasInt(c, lda), wide,
                 blasInt(c, columns), o, blasInt(c, ldc));
}

void matmul(OpContext& c) {
    // The plan may merge transposes of axes 1 and 2 (the heads of attention, [batch, rows, heads,
    // columns] against [batch, heads, rows, columns]) into the product: such an operand arrives as the
    // transpose's input and the output is written as the transpose after it would lay it out.
    const Fusion* fusion = c.fusion();
    const bool headsX = fusion && fusion->headsInterleavedX, headsY = fusion && fusion->headsInterleavedY,
               headsOut = fusion && fusion->headsInterleavedOutput;
    Tensor x = c.input("x"), y = c.input("y");
    if (fusion) {
        if (x.shape.rank() != 4 || y.shape.rank() != 4 || y.packed ||
            fusion->activation != Fusion::Activation::none || fusion->residual)
            c.fail("merged work needs a product of two rank-4 operands");
        if (headsX) std::swap(x.shape[1], x.shape[2]);
        if (headsY) std::swap(y.shape[1], y.shape[2]);
        if (x.shape[0] != y.shape[0] || x.shape[1] != y.shape[1])
            c.fail("merged work needs operands of the same batches, not " + x.shape.toString() + " and " +
                   y.shape.toString());
    }
    const bool tx = c.boolValue("transpose_x", false);
    const bool ty = c.boolValue("transpose_y", false);
    if (x.shape.rank() < 1 || y.shape.rank() < 1) c.fail("needs inputs of rank >= 1");
    // Vectors become matrices and lose the added dimension again at the end.
    Shape xs = x.shape, ys = y.shape;
    const bool xVector = xs.rank() == 1, yVector = ys.rank() == 1;
    if (xVector) xs.insert(0, 1);
    if (yVector) ys.push_back(1);
    const std::int64_t xr = xs[xs.rank() - 2], xc = xs[xs.rank() - 1];
    const std::int64_t yr = ys[ys.rank() - 2], yc = ys[ys.rank() - 1];
    const std::int64_t m = tx ? xc : xr, kx = tx ? xr : xc;
    const std::int64_t ky = ty ? yc : yr, n = ty ? yr : yc;
    if (kx != ky) c.fail("cannot multiply " + x.shape.toString() + " by " + y.shape.toString());
    const std::int64_t k = kx;

    Shape xBatch, yBatch;
    for (int d = 0; d + 2 < xs.rank(); ++d) xBatch.push_back(xs[d]);
    for (int d = 0; d + 2 < ys.rank(); ++d) yBatch.push_back(ys[d]);
    const auto plan = planBroadcast<2>(c, {&xBatch, &yBatch});
    Shape shape = plan.shape;
    if (!xVector) shape.push_back(m);
    if (!yVector) shape.push_back(n);
    if (headsOut) std::swap(shape[1], shape[2]);
    const DType type = x.isFloat() ? x.dtype : (y.isFloat() ? y.dtype : c.declaredType(0).dtype);
    Tensor& out = c.output(0, type, shape);
    if (!out.isFloat()) c.fail("matmul of integers is not supported");
    if (y.packed) {
        // A constant right-hand side packed at load (only ever without transpose_x): every row of
        // every batch of x is one row of a single product.
        if (tx || ys.rank() != 2) c.fail("a packed right-hand side needs rows of x, untransposed");
        const std::int64_t rows = plan.shape.count() * m;
        if (rows == 0 || n == 0) return;
        accelerate::GemmEpilogue epilogue;
        epilogue.roundToHalf = out.dtype == DType::fp16;
        if (!fewRowProduct(rows, floatData(c, x, 0), k, *y.packed, out.f(), n, epilogue))
            accelerate::packedGemm(rows, floatData(c, x, 0), k, false, *y.packed, out.f(), n, false,
                                   epilogue);
        if (epilogue.roundToHalf) c.markRoundedToHalf(0);
        return;
    }
    const float* a = floatData(c, x, 0);
    // y may be half-precision values read in place (a key/value cache): then `b` is null and `bh`
    // points at them, and every product below reads them widened, with the single-precision form's
    // arithmetic.
    const std::uint16_t* bh = y.halfStored ? static_cast<const std::uint16_t*>(y.data) : nullptr;
    const float* b = bh ? nullptr : floatData(c, y, 1);
    float* o = out.f();
    const std::int64_t batches = plan.shape.count();
    if (batches == 0 || m == 0 || n == 0) return;
    if (k == 0) {
        std::fill_n(o, batches * m * n, 0.0f);
        return;
    }
    const bool half = out.dtype == DType::fp16;
    const std::int64_t reduced = c.reducedFrom();
    if (fusion) {
        // Batch (b, h) of an operand stored [batch, rows, heads, columns] starts at column h of its
        // rows, which lie heads x columns apart.
        const std::int64_t heads = x.shape[1];
        const int lda = blasInt(c, headsX ? heads * xc : xc), ldb = blasInt(c, headsY ? heads * yc : yc),
                  ldc = blasInt(c, headsOut ? heads * n : n);
        // Checked here, before any split: a part's rows are some of these.
        const int im = blasInt(c, m), in = blasInt(c, n), ik = blasInt(c, k);
        // Rows that need only some columns (a gather reads the result), when planned for this shape.
        const std::int32_t* ranges = fusion->columnRanges && fusion->columnRangeRows == m && !headsOut
                                         ? fusion->columnRanges
                                         : nullptr;
        auto start = [&](std::int64_t batch, std::int64_t rows, std::int64_t columns, bool interleaved) {
            const std::int64_t item = batch / heads, h = batch % heads;
            return interleaved ? (item * rows * heads + h) * columns : batch * rows * columns;
        };
        // x plus a bias per head and column: each batch's sum is made by the thread that multiplies
        // it, rounded as the add would have rounded it, into its own part of a scratch.
        const Tensor* xBias = fusion->headsXBias ? &c.input("$xbias") : nullptr;
        if (xBias && (!headsX || tx || !xBias->isFloat() || xBias->count() != heads * xc))
            c.fail("the bias " + xBias->shape.toString() + " does not fit the heads of " +
                   x.shape.toString());
        float* biased = xBias
                            ? c.scratch<float>(static_cast<std::size_t>(batches * xr * xc), fusion->xBiasSlot)
                            : nullptr;
        // Rows [r0, r1) of the batch's product (see OpContext::rowRange) read rows [r0, r1) of x, or
        // its columns when transposed.
        auto xOf = [&](std::int64_t batch, int& ld, std::int64_t r0, std::int64_t r1) -> const float* {
            const float* from = a + start(c.placeOf(x, batch), xr, xc, headsX);
            if (!xBias) return tx ? from + r0 : from + r0 * ld;
            float* sum = biased + c.scratchPlace(batch) * xr * xc;
            const float* bias = xBias->f() + batch % heads * xc;
            for (std::int64_t r = r0; r < r1; ++r)
                accelerate::sumAndScaleHere(from + r * ld, bias, false, 1.0f, half, sum + r * xc,
                                            static_cast<std::size_t>(xc));
            ld = blasInt(c, xc);
            return sum + r0 * xc;
        };
        if (bh) {
            if (c.windowed()) c.fail("cannot take a half-precision y a batch at a time");
            // One batch after another: each widens its y into the one scratch.
            for (std::int64_t batch = 0; batch < batches; ++batch) {
                float* po = o + start(batch, m, n, headsOut);
                int la = lda;
                const float* pa = xOf(batch, la, 0, m);
                halfBatchProduct(c, tx, ty, m, n, k, pa, la, bh + start(batch, yr, yc, headsY), ldb, po, ldc);
                if (half) {
                    for (std::int64_t r = 0; r < m; ++r)
                        accelerate::vroundToHalf(po + r * ldc, static_cast<std::size_t>(n));
                }
            }
            if (half) c.markRoundedToHalf(0);
            return;
        }
        const auto products = [&](std::int64_t first, std::int64_t last, std::int64_t r0, std::int64_t r1) {
            if (r1 <= r0) return;
            for (std::int64_t batch = first; batch < last; ++batch) {
                float* po = o + start(c.placeOf(out, batch), m, n, headsOut) + r0 * ldc;
                int la = lda;
                const float* pa = xOf(batch, la, r0, r1);
                batchProduct(tx, ty, static_cast<int>(std::min<std::int64_t>(r1 - r0, im)), in, ik, pa, la,
                             b + start(c.placeOf(y, batch), yr, yc, headsY), ldb, po, ldc,
                             ranges ? ranges + 2 * r0 : nullptr, reduced, m);
                if (half) {
                    for (std::int64_t r = 0; r < r1 - r0; ++r)
                        accelerate::vroundToHalf(po + r * ldc, static_cast<std::size_t>(n));
                }
            }
        };
        if (c.windowed()) {
            const auto [first, last] = c.batchRange(batches);
            const auto [r0, r1] = c.rowRange(m);
            products(first, last, r0, r1);
        } else {
            accelerate::parallelFor(batches, m * n * k, [&](std::int64_t first, std::int64_t last) {
                products(first, last, 0, m);
            });
        }
        if (half) c.markRoundedToHalf(0);
        return;
    }
    const int lda = blasInt(c, xc), ldb = blasInt(c, yc);
    // A batch of x against one shared y matrix is one tall product.
    if (yBatch.count() == 1 && !tx && batches == xBatch.count()) {
        // One row in all (a decoder step's attention over its cache): a matrix-vector product, which
        // reads y once instead of packing it for a matrix product.
        if (batches * m == 1) {
            if (bh) {
                accelerate::sgemv(!ty, blasInt(c, yr), blasInt(c, yc), 1.0f, bh, ldb, a, 0.0f, o);
            } else {
                accelerate::sgemv(!ty, blasInt(c, yr), blasInt(c, yc), 1.0f, b, ldb, a, 0.0f, o);
            }
            return;
        }
        if (bh) {
            productOfHalf(c, tx, ty, batches * m, n, k, a, lda, bh, ldb, o, n);
            return;
        }
        accelerate::sgemm(tx, ty, blasInt(c, batches * m), blasInt(c, n), blasInt(c, k), 1.0f, a, lda, b, ldb,
                          0.0f, o, blasInt(c, n));
        return;
    }
    const std::int64_t xMatrix = xr * xc, yMatrix = yr * yc;
    // The operands of each batch (as offsets), then the batches side by side on the pool (the heads of
    // an attention layer), each product whole on its thread.
    std::vector<std::array<std::int64_t, 2>> operands;
    operands.reserve(static_cast<std::size_t>(batches));
    broadcastRows<2>(plan, [&](std::int64_t, const std::array<std::int64_t, 2>& off, std::int64_t len,
                               const std::array<std::int64_t, 2>& inner) {
        for (std::int64_t i = 0; i < len; ++i)
            operands.push_back({(off[0] + i * inner[0]) * xMatrix, (off[1] + i * inner[1]) * yMatrix});
    });
    const int im = blasInt(c, m), in = blasInt(c, n), ik = blasInt(c, k), iyr = blasInt(c, yr),
              iyc = blasInt(c, yc);
    const bool oneRow = m == 1 && !tx;
    auto product = [&](std::int64_t batch) {
        const float* pa = a + operands[static_cast<std::size_t>(batch)][0];
        const std::int64_t pb = operands[static_cast<std::size_t>(batch)][1];
        float* po = o + batch * m * n;
        if (oneRow) {
            // One row: a matrix-vector product against y (transposed as needed).
            if (bh) {
                accelerate::sgemv(!ty, iyr, iyc, 1.0f, bh + pb, ldb, pa, 0.0f, po);
            } else {
                accelerate::sgemv(!ty, iyr, iyc, 1.0f, b + pb, ldb, pa, 0.0f, po);
            }
        } else if (bh) {
            halfBatchProduct(c, tx, ty, m, n, k, pa, lda, bh + pb, ldb, po, n);
        } else {
            batchProduct(tx, ty, im, in, ik, pa, lda, b + pb, ldb, po, in, nullptr, reduced);
        }
        if (half) accelerate::vroundToHalf(po, static_cast<std::size_t>(m * n));
    };
    if (bh && !oneRow) {
        // Widened into one scratch: one batch after another.
        for (std::int64_t batch = 0; batch < batches; ++batch) product(batch);
    } else {
        accelerate::parallelFor(batches, m * n * k, [&](std::int64_t first, std::int64_t last) {
            for (std::int64_t batch = first; batch < last; ++batch) product(batch);
        });
    }
    if (half) c.markRoundedToHalf(0);
}

// einsum of two operands, reduced to one batched matrix product: letters shared by both inputs and
// the output are batches, letters of one input and the output are rows or columns, letters of both
// inputs only are summed.
void einsum(OpContext& c) {
    const auto values = c.inputs("values");
    if (values.size() != 2)
        c.fail("einsum of " + std::to_string(values.size()) + " operands is not supported");
    std::string equation;
    for (char ch : c.stringValue("equation")) {
        if (ch != ' ') equation += ch;
    }
    const auto arrow = equation.find("->");
    const auto comma = equation.find(',');
    if (arrow == std::string::npos || comma == std::string::npos || comma > arrow)
        c.fail("unsupported equation '" + equation + "'");
    const std::string a = equation.substr(0, comma), b = equation.substr(comma + 1, arrow - comma - 1),
                      o = equation.substr(arrow + 2);
    const Tensor& x = *values[0];
    const Tensor& y = *values[1];
    if (!x.isFloat() || !y.isFloat()) c.fail("einsum needs floating operands");
    if (static_cast<int>(a.size()) != x.shape.rank() || static_cast<int>(b.size()) != y.shape.rank()) {
        c.fail("equation '" + equation + "' does not match operands " + x.shape.toString() + " and " +
               y.shape.toString());
    }
    std::map<char, std::int64_t> size;
    auto record = [&](const std::string& letters, const Shape& shape) {
        for (std::size_t k = 0; k < letters.size(); ++k) {
            const char l = letters[k];
            if (!((l >= 'a' && l <= 'z') || (l >= 'A' && l <= 'Z')) ||
                std::count(letters.begin(), letters.end(), l) != 1) {
                c.fail("unsupported equation '" + equation + "'");
            }
            auto [it, fresh] = size.emplace(l, shape[static_cast<int>(k)]);
            if (!fresh && it->second != shape[static_cast<int>(k)])
                c.fail("letter '" + std::string(1, l) + "' has two sizes");
        }
    };
    record(a, x.shape);
    record(b, y.shape);
    std::string batch, left, right, contract;
    for (char l : o) {
        if (!size.count(l) || std::count(o.begin(), o.end(), l) != 1)
            c.fail("unsupported equation '" + equation + "'");
        const bool inA = a.find(l) != std::string::npos, inB = b.find(l) != std::string::npos;
        (inA && inB ? batch : inA ? left : right) += l;
    }
    for (char l : a) {
        if (o.find(l) != std::string::npos) continue;
        if (b.find(l) == std::string::npos)
            c.fail("summing a letter of one operand is not supported ('" + equation + "')");
        contract += l;
    }
    for (char l : b) {
        if (o.find(l) == std::string::npos && a.find(l) == std::string::npos) {
            c.fail("summing a letter of one operand is not supported ('" + equation + "')");
        }
    }
    // The output first: the product is made in scratch of its size, which its check then bounds.
    Shape outShape;
    for (char l : o) outShape.push_back(size[l]);
    Tensor& out = c.output(0, x.dtype, outShape);
    if (out.count() == 0) return;
    // Every letter of the output has a size of at least one, so each part's product is at most the
    // output's count; an empty operand has an empty sum (a letter summed over is 0).
    if (x.count() == 0 || y.count() == 0) {
        std::fill_n(out.f(), out.count(), 0.0f);
        return;
    }
    auto product = [&](const std::string& letters) {
        std::int64_t n = 1;
        for (char l : letters) n *= size[l];
        return n;
    };
    const std::int64_t nb = product(batch), m = product(left), n = product(right), k = product(contract);
    // Gathers an operand into the order of `letters` (contiguous).
    auto arrange = [&](const Tensor& t, const std::string& own, const std::string& letters, int slot) {
        const Strides strides = contiguousStrides(t.shape);
        Shape shape;
        Strides order{};
        for (std::size_t i = 0; i < letters.size(); ++i) {
            const auto at = own.find(letters[i]);
            order[i] = strides[at];
            shape.push_back(size[letters[i]]);
        }
        float* copy = c.scratch<float>(static_cast<std::size_t>(std::max<std::int64_t>(t.count(), 1)), slot);
        gatherStrided(t.f(), 0, shape, order, copy);
        return copy;
    };
    const float* pa = arrange(x, a, batch + left + contract, 0);
    const float* pb = arrange(y, b, batch + contract + right, 1);
    float* result = c.scratch<float>(out.count(), 2);
    for (std::int64_t i = 0; i < nb; ++i) {
        float* r = result + i * m * n;
        accelerate::sgemm(false, false, blasInt(c, m), blasInt(c, n), blasInt(c, k), 1.0f, pa + i * m * k,
                          blasInt(c, k), pb + i * k * n, blasInt(c, n), 0.0f, r, blasInt(c, n));
    }
    // The result is [batch, left, right]; the output wants the letters of `o` in its order.
    const std::string produced = batch + left + right;
    Shape producedShape;
    for (char l : produced) producedShape.push_back(size[l]);
    const Strides producedStrides = contiguousStrides(producedShape);
    Strides order{};
    for (std::size_t i = 0; i < o.size(); ++i) order[i] = producedStrides[produced.find(o[i])];
    gatherStrided(result, 0, outShape, order, out.f());
}

}  // namespace

bool localBatchProducts() {
    const accelerate::Isa isa = accelerate::vectorIsa();
    return isa == accelerate::Isa::avx512 || isa == accelerate::Isa::avx2;
}

void registerLinearOps(std::vector<OpDefinition>& ops) {
    ops.push_back({"linear", linear});
    // y may be a half-precision state read in place (attention over a key/value cache).
    ops.push_back({"matmul", matmul, {}, false, false, ControlFlow::none, false, "y"});
    ops.push_back({"einsum", einsum});
}

}  // namespace platform::coreml::mil
