/*
 * Turns audio samples into a log-mel matrix of bands by frames, normalised per band, and fits such
 * a matrix to a fixed width. The constructor prepares what depends on the configuration alone: the
 * window centred in a power-of-two frame, the flattened filter bank and the transform setup.
 * compute reuses these for every block of frames and takes the logarithm and the per-band
 * statistics once all blocks are done. Its matrix and valid frame count are what padOrTruncate
 * takes to reach the width a caller needs.
 */
#include "aurelon/asr/cohere/CohereMelSpectrogram.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "aurelon/asr/cohere/CohereAsrConfig.h"
#include "platform/accelerate/Blas.h"
#include "platform/accelerate/RealFFT.h"
#include "platform/accelerate/VectorOps.h"

namespace aurelon {

namespace {

// Frames whose spectra go through the filter bank in one matrix product; a block of spectra stays in
// the processor's cache.
constexpr std::size_t kBlockFrames = 64;

// The Slaney mel scale in single precision: linear below 1 kHz (mel 15), logarithmic above.
constexpr float kHzPerMel = 66.666664f;
constexpr float kBreakHz = 1000.0f;
constexpr float kBreakMel = 15.0f;
// ln(6.4) / 27: each 27 mels above the break multiply the frequency by 6.4, so mel 42 is 6400 Hz.
constexpr float kLogStep = 0.068751775f;

// Both branches give 15 at the break, so the scale has no jump there. 500 Hz gives 7.5 and 8000 Hz
// gives 15 + ln(8) / 0.06875, about 45.25.
float hzToMel(float hz) {
    return hz < kBreakHz ? hz / kHzPerMel : kBreakMel + std::log(hz / kBreakHz) / kLogStep;
}

float melToHz(float mel) {
    return mel < kBreakMel ? kHzPerMel * mel : kBreakHz * std::exp((mel - kBreakMel) * kLogStep);
}

// The smallest power of two not below the value: 400 gives 512, and 512 stays 512.
int nextPowerOfTwo(int value) {
    if (value < 2) return 1;
    int n = 1;
    while (n < value) n *= 2;
    return n;
}

}  // namespace

CohereMelSpectrogram::Config CohereMelSpectrogram::modelConfig() {
    Config config;
    config.sampleRate = CohereAsrConfig::sampleRate;
    config.winLength = 400;
    config.hopLength = CohereAsrConfig::MelSpec::hopLength;
    config.nMels = CohereAsrConfig::MelSpec::nMels;
    config.fMin = CohereAsrConfig::MelSpec::fMin;
    config.fMax = CohereAsrConfig::MelSpec::fMax;
    config.preemph = CohereAsrConfig::MelSpec::preemphasis;
    config.magPower = 2.0f;
    // Added to each band energy before the logarithm, so silence gives ln(2^-24), about -16.6,
    // instead of minus infinity.
    config.logZeroGuard = 0x1p-24f;
    config.cmvnEpsilon = 1e-5f;
    return config;
}

CohereMelSpectrogram::CohereMelSpectrogram(const Config& config) : config_(config) {
    if (config.hopLength < 1) throw std::invalid_argument("CohereMelSpectrogram: the hop must be positive");
    // The window formula divides by winLength - 1, which would be zero for one sample.
    if (config.winLength < 2)
        throw std::invalid_argument("CohereMelSpectrogram: the window needs at least 2 samples");
    if (config.nMels < 1)
        throw std::invalid_argument("CohereMelSpectrogram: there must be at least one band");
    nFFT_ = nextPowerOfTwo(config.winLength);

    paddedWindow_.assign(static_cast<std::size_t>(nFFT_), 0.0f);
    // 400 samples in a 512-point frame start at offset 56 and leave 56 zeros on each side.
    const int offset = (nFFT_ - config.winLength) / 2;
    // Dividing by winLength - 1 makes the Hann window symmetric, with zero at both its first and
    // last sample.
    const double denominator = static_cast<double>(config.winLength - 1);
    for (int j = 0; j < config.winLength; ++j)
        paddedWindow_[static_cast<std::size_t>(offset + j)] =
            static_cast<float>(0.5 * (1.0 - std::cos(2.0 * M_PI * static_cast<double>(j) / denominator)));

    // Rows are laid end to end, so band b starts at b times the bin count, the layout the matrix
    // product in compute reads.
    for (const auto& row : slaneyMelFilter(config.sampleRate, nFFT_, config.nMels, config.fMin, config.fMax))
        melFilterFlat_.insert(melFilterFlat_.end(), row.begin(), row.end());

    fftSetup_ = platform::accelerate::RealFFT::make(static_cast<std::size_t>(nFFT_));
    if (!fftSetup_) throw std::runtime_error("vDSP.FFT setup failed for n=" + std::to_string(nFFT_));
}

CohereMelSpectrogram::~CohereMelSpectrogram() = default;

std::vector<std::vector<float>> CohereMelSpectrogram::slaneyMelFilter(int sampleRate, int nFFT, int nMels,
                                                                      float fMin, float fMax) {
    const std::size_t bins = static_cast<std::size_t>(nFFT / 2 + 1);
    std::vector<float> frequencies(bins);
    for (std::size_t k = 0; k < bins; ++k)
        frequencies[k] = static_cast<float>(sampleRate) * static_cast<float>(k) / static_cast<float>(nFFT);

    const float melMin = hzToMel(fMin);
    const float melMax = hzToMel(fMax);
    // Triangle j spans points j to j + 2 and peaks at j + 1, so nMels bands need two extra points
    // and neighbours overlap by half.
    std::vector<float> points(static_cast<std::size_t>(nMels + 2));
    for (int i = 0; i < nMels + 2; ++i)
        points[static_cast<std::size_t>(i)] =
            melToHz(melMin + static_cast<float>(i) * (melMax - melMin) / static_cast<float>(nMels + 1));

    std::vector<std::vector<float>> filter(static_cast<std::size_t>(std::max(nMels, 0)),
                                           std::vector<float>(bins, 0.0f));
    for (std::size_t j = 0; j < filter.size(); ++j) {
        const float lower = points[j];
        const float centre = points[j + 1];
        const float upper = points[j + 2];
        // The floors keep the slopes finite when neighbouring points coincide.
        const float rise = std::max(centre - lower, 1e-10f);
        const float fall = std::max(upper - centre, 1e-10f);
        const float width = upper - lower;
        // A peak of 2 / width gives each triangle an area of 1 in Hz: a band 100 Hz wide peaks at
        // 0.02.
        const float scale = width > 1e-10f ? 2.0f / width : 2e10f;
        for (std::size_t k = 0; k < bins; ++k) {
            const float f = frequencies[k];
            if (f < lower || f > upper) continue;
            const float weight = f <= centre ? (f - lower) / rise : (upper - f) / fall;
            filter[j][k] = weight * scale;
        }
    }
    return filter;
}

// Counts whole hops, with a negative count taken as zero. With a hop of 160, 1000 samples give 6,
// one less than the 7 frames compute produces.
int CohereMelSpectrogram::validFrameCount(long long sampleCount) const {
    return static_cast<int>(std::max(sampleCount, 0LL) / config_.hopLength);
}

CohereMelSpectrogram::Output CohereMelSpectrogram::compute(std::span<const float> audio) {
    namespace acc = platform::accelerate;
    const std::size_t n = audio.size();
    const std::size_t half = static_cast<std::size_t>(nFFT_ / 2);
    const std::size_t bins = half + 1;
    const std::size_t nMels = static_cast<std::size_t>(config_.nMels);
    const std::size_t hop = static_cast<std::size_t>(config_.hopLength);

    // The pre-emphasised samples, centred in zeros.
    std::vector<float> padded(n + 2 * half, 0.0f);
    // Each output is x[t] - preemph * x[t - 1]. The first sample has no predecessor and is copied
    // as it is; a single sample takes the plain copy below.
    if (config_.preemph != 0.0f && n >= 2) {
        padded[half] = audio[0];
        acc::vsma(audio.data(), -config_.preemph, audio.data() + 1, padded.data() + half + 1, n - 1);
    } else if (n > 0) {
        std::copy(audio.begin(), audio.end(), padded.begin() + static_cast<std::ptrdiff_t>(half));
    }

    // An even transform size pads by exactly its length, so the count is n / hop + 1.
    const std::size_t frames = (n + 2 * half - static_cast<std::size_t>(nFFT_)) / hop + 1;
    const std::size_t winOffset = static_cast<std::size_t>((nFFT_ - config_.winLength) / 2);
    const std::size_t winLength = static_cast<std::size_t>(config_.winLength);
    const bool powerSpectrum = config_.magPower == 2.0f;
    // The transform already yields squared magnitudes, so a magPower of 1 needs the exponent 0.5,
    // and 2 needs no pow at all.
    const float exponent = config_.magPower / 2.0f;

    std::vector<float> mel(nMels * frames);
    // Only the window's span is rewritten for each frame; the zeros set here on both sides serve
    // all of them.
    std::vector<float> frame(static_cast<std::size_t>(nFFT_), 0.0f);
    std::vector<float> spectra(kBlockFrames * bins);
    for (std::size_t first = 0; first < frames; first += kBlockFrames) {
        // The last block may be shorter; the product then reads only the first count rows of
        // spectra.
        const std::size_t count = std::min(kBlockFrames, frames - first);
        for (std::size_t i = 0; i < count; ++i) {
            const float* source = padded.data() + (first + i) * hop + winOffset;
            acc::vmul(source, paddedWindow_.data() + winOffset, frame.data() + winOffset, winLength);
            float* power = spectra.data() + i * bins;
            fftSetup_->powerSpectrum(frame.data(), power);
            if (!powerSpectrum)
                for (std::size_t k = 0; k < bins; ++k) power[k] = std::pow(power[k], exponent);
        }
        // Bands x frames of this block, written into their columns of the band-major matrix.
        acc::sgemmUnbanded(false, true, static_cast<int>(nMels), static_cast<int>(count),
                           static_cast<int>(bins), 1.0f, melFilterFlat_.data(), static_cast<int>(bins),
                           spectra.data(), static_cast<int>(bins), 0.0f, mel.data() + first,
                           static_cast<int>(frames));
    }
    acc::vsadd(mel.data(), config_.logZeroGuard, mel.data(), mel.size());
    acc::vlog(mel.data(), mel.data(), mel.size());

    const int validFrames = validFrameCount(static_cast<long long>(n));
    // The column after the last whole hop falls outside the valid range, so it stays out of the
    // statistics and is zeroed below. Empty audio gives one frame, all zero, and a valid count of
    // 0.
    const std::size_t valid = std::min(static_cast<std::size_t>(validFrames), frames);
    Output output;
    output.validFrames = validFrames;
    output.mel.resize(nMels);
    for (std::size_t b = 0; b < nMels; ++b) {
        float* row = mel.data() + b * frames;
        // The deviation divides by valid - 1, so a single valid frame keeps its plain log values.
        if (valid > 1) {
            double sum = 0.0;
            for (std::size_t f = 0; f < valid; ++f) sum += row[f];
            const double mean = sum / static_cast<double>(valid);
            double squares = 0.0;
            for (std::size_t f = 0; f < valid; ++f) squares += (row[f] - mean) * (row[f] - mean);
            const double deviation = std::sqrt(squares / static_cast<double>(valid - 1));
            // The epsilon keeps the division defined for a constant band, whose deviation is 0.
            // For values 1 and 3 the mean is 2 and the deviation about 1.414, giving about -0.707
            // and 0.707.
            const double denominator = config_.cmvnEpsilon + (std::isfinite(deviation) ? deviation : 0.0);
            for (std::size_t f = 0; f < valid; ++f)
                row[f] = static_cast<float>((row[f] - mean) / denominator);
        }
        std::fill(row + valid, row + frames, 0.0f);
        output.mel[b].assign(row, row + frames);
    }
    return output;
}

std::pair<std::vector<std::vector<float>>, int> CohereMelSpectrogram::padOrTruncate(
    std::vector<std::vector<float>> mel, int validFrames, int fixedFrames) {
    if (fixedFrames < 0)
        throw std::invalid_argument("CohereMelSpectrogram: the fixed width must not be negative");
    if (mel.empty()) return {std::move(mel), 0};
    // The feature length never exceeds the width: 3600 valid frames cut to 3500 report 3500, while
    // 100 padded to 3500 still report 100.
    const int featureLength = std::min(fixedFrames, validFrames);
    const std::size_t fixed = static_cast<std::size_t>(fixedFrames);
    // The first row decides for all of them. Padding appends the same number of zeros to each, so
    // the rows must come in with equal lengths, as compute returns them.
    const std::size_t firstLength = mel.front().size();
    if (firstLength > fixed) {
        for (auto& row : mel) row.resize(std::min(row.size(), fixed));
    } else if (firstLength < fixed) {
        const std::size_t missing = fixed - firstLength;
        for (auto& row : mel) row.insert(row.end(), missing, 0.0f);
    }
    return {std::move(mel), featureLength};
}

}  // namespace aurelon
