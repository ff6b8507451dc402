// Run-time quantisation: quantize to 8-bit integers and dequantize back, per tensor or per channel.

#include <cmath>

#include "platform/coreml/mil/OpSupport.h"

namespace platform::coreml::mil {

namespace {

// The parameters both ops share, with the input seen as outer × channels × inner. `zero` is null
// when no zero_point was given and then counts as 0. The pointers refer to the op's arguments and
// own nothing.
struct Affine {
    const Tensor* scale;
    const Tensor* zero;
    AxisSplit split;
    bool perChannel;
};

Affine readAffine(OpContext& c, const Tensor& x) {
    Affine a{&c.input("scale"), c.find("zero_point"), {}, false};
    // Either argument with other than one value makes the op per channel. Otherwise `axis` is not
    // read, so a per-tensor op can do without it.
    a.perChannel = a.scale->count() != 1 || (a.zero && a.zero->count() != 1);
    if (a.perChannel) {
        const int axis = c.axis(c.intValue("axis"), x.shape.rank());
        a.split = splitAt(x.shape, axis);
        const std::string channels = std::to_string(a.split.length) + " channels of axis " +
                                     std::to_string(axis) + " of input " + x.shape.toString();
        // Each names itself: a zero_point of one value goes with either scale, while one of a value
        // per channel needs the scale per channel too.
        if (a.zero && a.zero->count() != 1 && a.zero->count() != a.split.length)
            c.fail("zero_point of shape " + a.zero->shape.toString() +
                   " needs one value or one per channel (" + channels + ")");
        // A scale of one value gets here only when zero_point made the op per channel, and the
        // test above has already found that zero_point to fit.
        if (a.scale->count() == 1)
            c.fail("scale of shape " + a.scale->shape.toString() + " needs one value per channel (" +
                   channels + ") as zero_point has one per channel");
        if (a.scale->count() != a.split.length)
            c.fail("scale of shape " + a.scale->shape.toString() + " needs one value or one per channel (" +
                   channels + ")");
    } else {
        // The whole tensor becomes one channel, so the loops of both ops need no case of their own
        // for it.
        a.split = AxisSplit{1, 1, x.count()};
    }
    return a;
}

// Widening to double keeps 32-bit integers exact, which a float does not above 2^24.
double at(const Tensor& t, std::int64_t k) {
    return t.isFloat() ? static_cast<double>(t.f()[k]) : static_cast<double>(t.i()[k]);
}

void quantize(OpContext& c) {
    const Tensor& x = c.input("input");
    const std::string name = c.stringValue("output_dtype");
    const auto type = dtypeFromName(name);
    if (!type || (*type != DType::int8 && *type != DType::uint8))
        c.fail("output_dtype must be \"int8\" or \"uint8\", not \"" + name + "\"");
    const Affine a = readAffine(c, x);
    // Made before the early return, so that an empty input still yields an output of its shape.
    Tensor& out = c.output(0, *type, x.shape);
    if (out.count() == 0) return;
    for (std::int64_t o = 0; o < a.split.outer; ++o) {
        for (std::int64_t ch = 0; ch < a.split.length; ++ch) {
            const double scale = at(*a.scale, a.scale->count() == 1 ? 0 : ch);
            const double zero = a.zero ? at(*a.zero, a.zero->count() == 1 ? 0 : ch) : 0.0;
            // Index of the channel's first element. For [2, 4] split at axis 1 (outer 2, length 4,
            // inner 1), o = 1 and ch = 2 give (1 * 4 + 2) * 1 = 6.
            const std::int64_t base = (o * a.split.length + ch) * a.split.inner;
            for (std::int64_t k = 0; k < a.split.inner; ++k) {
                // Rounding follows the addition of the zero point and, in the default mode, takes
                // ties to even: 2.5 gives 2. Saturation comes last: 100 / 0.25 + 2 = 402 ends as
                // 127 in int8.
                out.i()[base + k] = saturateToInt(std::nearbyint(at(x, base + k) / scale + zero), *type);
            }
        }
    }
}

void dequantize(OpContext& c) {
    const Tensor& x = c.input("input");
    const Affine a = readAffine(c, x);
    // The result takes its type from the scale, as the integer input names no floating type.
    Tensor& out = c.output(0, a.scale->dtype, x.shape);
    if (out.count() == 0) return;
    for (std::int64_t o = 0; o < a.split.outer; ++o) {
        for (std::int64_t ch = 0; ch < a.split.length; ++ch) {
            const double scale = at(*a.scale, a.scale->count() == 1 ? 0 : ch);
            const double zero = a.zero ? at(*a.zero, a.zero->count() == 1 ? 0 : ch) : 0.0;
            const std::int64_t base = (o * a.split.length + ch) * a.split.inner;
            for (std::int64_t k = 0; k < a.split.inner; ++k)
                out.f()[base + k] = static_cast<float>((at(x, base + k) - zero) * scale);
        }
    }
}

}  // namespace

void registerQuantizeOps(std::vector<OpDefinition>& ops) {
    ops.push_back({"quantize", quantize});
    ops.push_back({"dequantize", dequantize});
}

}  // namespace platform::coreml::mil
