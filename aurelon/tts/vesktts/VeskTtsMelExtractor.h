#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace platform::accelerate {
class BatchedRealFFT;
}

namespace aurelon {

// The 100-band natural-log mel magnitudes of a prompt recording at 24,000 Hz: reflect-padded by 512
// samples (edge samples not repeated), periodic Hann window of 1,024, hop 256, magnitude (not power)
// of the unnormalised transform, HTK filter bank without area normalisation, floored at 1e-7 before
// the logarithm. Silence therefore reads ln(1e-7) ≈ −16.118095 in every band.
//
// The window and filter bank are built once per process; an instance's transform setup never changes,
// so one instance serves any number of callers at once.
class VeskTtsMelExtractor {
public:
    VeskTtsMelExtractor();
    ~VeskTtsMelExtractor();
    VeskTtsMelExtractor(const VeskTtsMelExtractor&) = delete;
    VeskTtsMelExtractor& operator=(const VeskTtsMelExtractor&) = delete;

    // (sampleCount + 128) ÷ 256: fewer than 128 samples give no frame.
    static std::int64_t frameCount(std::int64_t sampleCount);
    // frameCount(audio.size()) frames of 100 values, frame-major (frame f, band b at f × 100 + b).
    std::vector<float> extract(std::span<const float> audio);

    static const std::vector<float>& hannWindow();
    // 100 × 513 weights, band-major.
    static const std::vector<float>& melFilterbankFlat();

private:
    std::unique_ptr<const platform::accelerate::BatchedRealFFT> fft_;
};

}  // namespace aurelon
