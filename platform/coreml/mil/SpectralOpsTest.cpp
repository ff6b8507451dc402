/*
 * Runs small stft, istft and complex-value programs through the Core ML runner and compares what
 * comes back with numbers worked out in the test. The forward direction is checked against a
 * direct double-precision DFT, the inverse by sending a signal through both ops or by results
 * known beforehand. Each test builds its program as text, so the tensor shapes written into that
 * text have to agree with the bins and frames computed beside it. Complex tensors cannot leave a
 * program, so spectra are returned as separate real, imaginary and magnitude outputs.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>

#include "testing/TemporaryDirectory.h"
#include "testing/coreml/ProgramRunner.h"

namespace platform::coreml::mil {
namespace {

using ::testing::makeArray;
using ::testing::ProgramRunner;
using Complex = std::complex<double>;

// Double precision, so that the reference's own rounding stays far below the 1e-4 the comparisons
// allow.
const double kPi = 3.14159265358979323846;

// Periodic form: the cosine is divided by n, not n - 1, so the last weight is not a second copy of
// the first. For n = 8, w[0] is 0.54 - 0.46 = 0.08 and the peak w[4] is 0.54 + 0.46 = 1. No weight
// is zero, which lets the round-trip test treat each sample under a window as recoverable.
std::vector<float> hamming(std::int64_t n) {
    std::vector<float> w(static_cast<std::size_t>(n));
    for (std::int64_t k = 0; k < n; ++k)
        w[static_cast<std::size_t>(k)] = static_cast<float>(
            0.54 - 0.46 * std::cos(2 * kPi * static_cast<double>(k) / static_cast<double>(n)));
    return w;
}

// Naive windowed DFT of every frame: out[batch][bin][frame].
std::vector<Complex> referenceStft(const std::vector<Complex>& x, std::int64_t batches, std::int64_t length,
                                   std::int64_t nfft, std::int64_t hop, const std::vector<float>& window,
                                   bool onesided, bool normalized, std::int64_t& bins, std::int64_t& frames) {
    // A real signal's spectrum is conjugate symmetric, so nfft / 2 + 1 bins hold all of it: 9 for
    // nfft 16, 1 for nfft 1. The bin and frame counts go back through reference parameters, and
    // callers need them to write the program's shapes.
    bins = onesided ? nfft / 2 + 1 : nfft;
    // Only frames that fit whole are counted and nothing is padded: length 45, nfft 12 and hop 5
    // give 1 + 33 / 5 = 7 frames, the last one starting at 30. Callers must keep length >= nfft,
    // because the division truncates toward zero and a slightly short signal would still yield one
    // frame that reads past its batch.
    frames = 1 + (length - nfft) / hop;
    // A window shorter than nfft sits in the middle of the frame: 8 weights in a frame of 12 leave
    // left = 2, so k = 2..9 are weighted and k = 0, 1, 10, 11 count as zero.
    const std::int64_t left = (nfft - static_cast<std::int64_t>(window.size())) / 2;
    std::vector<Complex> out(static_cast<std::size_t>(batches * bins * frames));
    for (std::int64_t b = 0; b < batches; ++b)
        for (std::int64_t n = 0; n < frames; ++n)
            for (std::int64_t f = 0; f < bins; ++f) {
                Complex sum = 0;
                for (std::int64_t k = 0; k < nfft; ++k) {
                    // Position within the window, negative before it starts. The phase below still
                    // uses k, the position in the full frame, so a short window does not shift the
                    // transform's time origin.
                    const std::int64_t w = k - left;
                    const double weight = w >= 0 && w < static_cast<std::int64_t>(window.size())
                                              ? window[static_cast<std::size_t>(w)]
                                              : 0.0;
                    // Batches lie one after another in x, so b * length finds the batch, n * hop
                    // the frame and k the sample. The product f * k is formed in integers and
                    // stays exact before it becomes an angle.
                    sum += x[static_cast<std::size_t>(b * length + n * hop + k)] * weight *
                           std::polar(1.0, -2 * kPi * static_cast<double>(f * k) / static_cast<double>(nfft));
                }
                // Normalizing divides by the square root of nfft, a factor of 1 / 4 for nfft 16,
                // whatever the window's weights add up to.
                if (normalized) sum /= std::sqrt(static_cast<double>(nfft));
                // Row-major [batch, bin, frame], the order in which the program's outputs are
                // flattened, so the test can compare index by index. The frame varies fastest
                // although the loops run over bins innermost.
                out[static_cast<std::size_t>((b * bins + f) * frames + n)] = sum;
            }
    return out;
}

// Covers real and complex input, one- and two-sided spectra, normalization, a window shorter than
// the frame, and half-precision input. Each case computes the reference first, because the program
// text needs its bin and frame counts.
TEST(SpectralOpsTest, StftMatchesANaiveTransform) {
    struct Case {
        bool complexInput, onesided, normalized, half;
        std::int64_t nfft, hop, windowLength;
    };
    // Fields in order: complexInput, onesided, normalized, half, then nfft, hop, windowLength. The
    // second and fourth cases have windows shorter than nfft, and in most cases the hop does not
    // divide length - nfft, so samples are left over after the last frame.
    const Case cases[] = {
        {false, true, false, false, 16, 4, 16},  {false, true, true, false, 12, 5, 8},
        {false, false, false, false, 10, 3, 10}, {true, false, false, false, 8, 2, 6},
        {false, true, false, true, 16, 8, 16},
    };
    ::testing::TemporaryDirectory tmp;
    ProgramRunner runner(tmp.path());
    unsigned seed = 900;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.nfft) + (c.complexInput ? " complex" : "") +
                     (c.onesided ? " onesided" : "") + (c.normalized ? " normalized" : "") +
                     (c.half ? " fp16" : ""));
        // The complex case writes this shape into its program text as the literal [2, 45], so
        // changing either number means changing that text too.
        const std::int64_t batches = 2, length = 45;
        const char* element = c.half ? "fp16" : "fp32";
        const auto type = c.half ? MLMultiArrayDataType::float16 : MLMultiArrayDataType::float32;
        // Both parts are drawn in each case, used or not, so the seed moves on by two per case and
        // a case's data does not depend on which kinds of input came before it.
        auto re = ::testing::randomValues(static_cast<std::size_t>(batches * length), seed++);
        auto im = ::testing::randomValues(static_cast<std::size_t>(batches * length), seed++);
        auto window = hamming(c.windowLength);
        // The reference has to see the numbers the program sees. Without rounding signal and
        // window to half precision here, the comparison would also measure the loss from storing
        // them as fp16. The imaginary part is left alone, as the one half-precision case has real
        // input.
        if (c.half) {
            re = ::testing::toHalf(re);
            window = ::testing::toHalf(window);
        }
        std::vector<Complex> x(re.size());
        // For real input the imaginary part is zero, so one reference serves both kinds of signal.
        for (std::size_t k = 0; k < re.size(); ++k) x[k] = Complex(re[k], c.complexInput ? im[k] : 0.0);
        std::int64_t bins = 0, frames = 0;
        const auto expected =
            referenceStft(x, batches, length, c.nfft, c.hop, window, c.onesided, c.normalized, bins, frames);

        // Registered again for each case under the same name, with that case's length and type. It
        // must happen before the run, whose text refers to `win`.
        runner.weights().weight("win", window, {c.windowLength},
                                c.half ? ::testing::BundleWriter::WeightType::float16
                                       : ::testing::BundleWriter::WeightType::float32);
        const std::string shape =
            "[" + std::to_string(batches) + ", " + std::to_string(bins) + ", " + std::to_string(frames) + "]";
        std::string body = "        {{win}}\n";
        // Name of the tensor stft reads: the real input itself, or the complex `z` put together
        // from both parts.
        std::string input = "re";
        if (c.complexInput) {
            body +=
                "        tensor<complex64, [2, 45]> z = complex(real_data = re, imag_data = im)[name = "
                "string(\"z\")];\n";
            input = "z";
        }
        body += std::string("        tensor<complex64, ") + shape + "> s = stft(input = " + input +
                ", n_fft = int32(" + std::to_string(c.nfft) + "), hop_length = int32(" +
                std::to_string(c.hop) + "), win_length = int32(" + std::to_string(c.windowLength) +
                "), window = win, normalized = " + (c.normalized ? "true" : "false") +
                ", onesided = " + (c.onesided ? "true" : "false") + ")[name = string(\"s\")];\n" +
                "        tensor<fp32, " + shape + "> real = complex_real(x = s)[name = string(\"real\")];\n" +
                "        tensor<fp32, " + shape + "> imag = complex_imag(x = s)[name = string(\"imag\")];\n" +
                "        tensor<fp32, " + shape +
                "> magnitude = complex_abs(x = s)[name = string(\"magnitude\")];";
        (void)element;
        std::vector<std::pair<std::string, ::testing::ArrayPtr>> inputs = {
            {"re", makeArray({batches, length}, re, type)}};
        // `im` is passed only when the program text mentions it.
        if (c.complexInput) inputs.emplace_back("im", makeArray({batches, length}, im));
        auto out = runner.run(body, {"real", "imag", "magnitude"}, inputs);
        EXPECT_EQ(ProgramRunner::shape(*out, "real"), (std::vector<std::int64_t>{batches, bins, frames}));
        const auto real = ProgramRunner::values(*out, "real");
        const auto imag = ProgramRunner::values(*out, "imag");
        const auto magnitude = ProgramRunner::values(*out, "magnitude");
        // Fatal, since the loop below indexes the outputs by the reference's size.
        ASSERT_EQ(real.size(), expected.size());
        for (std::size_t k = 0; k < expected.size(); ++k) {
            EXPECT_NEAR(real[k], expected[k].real(), 1e-4) << k;
            EXPECT_NEAR(imag[k], expected[k].imag(), 1e-4) << k;
            // The magnitude is compared with the reference and not with the program's own real and
            // imaginary parts, so complex_abs is checked independently of the other two ops.
            EXPECT_NEAR(magnitude[k], std::abs(expected[k]), 1e-4) << k;
        }
    }
}

// Without a hop_length frames start a quarter of n_fft apart, and at least one sample apart: the
// quarter of an n_fft of 1 to 3 is 0. istft takes the same default, so the signal comes back.
TEST(SpectralOpsTest, WithoutAHopFramesStepAQuarterOfNfftAndAtLeastOneSample) {
    ::testing::TemporaryDirectory tmp;
    ProgramRunner runner(tmp.path());
    const std::int64_t length = 12;
    const auto x = ::testing::randomValues(static_cast<std::size_t>(length), 990);
    std::vector<Complex> signal(x.begin(), x.end());
    for (const std::int64_t nfft : {1, 2, 3, 8}) {
        SCOPED_TRACE("n_fft " + std::to_string(nfft));
        // The hop the op should choose for itself; the program text leaves it out. It gives 1 for
        // n_fft 1, 2 and 3, and 2 for n_fft 8. The frame count derived from it goes into the
        // declared shapes.
        const std::int64_t hop = std::max<std::int64_t>(nfft / 4, 1);
        std::int64_t bins = 0, frames = 0;
        // The program names no window either, and a window of ones is its equivalent here. With 12
        // samples, n_fft 8 gives 1 + 4 / 2 = 3 frames starting at 0, 2 and 4, the last ending
        // exactly at sample 11; n_fft 3 gives 10 frames of 2 bins.
        const auto expected = referenceStft(signal, 1, length, nfft, hop, std::vector<float>(nfft, 1.0f),
                                            true, false, bins, frames);
        const std::string shape = "[1, " + std::to_string(bins) + ", " + std::to_string(frames) + "]";
        const std::string nfftText = "n_fft = int32(" + std::to_string(nfft) + ")";
        const std::string body = "        tensor<complex64, " + shape + "> s = stft(input = x, " + nfftText +
                                 ")[name = string(\"s\")];\n        tensor<fp32, " + shape +
                                 "> real = complex_real(x = s)[name = string(\"real\")];\n"
                                 "        tensor<fp32, " +
                                 shape +
                                 "> imag = complex_imag(x = s)[name = string(\"imag\")];\n"
                                 "        tensor<fp32, [1, 12]> y = istft(input = s, " +
                                 nfftText + ", length = int32(12))[name = string(\"y\")];";
        auto out = runner.run(body, {"real", "imag", "y"}, {{"x", makeArray({1, length}, x)}});
        const auto real = ProgramRunner::values(*out, "real");
        const auto imag = ProgramRunner::values(*out, "imag");
        ASSERT_EQ(real.size(), expected.size());
        for (std::size_t k = 0; k < expected.size(); ++k) {
            EXPECT_NEAR(real[k], expected[k].real(), 1e-4) << k;
            EXPECT_NEAR(imag[k], expected[k].imag(), 1e-4) << k;
        }
        // Every sample lies in a frame of a window of ones, the last ones too.
        const auto y = ProgramRunner::values(*out, "y");
        ASSERT_EQ(y.size(), x.size());
        for (std::size_t t = 0; t < x.size(); ++t) EXPECT_NEAR(y[t], x[t], 1e-5) << t;
    }
}

// A signal through stft and back through istft is the signal again, within single-precision error,
// wherever the windows overlap; `length` trims or pads the result.
TEST(SpectralOpsTest, StftThenIstftGivesTheSignalBack) {
    struct Case {
        std::int64_t nfft, hop, windowLength, length;
        bool onesided, normalized;
    };
    // Fields in order: nfft, hop, windowLength, the length asked of istft, onesided, normalized.
    // The hop is below the window length in each case, so neighbouring windows overlap and leave
    // no gaps.
    const Case cases[] = {
        {16, 4, 16, 100, true, false},
        {20, 5, 14, 96, true, true},
        {12, 3, 12, 90, false, false},
    };
    ::testing::TemporaryDirectory tmp;
    ProgramRunner runner(tmp.path());
    unsigned seed = 950;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.nfft) + " hop " + std::to_string(c.hop));
        // Length of the input signal. It is separate from c.length, which istft is asked to return
        // and which is 100, 96 or 90.
        const std::int64_t length = 100;
        const auto x = ::testing::randomValues(static_cast<std::size_t>(length), seed++);
        const auto window = hamming(c.windowLength);
        runner.weights().weight("win", window, {c.windowLength},
                                ::testing::BundleWriter::WeightType::float32);
        const std::int64_t bins = c.onesided ? c.nfft / 2 + 1 : c.nfft;
        const std::int64_t frames = 1 + (length - c.nfft) / c.hop;
        // One piece of text for both ops: the inverse undoes the transform only if window, hop,
        // normalization and sidedness are the same on both sides.
        const std::string common = "n_fft = int32(" + std::to_string(c.nfft) + "), hop_length = int32(" +
                                   std::to_string(c.hop) + "), win_length = int32(" +
                                   std::to_string(c.windowLength) +
                                   "), window = win, normalized = " + (c.normalized ? "true" : "false") +
                                   ", onesided = " + (c.onesided ? "true" : "false");
        const std::string body = "        {{win}}\n        tensor<complex64, [1, " + std::to_string(bins) +
                                 ", " + std::to_string(frames) + "]> s = stft(input = x, " + common +
                                 ")[name = string(\"s\")];\n        tensor<fp32, [1, " +
                                 std::to_string(c.length) + "]> y = istft(input = s, " + common +
                                 ", length = int32(" + std::to_string(c.length) + "))[name = string(\"y\")];";
        auto out = runner.run(body, {"y"}, {{"x", makeArray({1, length}, x)}});
        const auto y = ProgramRunner::values(*out, "y");
        ASSERT_EQ(y.size(), static_cast<std::size_t>(c.length));
        // Covered samples: those inside some frame whose window is not zero there.
        const std::int64_t left = (c.nfft - c.windowLength) / 2;
        // End of the last window, exclusive. For nfft 20, hop 5 and a window of 14 there are 17
        // frames and left = 3, so samples 3 to 96 are covered; the first three of the result must
        // be zero, and asking for 96 samples cuts the last covered one. The single range is right
        // only while the hop does not exceed the window length.
        const std::int64_t covered = (frames - 1) * c.hop + left + c.windowLength;
        for (std::int64_t t = 0; t < c.length; ++t) {
            const bool inside = t >= left && t < covered;
            EXPECT_NEAR(y[static_cast<std::size_t>(t)], inside ? x[static_cast<std::size_t>(t)] : 0.0f, 1e-5)
                << t;
        }
    }
}

// istft sums only the samples its result keeps: frames 2^31 - 1 samples apart, of which the result
// keeps the first frame's, once asked for scratch of every sample they span (about 5 TB). The first
// frame's samples are those of frames that do not overlap, the rest nothing.
TEST(SpectralOpsTest, IstftOfFramesFarApartKeepsOnlyTheSamplesAskedFor) {
    ::testing::TemporaryDirectory tmp;
    ProgramRunner runner(tmp.path());
    // Builds the same 600-frame spectrum for any hop and returns the 8 samples kept. The value 1
    // times the input 2 fills all three bins with 2, and a flat spectrum is an impulse at the
    // start of each frame.
    auto result = [&](std::int64_t hop) {
        const std::string body = R"(
        tensor<fp32, [1, 3, 600]> re = fill(shape = tensor<int32, [3]>([1, 3, 600]), value = fp32(1))[name = string("re")];
        tensor<fp32, [1, 3, 600]> im = fill(shape = tensor<int32, [3]>([1, 3, 600]), value = fp32(0))[name = string("im")];
        tensor<fp32, [1, 3, 600]> sre = mul(x = re, y = x)[name = string("sre")];
        tensor<complex64, [1, 3, 600]> s = complex(real_data = sre, imag_data = im)[name = string("s")];
        tensor<fp32, [1, 8]> y = istft(input = s, n_fft = int32(4), hop_length = int32()" +
                                 std::to_string(hop) + R"(), length = int32(8))[name = string("y")];)";
        auto out = runner.run(body, {"y"}, {{"x", makeArray({1}, {2})}});
        return ProgramRunner::values(*out, "y");
    };
    // With hop 4, equal to n_fft, frames sit side by side and the 8 samples come from frames 0 and
    // 1. With the far hop, the largest int32, only frame 0 reaches the result.
    const auto apart = result(4), farApart = result(2147483647);
    ASSERT_EQ(farApart.size(), 8u);
    for (std::size_t t = 0; t < 8; ++t) {
        // Exact equality holds because the first four samples come from frame 0 alone in both
        // runs.
        EXPECT_EQ(farApart[t], t < 4 ? apart[t] : 0.0f) << t;
    }
    // Guards against a hollow pass: had both runs returned zeros, the loop above would have agreed
    // as well. Sample 0 carries the impulse, (2 + 2 * 2 + 2) / 4 = 2.
    EXPECT_NE(apart[0], 0.0f);
}

// Without frames no sample is covered by a window: each batch of the result is all zeros, for as
// long as `length` asks, and an empty batch gives an empty result.
TEST(SpectralOpsTest, IstftWithoutFramesGivesZeros) {
    ::testing::TemporaryDirectory tmp;
    ProgramRunner runner(tmp.path());
    struct Case {
        std::vector<std::int64_t> input, result;
    };
    // The last two input dimensions are bins and frames, and those before them are batches, kept
    // as they are in the result: {1, 2, 3, 0} becomes {1, 2, 8}.
    const Case cases[] = {{{2, 3, 0}, {2, 8}}, {{1, 2, 3, 0}, {1, 2, 8}}, {{0, 3, 0}, {0, 8}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::shapeText(c.input));
        const std::string body =
            "tensor<complex64, " + ::testing::shapeText(c.input) +
            "> s = complex(real_data = re, imag_data = re)[name = string(\"s\")];\n"
            "tensor<fp32, " +
            ::testing::shapeText(c.result) +
            "> y = istft(input = s, n_fft = int32(4), hop_length = int32(1), length = int32(8))"
            "[name = string(\"y\")];";
        auto out = runner.run(body, {"y"}, {{"re", makeArray(c.input, {})}});
        // The shape check carries the size, because the zeros compared below are built from y's
        // own size.
        EXPECT_EQ(ProgramRunner::shape(*out, "y"), c.result);
        const auto y = ProgramRunner::values(*out, "y");
        EXPECT_EQ(y, std::vector<float>(y.size(), 0.0f));
    }
}

// Complex tensors may neither be returned nor go into an op that does not support them, and both
// are refused when the program loads, before any prediction. Ops that merely rearrange elements
// still accept them.
TEST(SpectralOpsTest, ComplexValuesStayInsideTheProgram) {
    ::testing::TemporaryDirectory tmp;
    ProgramRunner runner(tmp.path());
    struct Case {
        const char* body;
        const char* message;
    };
    // In the second program `y` is also a complex result, yet the message expected is the one
    // about `add`.
    const Case cases[] = {
        {R"(tensor<complex64, [4]> y = complex(real_data = x, imag_data = x)[name = string("y")];)",
         "returns complex values ('y')"},
        {R"(tensor<complex64, [4]> z = complex(real_data = x, imag_data = x)[name = string("z")];
            tensor<complex64, [4]> y = add(x = z, y = z)[name = string("y")];)",
         "(add) does not take complex values"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const std::string message = ::testing::errorMessage([&] {
            runner.load(c.body, {"y"}, {{"x", makeArray({4}, {1, 2, 3, 4})}});
        });
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
    // Views keep complex values intact.
    auto out =
        runner.run(R"(
        tensor<complex64, [4]> z = complex(real_data = x, imag_data = w)[name = string("z")];
        tensor<complex64, [2, 2]> r = reshape(x = z, shape = [2, 2])[name = string("r")];
        tensor<fp32, [2, 2]> y = complex_imag(x = r)[name = string("y")];
        tensor<fp32, [2, 2]> m = complex_abs(x = r)[name = string("m")];)",
                   {"y", "m"}, {{"x", makeArray({4}, {3, 0, 1, 2})}, {"w", makeArray({4}, {4, 1, 0, -2})}});
    // Sign and order of the imaginary parts survive the reshape; a view that mixed the two parts
    // would show values of `x` here.
    EXPECT_EQ(ProgramRunner::values(*out, "y"), (std::vector<float>{4, 1, 0, -2}));
    const auto m = ProgramRunner::values(*out, "m");
    // Element 0 is 3 + 4i with magnitude 5, and element 3 is 2 - 2i with magnitude sqrt(4 + 4).
    EXPECT_FLOAT_EQ(m[0], 5.0f);
    EXPECT_FLOAT_EQ(m[3], std::sqrt(8.0f));
}

}  // namespace
}  // namespace platform::coreml::mil
