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

struct BatchedFFTTables;

// Forward DFTs of many real frames of one power-of-two length, `lanes` frames at a time: each
// butterfly works on one value of every frame of the group at once, across vector lanes, with the
// twiddles of the length worked out once. Same definition as RealFFT (unscaled, bins 0 ... n/2), the
// same values to float rounding. Immutable once made, so one setup serves any number of callers at once.
class BatchedRealFFT {
public:
    static constexpr std::size_t lanes = 8;

    // Nothing unless the length is a power of two from 2 to 2^24.
    static std::unique_ptr<const BatchedRealFFT> make(std::size_t length);
    ~BatchedRealFFT();
    BatchedRealFFT(const BatchedRealFFT&) = delete;
    BatchedRealFFT& operator=(const BatchedRealFFT&) = delete;

    std::size_t length() const { return length_; }
    std::size_t binCount() const { return length_ / 2 + 1; }

    // Transforms `count` (1 ... lanes) frames: frame f is input[f * stride + i] * window[i] for
    // i < length() (without a window, input[f * stride + i]). Bin k of frame f goes to
    // real[k * lanes + f] and imag[k * lanes + f] for k < binCount(); each array holds
    // binCount() * lanes values, and the lanes from `count` on end up zero.
    void forward(const float* input, std::size_t stride, std::size_t count, const float* window, float* real,
                 float* imag) const;

private:
    explicit BatchedRealFFT(std::size_t length);
    std::size_t length_;
    std::unique_ptr<const BatchedFFTTables> tables_;
};

}  // namespace platform::accelerate
