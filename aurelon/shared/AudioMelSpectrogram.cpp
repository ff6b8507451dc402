/*
 * Turns audio samples into log-mel energies, one set of nMels values per frame. The flat methods
 * work out a frame count and padding, then share one path: pre-emphasise and pad the signal,
 * window each frame, take its power spectrum, and apply the filterbank and logarithm in batches.
 * The compute method is a separate, simpler path without padding or pre-emphasis that returns
 * nested vectors. The window, filterbank and transform are prepared once in the constructor. The
 * flat path also writes to scratch buffers owned by the object, so calls on one object must not
 * overlap.
 */
#include "aurelon/shared/AudioMelSpectrogram.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

#include "platform/accelerate/Blas.h"
#include "platform/accelerate/VectorOps.h"

namespace aurelon {

namespace {

// Frames whose power spectra go through the filterbank in one matrix product.
constexpr std::size_t kBatch = 32;

// Slaney mel scale in single precision: linear below 1 kHz, logarithmic above.
constexpr float kHzPerMel = 66.666664f;
// The two halves of the scale meet here: 1000 / 66.666664 is about 15.000001, so the mel value
// does not jump at the break. Changing one of these constants means changing the others too.
constexpr float kBreakHz = 1000.0f;
constexpr float kBreakMel = 15.000001f;
// Natural logarithm of the frequency ratio for one mel above the break. For example, 27 mels above
// it is 1000 * exp(27 * 0.068751775), about 6400 Hz.
constexpr float kLogStep = 0.068751775f;

// At exactly 1000 Hz the logarithmic branch is taken and log(1) = 0 gives kBreakMel itself. As an
// example, 8000 Hz gives 15 + ln(8) / 0.068751775, about 45.25 mel. Zero is fine as input because
// the linear branch takes no logarithm.
float hzToMel(float hz) {
    return hz < kBreakHz ? hz / kHzPerMel : kBreakMel + std::log(hz / kBreakHz) / kLogStep;
}
// Inverse of hzToMel, with the break handled by the same strict comparison so that both functions
// switch branches at the same point.
float melToHz(float mel) {
    return mel < kBreakMel ? mel * kHzPerMel : kBreakHz * std::exp((mel - kBreakMel) * kLogStep);
}

void require(bool condition, const char* what) {
    if (!condition) throw std::invalid_argument(std::string("AudioMelSpectrogram: ") + what);
}

}  // namespace

// These defaults give 257 bins, a hop of 10 ms and a symmetric window of 25 ms. With the additive
// floor, a silent frame comes out as ln(5.9604645e-8), about -16.64, in each band.
AudioMelSpectrogram::AudioMelSpectrogram()
    : AudioMelSpectrogram(16000, 128, 512, 160, 400, defaultPreemph, 1, 5.9604645e-8f, LogFloorMode::additive,
                          false, std::nullopt, std::nullopt) {}

// padTo is raised to at least 1 because it is later used as a divisor. The remaining arguments are
// checked in the body, before any table is built from them, and a bad one throws
// std::invalid_argument.
AudioMelSpectrogram::AudioMelSpectrogram(int sampleRate, int nMels, int nFFT, int hopLength, int winLength,
                                         float preemph, int padTo, float logFloor, LogFloorMode logFloorMode,
                                         bool windowPeriodic, std::optional<std::vector<float>> window,
                                         std::optional<std::vector<float>> filterbank)
    : sampleRate_(sampleRate),
      nFFT_(nFFT),
      hopLength_(hopLength),
      winLength_(winLength),
      fMin_(0.0f),
      fMax_(static_cast<float>(sampleRate) * 0.5f),
      preemph_(preemph),
      logFloor_(logFloor),
      logFloorMode_(logFloorMode),
      nMels_(nMels),
      padTo_(std::max(1, padTo)),
      windowPeriodic_(windowPeriodic) {
    require(sampleRate > 0, "the sample rate must be positive");
    require(nMels >= 1, "there must be at least one mel band");
    require(nFFT >= 1, "the transform size must be at least 1");
    require(hopLength >= 1, "the hop must be at least one sample");
    // A window longer than the transform would make the centring offset negative and overrun the
    // frame buffer. Zero is allowed and makes every flat frame silent.
    require(winLength >= 0 && winLength <= nFFT, "the window must fit in the transform");
    // A real transform of nFFT points has nFFT/2 + 1 distinct bins, for example 257 for 512.
    bins_ = static_cast<std::size_t>(nFFT / 2 + 1);

    // A supplied window is used exactly as given, and windowPeriodic then has no influence on it.
    if (window) {
        require(window->size() == static_cast<std::size_t>(winLength),
                "the window must hold winLength values");
        hannWindow_ = std::move(*window);
    } else {
        hannWindow_ = createHannWindow(winLength, windowPeriodic);
    }
    // A supplied filterbank is laid out band after band, so band b occupies values b * bins_ up to
    // (b + 1) * bins_. Its size is checked first because the copies below rely on it.
    if (filterbank) {
        require(filterbank->size() == static_cast<std::size_t>(nMels) * bins_,
                "the filterbank must hold nMels x (nFFT/2 + 1) values");
        melFilterbank_.resize(static_cast<std::size_t>(nMels));
        for (std::size_t b = 0; b < melFilterbank_.size(); ++b) {
            melFilterbank_[b].assign(filterbank->begin() + static_cast<std::ptrdiff_t>(b * bins_),
                                     filterbank->begin() + static_cast<std::ptrdiff_t>((b + 1) * bins_));
        }
    } else {
        melFilterbank_ = createMelFilterbank(nFFT, nMels, sampleRate, fMin_, fMax_);
    }
    // The same weights are kept twice: as rows for compute and as one contiguous block for the
    // matrix product in flushBatch. The two copies must stay equal or the two paths would
    // disagree.
    melFilterbankFlat_.reserve(static_cast<std::size_t>(nMels) * bins_);
    for (const auto& row : melFilterbank_)
        melFilterbankFlat_.insert(melFilterbankFlat_.end(), row.begin(), row.end());

    fftSetup_ = platform::accelerate::RealFFT::make(static_cast<std::size_t>(nFFT));
    frame_.assign(static_cast<std::size_t>(nFFT), 0.0f);
    powerBatch_.assign(kBatch * bins_, 0.0f);
    // Stored once so that the clamping mode can return it without taking a logarithm per value.
    logOfFloor_ = std::log(logFloor_);
}

AudioMelSpectrogram::~AudioMelSpectrogram() = default;

// A periodic window divides the circle by length, a symmetric one by length - 1. For length 4 the
// periodic form is 0, 0.5, 1, 0.5 and the symmetric form is 0, 0.75, 0.75, 0.
std::vector<float> AudioMelSpectrogram::createHannWindow(int length, bool periodic) {
    if (length <= 0) return {};
    const int n = periodic ? length : length - 1;
    std::vector<float> window(static_cast<std::size_t>(length));
    // Only a symmetric window of length 1 gets here. The formula below would divide zero by zero
    // and fill the window with NaN.
    if (n == 0) {
        // A one-point symmetric window has no shape; it passes the sample through.
        window[0] = 1.0f;
        return window;
    }
    // Twice pi rounded down to single precision.
    constexpr float kTwoPi = 6.283185f;
    for (int i = 0; i < length; ++i) {
        window[static_cast<std::size_t>(i)] =
            (1.0f - std::cos(static_cast<float>(i) * kTwoPi / static_cast<float>(n))) * 0.5f;
    }
    return window;
}

// Builds one triangle per band from nMels + 2 edges spaced evenly in mel. Triangle b uses edges b,
// b + 1 and b + 2, so each one peaks where the next begins.
std::vector<std::vector<float>> AudioMelSpectrogram::createMelFilterbank(int nFFT, int nMels, int sampleRate,
                                                                         float fMin, float fMax) {
    const std::size_t bins = static_cast<std::size_t>(nFFT / 2 + 1);
    const float melMin = hzToMel(fMin);
    const float melMax = hzToMel(fMax);
    std::vector<float> edges(static_cast<std::size_t>(nMels + 2));
    for (int i = 0; i < nMels + 2; ++i) {
        const float mel =
            melMin + ((melMax - melMin) * static_cast<float>(i)) / static_cast<float>(nMels + 1);
        edges[static_cast<std::size_t>(i)] = melToHz(mel);
    }
    std::vector<float> frequencies(bins);
    for (std::size_t j = 0; j < bins; ++j) {
        // Centre frequency of bin j. At 16000 Hz with 512 points the bins are 31.25 Hz apart, and
        // the last, bin 256, sits at 8000 Hz.
        frequencies[j] = (static_cast<float>(sampleRate) * static_cast<float>(j)) / static_cast<float>(nFFT);
    }
    std::vector<std::vector<float>> filterbank(static_cast<std::size_t>(nMels),
                                               std::vector<float>(bins, 0.0f));
    for (std::size_t b = 0; b < filterbank.size(); ++b) {
        const float lower = edges[b];
        const float centre = edges[b + 1];
        const float upper = edges[b + 2];
        // Slaney normalisation: every triangle has area 1 over frequency in Hz.
        const float scale = 2.0f / (upper - lower);
        // Bins outside the triangle keep the zero they started with. A triangle narrower than the
        // bin spacing may contain no bin at all, and its whole row is then zero, which can happen
        // with many bands or a small transform.
        for (std::size_t j = 0; j < bins; ++j) {
            const float f = frequencies[j];
            // The centre belongs to the falling side only, so a bin exactly on it is handled once
            // and gets the full peak weight.
            if (lower <= f && f < centre) {
                filterbank[b][j] = (scale * (f - lower)) / (centre - lower);
            } else if (centre <= f && f <= upper) {
                filterbank[b][j] = (scale * (upper - f)) / (upper - centre);
            }
        }
    }
    return filterbank;
}

// Additive mode shifts every energy by the floor, while the other mode replaces energies at or
// below it. An energy equal to the floor gives ln(2 * floor) in the first and ln(floor) in the
// second, so features from the two modes should not be mixed.
float AudioMelSpectrogram::applyLogFloor(float energy) const {
    if (logFloorMode_ == LogFloorMode::additive) return std::log(energy + logFloor_);
    return energy <= logFloor_ ? logOfFloor_ : std::log(energy);
}

// Output is band-major: the value for a band and frame is at band * numFrames + frame. Half a
// transform of padding on both sides lets frames reach over the ends. One second at 16000 Hz with
// the defaults gives (16000 + 512 - 400) / 160 + 1 = 101 frames.
AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlat(std::span<const float> audio,
                                                                 float lastAudioSample) {
    const std::ptrdiff_t padding = nFFT_ / 2;
    const auto length = static_cast<std::ptrdiff_t>(audio.size());
    const std::ptrdiff_t frames = (length + 2 * padding - winLength_) / hopLength_ + 1;
    return computeFrames(audio, lastAudioSample, padding, frames, false);
}

// Returns the frame count and sets the padding that belongs to it, and the two must be used
// together. Centred mode measures against the window length, the other mode against the full
// transform: 16000 samples give 101 frames in the first and (16000 - 512) / 160 + 1 = 97 in the
// second.
std::ptrdiff_t AudioMelSpectrogram::frameCountFor(std::size_t samples, PaddingMode paddingMode,
                                                  std::ptrdiff_t& padding) const {
    const auto length = static_cast<std::ptrdiff_t>(samples);
    if (paddingMode == PaddingMode::center) {
        padding = nFFT_ / 2;
        return (length + 2 * padding - winLength_) / hopLength_ + 1;
    }
    padding = 0;
    // Very short audio would give a negative count. With 100 samples the sum is -2 + 1 = -1, which
    // becomes 0.
    return std::max<std::ptrdiff_t>(0, (length - nFFT_) / hopLength_ + 1);
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlatTransposed(
    std::span<const float> audio, float lastAudioSample, PaddingMode paddingMode,
    std::optional<int> expectedFrameCount) {
    std::ptrdiff_t padding = 0;
    std::ptrdiff_t frames = frameCountFor(audio.size(), paddingMode, padding);
    // The caller's count replaces the computed one but leaves the padding as it was. Frames asked
    // for beyond the end of the signal are treated as silent, not as an error.
    if (expectedFrameCount) frames = *expectedFrameCount;
    return computeFrames(audio, lastAudioSample, padding, frames, true);
}

// Does the same work as the overload above but fills vectors owned by the caller, so repeated
// calls can reuse their capacity. The return value counts real frames, while mel may hold extra
// ones added to reach a multiple of padTo.
int AudioMelSpectrogram::computeFlatTransposed(std::span<const float> audio, float lastAudioSample,
                                               PaddingMode paddingMode, std::optional<int> expectedFrameCount,
                                               std::vector<float>& mel, std::vector<float>& signal) {
    std::ptrdiff_t padding = 0;
    std::ptrdiff_t frames = frameCountFor(audio.size(), paddingMode, padding);
    if (expectedFrameCount) frames = *expectedFrameCount;
    return computeFramesInto(audio, lastAudioSample, padding, frames, true, mel, signal);
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFrames(std::span<const float> audio,
                                                                   float lastAudioSample,
                                                                   std::ptrdiff_t padding,
                                                                   std::ptrdiff_t frameCount,
                                                                   bool frameMajor) {
    FlatResult result;
    std::vector<float> signal;
    result.melLength =
        computeFramesInto(audio, lastAudioSample, padding, frameCount, frameMajor, result.mel, signal);
    // Rounds the real frame count up to a multiple of padTo, for example 101 with padTo 8 becomes
    // 104. This must match the columns computed in computeFramesInto. With no frames it is 1, for
    // the single column of zeros returned in that case.
    result.numFrames = result.melLength == 0 ? 1
                                             : static_cast<int>((static_cast<std::size_t>(result.melLength) +
                                                                 static_cast<std::size_t>(padTo_) - 1) /
                                                                padTo_ * padTo_);
    return result;
}

int AudioMelSpectrogram::computeFramesInto(std::span<const float> audio, float lastAudioSample,
                                           std::ptrdiff_t padding, std::ptrdiff_t frameCount, bool frameMajor,
                                           std::vector<float>& mel, std::vector<float>& signal) {
    // Empty audio has to leave here because audio[0] is read further down. The result is still one
    // column of nMels plain zeros, so mel is not empty.
    if (frameCount <= 0 || audio.empty()) {
        mel.assign(static_cast<std::size_t>(nMels_), 0.0f);
        return 0;
    }
    const auto frames = static_cast<std::size_t>(frameCount);
    const std::size_t columns = (frames + static_cast<std::size_t>(padTo_) - 1) / padTo_ * padTo_;
    const std::size_t n = audio.size();
    const std::size_t p = static_cast<std::size_t>(padding);
    const std::size_t signalLength = n + 2 * p;

    // The padded, pre-emphasised signal.
    signal.assign(signalLength, padValue_);
    // The first sample has no predecessor in this span, so the caller passes in the last sample of
    // the previous chunk, which keeps the filter continuous across chunks. With a factor of 0.5
    // and a previous sample of 0, the samples 1, 2 become 1, 1.5.
    signal[p] = audio[0] - preemph_ * lastAudioSample;
    if (n > 1)
        platform::accelerate::vsma(audio.data(), -preemph_, audio.data() + 1, signal.data() + p + 1, n - 1);

    // Columns added for padTo are never written again, so they stay at 0.0 and do not hold the
    // logarithm of the floor.
    mel.assign(static_cast<std::size_t>(nMels_) * columns, 0.0f);
    // Centres the window in the transform: with 400 in 512 it starts at 56. The same offset is
    // used to read the signal and to write the frame, so each sample keeps its place.
    const std::size_t offset = static_cast<std::size_t>((nFFT_ - winLength_) / 2);
    const std::size_t win = static_cast<std::size_t>(winLength_);
    const std::size_t hop = static_cast<std::size_t>(hopLength_);

    std::size_t batchStart = 0;
    std::size_t inBatch = 0;
    for (std::size_t i = 0; i < frames; ++i) {
        float* power = powerBatch_.data() + inBatch * bins_;
        const std::size_t start = i * hop + offset;
        // Near the end of the signal fewer samples than a full window may remain, and only those
        // are multiplied.
        const std::size_t count = start < signalLength ? std::min(signalLength - start, win) : 0;
        // The zeros have to be written explicitly because powerBatch_ still holds spectra from the
        // previous batch.
        if (count == 0 || !fftSetup_) {
            // A frame past the signal's end is silent.
            std::fill(power, power + bins_, 0.0f);
        } else {
            // Clears what the previous frame left behind. A short last frame would otherwise keep
            // old samples after its own.
            std::fill(frame_.begin(), frame_.end(), 0.0f);
            platform::accelerate::vmul(signal.data() + start, hannWindow_.data(), frame_.data() + offset,
                                       count);
            fftSetup_->powerSpectrum(frame_.data(), power);
        }
        // The second condition sends off the last, partly filled batch: 101 frames go out as 32,
        // 32, 32 and 5.
        if (++inBatch == kBatch || i + 1 == frames) {
            flushBatch(mel.data(), batchStart, inBatch, columns, frameMajor);
            batchStart = i + 1;
            inBatch = 0;
        }
    }
    return static_cast<int>(frames);
}

void AudioMelSpectrogram::flushBatch(float* mel, std::size_t firstFrame, std::size_t frames,
                                     std::size_t columns, bool frameMajor) {
    const int m = nMels_;
    const int k = static_cast<int>(bins_);
    const int f = static_cast<int>(frames);
    // One filterbank product per frame: a frame's features are then the same figures however the
    // recording was split into chunks and batches (a blocked matrix product may sum a row
    // differently depending on where it falls in the block).
    if (frameMajor) {
        // In frame-major order the padding rows come after all real frames, so columns is not
        // needed to find a position here.
        float* out = mel + firstFrame * static_cast<std::size_t>(m);
        for (int i = 0; i < f; ++i) {
            float* row = out + static_cast<std::size_t>(i) * static_cast<std::size_t>(m);
            platform::accelerate::sgemv(m, k, 1.0f, melFilterbankFlat_.data(), k,
                                        powerBatch_.data() + static_cast<std::size_t>(i) * bins_, 0.0f, row);
        }
        // The logarithm covers just the rows of this batch. Going further would turn padding zeros
        // into other values.
        for (std::size_t i = 0; i < frames * static_cast<std::size_t>(m); ++i) out[i] = applyLogFloor(out[i]);
    } else {
        // Into a column of the band-major rows.
        float* out = mel + firstFrame;
        // Kept as a member so that its memory is reused from one batch to the next.
        std::vector<float>& column = melColumn_;
        column.resize(static_cast<std::size_t>(m));
        for (int i = 0; i < f; ++i) {
            platform::accelerate::sgemv(m, k, 1.0f, melFilterbankFlat_.data(), k,
                                        powerBatch_.data() + static_cast<std::size_t>(i) * bins_, 0.0f,
                                        column.data());
            // The step from band to band is the padded column count, not the number of real
            // frames. With 104 columns, band 2 of frame 5 is at 2 * 104 + 5 = 213.
            for (int band = 0; band < m; ++band)
                out[static_cast<std::size_t>(band) * columns + static_cast<std::size_t>(i)] =
                    applyLogFloor(column[static_cast<std::size_t>(band)]);
        }
    }
}

// The window sits at the start of the buffer instead of the middle. This does not matter for the
// result, since shifting samples within a zero-padded frame changes only the phase and not the
// power. Audio that yields no frame returns an empty mel, unlike the flat methods.
AudioMelSpectrogram::NestedResult AudioMelSpectrogram::compute(const std::vector<float>& audio) {
    NestedResult result;
    const auto length = static_cast<std::ptrdiff_t>(audio.size());
    // Frames are counted against the window with no padding, so 16000 samples give (16000 - 400) /
    // 160 + 1 = 98 with the defaults, compared with 101 from computeFlat.
    const std::ptrdiff_t frameCount = (length - winLength_) / hopLength_ + 1;
    if (frameCount <= 0) return result;
    const auto frames = static_cast<std::size_t>(frameCount);
    std::vector<std::vector<float>> bands(static_cast<std::size_t>(nMels_), std::vector<float>(frames, 0.0f));
    for (std::size_t i = 0; i < frames; ++i) {
        std::vector<float> buffer(static_cast<std::size_t>(nFFT_), 0.0f);
        for (std::size_t j = 0; j < static_cast<std::size_t>(winLength_); ++j) {
            const std::size_t index = i * static_cast<std::size_t>(hopLength_) + j;
            // The check matters when the audio is shorter than the window by less than a hop. With
            // 300 samples, (300 - 400) / 160 truncates to 0, so one frame is made and its last 100
            // window positions stay zero.
            if (index < audio.size()) buffer[j] = audio[index] * hannWindow_[j];
        }
        std::vector<float> power(bins_, 0.0f);
        if (fftSetup_) fftSetup_->powerSpectrum(buffer.data(), power.data());
        for (std::size_t b = 0; b < bands.size(); ++b) {
            const auto& row = melFilterbank_[b];
            float energy = 0.0f;
            // This plain running sum may round differently from the matrix product in flushBatch,
            // so compare the two paths with a tolerance.
            for (std::size_t j = 0; j < std::min(row.size(), power.size()); ++j) energy += row[j] * power[j];
            bands[b][i] = applyLogFloor(energy);
        }
    }
    // The outer vector always has this one element, which gives the result the shape 1 x nMels x
    // frames.
    result.mel.push_back(std::move(bands));
    result.melLength = static_cast<int>(frames);
    return result;
}

}  // namespace aurelon
