#include "platform/accelerate/ComplexFFT.h"

#include <kiss_fft.h>

#include <cstring>
#include <vector>

namespace platform::accelerate {

struct ComplexFFT::Plan {
    kiss_fft_cfg forward = nullptr;
    kiss_fft_cfg inverse = nullptr;
    std::vector<kiss_fft_cpx> in, out;

    ~Plan() {
        if (forward != nullptr) kiss_fft_free(forward);
        if (inverse != nullptr) kiss_fft_free(inverse);
    }
};

std::unique_ptr<ComplexFFT> ComplexFFT::make(std::size_t length) {
    if (length < 1 || length > (1u << 30)) return nullptr;
    std::unique_ptr<ComplexFFT> fft(new ComplexFFT(length));
    if (fft->plan_->forward == nullptr || fft->plan_->inverse == nullptr) return nullptr;
    return fft;
}

ComplexFFT::ComplexFFT(std::size_t length) : length_(length), plan_(std::make_unique<Plan>()) {
    plan_->forward = kiss_fft_alloc(static_cast<int>(length), 0, nullptr, nullptr);
    plan_->inverse = kiss_fft_alloc(static_cast<int>(length), 1, nullptr, nullptr);
    plan_->in.resize(length);
    plan_->out.resize(length);
}

ComplexFFT::~ComplexFFT() = default;

// Pairs are copied through the plan's buffers: the caller's floats need not be aligned as KissFFT's
// complex type.
void ComplexFFT::forward(const float* input, float* output) {
    std::memcpy(plan_->in.data(), input, length_ * 2 * sizeof(float));
    kiss_fft(plan_->forward, plan_->in.data(), plan_->out.data());
    std::memcpy(output, plan_->out.data(), length_ * 2 * sizeof(float));
}

void ComplexFFT::inverse(const float* input, float* output) {
    std::memcpy(plan_->in.data(), input, length_ * 2 * sizeof(float));
    kiss_fft(plan_->inverse, plan_->in.data(), plan_->out.data());
    std::memcpy(output, plan_->out.data(), length_ * 2 * sizeof(float));
}

}  // namespace platform::accelerate
