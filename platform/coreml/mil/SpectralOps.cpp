// Complex values and short-time Fourier transforms: complex, complex_real, complex_imag, complex_abs,
// stft and istft. A complex tensor holds (real, imaginary) float pairs; only these ops (and views
// such as reshape) take them.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/accelerate/ComplexFFT.h"
#include "platform/coreml/mil/OpSupport.h"

namespace platform::coreml::mil {

namespace {

const float* floats(const Tensor& t) {
    return static_cast<const float*>(t.data);
}
float* floats(Tensor& t) {
    return static_cast<float*>(t.data);
}

DType realType(OpContext& c) {
    const DType declared = c.declaredType(0).dtype;
    return isFloat(declared) ? declared : DType::fp32;
}

void complexOp(OpContext& c) {
    const Tensor& re = c.input("real_data");
    const Tensor& im = c.input("imag_data");
    if (!re.isFloat() || !im.isFloat()) c.fail("real_data and imag_data must be floating point");
    if (re.shape != im.shape)
        c.fail("real_data " + re.shape.toString() + " and imag_data " + im.shape.toString() +
               " differ in shape");
    Tensor& out = c.output(0, DType::complex64, re.shape);
    float* o = floats(out);
    for (std::int64_t k = 0; k < re.count(); ++k) {
        o[2 * k] = re.f()[k];
        o[2 * k + 1] = im.f()[k];
    }
}

const Tensor& complexInput(OpContext& c, const char* name) {
    const Tensor& t = c.input(name);
    if (t.dtype != DType::complex64) c.fail(std::string(name) + " must hold complex values");
    return t;
}

template <class F>
void fromComplex(OpContext& c, F part) {
    const Tensor& x = complexInput(c, "x");
    Tensor& out = c.output(0, realType(c), x.shape);
    const float* in = floats(x);
    for (std::int64_t k = 0; k < x.count(); ++k) out.f()[k] = part(in[2 * k], in[2 * k + 1]);
}

void complexReal(OpContext& c) {
    fromComplex(c, [](float re, float) { return re; });
}
void complexImag(OpContext& c) {
    fromComplex(c, [](float, float im) { return im; });
}
void complexAbs(OpContext& c) {
    fromComplex(c, [](float re, float im) { return std::hypot(re, im); });
}

// The frame geometry both transforms share, and the window padded to n_fft with zeros on both sides
// (made only once there are frames to window: an n_fft of millions over an empty input needs none).
struct Frames {
    std::int64_t nfft = 0, hop = 0, windowLength = 0;
    bool normalized = false, onesided = true;
    const Tensor* given = nullptr;  // the window argument, when there is one
    std::vector<float> window;

