#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace platform::accelerate {

// Forward DFT of a real sequence of any length n >= 1: X_k = sum_n x_n e^(-2 pi i k n / N), unscaled,
// for the non-negative bins k = 0 ... n/2. Even lengths use KissFFT's real transform; odd lengths
// its complex one. A setup owns its scratch memory, so one setup serves one caller at a time.
class RealFFT {
public:
    // Nothing for a length below 1.
    static std::unique_ptr<RealFFT> make(std::size_t length);
    ~RealFFT();
    RealFFT(const RealFFT&) = delete;
    RealFFT& operator=(const RealFFT&) = delete;

    std::size_t length() const { return length_; }
    std::size_t binCount() const { return length_ / 2 + 1; }

    // real[k], imag[k] for k < binCount(); `input` holds length() samples.
    void forward(const float* input, float* real, float* imag);
    // power[k] = real[k]^2 + imag[k]^2 for k < binCount().
    void powerSpectrum(const float* input, float* power);

private:
    explicit RealFFT(std::size_t length);
    void transform(const float* input);

    struct Plan;
    std::size_t length_;
    std::unique_ptr<Plan> plan_;
};

}  // namespace platform::accelerate
