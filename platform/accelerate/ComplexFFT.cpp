#include "platform/accelerate/ComplexFFT.h"

#include <kiss_fft.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numbers>
#include <vector>

namespace platform::accelerate {

namespace {

std::size_t largestPrimeFactor(std::size_t n) {
    std::size_t largest = 1;
    for (std::size_t p = 2; p * p <= n; ++p)
        while (n % p == 0) {
            largest = p;
            n /= p;
        }
    return n > 1 ? n : largest;
}

// KissFFT works a prime factor p it has no butterfly for by the definition, n * p operations in
// all: a prime length of a million would take hours, one near 2^24 weeks. Past this factor the
// length goes through a convolution of transforms of a length KissFFT is fast at instead (about
// where the two cost the same; below it the direct butterflies are also the more exact).
constexpr std::size_t kLargestDirectFactor = 23;

}  // namespace

// A length with a large prime factor is transformed as a convolution (Bluestein): with
// b_j = e^(s i pi j^2 / N) (s the sign of the direction), nk = (n^2 + k^2 - (k - n)^2) / 2 gives
//   X_k = b_k sum_n (x_n b_n) conj(b_(k-n)),
// a convolution with conj(b) that transforms of a fast length m >= 2N - 1 work out exactly.
struct ComplexFFT::Plan {
    kiss_fft_cfg forward = nullptr;
    kiss_fft_cfg inverse = nullptr;
    std::vector<kiss_fft_cpx> in, out;

    // Through the convolution; the chirp and its kernel's spectrum are made for a direction when it
    // is first used, as most callers use one.
    std::size_t convolution = 0;
    struct Direction {
        std::vector<kiss_fft_cpx> chirp;     // b_j, j < N
        std::vector<kiss_fft_cpx> spectrum;  // transform of conj(b) laid out circularly, over m
    } directions[2];
    std::vector<kiss_fft_cpx> work;

    ~Plan() {
        if (forward != nullptr) kiss_fft_free(forward);
        if (inverse != nullptr) kiss_fft_free(inverse);
    }

    void prepare(std::size_t n, bool inverseDirection);
    void convolve(std::size_t n, bool inverseDirection, const float* input, float* output);
};

void ComplexFFT::Plan::prepare(std::size_t n, bool inverseDirection) {
    Direction& d = directions[inverseDirection ? 1 : 0];
    if (!d.chirp.empty()) return;
    const std::size_t m = convolution;
    const double sign = inverseDirection ? 1.0 : -1.0;
    d.chirp.resize(n);
    // j^2 taken modulo 2N in integers keeps the angle exact however long the sequence.
    for (std::size_t j = 0; j < n; ++j) {
        const std::uint64_t square = static_cast<std::uint64_t>(j) * j % (2 * static_cast<std::uint64_t>(n));
        const double angle = sign * std::numbers::pi * static_cast<double>(square) / static_cast<double>(n);
        d.chirp[j] = kiss_fft_cpx{static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle))};
    }
    // conj(b_j) at j and at m - j; the 1/m of the inverse transform is folded in here.
    const float scale = 1.0f / static_cast<float>(m);
    work.assign(m, kiss_fft_cpx{0.0f, 0.0f});
    work[0] = kiss_fft_cpx{d.chirp[0].r * scale, -d.chirp[0].i * scale};
    for (std::size_t j = 1; j < n; ++j) {
        const kiss_fft_cpx value{d.chirp[j].r * scale, -d.chirp[j].i * scale};
        work[j] = value;
        work[m - j] = value;
    }
    d.spectrum.resize(m);
    kiss_fft(forward, work.data(), d.spectrum.data());
}

void ComplexFFT::Plan::convolve(std::size_t n, bool inverseDirection, const float* input, float* output) {
    prepare(n, inverseDirection);
    const Direction& d = directions[inverseDirection ? 1 : 0];
    const std::size_t m = convolution;
    work.resize(m);
    for (std::size_t j = 0; j < n; ++j) {
        const float re = input[2 * j], im = input[2 * j + 1];
        const kiss_fft_cpx b = d.chirp[j];
        work[j] = kiss_fft_cpx{re * b.r - im * b.i, re * b.i + im * b.r};
    }
    std::fill(work.begin() + static_cast<std::ptrdiff_t>(n), work.end(), kiss_fft_cpx{0.0f, 0.0f});
    kiss_fft(forward, work.data(), out.data());
    for (std::size_t j = 0; j < m; ++j) {
        const kiss_fft_cpx a = out[j], s = d.spectrum[j];
        out[j] = kiss_fft_cpx{a.r * s.r - a.i * s.i, a.r * s.i + a.i * s.r};
    }
    kiss_fft(inverse, out.data(), work.data());
    for (std::size_t k = 0; k < n; ++k) {
        const kiss_fft_cpx y = work[k], b = d.chirp[k];
        output[2 * k] = y.r * b.r - y.i * b.i;
        output[2 * k + 1] = y.r * b.i + y.i * b.r;
    }
}

std::unique_ptr<ComplexFFT> ComplexFFT::make(std::size_t length) {
    if (length < 1 || length > (1u << 30)) return nullptr;
    std::unique_ptr<ComplexFFT> fft(new ComplexFFT(length));
    if (fft->plan_->forward == nullptr || fft->plan_->inverse == nullptr) return nullptr;
    return fft;
}

ComplexFFT::ComplexFFT(std::size_t length) : length_(length), plan_(std::make_unique<Plan>()) {
    std::size_t planned = length;
    // (Past 2^29 points the convolution's length is more than KissFFT counts; no caller asks that.)
    if (length <= (std::size_t{1} << 29) && largestPrimeFactor(length) > kLargestDirectFactor) {
        plan_->convolution =
            static_cast<std::size_t>(kiss_fft_next_fast_size(static_cast<int>(2 * length - 1)));
        planned = plan_->convolution;
    }
    plan_->forward = kiss_fft_alloc(static_cast<int>(planned), 0, nullptr, nullptr);
    plan_->inverse = kiss_fft_alloc(static_cast<int>(planned), 1, nullptr, nullptr);
    plan_->in.resize(plan_->convolution == 0 ? length : 0);
    plan_->out.resize(planned);
}

ComplexFFT::~ComplexFFT() = default;

// Pairs are copied through the plan's buffers: the caller's floats need not be aligned as KissFFT's
// complex type.
void ComplexFFT::forward(const float* input, float* output) {
    if (plan_->convolution != 0) return plan_->convolve(length_, false, input, output);
    std::memcpy(plan_->in.data(), input, length_ * 2 * sizeof(float));
    kiss_fft(plan_->forward, plan_->in.data(), plan_->out.data());
    std::memcpy(output, plan_->out.data(), length_ * 2 * sizeof(float));
}

void ComplexFFT::inverse(const float* input, float* output) {
    if (plan_->convolution != 0) return plan_->convolve(length_, true, input, output);
    std::memcpy(plan_->in.data(), input, length_ * 2 * sizeof(float));
    kiss_fft(plan_->inverse, plan_->in.data(), plan_->out.data());
    std::memcpy(output, plan_->out.data(), length_ * 2 * sizeof(float));
}

}  // namespace platform::accelerate
