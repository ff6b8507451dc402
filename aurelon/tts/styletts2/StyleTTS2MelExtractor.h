#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace platform::accelerate {
class RealFFT;
}

namespace aurelon {

// The normalised 80-band log-mel spectrogram of a reference recording that the StyleTTS2 reference
// encoder takes: a centred transform over reflect-padded audio with a Hann window in the middle of
// each frame, the power spectrum, an HTK-scale filter bank without area normalisation (designed for
// 16,000 Hz although the audio is at 24,000 Hz), ln(logEps + energy), then (x − mean) ÷ std.
//
// The window, the filter bank and the transform setup are made once; compute() keeps its scratch to
// itself, so calls do not interfere.
class StyleTTS2MelExtractor {
public:
    struct Result {
        // nMels × frames, band-major: band b of frame j at b·frames + j ([1, 1, 80, frames] in order).
        std::vector<float> mel;
        int frames = 0;
    };

    // The engine's extractor: 2048-point transform, window 1200, hop 300, 80 bands at 16,000 Hz,
    // mean −4, std 4, epsilon 1e-5.
    StyleTTS2MelExtractor();
    // A transform length below 1, a hop below 1, a band count below 1, a window length below 1 or
    // above the transform length, a filter sample rate below 1, a mean that is not finite, a std
    // that is zero or not finite, or a logEpsilon that is not finite and positive is
    // std::invalid_argument.
    StyleTTS2MelExtractor(int nFFT, int winLength, int hopLength, int nMels, int filterSampleRate, float mean,
                          float std, float logEpsilon);
    ~StyleTTS2MelExtractor();
    StyleTTS2MelExtractor(const StyleTTS2MelExtractor&) = delete;
    StyleTTS2MelExtractor& operator=(const StyleTTS2MelExtractor&) = delete;

    // n samples give n ÷ hop + 1 frames (even transform lengths); empty audio gives one frame of
    // padding zeros. Never fails.
    Result compute(std::span<const float> audio) const;

    int nFFT() const { return nFFT_; }
    int winLength() const { return winLength_; }
    int hopLength() const { return hopLength_; }
    int nMels() const { return nMels_; }
    int nFreqBins() const { return nFreqBins_; }
    float mean() const { return mean_; }
    float std() const { return std_; }
    float logEps() const { return logEps_; }
    // nFFT values: a periodic Hann window of winLength starting at (nFFT − winLength) ÷ 2, zeros around.
    const std::vector<float>& window() const { return window_; }
    // nMels × nFreqBins weights, band-major.
    const std::vector<float>& melFilterbankFlat() const { return melFilterbankFlat_; }

    // x padded by `pad` samples at each end by reflection about the edge samples (which are not
    // repeated), indices clamped into a short input; an empty input gives 2·pad zeros.
    static std::vector<float> reflectPad(std::span<const float> x, std::size_t pad);

private:
    static std::vector<float> hannWindowPadded(int winLength, int nFFT);
    static std::vector<float> htkMelFilterbank(int nMels, int nFFT, float sampleRate, float fMin, float fMax);

    int nFFT_;
    int winLength_;
    int hopLength_;
    int nMels_;
    float mean_;
    float std_;
    float logEps_;
    std::vector<float> window_;
    std::vector<float> melFilterbankFlat_;
    int nFreqBins_;
    // The first and one past the last non-zero bin of each band: the dot products skip the zeros.
    std::vector<std::size_t> bandFirst_;
    std::vector<std::size_t> bandEnd_;
    // The window's non-zero span; outside it the windowed frame is zero.
    std::size_t windowOffset_;
    std::size_t fftLength_;
};

}  // namespace aurelon
