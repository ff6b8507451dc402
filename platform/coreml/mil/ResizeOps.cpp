// Resampling of the trailing axes: resize (any number of trailing axes, linear or nearest),
// resize_bilinear, resize_nearest_neighbor and upsample_bilinear (the last two axes); crop.

#include <cmath>

#include "platform/coreml/mil/OpSupport.h"

namespace platform::coreml::mil {

namespace {

// Where output index i of an axis resized from `in` to `out` samples the input. `scale` overrides
// in / out for ops given a scale factor.
enum class Sampling {
    strictAlignCorners,
    alignCorners,
    standard,
    offsetCorners,
    unalignCorners,
    halfPixelScale,
    scaleOnly
};

Sampling samplingNamed(OpContext& c, const std::string& name) {
    if (name == "STRICT_ALIGN_CORNERS") return Sampling::strictAlignCorners;
    if (name == "ALIGN_CORNERS") return Sampling::alignCorners;
    if (name == "DEFAULT") return Sampling::standard;
    if (name == "OFFSET_CORNERS") return Sampling::offsetCorners;
    if (name == "UNALIGN_CORNERS") return Sampling::unalignCorners;
    c.fail("unknown sampling_mode '" + name + "'");
}

double sourceAt(Sampling mode, std::int64_t i, std::int64_t in, std::int64_t out, double scale) {
    const double di = static_cast<double>(i), last = static_cast<double>(in - 1);
    double x = 0;
    switch (mode) {
        case Sampling::strictAlignCorners:
            x = out == 1 ? last / 2 : di * last / static_cast<double>(out - 1);
            break;
        case Sampling::alignCorners:
            x = out == 1 ? 0 : di * last / static_cast<double>(out - 1);
            break;
        case Sampling::standard:
            x = di * static_cast<double>(in) / static_cast<double>(out);
            break;
        case Sampling::offsetCorners: {
            const double delta = std::max(1.0, last) / static_cast<double>(out);
            x = 0.5 * delta + di * delta;
            break;
        }
        case Sampling::unalignCorners: {
            const double spacing = static_cast<double>(in) / static_cast<double>(out);
            x = (di + 0.5) * spacing - 0.5;
            break;
        }
        case Sampling::halfPixelScale:
            x = (di + 0.5) / scale - 0.5;
            break;
        case Sampling::scaleOnly:
            x = di / scale;
            break;
    }
    return std::clamp(x, 0.0, std::max(last, 0.0));
}

// Resamples one axis of a row-major tensor: outer x in x inner -> outer x out x inner.
void resampleAxis(const float* src, float* dst, std::int64_t outer, std::int64_t in, std::int64_t out,
                  std::int64_t inner, bool linear, Sampling mode, double scale) {
    for (std::int64_t i = 0; i < out; ++i) {
        std::int64_t lo, hi;
        float t = 0;
        if (linear) {
            const double x = sourceAt(mode, i, in, out, scale);
            lo = static_cast<std::int64_t>(std::floor(x));
            hi = std::min(lo + 1, in - 1);
            t = static_cast<float>(x - static_cast<double>(lo));
        } else if (mode == Sampling::alignCorners || mode == Sampling::strictAlignCorners) {
            lo = hi = static_cast<std::int64_t>(std::llround(sourceAt(mode, i, in, out, scale)));
        } else {
            lo = hi = std::min(in - 1, i * in / out);
        }
        for (std::int64_t o = 0; o < outer; ++o) {
            const float* a = src + (o * in + lo) * inner;
            const float* b = src + (o * in + hi) * inner;
            float* d = dst + (o * out + i) * inner;
            if (t == 0) {
                std::copy_n(a, inner, d);
            } else {
                for (std::int64_t k = 0; k < inner; ++k) d[k] = a[k] + (b[k] - a[k]) * t;
            }
        }
    }
}

// Resizes the trailing `sizes.size()` axes of x to `sizes`, one axis after another.
void resizeTrailing(OpContext& c, const std::vector<std::int64_t>& sizes, bool linear, Sampling mode,
                    const std::vector<double>& scales) {
    const Tensor& x = c.input("x");
    if (!x.isFloat()) c.fail("x must be floating point");
    const int count = static_cast<int>(sizes.size());
    const int rank = x.shape.rank();
    if (count > rank) c.fail("cannot resize " + std::to_string(count) + " axes of " + x.shape.toString());
    Shape shape = x.shape;
    for (int k = 0; k < count; ++k) {
        const std::int64_t size = sizes[static_cast<std::size_t>(k)];
        if (size < 1) c.fail("target sizes must be positive");
        if (x.shape[rank - count + k] == 0) c.fail("cannot resize an empty axis");
        shape[rank - count + k] = size;
    }
    Tensor& out = c.output(0, x.dtype, shape);
    // Nothing to write: an empty batch would still walk every output position of every axis.
    if (out.count() == 0) return;
    Shape current = x.shape;
    const float* src = x.f();
    for (int k = 0; k < count; ++k) {
        const int axis = rank - count + k;
        const std::int64_t in = current[axis], size = shape[axis];
        const AxisSplit s = splitAt(current, axis);
        current[axis] = size;
        // An axis resized before a later one shrinks holds more values than the output: its
        // scratch is held to the output's limit before it is made.
        float* dst = k + 1 == count ? out.f() : c.scratch<float>(current.count(), k % 2);
        resampleAxis(src, dst, s.outer, in, size, s.inner, linear, mode, scales[static_cast<std::size_t>(k)]);
        src = dst;
    }
    if (count == 0) std::copy_n(x.f(), x.count(), out.f());
}

void resize(OpContext& c) {
    const auto target = c.intValues("shape");
    const std::int64_t dims = c.intValue("resized_dims", static_cast<std::int64_t>(target.size()));
    if (dims < 0 || dims > static_cast<std::int64_t>(target.size()))
        c.fail("resized_dims exceeds the shape given");
    const std::string interpolation = c.stringValue("interpolation_mode", "LINEAR");
    if (interpolation != "LINEAR" && interpolation != "NEAREST_NEIGHBOR")
        c.fail("unknown interpolation_mode '" + interpolation + "'");
    const std::vector<std::int64_t> sizes(target.end() - dims, target.end());
    resizeTrailing(c, sizes, interpolation == "LINEAR",
                   samplingNamed(c, c.stringValue("sampling_mode", "DEFAULT")),
                   std::vector<double>(sizes.size(), 1.0));
}

void resizeBilinear(OpContext& c) {
    if (c.input("x").shape.rank() < 3) c.fail("x needs rank >= 3");
    resizeTrailing(c, {c.intValue("target_size_height", 1), c.intValue("target_size_width", 1)}, true,
                   samplingNamed(c, c.stringValue("sampling_mode", "DEFAULT")), {1.0, 1.0});
}

void resizeNearest(OpContext& c) {
    if (c.input("x").shape.rank() < 3) c.fail("x needs rank >= 3");
    resizeTrailing(c, {c.intValue("target_size_height"), c.intValue("target_size_width")}, false,
                   Sampling::standard, {1.0, 1.0});
}

void upsampleBilinear(OpContext& c) {
    const Tensor& x = c.input("x");
    if (x.shape.rank() < 3) c.fail("x needs rank >= 3");
    const double sh = c.floatValue("scale_factor_height", 1.0), sw = c.floatValue("scale_factor_width", 1.0);
    if (!(sh > 0) || !(sw > 0)) c.fail("scale factors must be positive");
    const int rank = x.shape.rank();
    const std::int64_t oh = scaledLength(c, x.shape[rank - 2], sh, "scale_factor_height");
    const std::int64_t ow = scaledLength(c, x.shape[rank - 1], sw, "scale_factor_width");
    const bool align = c.boolValue("align_corners", true);
    // Without align_corners, output i samples (i + 0.5) / scale - 0.5, or i / scale where the model
    // turns half-pixel centres off; they go with align_corners off unless it says otherwise.
    const bool halfPixel = c.boolValue("half_pixel_centers", !align);
    if (align && halfPixel) c.fail("align_corners and half_pixel_centers cannot both be true");
    resizeTrailing(
        c, {oh, ow}, true,
        align ? Sampling::alignCorners : (halfPixel ? Sampling::halfPixelScale : Sampling::scaleOnly),
        {sh, sw});
}

// crop(x [..., H, W], crop_height [top, bottom], crop_width [left, right]).
void crop(OpContext& c) {
    const Tensor& x = c.input("x");
    const int rank = x.shape.rank();
    if (rank < 3) c.fail("x needs rank >= 3");
    const auto height = c.intValues("crop_height"), width = c.intValues("crop_width");
    if (height.size() != 2 || width.size() != 2) c.fail("crop_height and crop_width need two values each");
    for (auto v : {height[0], height[1], width[0], width[1]}) {
        if (v < 0) c.fail("crop amounts must not be negative");
    }
    Shape shape = x.shape;
    shape[rank - 2] -= height[0] + height[1];
    shape[rank - 1] -= width[0] + width[1];
    if (shape[rank - 2] < 0 || shape[rank - 1] < 0)
        c.fail("crop removes more than " + x.shape.toString() + " holds");
    Tensor& out = c.output(0, x.dtype, shape);
    // Nothing to copy; the rows of an empty x are bounded by no count, nor the offset of one of them.
    if (out.count() == 0) return;
    const Strides strides = contiguousStrides(x.shape);
    const std::int64_t base = height[0] * strides[static_cast<std::size_t>(rank - 2)] + width[0];
    gather(x, base, shape, strides, out);
}

}  // namespace

void registerResizeOps(std::vector<OpDefinition>& ops) {
    ops.push_back({"resize", resize});
    ops.push_back({"resize_bilinear", resizeBilinear});
    ops.push_back({"resize_nearest_neighbor", resizeNearest, {}, true});
    ops.push_back({"upsample_bilinear", upsampleBilinear});
    ops.push_back({"crop", crop, {}, true});
}

}  // namespace platform::coreml::mil
