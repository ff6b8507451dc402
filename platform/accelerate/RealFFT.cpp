#include "platform/accelerate/RealFFT.h"

#include <kiss_fft.h>
#include <kiss_fftr.h>

namespace platform::accelerate {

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

}  // namespace platform::accelerate
