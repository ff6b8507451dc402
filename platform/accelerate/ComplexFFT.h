#pragma once

#include <cstddef>
#include <memory>

namespace platform::accelerate {

// DFT of a complex sequence of any length n >= 1, unscaled both ways:
//   forward X_k = sum_n x_n e^(-2 pi i k n / N),  inverse x_n = sum_k X_k e^(+2 pi i k n / N).
// Values are interleaved (real, imaginary) pairs. Over KissFFT, in n log n time for every length (one
// with a large prime factor goes through a convolution); a setup owns its scratch memory, so one setup
// serves one caller at a time.
class ComplexFFT {
public:
    // Nothing for a length below 1.
    static std::unique_ptr<ComplexFFT> make(std::size_t length);
    ~ComplexFFT();
    ComplexFFT(const ComplexFFT&) = delete;
    ComplexFFT& operator=(const ComplexFFT&) = delete;

    std::size_t length() const { return length_; }
    // `input` and `output` hold length() pairs each and must not overlap.
    void forward(const float* input, float* output);
    void inverse(const float* input, float* output);

private:
    explicit ComplexFFT(std::size_t length);
    struct Plan;
    std::size_t length_;
    std::unique_ptr<Plan> plan_;
};

}  // namespace platform::accelerate
