/*
 * Runs small conv and conv_transpose programs through ProgramRunner and compares the result with
 * plain loop nests written out below. One ConvCase drives both sides: convArguments turns it into
 * program text, while the reference functions read the same fields to compute the expected values.
 * Both references take their begin and end padding from paddings, which treats forward and
 * transposed convolution differently. Shapes are compared before values in the two case tables,
 * and inputs, weights and biases get fresh seeds from case to case. The last two tests expect a
 * failing run and look for fragments of its error text instead.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "testing/TemporaryDirectory.h"
#include "testing/coreml/ProgramRunner.h"

namespace platform::coreml::mil {
namespace {

using ::testing::ProgramRunner;

// A convolution case over 1 or 2 spatial dimensions, spatial values listed per dimension.
struct ConvCase {
    const char* label;
    // Both channel counts must be multiples of groups, since the references and the weight shapes
    // divide by it and drop a remainder. Depthwise cases set all three to the same number.
    std::int64_t batch, inChannels, outChannels, groups;
    // These four vectors have equal length, 1 or 2. With two entries the first is the height and
    // the last the width, so the width is at size() - 1 in either rank.
    std::vector<std::int64_t> in, kernel, stride, dilation;
    // One of valid, same, same_lower or custom; the text goes into the program unchanged and also
    // steers paddings.
    std::string padType;
    // For example {1, 0, 2, 1} pads one row above, none below, two columns on the left and one on
    // the right. Other pad types leave it empty and it is not read.
    std::vector<std::int64_t> pad;  // begin, end per dimension (custom)
    bool bias;
};

// The separator precedes each element but the first, so {3, 4} gives [3, 4] and an empty vector
// gives [].
std::string listText(const std::vector<std::int64_t>& v) {
    std::string text = "[";
    for (std::size_t k = 0; k < v.size(); ++k) text += (k ? ", " : "") + std::to_string(v[k]);
    return text + "]";
}

// Writes a rank-1 literal whose length comes from the vector: {2, 1} becomes tensor<int32,
// [2]>([2, 1]).
std::string intTensor(const std::vector<std::int64_t>& v) {
    return "tensor<int32, [" + std::to_string(v.size()) + "]>(" + listText(v) + ")";
}

// Begin/end padding per dimension as the pad type defines it.
void paddings(const ConvCase& c, std::vector<std::int64_t>& begin, std::vector<std::int64_t>& end,
              bool transpose) {
    const std::size_t s = c.in.size();
    // The zeros are the final answer for valid, which matches neither branch below.
    begin.assign(s, 0);
    end.assign(s, 0);
    for (std::size_t d = 0; d < s; ++d) {
        // Input positions covered by one dilated window: kernel 3 with dilation 2 spans (3 - 1) *
        // 2 + 1 = 5.
        const std::int64_t span = (c.kernel[d] - 1) * c.dilation[d] + 1;
        if (c.padType == "custom") {
            begin[d] = c.pad[2 * d];
            end[d] = c.pad[2 * d + 1];
        } else if (c.padType == "same" || c.padType == "same_lower") {
            std::int64_t total;
            if (!transpose) {
                // Rounds in / stride up. For in 7, kernel 3 and stride 2 that is 4 outputs, which
                // need (4 - 1) * 2 + 3 - 7 = 2 padding in total. The clamp covers windows that
                // leave input unread, as with in 4, kernel 1, stride 2, where the difference is
                // -1.
                const std::int64_t out = (c.in[d] + c.stride[d] - 1) / c.stride[d];
                total = std::max<std::int64_t>((out - 1) * c.stride[d] + span - c.in[d], 0);
            } else {
                // Here padding is cut from the output. The uncut length is (in - 1) * stride +
                // span, so removing span - stride leaves in * stride: in 5, kernel 4, stride 2
                // gives 12 - 2 = 10. A span shorter than the stride has nothing to cut.
                total = std::max<std::int64_t>(span - c.stride[d], 0);
            }
            // An odd total puts its extra element at the end for same and at the beginning for
            // same_lower. Kernel 2 with stride 1 has total 1, split 0 and 1 or 1 and 0.
            begin[d] = c.padType == "same" ? total / 2 : total - total / 2;
            end[d] = total - begin[d];
        }
    }
}

// Direct convolution: every output element as the sum over its window.
std::vector<float> referenceConv(const ConvCase& c, const std::vector<float>& x, const std::vector<float>& w,
                                 const std::vector<float>& b, std::vector<std::int64_t>& outSpatial) {
    std::vector<std::int64_t> begin, end;
    paddings(c, begin, end, false);
    const std::size_t s = c.in.size();
    outSpatial.resize(s);
    for (std::size_t d = 0; d < s; ++d) {
        // Counts the window positions that fit the padded input, which must be at least one span
        // long. In 11, padding 1 and 2, span 5 and stride 2 give (14 - 5) / 2 + 1 = 5.
        outSpatial[d] =
            (c.in[d] + begin[d] + end[d] - ((c.kernel[d] - 1) * c.dilation[d] + 1)) / c.stride[d] + 1;
    }
    // A 1-D case is treated as a single row with kernel height 1, stride 1 and no vertical
    // padding, so one loop nest serves both ranks.
    const std::int64_t h = s == 2 ? c.in[0] : 1, wIn = c.in[s - 1];
    const std::int64_t oh = s == 2 ? outSpatial[0] : 1, ow = outSpatial[s - 1];
    const std::int64_t kh = s == 2 ? c.kernel[0] : 1, kw = c.kernel[s - 1];
    const std::int64_t sh = s == 2 ? c.stride[0] : 1, sw = c.stride[s - 1];
    const std::int64_t dh = s == 2 ? c.dilation[0] : 1, dw = c.dilation[s - 1];
    const std::int64_t ph = s == 2 ? begin[0] : 0, pw = begin[s - 1];
    const std::int64_t inPer = c.inChannels / c.groups, outPer = c.outChannels / c.groups;
    std::vector<float> out(static_cast<std::size_t>(c.batch * c.outChannels * oh * ow));
    for (std::int64_t n = 0; n < c.batch; ++n) {
        for (std::int64_t co = 0; co < c.outChannels; ++co) {
            // Output channels are laid out group after group: with 6 outputs in 2 groups outPer is
            // 3, so channel 4 belongs to group 1 and reads only that group's inputs.
            const std::int64_t g = co / outPer;
            for (std::int64_t y = 0; y < oh; ++y) {
                for (std::int64_t xo = 0; xo < ow; ++xo) {
                    // Summing in double keeps the reference's own rounding well below the
                    // tolerance the test allows. The bias is added once per output element, and b
                    // is not touched when the case has none.
                    double sum = c.bias ? b[static_cast<std::size_t>(co)] : 0.0;
                    for (std::int64_t ci = 0; ci < inPer; ++ci) {
                        for (std::int64_t ky = 0; ky < kh; ++ky) {
                            for (std::int64_t kx = 0; kx < kw; ++kx) {
                                // Maps an output position and a tap back to the input. With left
                                // padding 1, the first tap of output 0 lands at -1, which is
                                // inside the padding.
                                const std::int64_t iy = y * sh + ky * dh - ph, ix = xo * sw + kx * dw - pw;
                                // Padding holds zeros, so skipping a tap equals adding its
                                // product, and it keeps the index below within x.
                                if (iy < 0 || iy >= h || ix < 0 || ix >= wIn) continue;
                                // The input channel is offset by the group's first channel, while
                                // the weight index uses ci alone because weights are stored as
                                // [out, in / groups, height, width].
                                const float xv = x[static_cast<std::size_t>(
                                    ((n * c.inChannels + g * inPer + ci) * h + iy) * wIn + ix)];
                                const float wv =
                                    w[static_cast<std::size_t>(((co * inPer + ci) * kh + ky) * kw + kx)];
                                sum += static_cast<double>(xv) * wv;
                            }
                        }
                    }
                    out[static_cast<std::size_t>(((n * c.outChannels + co) * oh + y) * ow + xo)] =
                        static_cast<float>(sum);
                }
            }
        }
    }
    return out;
}

// The text starts with a comma because it is appended right after the weight argument. The pad
// argument is written for custom only, and the bias argument refers to the constant that the
// program text must declare as b.
std::string convArguments(const ConvCase& c) {
    std::string args = ", strides = " + intTensor(c.stride) + ", dilations = " + intTensor(c.dilation) +
                       ", groups = int32(" + std::to_string(c.groups) + "), pad_type = string(\"" +
                       c.padType + "\")";
    if (c.padType == "custom") args += ", pad = " + intTensor(c.pad);
    if (c.bias) args += ", bias = b";
    return args;
}

// The first vector is taken by value, so it can be extended and returned without changing the
// caller's shape.
std::vector<std::int64_t> concat(std::vector<std::int64_t> a, const std::vector<std::int64_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The product starts at 1, so an empty shape counts as one element and a zero dimension gives 0.
std::size_t countOf(const std::vector<std::int64_t>& shape) {
    std::size_t n = 1;
    for (auto d : shape) n *= static_cast<std::size_t>(d);
    return n;
}

TEST(ConvOpsTest, ConvMatchesTheDirectSumForEveryLayout) {
    // Fields follow ConvCase order: label, batch, channels in and out, groups, input, kernel,
    // stride, dilation, pad type, pad, bias. In the one row under padding case the height is (1 +
    // 1 + 0 - 1) / 2 + 1 = 1, and that row reads input row -1, so only the bias remains.
    const ConvCase cases[] = {
        {"pointwise 1-D", 2, 4, 6, 1, {7}, {1}, {1}, {1}, "valid", {}, true},
        {"strided dilated grouped 1-D", 1, 4, 6, 2, {11}, {3}, {2}, {2}, "custom", {1, 2}, true},
        {"depthwise 1-D same", 1, 5, 5, 5, {16}, {9}, {1}, {1}, "same", {}, true},
        {"depthwise 1-D strided", 2, 3, 3, 3, {10}, {3}, {2}, {1}, "custom", {1, 1}, false},
        // Enough channels to be split over threads, whose bands stream their planes out.
        {"depthwise 1-D same, split", 2, 256, 256, 256, {188}, {9}, {1}, {1}, "same", {}, true},
        {"2-D depthwise strided, split", 1, 96, 96, 96, {20, 30}, {3, 3}, {2, 2}, {1, 1}, "same", {}, true},
        {"2-D same stride 2", 1, 3, 4, 1, {7, 6}, {3, 3}, {2, 2}, {1, 1}, "same", {}, true},
        {"2-D same_lower even kernel", 1, 2, 3, 1, {5, 5}, {2, 2}, {1, 1}, {1, 1}, "same_lower", {}, false},
        {"2-D dilated grouped valid", 2, 4, 4, 2, {8, 7}, {2, 3}, {1, 2}, {2, 1}, "valid", {}, true},
        {"2-D depthwise padded", 1, 4, 4, 4, {6, 9}, {3, 3}, {2, 2}, {1, 1}, "custom", {1, 0, 2, 1}, true},
        {"2-D pointwise", 1, 8, 5, 1, {3, 4}, {1, 1}, {1, 1}, {1, 1}, "valid", {}, false},
        // Every output channel reads one input plane but one plane feeds several: one input channel
        // (a subsampling front end's first convolution), and two output channels per group.
        {"2-D one input channel strided",
         2,
         1,
         5,
         1,
         {7, 6},
         {3, 3},
         {2, 2},
         {1, 1},
         "custom",
         {1, 1, 1, 1},
         true},
        {"1-D two channels per input", 2, 3, 6, 3, {10}, {3}, {1}, {1}, "same", {}, true},
        // Few channels over more positions than the pool's units of one channel take.
        {"2-D one channel, long", 2, 1, 3, 1, {80, 130}, {3, 3}, {1, 1}, {1, 1}, "same", {}, true},
        // A depthwise convolution over one row: read as it stands, and, with padding above it and a
        // stride past the row, an output row that lies in the padding (its bias alone).
        {"2-D depthwise one row", 1, 3, 3, 3, {1, 8}, {1, 3}, {1, 1}, {1, 1}, "custom", {0, 0, 1, 1}, true},
        {"2-D depthwise one row under padding",
         1,
         3,
         3,
         3,
         {1, 8},
         {1, 3},
         {2, 1},
         {1, 1},
         "custom",
         {1, 0, 1, 1},
         true},
    };
    ::testing::TemporaryDirectory tmp;
    ProgramRunner runner(tmp.path());
    // Each case uses three consecutive seeds, so inserting a case in the middle changes the data
    // of those after it.
    unsigned seed = 50;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto xShape = concat({c.batch, c.inChannels}, c.in);
        // Forward weights lead with the output channels; the strided dilated grouped case gets [6,
        // 2, 3].
        const auto wShape = concat({c.outChannels, c.inChannels / c.groups}, c.kernel);
        const auto x = ::testing::randomValues(countOf(xShape), seed++);
        const auto w = ::testing::randomValues(countOf(wShape), seed++);
        const auto b = ::testing::randomValues(static_cast<std::size_t>(c.outChannels), seed++);
        runner.weights().weight("w", w, wShape, ::testing::BundleWriter::WeightType::float32);
        // The program text mentions b in each case, so it is supplied even when the case has no
        // bias argument.
        runner.weights().weight("b", b, {c.outChannels}, ::testing::BundleWriter::WeightType::float32);
        auto out =
            runner.run("        {{w}}\n        {{b}}\n        tensor<fp32, [?]> y = conv(x = x, weight = w" +
                           convArguments(c) + ")[name = string(\"y\")];",
                       {"y"}, {{"x", ::testing::makeArray(xShape, x)}});
        std::vector<std::int64_t> spatial;
        const auto expected = referenceConv(c, x, w, b, spatial);
        // The declared result type has one unknown dimension whatever the real rank, so the shape
        // is taken from the returned array and compared with the one the reference derived.
        EXPECT_EQ(ProgramRunner::shape(*out, "y"), concat({c.batch, c.outChannels}, spatial));
        const auto y = ProgramRunner::values(*out, "y");
        // Stops the test on a size mismatch, since the loop below indexes expected by the
        // positions of y.
        ASSERT_EQ(y.size(), expected.size());
        for (std::size_t k = 0; k < y.size(); ++k) EXPECT_NEAR(y[k], expected[k], 1e-5) << k;
    }
}

TEST(ConvOpsTest, HalfConvRoundsTheSingleResult) {
    ::testing::TemporaryDirectory tmp;
    ProgramRunner runner(tmp.path());
    const ConvCase c{"fp16", 1, 4, 3, 1, {9}, {3}, {1}, {1}, "same", {}, false};
    // 36 values fill the [1, 4, 9] input, and 36 more fill the [3, 4, 3] weights. Both are reduced
    // to half precision before use, so the run and the reference start from the same numbers.
    const auto x = ::testing::toHalf(::testing::randomValues(36, 70));
    const auto w = ::testing::toHalf(::testing::randomValues(36, 71));
    runner.weights().weight("w", w, {3, 4, 3});
    auto out = runner.run("        {{w}}\n        tensor<fp16, [1, 3, 9]> y = conv(x = x, weight = w" +
                              convArguments(c) + ")[name = string(\"y\")];",
                          {"y"}, {{"x", ::testing::makeArray({1, 4, 9}, x, MLMultiArrayDataType::float16)}});
    std::vector<std::int64_t> spatial;
    // An empty bias vector is enough because referenceConv reads it only when c.bias is set.
    const auto expected = referenceConv(c, x, w, {}, spatial);
    const auto y = ProgramRunner::values(*out, "y");
    for (std::size_t k = 0; k < y.size(); ++k) {
        // The allowance grows with the result, as the spacing of half values does: 1e-3 near zero
        // and 4e-3 at a magnitude of 3.
        EXPECT_NEAR(y[k], expected[k], 1e-3 * (1 + std::fabs(expected[k])));
        // Converting to half again must change nothing, which proves the output already holds half
        // values and not unrounded single ones.
        EXPECT_EQ(y[k], ::testing::toHalf(y[k]));
    }
}

// Transposed convolution: every input element spread over its window of the output.
std::vector<float> referenceConvTranspose(const ConvCase& c, const std::vector<float>& x,
                                          const std::vector<float>& w, const std::vector<float>& b,
                                          const std::vector<std::int64_t>& outSpatial) {
    std::vector<std::int64_t> begin, end;
    // Unlike referenceConv, this function receives the output size, because output_shape may
    // override the natural one; only the beginning padding enters the sums.
    paddings(c, begin, end, true);
    const std::size_t s = c.in.size();
    const std::int64_t h = s == 2 ? c.in[0] : 1, wIn = c.in[s - 1];
    const std::int64_t oh = s == 2 ? outSpatial[0] : 1, ow = outSpatial[s - 1];
    const std::int64_t kh = s == 2 ? c.kernel[0] : 1, kw = c.kernel[s - 1];
    const std::int64_t sh = s == 2 ? c.stride[0] : 1, sw = c.stride[s - 1];
    const std::int64_t dh = s == 2 ? c.dilation[0] : 1, dw = c.dilation[s - 1];
    const std::int64_t ph = s == 2 ? begin[0] : 0, pw = begin[s - 1];
    const std::int64_t inPer = c.inChannels / c.groups, outPer = c.outChannels / c.groups;
    std::vector<float> out(static_cast<std::size_t>(c.batch * c.outChannels * oh * ow), 0.0f);
    for (std::int64_t n = 0; n < c.batch; ++n) {
        for (std::int64_t co = 0; co < c.outChannels; ++co) {
            // The bias has to be laid down before the scatter, since several inputs may add to one
            // output element and the bias counts once. Elements no tap reaches keep just this
            // value.
            for (std::int64_t k = 0; k < oh * ow; ++k) {
                out[static_cast<std::size_t>((n * c.outChannels + co) * oh * ow + k)] =
                    c.bias ? b[static_cast<std::size_t>(co)] : 0.0f;
            }
        }
        for (std::int64_t ci = 0; ci < c.inChannels; ++ci) {
            // The group now follows from the input channel, and the output channel is that group's
            // base plus col.
            const std::int64_t g = ci / inPer;
            for (std::int64_t col = 0; col < outPer; ++col) {
                const std::int64_t co = g * outPer + col;
                for (std::int64_t iy = 0; iy < h; ++iy) {
                    for (std::int64_t ix = 0; ix < wIn; ++ix) {
                        for (std::int64_t ky = 0; ky < kh; ++ky) {
                            for (std::int64_t kx = 0; kx < kw; ++kx) {
                                // The forward mapping with the roles swapped: input position and
                                // tap give the output position. In 6, kernel 4, stride 3, dilation
                                // 2, padding 1 and 2 has 19 outputs, and the last tap of the last
                                // input falls at 15 + 6 - 1 = 20.
                                const std::int64_t y = iy * sh + ky * dh - ph, xo = ix * sw + kx * dw - pw;
                                // Contributions landing in the cut-off padding are dropped.
                                if (y < 0 || y >= oh || xo < 0 || xo >= ow) continue;
                                // Weights are stored as [in, out / groups, height, width], so ci
                                // runs over all input channels here while col stays within its
                                // group.
                                out[static_cast<std::size_t>(((n * c.outChannels + co) * oh + y) * ow +
                                                             xo)] +=
                                    x[static_cast<std::size_t>(((n * c.inChannels + ci) * h + iy) * wIn +
                                                               ix)] *
                                    w[static_cast<std::size_t>(((ci * outPer + col) * kh + ky) * kw + kx)];
                            }
                        }
                    }
                }
            }
        }
    }
    return out;
}

TEST(ConvOpsTest, ConvTransposeMatchesTheScatteredSum) {
    struct Case {
        ConvCase conv;
        std::vector<std::int64_t> outputShape;  // empty: natural size
    };
    // In the output_shape case the natural size is 2 * 2 + 3 - 2 = 5 per axis, but 6 is requested.
    // Position 5 still receives data, from the last input's last tap at 4 + 2 - 1.
    const Case cases[] = {
        {{"1-D stride 2", 1, 3, 2, 1, {5}, {3}, {2}, {1}, "valid", {}, true}, {}},
        {{"1-D custom pad dilation", 2, 2, 4, 1, {6}, {4}, {3}, {2}, "custom", {1, 2}, false}, {}},
        {{"1-D same", 1, 4, 4, 2, {5}, {4}, {2}, {1}, "same", {}, true}, {}},
        // A kernel spanning less than a stride: still in * stride outputs, the last ones no tap reaches.
        {{"1-D same, kernel shorter than the stride", 1, 2, 3, 1, {4}, {1}, {2}, {1}, "same", {}, true}, {}},
        {{"2-D same_lower, kernel shorter than the stride",
          1,
          2,
          2,
          1,
          {3, 2},
          {2, 2},
          {3, 2},
          {1, 1},
          "same_lower",
          {},
          false},
         {}},
        {{"2-D grouped", 1, 4, 6, 2, {3, 4}, {3, 2}, {2, 2}, {1, 1}, "valid", {}, true}, {}},
        {{"2-D output_shape", 1, 2, 3, 1, {3, 3}, {3, 3}, {2, 2}, {1, 1}, "custom", {1, 1, 1, 1}, false},
         {1, 3, 6, 6}},
    };
    ::testing::TemporaryDirectory tmp;
    ProgramRunner runner(tmp.path());
    unsigned seed = 80;
    for (const auto& entry : cases) {
        const ConvCase& c = entry.conv;
        SCOPED_TRACE(c.label);
        const auto xShape = concat({c.batch, c.inChannels}, c.in);
        // The channel order is the reverse of conv: the 2-D grouped case has weights of [4, 3, 3,
        // 2].
        const auto wShape = concat({c.inChannels, c.outChannels / c.groups}, c.kernel);
        const auto x = ::testing::randomValues(countOf(xShape), seed++);
        const auto w = ::testing::randomValues(countOf(wShape), seed++);
        const auto b = ::testing::randomValues(static_cast<std::size_t>(c.outChannels), seed++);
        runner.weights().weight("w", w, wShape, ::testing::BundleWriter::WeightType::float32);
        runner.weights().weight("b", b, {c.outChannels}, ::testing::BundleWriter::WeightType::float32);
        std::string args = convArguments(c);
        // The argument is the whole shape, batch and channels included, hence the offset of 2 when
        // its spatial sizes are read below.
        if (!entry.outputShape.empty()) args += ", output_shape = " + intTensor(entry.outputShape);
        auto out = runner.run(
            "        {{w}}\n        {{b}}\n        tensor<fp32, [?]> y = conv_transpose(x = x, weight = w" +
                args + ")[name = string(\"y\")];",
            {"y"}, {{"x", ::testing::makeArray(xShape, x)}});
        std::vector<std::int64_t> begin, end, spatial;
        paddings(c, begin, end, true);
        for (std::size_t d = 0; d < c.in.size(); ++d) {
            const bool same = c.padType == "same" || c.padType == "same_lower";
            // An explicit shape wins, then same types give in * stride, and the rest use the uncut
            // length less padding. In 4 with kernel 1 and stride 2 must be 8 for same, where the
            // general formula would yield 7.
            spatial.push_back(!entry.outputShape.empty() ? entry.outputShape[2 + d]
                              : same                     ? c.in[d] * c.stride[d]
                                     : (c.in[d] - 1) * c.stride[d] + (c.kernel[d] - 1) * c.dilation[d] + 1 -
                                           begin[d] - end[d]);
        }
        EXPECT_EQ(ProgramRunner::shape(*out, "y"), concat({c.batch, c.outChannels}, spatial));
        const auto expected = referenceConvTranspose(c, x, w, b, spatial);
        const auto y = ProgramRunner::values(*out, "y");
        ASSERT_EQ(y.size(), expected.size());
        for (std::size_t k = 0; k < y.size(); ++k) EXPECT_NEAR(y[k], expected[k], 1e-5) << k;
    }
}

TEST(ConvOpsTest, AKernelLargerThanItsInputIsAnError) {
    ::testing::TemporaryDirectory tmp;
    ProgramRunner runner(tmp.path());
    // Five taps meet three input values and the program asks for no padding, so not even one
    // window fits.
    runner.weights().weight("w", std::vector<float>(5, 1.0f), {1, 1, 5},
                            ::testing::BundleWriter::WeightType::float32);
    const std::string message = ::testing::errorMessage([&] {
        runner.run(
            "        {{w}}\n        tensor<fp32, [?]> y = conv(x = x, weight = w)[name = string(\"y\")];",
            {"y"}, {{"x", ::testing::makeArray({1, 1, 3}, {1, 2, 3})}});
    });
    EXPECT_NE(message.find("larger than the padded input"), std::string::npos) << message;
}

// A kernel with no taps along a spatial axis ([1, 1, 0]) is refused naming the op: conv returned an
// output longer than its input, and conv_transpose handed BLAS a leading dimension of 0.
TEST(ConvOpsTest, AKernelWithoutTapsIsAnError) {
    ::testing::TemporaryDirectory tmp;
    ProgramRunner runner(tmp.path());
    // The op name is checked together with the comma after it, so a message about conv_transpose
    // cannot satisfy the check for conv.
    for (const char* op : {"conv", "conv_transpose"}) {
        SCOPED_TRACE(op);
        const std::string message = ::testing::errorMessage([&] {
            // The weight is produced by a fill op inside the program and declared with unknown
            // dimensions, so its declared type does not reveal the zero length.
            runner.run(std::string(R"(
        tensor<fp32, [?, ?, ?]> w = fill(shape = tensor<int32, [3]>([1, 1, 0]), value = fp32(1))[name = string("w")];
        tensor<fp32, [?, ?, ?]> y = )") +
                           op + R"((x = x, weight = w)[name = string("y")];)",
                       {"y"}, {{"x", ::testing::makeArray({1, 1, 3}, {1, 2, 3})}});
        });
        EXPECT_NE(message.find(std::string("'y' (") + op + ","), std::string::npos) << message;
        EXPECT_NE(message.find("weight [1, 1, 0] has a kernel without taps"), std::string::npos) << message;
    }
}

}  // namespace
}  // namespace platform::coreml::mil
