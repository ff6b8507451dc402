#pragma once

#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace platform::accelerate {
class RealFFT;
}

namespace aurelon {

// The log-mel features the Cohere Transcribe encoder takes: pre-emphasis, a centred short-time
// Fourier transform with a symmetric Hann window, the spectrum magnitude to a power, a Slaney mel
// filter bank, a guarded natural logarithm, and mean and variance normalisation of every band over
// the frames that carry audio. Independent of the library's shared mel front end, whose features
// differ (no normalisation, other scale constants).
//
// The window, the filter bank and the transform are made once. compute() uses the transform's
// scratch memory, so one extractor serves one caller at a time; the recogniser makes one per window.
class CohereMelSpectrogram {
public:
    // Every value is the caller's; the models take 16,000 Hz, hop 160, 128 bands, 0 to 8,000 Hz,
    // pre-emphasis 0.97 and a window of 257 to 512 samples (a 512-point transform).
    struct Config {
        int sampleRate = 0;
        int winLength = 0;
        // Positive.
        int hopLength = 0;
        int nMels = 0;
        float fMin = 0.0f;
        float fMax = 0.0f;
        // 0 switches pre-emphasis off.
        float preemph = 0.0f;
        // The exponent applied to the spectrum magnitude (2 is the power spectrum).
        float magPower = 0.0f;
        // Added before the logarithm.
        float logZeroGuard = 0.0f;
        // Added to each band's standard deviation.
        float cmvnEpsilon = 0.0f;
        bool operator==(const Config&) const = default;
    };

    struct Output {
        // nMels rows of one value per frame.
        std::vector<std::vector<float>> mel;
        // The leading frames that carry audio.
        int validFrames = 0;
    };

    // The front end the exported encoders were trained with: 16,000 Hz, a 400-sample window (25 ms)
    // in a 512-point transform, hop 160, 128 bands from 0 to 8,000 Hz, pre-emphasis 0.97, the power
    // spectrum, a guard of 2^-24 before the logarithm and 1e-5 added to the deviation.
    static Config modelConfig();

    // A hop below 1, a window below 2 samples or no band throws std::invalid_argument.
    explicit CohereMelSpectrogram(const Config& config);
    ~CohereMelSpectrogram();
    CohereMelSpectrogram(const CohereMelSpectrogram&) = delete;
    CohereMelSpectrogram& operator=(const CohereMelSpectrogram&) = delete;

    const Config& config() const { return config_; }
    // The smallest power of two not below the window length.
    int nFFT() const { return nFFT_; }
    // The Hann window centred in nFFT values of zero.
    const std::vector<float>& paddedWindow() const { return paddedWindow_; }
    // nMels rows of nFFT / 2 + 1 weights, row after row.
    const std::vector<float>& melFilterFlat() const { return melFilterFlat_; }

    // n / hop + 1 frames of the samples; the first n / hop carry audio and are normalised, the
    // others are 0.
    Output compute(std::span<const float> audio);
    // max(count, 0) / hop.
    int validFrameCount(long long sampleCount) const;

    // Every row brought to exactly `fixedFrames` values (cut, or padded with zeros to the first row's
    // length plus the missing frames), and the feature length min(fixedFrames, validFrames). No rows
    // give no rows and 0. A negative width throws std::invalid_argument.
    static std::pair<std::vector<std::vector<float>>, int> padOrTruncate(std::vector<std::vector<float>> mel,
                                                                         int validFrames, int fixedFrames);

    // The Slaney-scale filter bank (area-normalised triangles), nMels rows of nFFT / 2 + 1 weights.
    static std::vector<std::vector<float>> slaneyMelFilter(int sampleRate, int nFFT, int nMels, float fMin,
                                                           float fMax);

private:
    Config config_;
    int nFFT_ = 1;
    std::vector<float> paddedWindow_;
    std::vector<float> melFilterFlat_;
    std::unique_ptr<platform::accelerate::RealFFT> fftSetup_;
};

}  // namespace aurelon
