// Normalisations: layer_norm, batch_norm, instance_norm, l2_norm, local_response_norm.

#include <cmath>
#include <numeric>

#include "platform/accelerate/Parallel.h"
#include "platform/accelerate/VectorFunctions.h"
#include "platform/coreml/mil/OpSupport.h"

namespace platform::coreml::mil {

namespace {

const float* optionalParameter(OpContext& c, const char* name, std::int64_t count) {
    const Tensor* t = c.find(name);
    if (!t) return nullptr;
    if (!t->isFloat() || t->count() != count) {
        c.fail(std::string(name) + " of shape " + t->shape.toString() + " does not have " +
               std::to_string(count) + " values");
    }
    return t->f();
}

void layerNorm(OpContext& c) {
    const Tensor& x = c.input("x");
    if (!x.isFloat()) c.fail("x must be floating point");
    std::vector<int> axes;
    if (auto given = c.optionalIntValues("axes")) {
        axes = normalizeAxes(c, *given, x.shape.rank());
    } else {
        axes.resize(static_cast<std::size_t>(x.shape.rank()));
        std::iota(axes.begin(), axes.end(), 0);
    }
    // A scalar's axis 0 (which the axis check admits) is its one value: normalised alone, as without
    // axes. Its shape has no entry for the axis, whose length read from it would be 0, leaving the
    // output unwritten and refusing a gamma or beta of one value.
    if (x.shape.rank() == 0) axes.clear();
    const float eps = static_cast<float>(c.floatValue("epsilon", 1e-5));
    // The positions normalised together. Beside an empty axis of x the others are bounded by no
    // count, and their product may pass 64 bits: then no gamma or beta has a value for each, and
    // the result is empty.
    std::vector<std::int64_t> dims;
    for (int a : axes) dims.push_back(x.shape[a]);
    const bool none = std::find(dims.begin(), dims.end(), 0) != dims.end();
    const std::optional<std::int64_t> positions =
        none ? std::optional<std::int64_t>{0} : checkedProduct(dims);
    for (const char* name : {"gamma", "beta"}) {
        const Tensor* t = c.find(name);
        if (t && !positions)
            c.fail(std::string(name) + " of shape " + t->shape.toString() +
                   " cannot have a value for each normalised position of x " + x.shape.toString() +
                   ": there are more than can be counted");
    }
    const std::int64_t n = positions.value_or(0);
    const float* gamma = optionalParameter(c, "gamma", n);
    const float* beta = optionalParameter(c, "beta", n);
    Tensor& out = c.output(0, x.dtype, x.shape);
    if (out.count() == 0) return;
    bool trailing = true;
    for (std::size_t k = 0; k < axes.size(); ++k)
        trailing =
            trailing && axes[k] == x.shape.rank() - static_cast<int>(axes.size()) + static_cast<int>(k);
    if (trailing) {
        // Rows of n contiguous values (the usual normalisation over the feature axis).
        const bool half = out.dtype == DType::fp16;
        accelerate::layerNormRows(x.f(), out.f(), static_cast<std::size_t>(x.count() / n),
                                  static_cast<std::size_t>(n), gamma, beta, eps, half);
        if (half) c.markRoundedToHalf(0);
        return;
    }
    const AxisSets sets = splitAxes(x.shape, axes);
    const float* in = x.f();
    float* o = out.f();
    for (std::int64_t base : sets.outer) {
        double sum = 0;
        if (sets.trailing) {
            for (std::int64_t k = 0; k < n; ++k) sum += in[base + k];
        } else {
            for (std::int64_t off : sets.inner) sum += in[base + off];
        }
        const double mean = sum / static_cast<double>(n);
        double squares = 0;
        for (std::int64_t k = 0; k < n; ++k) {
            const double d = in[base + (sets.trailing ? k : sets.inner[static_cast<std::size_t>(k)])] - mean;
            squares += d * d;
        }
        const float scale = static_cast<float>(1.0 / std::sqrt(squares / static_cast<double>(n) + eps));
        const float m = static_cast<float>(mean);
        for (std::int64_t k = 0; k < n; ++k) {
            const std::int64_t at = base + (sets.trailing ? k : sets.inner[static_cast<std::size_t>(k)]);
            float v = (in[at] - m) * scale;
            if (gamma) v *= gamma[k];
            if (beta) v += beta[k];
            o[at] = v;
        }
    }
}

void batchNorm(OpContext& c) {
    const Tensor& x = c.input("x");
    if (!x.isFloat() || x.shape.rank() < 2) c.fail("x must be floating point with a channel axis");
    const AxisSplit s = splitAt(x.shape, 1);
    const float* mean = optionalParameter(c, "mean", s.length);
    const float* variance = optionalParameter(c, "variance", s.length);
    if (!mean || !variance) c.fail("needs mean and variance");
    const float* gamma = optionalParameter(c, "gamma", s.length);
    const float* beta = optionalParameter(c, "beta", s.length);
    const float eps = static_cast<float>(c.floatValue("epsilon", 1e-5));
    Tensor& out = c.output(0, x.dtype, x.shape);
    if (out.count() == 0) return;
    // Planes (a channel of one batch item) side by side on the pool.
    accelerate::parallelFor(s.outer * s.length, s.inner, [&](std::int64_t first, std::int64_t last) {
        for (std::int64_t plane = first; plane < last; ++plane) {
            const std::int64_t ch = plane % s.length;
            float scale, shift;
            batchNormScaleShift(mean, variance, gamma, beta, eps, ch, scale, shift);
            const std::int64_t base = plane * s.inner;
            for (std::int64_t k = 0; k < s.inner; ++k) out.f()[base + k] = x.f()[base + k] * scale + shift;
        }
    });
}

void instanceNorm(OpContext& c) {
    const Tensor& x = c.input("x");
    if (!x.isFloat() || x.shape.rank() < 3) c.fail("x must be floating point of rank >= 3");
    const AxisSplit s = splitAt(x.shape, 1);
    const float* gamma = optionalParameter(c, "gamma", s.length);
    const float* beta = optionalParameter(c, "beta", s.length);
    const float eps = static_cast<float>(c.floatValue("epsilon", 1e-5));
    Tensor& out = c.output(0, x.dtype, x.shape);
    if (out.count() == 0) return;
    for (std::int64_t o = 0; o < s.outer; ++o) {
        for (std::int64_t ch = 0; ch < s.length; ++ch) {
            const std::int64_t base = (o * s.length + ch) * s.inner;
            const float* in = x.f() + base;
            double sum = 0;
            for (std::int64_t k = 0; k < s.inner; ++k) sum += in[k];
            const double mean = s.inner ? sum / static_cast<double>(s.inner) : 0;
            double squares = 0;
            for (std::int64_t k = 0; k < s.inner; ++k) squares += (in[k] - mean) * (in[k] - mean);
            const double variance = s.inner ? squares / static_cast<double>(s.inner) : 0;
            float scale = static_cast<float>(1.0 / std::sqrt(variance + eps));
            float shift = static_cast<float>(-mean) * scale;
            if (gamma) {
                scale *= gamma[ch];
                shift *= gamma[ch];
            }
            if (beta) shift += beta[ch];
            for (std::int64_t k = 0; k < s.inner; ++k) out.f()[base + k] = in[k] * scale + shift;
        }
    }
}

void l2Norm(OpContext& c) {
    const Tensor& x = c.input("x");
    if (!x.isFloat()) c.fail("x must be floating point");
    std::vector<int> axes;
    if (auto given = c.optionalIntValues("axes")) {
        axes = normalizeAxes(c, *given, x.shape.rank());
    } else {
        // Without axes the last three dimensions are normalised together, every one before them a
        // batch (a rank-3 x has none); below rank 3, every dimension but the first.
        const int rank = x.shape.rank();
        for (int d = rank >= 3 ? rank - 3 : 1; d < rank; ++d) axes.push_back(d);
        if (axes.empty()) axes.push_back(0);
    }
    const float eps = static_cast<float>(c.floatValue("epsilon", 1e-6));
    Tensor& out = c.output(0, x.dtype, x.shape);
    if (out.count() == 0) return;
    const AxisSets sets = splitAxes(x.shape, axes);
    for (std::int64_t base : sets.outer) {
        double squares = 0;
        for (std::int64_t off : sets.inner)
            squares += static_cast<double>(x.f()[base + off]) * x.f()[base + off];
        // epsilon joins the sum of squares under the root: values far below it are scaled down by
        // it, not divided by their own norm.
        const auto norm = static_cast<float>(std::sqrt(squares + static_cast<double>(eps)));
        for (std::int64_t off : sets.inner) out.f()[base + off] = x.f()[base + off] / norm;
    }
}

// local_response_norm over the channel axis (axis 1 of x [batch, channels, ...]):
//   y = x / (k + alpha / size * Σ x²)^beta, the sum over channels c - ⌊(size-1)/2⌋ ... c + ⌈(size-1)/2⌉
// (clipped to the channels that exist).
void localResponseNorm(OpContext& c) {
    const Tensor& x = c.input("x");
    if (!x.isFloat() || x.shape.rank() < 3) c.fail("x must be floating point of rank >= 3");
    const std::int64_t size = c.intValue("size");
    if (size < 1) c.fail("size must be positive");
    const double alpha = c.floatValue("alpha", 1e-4), beta = c.floatValue("beta", 0.75),
                 k = c.floatValue("k", 1.0);
    const AxisSplit s = splitAt(x.shape, 1);
    const std::int64_t before = (size - 1) / 2, after = size - 1 - before;
    Tensor& out = c.output(0, x.dtype, x.shape);
    if (out.count() == 0) return;
    for (std::int64_t o = 0; o < s.outer; ++o) {
        for (std::int64_t ch = 0; ch < s.length; ++ch) {
            const std::int64_t first = std::max<std::int64_t>(0, ch - before);
            const std::int64_t last = std::min<std::int64_t>(s.length - 1, ch + after);
            for (std::int64_t in = 0; in < s.inner; ++in) {
                double sum = 0;
                for (std::int64_t j = first; j <= last; ++j) {
                    const double v = x.f()[(o * s.length + j) * s.inner + in];
                    sum += v * v;
                }
                const std::int64_t at = (o * s.length + ch) * s.inner + in;
                out.f()[at] = static_cast<float>(x.f()[at] /
                                                 std::pow(k + alpha / static_cast<double>(size) * sum, beta));
            }
        }
    }
}

}  // namespace

void registerNormOps(std::vector<OpDefinition>& ops) {
    ops.push_back({"layer_norm", layerNorm});
    ops.push_back({"batch_norm", batchNorm});
    ops.push_back({"instance_norm", instanceNorm});
    ops.push_back({"l2_norm", l2Norm});
    ops.push_back({"local_response_norm", localResponseNorm});
}

}  // namespace platform::coreml::mil