    void makeWindow() {
        window.assign(static_cast<std::size_t>(nfft), 0.0f);
        const std::int64_t left = (nfft - windowLength) / 2;
        for (std::int64_t k = 0; k < windowLength; ++k)
            window[static_cast<std::size_t>(left + k)] = given ? given->f()[k] : 1.0f;
    }
};

Frames readFrames(OpContext& c) {
    Frames f;
    f.nfft = c.intValue("n_fft");
    if (f.nfft < 1 || f.nfft > (std::int64_t{1} << 24)) c.fail("n_fft must be positive");
    // A quarter of the transform by default, but never less than one sample: an n_fft of 1 to 3
    // would otherwise step 0 samples, an argument the model never gave.
    f.hop = c.intValue("hop_length", std::max<std::int64_t>(f.nfft / 4, 1));
    f.windowLength = c.intValue("win_length", f.nfft);
    if (f.hop < 1) c.fail("hop_length must be positive");
    if (f.windowLength < 1 || f.windowLength > f.nfft) c.fail("win_length must be between 1 and n_fft");
    f.normalized = c.boolValue("normalized", false);
    f.onesided = c.boolValue("onesided", true);
    f.given = c.find("window");
    if (f.given && (!f.given->isFloat() || f.given->count() != f.windowLength))
        c.fail("window needs " + std::to_string(f.windowLength) + " values, not " +
               f.given->shape.toString());
    return f;
}

std::unique_ptr<accelerate::ComplexFFT> fftOf(OpContext& c, std::int64_t n) {
    auto fft = accelerate::ComplexFFT::make(static_cast<std::size_t>(n));
    if (!fft) c.fail("cannot transform " + std::to_string(n) + " points");
    return fft;
}

// input [*D, T] (real or complex) -> [*D, F, N] complex: frame n is input[n * hop ...], windowed.
void stft(OpContext& c) {
    const Tensor& x = c.input("input");
    const bool complexInput = x.dtype == DType::complex64;
    if (!complexInput && !x.isFloat()) c.fail("input must be floating point or complex");
    if (x.shape.rank() < 1) c.fail("input needs a time axis");
    Frames f = readFrames(c);
    if (complexInput && f.onesided) c.fail("a one-sided transform needs real input");
    const int rank = x.shape.rank();
    const std::int64_t length = x.shape[rank - 1];
    if (length < f.nfft)
        c.fail("input of " + std::to_string(length) + " samples is shorter than n_fft " +
               std::to_string(f.nfft));
    const std::int64_t frames = 1 + (length - f.nfft) / f.hop;
    const std::int64_t bins = f.onesided ? f.nfft / 2 + 1 : f.nfft;
    const std::int64_t batches = length == 0 ? 0 : x.count() / length;
    Shape shape = x.shape;
    shape[rank - 1] = bins;
    shape.push_back(frames);
    Tensor& out = c.output(0, DType::complex64, shape);
    // Nothing to transform: the plan, the window and the scratch of an n_fft of millions would be
    // hundreds of megabytes, and past a memory budget would fail a model whose result is empty.
    if (out.count() == 0) return;
    f.makeWindow();
    auto fft = fftOf(c, f.nfft);
    float* frame = c.scratch<float>(static_cast<std::size_t>(2 * f.nfft), 0);
    float* spectrum = c.scratch<float>(static_cast<std::size_t>(2 * f.nfft), 1);
    const float scale = f.normalized ? 1.0f / std::sqrt(static_cast<float>(f.nfft)) : 1.0f;
    const float* in = floats(x);
    float* o = floats(out);
    for (std::int64_t b = 0; b < batches; ++b) {
        for (std::int64_t n = 0; n < frames; ++n) {
            const std::int64_t start = b * length + n * f.hop;
            for (std::int64_t k = 0; k < f.nfft; ++k) {
                const float w = f.window[static_cast<std::size_t>(k)];
                frame[2 * k] = (complexInput ? in[2 * (start + k)] : in[start + k]) * w;
                frame[2 * k + 1] = complexInput ? in[2 * (start + k) + 1] * w : 0.0f;
            }
            fft->forward(frame, spectrum);
            for (std::int64_t k = 0; k < bins; ++k) {
                const std::int64_t at = (b * bins + k) * frames + n;
                o[2 * at] = spectrum[2 * k] * scale;
                o[2 * at + 1] = spectrum[2 * k + 1] * scale;
            }
        }
    }
}

// input [*D, F, N] complex -> [*D, T] real: each frame's inverse transform, windowed and added at
// n * hop, divided by the sum of the squared windows over it (where that is not zero).
void istft(OpContext& c) {
    const Tensor& x = complexInput(c, "input");
    if (x.shape.rank() < 2) c.fail("input needs frequency and frame axes");
    Frames f = readFrames(c);
    const int rank = x.shape.rank();
    const std::int64_t bins = x.shape[rank - 2], frames = x.shape[rank - 1];
    const std::int64_t expected = f.onesided ? f.nfft / 2 + 1 : f.nfft;
    if (bins != expected)
        c.fail("input has " + std::to_string(bins) + " frequencies but n_fft " + std::to_string(f.nfft) +
               " needs " + std::to_string(expected));
    // Frames far apart beside an empty batch may span more samples than can be counted: the input's
    // count bounds neither the hop nor the frames then. A length trims them to what it keeps;
    // without one the result would be that long.
    std::int64_t full = 0;
    const bool fullPast = frames > 0 && (__builtin_mul_overflow(f.hop, frames - 1, &full) ||
                                         __builtin_add_overflow(full, f.nfft, &full));
    if (fullPast) full = std::numeric_limits<std::int64_t>::max();
    if (fullPast && !c.has("length"))
        c.fail(std::to_string(frames) + " frames " + std::to_string(f.hop) +
               " samples apart make a result of more samples than can be counted");
    const std::int64_t length = c.has("length") ? c.intValue("length") : full;
    if (length < 0) c.fail("length must not be negative");
    Shape shape = x.shape;
    shape.erase(rank - 1);
    shape[rank - 2] = length;
    Tensor& out = c.output(0, realType(c), shape);
    // The batches are the result's rows: without frames they are still there, all zeros. An empty
    // result has none, however many frames (or samples a batch) its input speaks of, and so needs
    // no scratch, which a batch of that many samples could not have.
    const std::int64_t batches = length == 0 ? 0 : out.count() / length;
    if (batches == 0) return;
    f.makeWindow();
    auto fft = fftOf(c, f.nfft);
    float* spectrum = c.scratch<float>(static_cast<std::size_t>(2 * f.nfft), 0);
    float* frame = c.scratch<float>(static_cast<std::size_t>(2 * f.nfft), 1);
    // Only the samples the result keeps are summed: frames a hop far longer than the result apart
    // would otherwise need scratch for every sample they span (terabytes for a hop of 2^31 - 1).
    const std::int64_t kept = std::min(full, length);
    float* sum = c.scratch<float>(static_cast<std::size_t>(std::max<std::int64_t>(kept, 1)), 2);
    float* envelope = c.scratch<float>(static_cast<std::size_t>(std::max<std::int64_t>(kept, 1)), 3);
    const float scale =
        (f.normalized ? std::sqrt(static_cast<float>(f.nfft)) : 1.0f) / static_cast<float>(f.nfft);
    const float* in = floats(x);
    for (std::int64_t b = 0; b < batches; ++b) {
        std::fill_n(sum, kept, 0.0f);
        std::fill_n(envelope, kept, 0.0f);
        // Frames start in order, so none after the first past the kept samples adds to them.
        for (std::int64_t n = 0; n < frames && n * f.hop < kept; ++n) {
            for (std::int64_t k = 0; k < bins; ++k) {
                const std::int64_t at = (b * bins + k) * frames + n;
                spectrum[2 * k] = in[2 * at];
                spectrum[2 * k + 1] = in[2 * at + 1];
            }
            if (f.onesided) {
                // The bins of a real signal's other half mirror the first half's, conjugated.
                for (std::int64_t k = bins; k < f.nfft; ++k) {
                    spectrum[2 * k] = spectrum[2 * (f.nfft - k)];
                    spectrum[2 * k + 1] = -spectrum[2 * (f.nfft - k) + 1];
                }
            }
            fft->inverse(spectrum, frame);
            for (std::int64_t k = 0, reach = std::min(f.nfft, kept - n * f.hop); k < reach; ++k) {
                const float w = f.window[static_cast<std::size_t>(k)];
                sum[n * f.hop + k] += frame[2 * k] * scale * w;
                envelope[n * f.hop + k] += w * w;
            }
        }
        float* o = out.f() + b * length;
        for (std::int64_t t = 0; t < length; ++t)
            o[t] = t < kept && envelope[t] > 1e-11f ? sum[t] / envelope[t] : 0.0f;
    }
}

}  // namespace

void registerSpectralOps(std::vector<OpDefinition>& ops) {
    ops.push_back({"complex", complexOp});
    ops.push_back({"complex_real", complexReal, {}, false, false, ControlFlow::none, true});
    ops.push_back({"complex_imag", complexImag, {}, false, false, ControlFlow::none, true});
    ops.push_back({"complex_abs", complexAbs, {}, false, false, ControlFlow::none, true});
    ops.push_back({"stft", stft, {}, false, false, ControlFlow::none, true});
    ops.push_back({"istft", istft, {}, false, false, ControlFlow::none, true});
}

}  // namespace platform::coreml::mil
