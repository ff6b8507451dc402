#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/accelerate/RealFFT.h"

namespace aurelon {

// Log-mel features of float audio: pre-emphasis, optional centre padding, a Hann window centred in a
// frame of the transform size, the power spectrum of the non-negative bins, a Slaney-scale mel
// filterbank with Slaney area normalisation, and the natural logarithm with a floor. Single
// precision throughout; the filterbank runs as one matrix product per batch of frames.
//
// Not safe for concurrent use: every computation writes the instance's work buffers, so one
// instance serves one caller at a time. Instances share nothing.
class AudioMelSpectrogram {
public:
    enum class PaddingMode { center, prePadded };
    enum class LogFloorMode { additive, clamped };
    static constexpr float defaultPreemph = 0.97f;

    struct FlatResult {
        std::vector<float> mel;
        int melLength = 0;  // frames computed
        int numFrames = 1;  // frame columns in `mel` (melLength rounded up to a multiple of padTo)
    };
    struct NestedResult {
        std::vector<std::vector<std::vector<float>>> mel;  // [1][nMels][frames]
        int melLength = 0;
    };

    // 16,000 Hz, 128 bands, 512-point transform, hop 160, window 400 (symmetric), pre-emphasis
    // 0.97, padTo 1, log floor 2^-24 added before the logarithm.
    AudioMelSpectrogram();
    // A given window must hold winLength values and a given filterbank nMels x (nFFT/2 + 1) values,
    // band after band. Inconsistent sizes (hop or band count below 1, a window longer than the
    // transform, a window or filterbank of the wrong size) throw std::invalid_argument.
    AudioMelSpectrogram(int sampleRate, int nMels, int nFFT, int hopLength, int winLength, float preemph,
                        int padTo, float logFloor, LogFloorMode logFloorMode, bool windowPeriodic,
                        std::optional<std::vector<float>> window,
                        std::optional<std::vector<float>> filterbank);
    ~AudioMelSpectrogram();
    AudioMelSpectrogram(const AudioMelSpectrogram&) = delete;
    AudioMelSpectrogram& operator=(const AudioMelSpectrogram&) = delete;

    int nFFT() const { return nFFT_; }
    int hopLength() const { return hopLength_; }
    int winLength() const { return winLength_; }
    float preemph() const { return preemph_; }
    int nMels() const { return nMels_; }

    // Band-major (band b of frame i at b x numFrames + i), centre padding.
    FlatResult computeFlat(std::span<const float> audio, float lastAudioSample);
    // Frame-major (frame i, band b at i x nMels + b). An expected frame count replaces the computed
    // one; frames past the signal hold the log of the floor.
    FlatResult computeFlatTransposed(std::span<const float> audio, float lastAudioSample,
                                     PaddingMode paddingMode, std::optional<int> expectedFrameCount);
    FlatResult computeFlatTransposed(std::span<const float> audio, float lastAudioSample) {
        return computeFlatTransposed(audio, lastAudioSample, PaddingMode::center, std::nullopt);
    }
    // The same frames written into `mel` (resized to frames x nMels; nMels zeros and 0 frames for no
    // frame), with `signal` as scratch for the padded signal. Both keep their capacity, so a caller
    // that holds on to them allocates nothing once they have grown. Returns the frames computed.
    int computeFlatTransposed(std::span<const float> audio, float lastAudioSample, PaddingMode paddingMode,
                              std::optional<int> expectedFrameCount, std::vector<float>& mel,
                              std::vector<float>& signal);
    // No padding, no pre-emphasis, window at the start of each frame; allocates per frame.
    NestedResult compute(const std::vector<float>& audio);

    const std::vector<std::vector<float>>& getFilterbank() const { return melFilterbank_; }
    const std::vector<float>& getHannWindow() const { return hannWindow_; }

    static std::vector<float> createHannWindow(int length, bool periodic);
    static std::vector<std::vector<float>> createMelFilterbank(int nFFT, int nMels, int sampleRate,
                                                               float fMin, float fMax);

private:
    FlatResult computeFrames(std::span<const float> audio, float lastAudioSample, std::ptrdiff_t padding,
                             std::ptrdiff_t frameCount, bool frameMajor);
    // computeFrames into the caller's buffers; returns the frames computed.
    int computeFramesInto(std::span<const float> audio, float lastAudioSample, std::ptrdiff_t padding,
                          std::ptrdiff_t frameCount, bool frameMajor, std::vector<float>& mel,
                          std::vector<float>& signal);
    std::ptrdiff_t frameCountFor(std::size_t samples, PaddingMode paddingMode, std::ptrdiff_t& padding) const;
    void flushBatch(float* mel, std::size_t firstFrame, std::size_t frames, std::size_t columns,
                    bool frameMajor);
    float applyLogFloor(float energy) const;

    int sampleRate_;
    int nFFT_;
    int hopLength_;
    int winLength_;
    float fMin_;
    float fMax_;
    float preemph_;
    float logFloor_;
    LogFloorMode logFloorMode_;
    float padValue_ = 0.0f;
    int nMels_;
    int padTo_;
    bool windowPeriodic_;
    std::vector<float> hannWindow_;
    std::vector<std::vector<float>> melFilterbank_;
    std::vector<float> melFilterbankFlat_;
    std::unique_ptr<platform::accelerate::RealFFT> fftSetup_;
    std::size_t bins_;
    std::vector<float> frame_;       // nFFT, the current windowed frame
    std::vector<float> powerBatch_;  // kBatch x bins, power spectra waiting for the filterbank
    std::vector<float> melColumn_;   // one frame's features before they go to the band-major rows
    float logOfFloor_;
};

}  // namespace aurelon
