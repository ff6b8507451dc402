// Activations and softmax.

#include <cmath>
#include <tuple>

#include "platform/accelerate/VectorFunctions.h"
#include "platform/coreml/mil/ElementwiseSupport.h"
#include "platform/coreml/mil/OpSupport.h"

namespace platform::coreml::mil {

namespace {

// For very negative x the exponential overflows to infinity and the quotient becomes 0, so no
// extra guard is needed: at x = -100, e^100 exceeds the float range and the result is 1 / inf = 0.
inline float sigmoid(float x) {
    return 1.0f / (1.0f + std::exp(-x));
}

void relu(OpContext& c) {
    floatUnaryOp(c, [](float x) { return x > 0 ? x : 0.0f; });
}
void relu6(OpContext& c) {
    floatUnaryOp(c, [](float x) { return std::min(std::max(x, 0.0f), 6.0f); });
}
// The vectorised forms, for floating inputs (integers take the scalar ones).
template <class Vector, class Scalar>
void vectorUnary(OpContext& c, Vector vector, Scalar scalar) {
    // The scalar and vector arguments must compute the same function, since the input's type alone
    // decides which one runs. The vector form reads x directly as floats, so it is reached only
    // after the isFloat check.
    const Tensor& x = c.input("x");
    if (!x.isFloat()) {
        floatUnaryOp(c, scalar);
        return;
    }
    Tensor& out = c.output(0, x.dtype, x.shape);
    vector(x.f(), out.f(), static_cast<std::size_t>(x.count()));
}

void sigmoidOp(OpContext& c) {
    vectorUnary(c, accelerate::vsigmoid, sigmoid);
}
void silu(OpContext& c) {
    vectorUnary(c, accelerate::vsilu, [](float x) { return x * sigmoid(x); });
}
void softsign(OpContext& c) {
    floatUnaryOp(c, [](float x) { return x / (1.0f + std::fabs(x)); });
}
// At the threshold of 20 the exact value exceeds x by about 2e-9, far less than the gap between
// neighbouring floats there, so returning x loses nothing. Without the branch, e^x would overflow
// to infinity from about x = 89.
void softplus(OpContext& c) {
    // log(1 + e^x) without overflow for large x.
    floatUnaryOp(c, [](float x) { return x > 20.0f ? x : std::log1p(std::exp(x)); });
}

// A straight line clamped to 0..1. With the fallback values, x = 1 gives 0.2 * 1 + 0.5 = 0.7, and
// the result stays at 0 below x = -2.5 and at 1 above x = 2.5.
void sigmoidHard(OpContext& c) {
    const float alpha = static_cast<float>(c.floatValue("alpha", 0.2));
    const float beta = static_cast<float>(c.floatValue("beta", 0.5));
    floatUnaryOp(c, [=](float x) { return std::min(std::max(alpha * x + beta, 0.0f), 1.0f); });
}

void leakyRelu(OpContext& c) {
    const float alpha = static_cast<float>(c.floatValue("alpha", 0.01));
    floatUnaryOp(c, [=](float x) { return x >= 0 ? x : alpha * x; });
}

// For negative x the result levels off at -alpha, because e^x goes to 0; both branches meet at 0
// when x = 0.
void elu(OpContext& c) {
    const float alpha = static_cast<float>(c.floatValue("alpha", 1.0));
    floatUnaryOp(c, [=](float x) { return x > 0 ? x : alpha * (std::exp(x) - 1.0f); });
}

void scaledTanh(OpContext& c) {
    const float alpha = static_cast<float>(c.floatValue("alpha", 1.0));
    const float beta = static_cast<float>(c.floatValue("beta", 1.0));
    floatUnaryOp(c, [=](float x) { return alpha * std::tanh(beta * x); });
}

void linearActivation(OpContext& c) {
    const float alpha = static_cast<float>(c.floatValue("alpha"));
    const float beta = static_cast<float>(c.floatValue("beta", 0.0));
    floatUnaryOp(c, [=](float x) { return alpha * x + beta; });
}

// The upper bound beta applies after the slope, so it limits both branches. With alpha 0.1 and
// beta 6, x = 10 gives 6 and x = -20 gives -2.
void clampedRelu(OpContext& c) {
    const float alpha = static_cast<float>(c.floatValue("alpha"));
    const float beta = static_cast<float>(c.floatValue("beta"));
    floatUnaryOp(c, [=](float x) { return std::min(beta, x >= 0 ? x : alpha * x); });
}

void gelu(OpContext& c) {
    // The mode is resolved once, before any element is computed, so each branch hands over a loop
    // body free of string comparisons. A mode other than these three fails the op.
    const std::string mode = c.stringValue("mode", "EXACT");
    if (mode == "EXACT") {
        floatUnaryOp(c, [](float x) { return 0.5f * x * (1.0f + std::erf(x * 0.70710678118654752f)); });
    } else if (mode == "TANH_APPROXIMATION") {
        floatUnaryOp(c, [](float x) {
            return 0.5f * x * (1.0f + std::tanh(0.79788456080286536f * (x + 0.044715f * x * x * x)));
        });
    } else if (mode == "SIGMOID_APPROXIMATION") {
        floatUnaryOp(c, [](float x) { return x * sigmoid(1.702f * x); });
    } else {
        c.fail("unknown gelu mode '" + mode + "'");
    }
}

// Per-channel activations: parameters indexed along axis 1 of x ([B, C, ...]).
template <class F>
void perChannel(OpContext& c, const char* first, const char* second, F f) {
    const Tensor& x = c.input("x");
    if (x.shape.rank() < 2) c.fail("x must have a channel axis, not shape " + x.shape.toString());
    const Tensor& a = c.input(first);
    const Tensor* b = second ? &c.input(second) : nullptr;
    const AxisSplit s = splitAt(x.shape, 1);
    // A parameter holding a single value is shared by all channels; otherwise the channel number
    // is the index. The count check below is what keeps that index in range.
    auto param = [&](const Tensor& t, std::int64_t channel) {
        if (t.count() == 1) return t.f()[0];
        return t.f()[channel];
    };
    // Only the number of values is compared, not the shape, so a parameter of shape [C] or [1, C,
    // 1] is accepted alike.
    if ((a.count() != 1 && a.count() != s.length) || (b && b->count() != 1 && b->count() != s.length) ||
        !a.isFloat() || (b && !b->isFloat())) {
        c.fail("channel parameters must be floats with one value or one per channel (" +
               std::to_string(s.length) + ")");
    }
    // Integer inputs are computed as floats and stored as the declared type, as floatUnaryOp does.
    const DType type = x.isFloat() ? x.dtype : c.declaredType(0).dtype;
    Tensor& out = c.output(0, type, x.shape);
    if (out.count() == 0) return;
    const float* in = floatData(c, x, 0);
    for (std::int64_t o = 0; o < s.outer; ++o) {
        for (std::int64_t ch = 0; ch < s.length; ++ch) {
            const float pa = param(a, ch);
            const float pb = b ? param(*b, ch) : 0.0f;
            // Start of one channel's contiguous run. For shape [2, 3, 4], o = 1 and ch = 2 give (1
            // * 3 + 2) * 4 = 20, so the run covers elements 20 to 23.
            const std::int64_t base = (o * s.length + ch) * s.inner;
            for (std::int64_t k = 0; k < s.inner; ++k) {
                const float v = f(in[base + k], pa, pb);
                if (out.isFloat()) {
                    out.f()[base + k] = v;
                } else {
                    out.i()[base + k] = saturateToInt(v, type);
                }
            }
        }
    }
}

void prelu(OpContext& c) {
    perChannel(c, "alpha", nullptr, [](float x, float alpha, float) { return x >= 0 ? x : alpha * x; });
}

// The overflow threshold is tested on beta * x, the value that is actually exponentiated, not on
// x. With alpha 2, beta 3 and x = 10, z is 30 and the result is 60.
void softplusParametric(OpContext& c) {
    perChannel(c, "alpha", "beta", [](float x, float alpha, float beta) {
        const float z = beta * x;
        return alpha * (z > 20.0f ? z : std::log1p(std::exp(z)));
    });
}

// Takes one of three routes: with a fusion, the merged sum and scaling are written to the output
// and normalised there; without one, a softmax over contiguous rows goes straight to softmaxRows;
// any other axis uses the strided loop at the end.
void softmax(OpContext& c) {
    const Tensor& x = c.input("x");
    if (!x.isFloat()) c.fail("softmax needs a floating input");
    const int axis = c.axis(c.intValue("axis", -1), x.shape.rank());
    const AxisSplit s = splitAt(x.shape, axis);
    Tensor& out = c.output(0, x.dtype, x.shape);
    if (out.count() == 0) return;
    const float* in = x.f();
    float* o = out.f();
    const bool half = out.dtype == DType::fp16;
    const Fusion* fusion = c.fusion();
    // The sum and the scaling merged before it: (x + addend) * scale, each rounded in half precision
    // as the separate ops would round them, then the softmax in place.
    // The addend may come through a gather table (the relative shift of position scores): element k
    // of it is then table[k] of the table's source, or its fill.
    const Tensor* addend = fusion && fusion->softmaxAddend ? &c.input("$addend") : nullptr;
    // A non-null table changes what the addend is: not a tensor shaped like x but the source the
    // table indexes. That is why the check below compares its count and the gathered shape instead
    // of its own shape.
    const std::int32_t* table = fusion ? fusion->gatherTable : nullptr;
    if (addend && (!addend->isFloat() ||
                   (table ? addend->count() != fusion->gatherSourceCount || fusion->gatherShape != x.shape
                          : addend->shape != x.shape)))
        c.fail("the addend " + addend->shape.toString() + " does not match " + x.shape.toString());
    // Taken a batch of rows at a time (Kernel.h): the rows asked for of the batches asked for, each
    // batch's as one span of rows.
    std::int64_t firstBatch = 0, lastBatch = 1, perBatch = s.outer, rowFirst = 0, rowLast = s.outer;
    // Without a window the defaults describe a single batch holding all rows. With one, x of shape
    // [2, 4, 10, 10] has s.outer = 80 and perBatch = 10, so the range is chosen among 8 batches
    // and then among 10 rows in each.
    if (c.windowed()) {
        if (s.inner != 1 || x.shape.rank() < 2)
            c.fail("can take batches of rows only over the last axis of a matrix per batch");
        perBatch = x.shape[x.shape.rank() - 2];
        std::tie(firstBatch, lastBatch) = c.batchRange(perBatch > 0 ? s.outer / perBatch : 0);
        std::tie(rowFirst, rowLast) = c.rowRange(perBatch);
    }
    // Where a batch's x, output and addend lie from where its rows would put them: a run may keep them
    // at another batch's place (OpContext::placeOf). A table's positions are the batch's own, so its
    // source is read that far from them.
    struct Offsets {
        // Offsets count values, not rows, and can be negative, hence the signed types.
        std::int64_t in = 0, out = 0, addend = 0;
        std::int32_t source = 0;
    };
    const auto eachSpan = [&](const auto& span) {
        const std::int64_t values = perBatch * s.length;
        for (std::int64_t b = firstBatch; b < lastBatch; ++b) {
            Offsets at;
            // Example: with 10 rows of 10 values per batch, batch 3 kept at place 0 gets the
            // offset (0 - 3) * 100 = -300, so its first value, index 300, is found at 0.
            at.in = (c.placeOf(x, b) - b) * values;
            at.out = (c.placeOf(out, b) - b) * values;
            if (addend && table) {
                const std::int64_t batches = s.outer / perBatch;
                at.source = static_cast<std::int32_t>((c.placeOf(*addend, b) - b) *
                                                      (fusion->gatherSourceCount / batches));
            } else if (addend) {
                at.addend = (c.placeOf(*addend, b) - b) * values;
            }
            span(b * perBatch + rowFirst, b * perBatch + rowLast, at);
        }
    };
    if (fusion) {
        const float scale = fusion->softmaxScale;
        const bool scaled = fusion->softmaxScaled;
        // Here first and last are value indices over the whole tensor, not rows. The offsets in at
        // shift the data pointers, while the table is read at the unshifted position.
        auto prepare = [&](std::int64_t first, std::int64_t last, const Offsets& at) {
            if (!table) {
                accelerate::sumAndScaleHere(
                    in + (first + at.in), addend ? addend->f() + (first + at.addend) : nullptr, scaled, scale,
                    half, o + (first + at.out), static_cast<std::size_t>(last - first));
                return;
            }
            // Gathering through a small stack buffer avoids a temporary as large as x. A row of
            // 1200 values is handled as pieces of 512, 512 and 176.
            constexpr std::int64_t kChunk = 512;
            float gathered[kChunk];
            for (std::int64_t k = first; k < last; k += kChunk) {
                const auto n = static_cast<std::size_t>(std::min(kChunk, last - k));
                accelerate::gatherHere(table + k, addend->f(), fusion->gatherFill, gathered, n, at.source);
                accelerate::sumAndScaleHere(in + (k + at.in), gathered, scaled, scale, half, o + (k + at.out),
                                            n);
            }
        };
        if (s.inner == 1) {
            const auto length = static_cast<std::size_t>(s.length);
            // Each row is prepared and then normalised in place in the output. Rows don't depend
            // on one another, so the ranges can be split freely between threads.
            const auto rows = [&](std::int64_t first, std::int64_t last, const Offsets& at) {
                for (std::int64_t row = first; row < last; ++row) {
                    prepare(row * s.length, (row + 1) * s.length, at);
                    float* values = o + (row * s.length + at.out);
                    accelerate::softmaxRows(values, values, 1, length, half);
                }
            };
            // The parallel branch passes zero offsets, so it addresses rows by their plain
            // position; only the windowed branch asks where a batch is kept.
            if (c.windowed()) {
                eachSpan(rows);
            } else {
                accelerate::parallelFor(s.outer, s.length * 32, [&](std::int64_t first, std::int64_t last) {
                    rows(first, last, {});
                });
            }
            // Set on the contiguous-row routes only, where half was passed to the calls that
            // produced the values. The strided loop works in plain float and doesn't set it.
            if (half) c.markRoundedToHalf(0);
            return;
        }
        // Off the last axis a slice is spread over the tensor, so everything is prepared before
        // any slice is normalised. Pointing in at the output then makes the loop below work in
        // place.
        accelerate::parallelFor(x.count(), 4,
                                [&](std::int64_t first, std::int64_t last) { prepare(first, last, {}); });
        in = o;
    } else if (s.inner == 1) {
        eachSpan([&](std::int64_t firstRow, std::int64_t lastRow, const Offsets& at) {
            accelerate::softmaxRows(in + (firstRow * s.length + at.in), o + (firstRow * s.length + at.out),
                                    static_cast<std::size_t>(lastRow - firstRow),
                                    static_cast<std::size_t>(s.length), half);
        });
        if (half) c.markRoundedToHalf(0);
        return;
    }
    for (std::int64_t outer = 0; outer < s.outer; ++outer) {
        for (std::int64_t inner = 0; inner < s.inner; ++inner) {
            // First element of one slice, whose members lie s.inner apart. For shape [2, 3, 4]
            // over axis 1, outer = 1 and inner = 2 give 14, and the slice is elements 14, 18 and
            // 22.
            const std::int64_t base = outer * s.length * s.inner + inner;
            float largest = -INFINITY;
            // Subtracting the largest value leaves the result unchanged but keeps exponents at or
            // below 0, so e^x can't overflow. Inputs 1000 and 999 become 1 and 0.368, which scale
            // to 0.731 and 0.269.
            for (std::int64_t k = 0; k < s.length; ++k) largest = std::max(largest, in[base + k * s.inner]);
            if (std::isinf(largest) && largest < 0) largest = 0;  // an all -inf row: no inf - inf below
            float sum = 0;
            for (std::int64_t k = 0; k < s.length; ++k) {
                // Each value is read before its own position is overwritten, which is what allows
                // in and o to be the same buffer.
                const float e = std::exp(in[base + k * s.inner] - largest);
                o[base + k * s.inner] = e;
                sum += e;
            }
            // An all -inf row sums to 0: zeros, as over the last axis (NaN still gives NaN).
            const float scale = sum > 0 ? 1.0f / sum : 0.0f;
            for (std::int64_t k = 0; k < s.length; ++k) o[base + k * s.inner] *= scale;
        }
    }
}

}  // namespace

// Appends to ops and leaves existing entries alone. The handlers have internal linkage, so other
// source files reach them only through these entries.
void registerActivationOps(std::vector<OpDefinition>& ops) {
    ops.push_back({"relu", relu});
    // The entry for "sigmoid" is sigmoidOp, since plain sigmoid is the scalar helper on one float.
    ops.push_back({"relu6", relu6});
    ops.push_back({"sigmoid", sigmoidOp});
    ops.push_back({"sigmoid_hard", sigmoidHard});
    ops.push_back({"silu", silu});
    ops.push_back({"softsign", softsign});
    ops.push_back({"softplus", softplus});
    ops.push_back({"softplus_parametric", softplusParametric});
    ops.push_back({"leaky_relu", leakyRelu});
    ops.push_back({"elu", elu});
    ops.push_back({"scaled_tanh", scaledTanh});
    ops.push_back({"linear_activation", linearActivation});
    ops.push_back({"clamped_relu", clampedRelu});
    ops.push_back({"gelu", gelu});
    ops.push_back({"prelu", prelu});
    ops.push_back({"softmax", softmax});
}

}  // namespace platform::coreml::mil
