#include "platform/accelerate/RealFFT.h"

#include <kiss_fft.h>
#include <kiss_fftr.h>

#include <cmath>
#include <numbers>
#include <utility>

#include "platform/accelerate/Isa.h"
#include "platform/accelerate/TargetRegion.h"

namespace platform::accelerate {

// What a length's transforms share: the radix-4 stages' twiddles w^j, w^2j, w^3j (w = e^(-2 pi i / 4q)
// for the stage over blocks of 4q, j < q), as (real, imaginary) pairs, largest blocks first; the
// swaps that put bit-reversed positions back in order; e^(-2 pi i k / n) for k <= n / 4.
struct BatchedFFTTables {
    std::size_t half = 0;  // n / 2 complex points
    std::vector<float> stageTwiddles;
    std::vector<std::pair<std::size_t, std::size_t>> swaps;
    std::vector<float> splitTwiddles;
};

namespace {

// One frame to a lane (BatchedRealFFT::lanes); each build of the kernels maps it onto its registers.
#pragma GCC diagnostic ignored "-Wpsabi"
typedef float Float8 __attribute__((vector_size(32)));

#if defined(__x86_64__)
VOXTIL_TARGET_BEGIN("avx2,fma")
namespace avx2 {
#include "platform/accelerate/RealFFTKernels.inc"
}  // namespace avx2
VOXTIL_TARGET_END()
#endif

namespace plain {
#include "platform/accelerate/RealFFTKernels.inc"
}  // namespace plain

}  // namespace

struct RealFFT::Plan {
    kiss_fftr_cfg real = nullptr;     // even lengths
    kiss_fft_cfg complex = nullptr;   // odd lengths
    std::vector<kiss_fft_cpx> input;  // complex input for odd lengths
    std::vector<kiss_fft_cpx> output;

    ~Plan() {
        if (real != nullptr) kiss_fftr_free(real);
        if (complex != nullptr) kiss_fft_free(complex);
    }
};

std::unique_ptr<RealFFT> RealFFT::make(std::size_t length) {
    if (length < 1 || length > (1u << 30)) return nullptr;
    std::unique_ptr<RealFFT> fft(new RealFFT(length));
    if (fft->plan_->real == nullptr && fft->plan_->complex == nullptr) return nullptr;
    return fft;
}

RealFFT::RealFFT(std::size_t length) : length_(length), plan_(std::make_unique<Plan>()) {
    const int n = static_cast<int>(length);
    if (length % 2 == 0) {
        plan_->real = kiss_fftr_alloc(n, 0, nullptr, nullptr);
        plan_->output.resize(length / 2 + 1);
    } else {
        plan_->complex = kiss_fft_alloc(n, 0, nullptr, nullptr);
        plan_->input.resize(length);
        plan_->output.resize(length);
    }
}

RealFFT::~RealFFT() = default;

void RealFFT::transform(const float* input) {
    if (plan_->real != nullptr) {
        kiss_fftr(plan_->real, input, plan_->output.data());
        return;
    }
    for (std::size_t i = 0; i < length_; ++i) plan_->input[i] = kiss_fft_cpx{input[i], 0.0f};
    kiss_fft(plan_->complex, plan_->input.data(), plan_->output.data());
}

void RealFFT::forward(const float* input, float* real, float* imag) {
    transform(input);
    const std::size_t bins = binCount();
    const kiss_fft_cpx* out = plan_->output.data();
    for (std::size_t k = 0; k < bins; ++k) {
        real[k] = out[k].r;
        imag[k] = out[k].i;
    }
}

void RealFFT::powerSpectrum(const float* input, float* power) {
    transform(input);
    const std::size_t bins = binCount();
    const kiss_fft_cpx* out = plan_->output.data();
    for (std::size_t k = 0; k < bins; ++k) power[k] = out[k].r * out[k].r + out[k].i * out[k].i;
}

std::unique_ptr<const BatchedRealFFT> BatchedRealFFT::make(std::size_t length) {
    if (length < 2 || length > (1u << 24) || (length & (length - 1)) != 0) return nullptr;
    return std::unique_ptr<const BatchedRealFFT>(new BatchedRealFFT(length));
}

BatchedRealFFT::BatchedRealFFT(std::size_t length) : length_(length) {
    auto t = std::make_unique<BatchedFFTTables>();
    const std::size_t m = length / 2;
    t->half = m;
    // Angles from whole-number fractions of a turn, in double precision, rounded once.
    const auto push = [](std::vector<float>& out, std::size_t numerator, std::size_t denominator) {
        const double angle = -2.0 * std::numbers::pi * static_cast<double>(numerator % denominator) /
                             static_cast<double>(denominator);
        out.push_back(static_cast<float>(std::cos(angle)));
        out.push_back(static_cast<float>(std::sin(angle)));
    };
    for (std::size_t block = m; block >= 4; block /= 4)
        for (std::size_t j = 0; j < block / 4; ++j)
            for (std::size_t r = 1; r <= 3; ++r) push(t->stageTwiddles, r * j, block);
    std::size_t bits = 0;
    while ((std::size_t{1} << bits) < m) ++bits;
    for (std::size_t i = 0; i < m; ++i) {
        std::size_t reversed = 0;
        for (std::size_t b = 0; b < bits; ++b) reversed |= ((i >> b) & 1u) << (bits - 1 - b);
        if (i < reversed) t->swaps.emplace_back(i, reversed);
    }
    for (std::size_t k = 0; 2 * k <= m; ++k) push(t->splitTwiddles, k, length);
    tables_ = std::move(t);
}

BatchedRealFFT::~BatchedRealFFT() = default;

void BatchedRealFFT::forward(const float* input, std::size_t stride, std::size_t count, const float* window,
                             float* real, float* imag) const {
    constexpr std::size_t L = lanes;
    const std::size_t m = length_ / 2;
    // z_j = x_2j + i x_2j+1 of each frame, gathered into its lane; the half-length complex transform
    // and the split into bins then run in the output arrays.
    if (count < L)
        for (std::size_t j = 0; j < m; ++j)
            for (std::size_t f = count; f < L; ++f) real[j * L + f] = imag[j * L + f] = 0.0f;
    for (std::size_t f = 0; f < count && f < L; ++f) {
        const float* x = input + f * stride;
        if (window != nullptr)
            for (std::size_t j = 0; j < m; ++j) {
                real[j * L + f] = x[2 * j] * window[2 * j];
                imag[j * L + f] = x[2 * j + 1] * window[2 * j + 1];
            }
        else
            for (std::size_t j = 0; j < m; ++j) {
                real[j * L + f] = x[2 * j];
                imag[j * L + f] = x[2 * j + 1];
            }
    }
#if defined(__x86_64__)
    if (kernelsUse(KernelFamily::avx2)) return avx2::transformGroup(*tables_, real, imag);
#endif
    plain::transformGroup(*tables_, real, imag);
}

}  // namespace platform::accelerate
