/*
 * Turns audio samples into a normalised log-mel matrix. The constructor checks its settings, then
 * builds a padded window and a triangular filterbank, noting which bins each band uses. compute()
 * pads the samples by reflection, cuts them into overlapping frames, windows each one, takes its
 * power spectrum and reduces that to one log energy per band. It only reads the prepared tables
 * and keeps its buffers local, so the constructor's settings and tables must agree on sizes and
 * offsets.
 */
#include "aurelon/tts/styletts2/StyleTTS2MelExtractor.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string>

#include "aurelon/shared/AudioMelSpectrogram.h"
#include "aurelon/tts/styletts2/StyleTTS2Constants.h"
#include "platform/accelerate/RealFFT.h"

namespace aurelon {
namespace {

float hzToMel(float hz) {
    return 2595.0f * std::log10(1.0f + hz / 700.0f);
}

// Inverse of hzToMel up to rounding: 700 Hz is about 781.2 mel and comes back as 700. Both must
// share the same constants, or the band edges shift.
float melToHz(float mel) {
    return 700.0f * (std::pow(10.0f, mel / 2595.0f) - 1.0f);
}

void require(bool condition, const char* what, int value) {
    if (!condition)
        throw std::invalid_argument(std::string("StyleTTS2MelExtractor: ") + what + ", got " +
                                    std::to_string(value));
}

void require(bool condition, const char* what, float value) {
    if (condition) return;
    char text[32];
    // Gives the shortest text that reads back as the same float; std::to_string would show 1e-7 as
    // 0.000000.
    const auto written = std::to_chars(text, text + sizeof text, value);
    throw std::invalid_argument(std::string("StyleTTS2MelExtractor: ") + what + ", got " +
                                std::string(text, written.ptr));
}

}  // namespace

StyleTTS2MelExtractor::StyleTTS2MelExtractor()
    : StyleTTS2MelExtractor(StyleTTS2Constants::melNFFT, StyleTTS2Constants::melWinLength,
                            StyleTTS2Constants::melHopLength, StyleTTS2Constants::melNMels,
                            StyleTTS2Constants::melFilterSampleRate, StyleTTS2Constants::melLogMean,
                            StyleTTS2Constants::melLogStd, StyleTTS2Constants::melLogEpsilon) {}

StyleTTS2MelExtractor::StyleTTS2MelExtractor(int nFFT, int winLength, int hopLength, int nMels,
                                             int filterSampleRate, float mean, float std, float logEpsilon)
    : nFFT_(nFFT),
      winLength_(winLength),
      hopLength_(hopLength),
      nMels_(nMels),
      mean_(mean),
      std_(std),
      logEps_(logEpsilon),
      nFreqBins_(nFFT / 2 + 1) {
    require(nFFT >= 1, "the transform length must be at least 1", nFFT);
    // compute() divides by the hop length to count frames.
    require(hopLength >= 1, "the hop length must be at least 1", hopLength);
    require(nMels >= 1, "the band count must be at least 1", nMels);
    require(winLength >= 1, "the window length must be at least 1", winLength);
    // A longer window would overrun the nFFT-sized buffer that hannWindowPadded copies it into.
    require(winLength <= nFFT, "the window must not be longer than the transform", winLength);
    require(filterSampleRate >= 1, "the filter sample rate must be at least 1", filterSampleRate);
    // Every value is (ln(logEps + energy) − mean) ÷ std: a zero std, a logarithm of zero energy
    // (logEps ≤ 0 on silence) or an infinite setting would make every mel infinite or not a number.
    require(std::isfinite(mean), "the mean must be finite", mean);
    require(std::isfinite(std) && std != 0.0f, "the standard deviation must be finite and non-zero", std);
    require(std::isfinite(logEpsilon) && logEpsilon > 0.0f, "the log epsilon must be finite and positive",
            logEpsilon);
    window_ = hannWindowPadded(winLength, nFFT);
    // Bin frequencies come from the filter sample rate alone; compute() is not told the rate of
    // its audio. The bands span 0 Hz to half that rate.
    melFilterbankFlat_ = htkMelFilterbank(nMels, nFFT, static_cast<float>(filterSampleRate), 0.0f,
                                          static_cast<float>(filterSampleRate) * 0.5f);
    const auto bins = static_cast<std::size_t>(nFreqBins_);
    // Records the half-open bin range [first, end) holding each band's non-zero weights, so
    // compute() can skip the rest. Since end is k + 1 once a weight is found, 0 means none so far.
    // A band without weights keeps [0, 0) and gets zero energy.
    for (std::size_t b = 0; b < static_cast<std::size_t>(nMels); ++b) {
        const float* row = melFilterbankFlat_.data() + b * bins;
        std::size_t first = 0, end = 0;
        for (std::size_t k = 0; k < bins; ++k)
            if (row[k] != 0.0f) {
                if (end == 0) first = k;
                end = k + 1;
            }
        bandFirst_.push_back(first);
        bandEnd_.push_back(end);
    }
    // Must equal the offset used in hannWindowPadded. With nFFT 8 and a window of 5 it is 1: the
    // window covers samples 1 to 5, with one zero before and two after.
    windowOffset_ = static_cast<std::size_t>((nFFT - winLength) / 2);
    fftLength_ = static_cast<std::size_t>(nFFT);
}

StyleTTS2MelExtractor::~StyleTTS2MelExtractor() = default;

std::vector<float> StyleTTS2MelExtractor::hannWindowPadded(int winLength, int nFFT) {
    std::vector<float> window(static_cast<std::size_t>(nFFT), 0.0f);
    const std::vector<float> hann = AudioMelSpectrogram::createHannWindow(winLength, true);
    std::copy(hann.begin(), hann.end(), window.begin() + (nFFT - winLength) / 2);
    return window;
}

std::vector<float> StyleTTS2MelExtractor::htkMelFilterbank(int nMels, int nFFT, float sampleRate, float fMin,
                                                           float fMax) {
    const auto bins = static_cast<std::size_t>(nFFT / 2 + 1);
    const float binHz = sampleRate / static_cast<float>(nFFT);
    const float melMin = hzToMel(fMin), melMax = hzToMel(fMax);
    // nMels bands need nMels + 2 edges, evenly spaced in mel. Band b rises from edge b to b + 1
    // and falls to b + 2, so neighbours overlap by half.
    std::vector<float> hz(static_cast<std::size_t>(nMels) + 2);
    for (std::size_t i = 0; i < hz.size(); ++i)
        hz[i] = melToHz(melMin + (melMax - melMin) * (static_cast<float>(i) / static_cast<float>(nMels + 1)));
    std::vector<float> weights(static_cast<std::size_t>(nMels) * bins, 0.0f);
    for (std::size_t b = 0; b < static_cast<std::size_t>(nMels); ++b) {
        const float lower = hz[b], centre = hz[b + 1], upper = hz[b + 2];
        // Weights are sampled at bin frequencies without area normalisation. A triangle lying
        // between two bins gets an all-zero row: with bins 2000 Hz apart, edges at 100, 200 and
        // 300 Hz catch none.
        for (std::size_t k = 0; k < bins; ++k) {
            const float f = static_cast<float>(k) * binHz;
            float w = 0.0f;
            if (f < lower || f > upper)
                w = 0.0f;
            else if (f <= centre)
                w = centre - lower > 0.0f ? (f - lower) / (centre - lower) : 0.0f;
            else
                w = upper - centre > 0.0f ? (upper - f) / (upper - centre) : 0.0f;
            weights[b * bins + k] = std::max(w, 0.0f);
        }
    }
    return weights;
}

// Mirrors the signal without repeating the edge sample: {1, 2, 3} with pad 2 becomes {3, 2, 1, 2,
// 3, 2, 1}. Input too short to mirror repeats its last sample on the left and its first on the
// right: {1, 2} with pad 3 becomes {2, 2, 2, 1, 2, 1, 1, 1}. Empty input gives 2 * pad zeros.
std::vector<float> StyleTTS2MelExtractor::reflectPad(std::span<const float> x, std::size_t pad) {
    const std::size_t n = x.size();
    if (pad == 0) return {x.begin(), x.end()};
    std::vector<float> out(n + 2 * pad, 0.0f);
    if (n == 0) return out;
    for (std::size_t k = 0; k < pad; ++k) out[k] = x[std::min(n - 1, pad - k)];
    std::copy(x.begin(), x.end(), out.begin() + static_cast<std::ptrdiff_t>(pad));
    // Testing n >= 2 + k first keeps the unsigned n - 2 - k from wrapping around.
    for (std::size_t k = 0; k < pad; ++k) out[pad + n + k] = x[n >= 2 + k ? n - 2 - k : 0];
    return out;
}

StyleTTS2MelExtractor::Result StyleTTS2MelExtractor::compute(std::span<const float> audio) const {
    Result result;
    const std::vector<float> padded = reflectPad(audio, fftLength_ / 2);
    // Reached only by empty audio with an odd transform length, whose padding is one sample short
    // of a frame. With an even length, empty audio still yields one frame of silence.
    if (padded.size() < fftLength_) return result;
    // For an even transform length this is samples / hop + 1: 12000 samples at hop 300 give 41
    // frames.
    const std::size_t frames = (padded.size() - fftLength_) / static_cast<std::size_t>(hopLength_) + 1;
    result.frames = static_cast<int>(frames);
    result.mel.resize(static_cast<std::size_t>(nMels_) * frames);

    // The setup owns its scratch, so each call makes its own and calls stay independent.
    const auto fft = platform::accelerate::RealFFT::make(fftLength_);
    const auto bins = static_cast<std::size_t>(nFreqBins_);
    std::vector<float> frame(fftLength_, 0.0f), power(bins);
    const std::size_t first = windowOffset_, end = windowOffset_ + static_cast<std::size_t>(winLength_);
    for (std::size_t j = 0; j < frames; ++j) {
        // Outside the window's span the frame stays zero from the start.
        const float* source = padded.data() + j * static_cast<std::size_t>(hopLength_);
        for (std::size_t i = first; i < end; ++i) frame[i] = source[i] * window_[i];
        fft->powerSpectrum(frame.data(), power.data());
        for (std::size_t b = 0; b < static_cast<std::size_t>(nMels_); ++b) {
            const float* weights = melFilterbankFlat_.data() + b * bins;
            float energy = 0.0f;
            for (std::size_t k = bandFirst_[b]; k < bandEnd_[b]; ++k) energy += weights[k] * power[k];
            // Each band's frames lie together: with 41 frames, band 2 at frame 5 is element 2 * 41
            // + 5 = 87.
            result.mel[b * frames + j] = (std::log(logEps_ + energy) - mean_) / std_;
        }
    }
    return result;
}

}  // namespace aurelon
