// max_pool and avg_pool over 1 to 3 spatial dimensions.

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/coreml/mil/OpSupport.h"

namespace platform::coreml::mil {

namespace {

template <bool Max>
void pool(OpContext& c) {
    const Tensor& x = c.input("x");
    if (!x.isFloat()) c.fail("x must be floating point");
    const int spatial = x.shape.rank() - 2;
    if (spatial < 1 || spatial > 3) c.fail("x must be [batch, channels, 1 to 3 spatial dimensions]");
    const auto kernel = c.intValues("kernel_sizes");
    if (static_cast<int>(kernel.size()) != spatial)
        c.fail("kernel_sizes needs " + std::to_string(spatial) + " values");
    std::vector<std::int64_t> stride(static_cast<std::size_t>(spatial), 1);
    if (auto s = c.optionalIntValues("strides")) stride = *s;
    if (static_cast<int>(stride.size()) != spatial)
        c.fail("strides needs " + std::to_string(spatial) + " values");
    const std::string padType = c.stringValue("pad_type", "valid");
    const bool ceilMode = c.boolValue("ceil_mode", false);
    const bool excludePad = c.boolValue("exclude_padding_from_average", false);
    std::vector<std::int64_t> begin(static_cast<std::size_t>(spatial), 0),
        end(static_cast<std::size_t>(spatial), 0);
    Shape shape;
    shape.push_back(x.shape[0]);
    shape.push_back(x.shape[1]);
    for (int d = 0; d < spatial; ++d) {
        const auto u = static_cast<std::size_t>(d);
        const std::int64_t in = x.shape[2 + d], k = kernel[u], s = stride[u];
        if (k < 1 || s < 1) c.fail("kernel sizes and strides must be positive");
        // Bounded like tensor sizes, so no sum or product below can overflow.
        if (k > kMaxTensorElements || s > kMaxTensorElements)
            c.fail("kernel sizes and strides must be at most " + std::to_string(kMaxTensorElements));
        if (padType == "custom") {
            const auto pads = c.intValues("pad");
            if (static_cast<int>(pads.size()) != 2 * spatial)
                c.fail("pad needs " + std::to_string(2 * spatial) + " values");
            begin[u] = pads[2 * u];
            end[u] = pads[2 * u + 1];
            if (begin[u] < 0 || end[u] < 0 || begin[u] > kMaxTensorElements || end[u] > kMaxTensorElements)
                c.fail("pad values must be non-negative and at most " + std::to_string(kMaxTensorElements));
        } else if (padType == "same" || padType == "same_lower") {
            const AxisPadding pad = samePadding(in, k, s, padType == "same_lower");
            begin[u] = pad.begin;
            end[u] = pad.end;
        } else if (padType != "valid") {
            c.fail("unknown pad_type '" + padType + "'");
        }
        // An empty batch's axis is bounded by no count: padded, it may pass 64 bits.
        const __int128 padded = static_cast<__int128>(in) + begin[u] + end[u];
        if (padded < k) c.fail("kernel is larger than the padded input");
        __int128 out = ceilMode ? (padded - k + s - 1) / s + 1 : (padded - k) / s + 1;
        if (ceilMode && (out - 1) * s >= static_cast<__int128>(in) + begin[u]) --out;
        if (out > std::numeric_limits<std::int64_t>::max())
            c.fail("an axis of " + std::to_string(in) + " positions padded by " + std::to_string(begin[u]) +
                   " and " + std::to_string(end[u]) +
                   " makes an output of more positions than can be counted");
        shape.push_back(static_cast<std::int64_t>(out));
    }
    Tensor& out = c.output(0, x.dtype, shape);
    // Nothing to write; the planes of an empty x are bounded by no count.
    if (out.count() == 0) return;
    // Treat the spatial part as three dimensions.
    std::array<std::int64_t, 3> in3{1, 1, 1}, out3{1, 1, 1}, k3{1, 1, 1}, s3{1, 1, 1}, b3{0, 0, 0},
        e3{0, 0, 0};
    for (int d = 0; d < spatial; ++d) {
        const auto u = static_cast<std::size_t>(3 - spatial + d);
        const auto v = static_cast<std::size_t>(d);
        in3[u] = x.shape[2 + d];
        out3[u] = shape[2 + d];
        k3[u] = kernel[v];
        s3[u] = stride[v];
        b3[u] = begin[v];
        e3[u] = end[v];
    }
    const std::int64_t planes = x.shape[0] * x.shape[1];
    const std::int64_t inPlane = in3[0] * in3[1] * in3[2], outPlane = out3[0] * out3[1] * out3[2];
    // Per output position and axis, only the kernel offsets that land on real input are visited, and
    // the divisor is counted, not walked: the work is bounded by the input and output sizes, not by
    // the kernel (a kernel of 2^31 over a padded input of the same size is one output, not 2^62 steps).
    struct Span {
        std::int64_t first, last;  // input positions [first, last)
        std::int64_t window;       // kernel positions that count toward an average's divisor
    };
    auto span = [&](int axis, std::int64_t o) {
        const auto a = static_cast<std::size_t>(axis);
        const std::int64_t origin = o * s3[a] - b3[a];  // input position of kernel offset 0
        const std::int64_t first = std::max<std::int64_t>(origin, 0);
        const std::int64_t last = std::min<std::int64_t>(origin + k3[a], in3[a]);
        // Positions in the explicit padding count toward an average's divisor, those past it do not.
        const std::int64_t window = std::clamp<std::int64_t>(in3[a] + e3[a] - origin, 0, k3[a]);
        return Span{first, std::max(first, last), window};
    };
    for (std::int64_t p = 0; p < planes; ++p) {
        const float* src = x.f() + p * inPlane;
        float* dst = out.f() + p * outPlane;
        for (std::int64_t od = 0; od < out3[0]; ++od) {
            const Span sd = span(0, od);
            for (std::int64_t oh = 0; oh < out3[1]; ++oh) {
                const Span sh = span(1, oh);
                for (std::int64_t ow = 0; ow < out3[2]; ++ow) {
                    const Span sw = span(2, ow);
                    float acc = Max ? -std::numeric_limits<float>::infinity() : 0.0f;
                    for (std::int64_t id = sd.first; id < sd.last; ++id) {
                        for (std::int64_t ih = sh.first; ih < sh.last; ++ih) {
                            const float* row = src + (id * in3[1] + ih) * in3[2];
                            for (std::int64_t iw = sw.first; iw < sw.last; ++iw)
                                acc = Max ? std::max(acc, row[iw]) : acc + row[iw];
                        }
                    }
                    if (!Max) {
                        const std::int64_t counted =
                            (sd.last - sd.first) * (sh.last - sh.first) * (sw.last - sw.first);
                        const std::int64_t window = sd.window * sh.window * sw.window;
                        acc = acc /
                              static_cast<float>(std::max<std::int64_t>(excludePad ? counted : window, 1));
                    }
                    dst[(od * out3[1] + oh) * out3[2] + ow] = acc;
                }
            }
        }
    }
}

// Nearest-neighbour upsampling of the last two axes by (possibly fractional) factors.
void upsampleNearest(OpContext& c) {
    const Tensor& x = c.input("x");
    if (x.shape.rank() < 3) c.fail("x needs rank >= 3");
    const double sh = c.floatValue("scale_factor_height", 1.0), sw = c.floatValue("scale_factor_width", 1.0);
    if (!(sh > 0) || !(sw > 0)) c.fail("scale factors must be positive");
    const int rank = x.shape.rank();
    const std::int64_t h = x.shape[rank - 2], w = x.shape[rank - 1];
    const std::int64_t oh = scaledLength(c, h, sh, "scale_factor_height");
    const std::int64_t ow = scaledLength(c, w, sw, "scale_factor_width");
    Shape shape = x.shape;
    shape[rank - 2] = oh;
    shape[rank - 1] = ow;
    Tensor& out = c.output(0, x.dtype, shape);
    // An empty x may have planes of more positions than can be counted; otherwise x bounds them.
    const std::int64_t planes = x.count() == 0 ? 0 : x.count() / (h * w);
    for (std::int64_t p = 0; p < planes; ++p) {
        for (std::int64_t i = 0; i < oh; ++i) {
            const std::int64_t si = std::min<std::int64_t>(
                static_cast<std::int64_t>(std::floor(static_cast<double>(i) / sh)), h - 1);
            for (std::int64_t j = 0; j < ow; ++j) {
                const std::int64_t sj = std::min<std::int64_t>(
                    static_cast<std::int64_t>(std::floor(static_cast<double>(j) / sw)), w - 1);
                copyElements(x, (p * h + si) * w + sj, out, (p * oh + i) * ow + j, 1);
            }
        }
    }
}

}  // namespace

void registerPoolingOps(std::vector<OpDefinition>& ops) {
    ops.push_back({"max_pool", pool<true>});
    ops.push_back({"avg_pool", pool<false>});
    ops.push_back({"upsample_nearest_neighbor", upsampleNearest, {}, true});
}

}  // namespace platform::coreml::mil
