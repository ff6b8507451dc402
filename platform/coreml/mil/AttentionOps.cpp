// scaled_dot_product_attention: softmax(Q Kᵀ / √E + mask) V per batch, the two products on BLAS
// (matrix-vector products for a single query row). Keys and values may be a half-precision state read
// in place (a decoder's cache): they are then widened as the products read them, never copied whole.

#include "platform/accelerate/Blas.h"
#include "platform/accelerate/Float16.h"
#include "platform/accelerate/Parallel.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "platform/coreml/mil/ElementwiseSupport.h"
#include "platform/coreml/mil/OpSupport.h"

namespace platform::coreml::mil {

namespace {

int blasInt(const OpContext& c, std::int64_t v) {
    if (v < 0 || v > std::numeric_limits<int>::max())
        c.fail("dimension " + std::to_string(v) + " is too large for BLAS");
    return static_cast<int>(v);
}

Shape batchOf(const Shape& s) {
    Shape b;
    for (int d = 0; d + 2 < s.rank(); ++d) b.push_back(s[d]);
    return b;
}

// Query rows up to this many over half-precision keys and values take one matrix-vector product per
// row, each reading the 16-bit rows where they lie (a few passes over a head's cache cost less than
// widening it); more rows take general products over bands of rows widened into a scratch of the
// thread's own of at most kBandFloats values.
constexpr std::int64_t kRowsByVector = 4;
constexpr std::int64_t kBandFloats = std::int64_t{1} << 14;

// Rows of the band widened at a time for rows of `width` values (at least one row).
std::int64_t bandRows(std::int64_t width) {
    return std::max<std::int64_t>(1, kBandFloats / std::max<std::int64_t>(width, 1));
}

float* bandScratch(std::int64_t floats) {
    thread_local std::vector<float> band;
    if (band.size() < static_cast<std::size_t>(floats)) band.resize(static_cast<std::size_t>(floats));
    return band.data();
}

// scores (l x s, s apart) = scale * q (l x e) Kᵀ for the keys K (s x e) as half-precision values.
void scoresOverHalfKeys(const OpContext& c, std::int64_t l, std::int64_t s, std::int64_t e, float scale,
                        const float* q, const std::uint16_t* keys, float* scores) {
    const int is = blasInt(c, s), ie = blasInt(c, e);
    if (l <= kRowsByVector) {
        for (std::int64_t i = 0; i < l; ++i)
            accelerate::sgemv(false, is, ie, scale, keys, ie, q + i * e, 0.0f, scores + i * s);
        return;
    }
    const std::int64_t band = bandRows(e);
    float* wide = bandScratch(std::min(band, s) * e);
    for (std::int64_t j0 = 0; j0 < s; j0 += band) {
        const std::int64_t w = std::min(band, s - j0);
        accelerate::convertHalfToFloat(keys + j0 * e, wide, static_cast<std::size_t>(w * e));
        accelerate::sgemm(false, true, blasInt(c, l), blasInt(c, w), ie, scale, q, ie, wide, ie, 0.0f,
                          scores + j0, is);
    }
}

// out (l x ev) = weights (l x s) V for the values V (s x ev) as half-precision values.
void sumOverHalfValues(const OpContext& c, std::int64_t l, std::int64_t s, std::int64_t ev,
                       const float* weights, const std::uint16_t* values, float* out) {
    const int is = blasInt(c, s), iev = blasInt(c, ev);
    if (l <= kRowsByVector) {
        for (std::int64_t i = 0; i < l; ++i)
            accelerate::sgemv(true, is, iev, 1.0f, values, iev, weights + i * s, 0.0f, out + i * ev);
        return;
    }
    const std::int64_t band = bandRows(ev);
    float* wide = bandScratch(std::min(band, s) * ev);
    for (std::int64_t j0 = 0; j0 < s; j0 += band) {
        const std::int64_t w = std::min(band, s - j0);
        accelerate::convertHalfToFloat(values + j0 * ev, wide, static_cast<std::size_t>(w * ev));
        accelerate::sgemm(false, false, blasInt(c, l), iev, blasInt(c, w), 1.0f, weights + j0, is, wide, iev,
                          j0 == 0 ? 0.0f : 1.0f, out, iev);
    }
}

void scaledDotProductAttention(OpContext& c) {
    const Tensor& q = c.input("query");
    const Tensor& k = c.input("key");
    const Tensor& v = c.input("value");
    const Tensor* mask = c.find("attn_mask");
    if (!q.isFloat() || !k.isFloat() || !v.isFloat()) c.fail("query, key and value must be floating point");
    if (q.shape.rank() < 2 || k.shape.rank() < 2 || v.shape.rank() < 2)
        c.fail("query, key and value need rank >= 2");
    const std::int64_t l = q.shape[q.shape.rank() - 2], e = q.shape[q.shape.rank() - 1];
    const std::int64_t s = k.shape[k.shape.rank() - 2], ev = v.shape[v.shape.rank() - 1];
    if (k.shape[k.shape.rank() - 1] != e || v.shape[v.shape.rank() - 2] != s) {
        c.fail("key " + k.shape.toString() + " and value " + v.shape.toString() + " do not fit query " +
               q.shape.toString());
    }
    const Shape qb = batchOf(q.shape), kb = batchOf(k.shape), vb = batchOf(v.shape);
    const auto plan = planBroadcast<3>(c, {&qb, &kb, &vb});
    Shape outShape = plan.shape;
    outShape.push_back(l);
    outShape.push_back(ev);
    Tensor& out = c.output(0, q.dtype, outShape);

    // The mask broadcast over [batch..., L, S].
    Shape scoresShape = plan.shape;
    scoresShape.push_back(l);
    scoresShape.push_back(s);
    Broadcast<2> maskPlan;
    const float* maskValues = nullptr;
    if (mask) {
        maskPlan = planBroadcast<2>(c, {&scoresShape, &mask->shape});
        if (maskPlan.shape != scoresShape)
            c.fail("attn_mask " + mask->shape.toString() + " does not broadcast to " +
                   scoresShape.toString());
        maskValues = floatData(c, *mask, 1);
    }
    const bool boolMask = mask && mask->dtype == DType::bool_;
    const float scale = 1.0f / std::sqrt(static_cast<float>(std::max<std::int64_t>(e, 1)));
    const std::int64_t batches = plan.shape.count();
    // Nothing to write: an empty batch's queries and keys are bounded by no count, and need not fit
    // a product's dimensions.
    if (out.count() == 0) return;
    const int il = blasInt(c, l), is = blasInt(c, s), ie = blasInt(c, e), iev = blasInt(c, ev);
    // Each thread holds the scores of one batch, l x s of them: neither the output nor the operands
    // bound that product (queries and keys without features hold no values at all).
    c.checkScratch(checkedProduct({l, s}), sizeof(float));

    // Batch offsets of each operand, in batch order.
    std::vector<std::array<std::int64_t, 3>> offsets;
    offsets.reserve(static_cast<std::size_t>(batches));
    broadcastRows<3>(plan, [&](std::int64_t, const std::array<std::int64_t, 3>& off, std::int64_t len,
                               const std::array<std::int64_t, 3>& inner) {
        for (std::int64_t i = 0; i < len; ++i)
            offsets.push_back({off[0] + i * inner[0], off[1] + i * inner[1], off[2] + i * inner[2]});
    });
    const Strides maskStrides = maskPlan.strides[1];
    // Keys and values held as half-precision values (a state read in place).
    const auto* keysHalf = k.halfStored ? static_cast<const std::uint16_t*>(k.data) : nullptr;
    const auto* valuesHalf = v.halfStored ? static_cast<const std::uint16_t*>(v.data) : nullptr;
    const int rank = scoresShape.rank();
    // Batches (heads) side by side on the pool, each with scores of its own thread.
    accelerate::parallelFor(batches, l * s * (e + ev), [&](std::int64_t firstBatch, std::int64_t lastBatch) {
        thread_local std::vector<float> rowScores;
        rowScores.resize(static_cast<std::size_t>(std::max<std::int64_t>(l * s, 1)));
        float* scores = rowScores.data();
        for (std::int64_t b = firstBatch; b < lastBatch; ++b) {
            const auto& off = offsets[static_cast<std::size_t>(b)];
            const float* qp = q.f() + off[0] * l * e;
            const float* kp = keysHalf ? nullptr : k.f() + off[1] * s * e;
            const float* vp = valuesHalf ? nullptr : v.f() + off[2] * s * ev;
            const std::uint16_t* kh = keysHalf ? keysHalf + off[1] * s * e : nullptr;
            const std::uint16_t* vh = valuesHalf ? valuesHalf + off[2] * s * ev : nullptr;
            float* op = out.f() + b * l * ev;
            if (s == 0) {
                std::fill_n(op, l * ev, 0.0f);
                continue;
            }
            // One query row (a decoder step over its cache): matrix-vector products, which read the
            // key and value rows once where a general product would first copy them into panels.
            const bool oneRow = l == 1;
            if (e > 0) {
                if (kh) {
                    scoresOverHalfKeys(c, l, s, e, scale, qp, kh, scores);
                } else if (oneRow) {
                    accelerate::sgemv(false, is, ie, scale, kp, ie, qp, 0.0f, scores);
                } else {
                    accelerate::sgemm(false, true, il, is, ie, scale, qp, ie, kp, ie, 0.0f, scores, is);
                }
            } else {
                std::fill_n(scores, l * s, 0.0f);
            }
            // Mask offset of this batch: the batch index spread over the mask's broadcast strides.
            std::int64_t maskBase = 0;
            if (mask) {
                std::int64_t rest = b;
                for (int d = rank - 3; d >= 0; --d) {
                    maskBase += (rest % scoresShape[d]) * maskStrides[static_cast<std::size_t>(d)];
                    rest /= scoresShape[d];
                }
            }
            for (std::int64_t i = 0; i < l; ++i) {
                float* row = scores + i * s;
                if (mask) {
                    const std::int64_t rowBase =
                        maskBase + i * maskStrides[static_cast<std::size_t>(rank - 2)];
                    const std::int64_t step = maskStrides[static_cast<std::size_t>(rank - 1)];
                    for (std::int64_t j = 0; j < s; ++j) {
                        const float m = maskValues[rowBase + j * step];
                        if (boolMask) {
                            if (m == 0) row[j] = -std::numeric_limits<float>::infinity();
                        } else {
                            row[j] += m;
                        }
                    }
                }
                float largest = -std::numeric_limits<float>::infinity();
                for (std::int64_t j = 0; j < s; ++j) largest = std::max(largest, row[j]);
                if (std::isinf(largest) && largest < 0)
                    largest = 0;  // a fully masked row gives zeros, not NaN
                float sum = 0;
                for (std::int64_t j = 0; j < s; ++j) {
                    row[j] = std::exp(row[j] - largest);
                    sum += row[j];
                }
                const float inverse = sum > 0 ? 1.0f / sum : 0.0f;
                for (std::int64_t j = 0; j < s; ++j) row[j] *= inverse;
            }
            if (ev > 0) {
                if (vh) {
                    sumOverHalfValues(c, l, s, ev, scores, vh, op);
                } else if (oneRow) {
                    accelerate::sgemv(true, is, iev, 1.0f, vp, iev, scores, 0.0f, op);
                } else {
                    accelerate::sgemm(false, false, il, iev, is, 1.0f, scores, is, vp, iev, 0.0f, op, iev);
                }
            }
        }
    });
}

}  // namespace

void registerAttentionOps(std::vector<OpDefinition>& ops) {
    ops.push_back({"scaled_dot_product_attention",
                   scaledDotProductAttention,
                   {},
                   false,
                   false,
                   ControlFlow::none,
                   false,
                   "key value"});
}

}  // namespace platform::coreml::mil
