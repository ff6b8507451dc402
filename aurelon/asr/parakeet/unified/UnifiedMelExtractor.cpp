/*
 * Turns a window of samples into the encoder's mel matrix and its valid frame count. The
 * constructor fixes the number of frames from the window length and the hop; features then has the
 * shared engine compute a frame-major matrix, normalises it in place, and transposes it into a
 * band-major array. Normalisation has to come before the transpose because it indexes by frame
 * first.
 */
#include "aurelon/asr/parakeet/unified/UnifiedMelExtractor.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

#include "aurelon/shared/AudioMelSpectrogram.h"
#include "platform/coreml/MLMultiArray.h"

namespace aurelon {

using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

UnifiedMelExtractor::UnifiedMelExtractor(std::shared_ptr<AudioMelSpectrogram> mel, std::int64_t nMels,
                                         std::int64_t hopLength, std::int64_t windowSamples)
    : mel_(std::move(mel)),
      nMels_(nMels),
      hopLength_(hopLength),
      windowSamples_(windowSamples),
      totalFrames_(0) {
    // The member is tested, not the parameter, which is empty after the move.
    if (!mel_) throw std::invalid_argument("UnifiedMelExtractor needs a mel engine");
    if (nMels_ < 1 || hopLength_ < 1 || windowSamples_ < 0)
        throw std::invalid_argument("UnifiedMelExtractor needs bands and a hop of at least 1");
    // The division rounds down: 1,600 samples at a hop of 160 give 11 frames, and a window of 0
    // samples still gives 1.
    totalFrames_ = windowSamples_ / hopLength_ + 1;
}

UnifiedMelExtractor UnifiedMelExtractor::make(std::int64_t melFeatures, std::int64_t windowSamples) {
    auto mel = std::make_shared<AudioMelSpectrogram>(
        16000, static_cast<int>(melFeatures), 512, 160, 400, 0.97f, 1, 5.9604645e-8f,
        AudioMelSpectrogram::LogFloorMode::additive, false, std::nullopt, std::nullopt);
    // This hop must equal the one given to the engine above, since the frame counts are worked out
    // from it and not asked of the engine.
    return UnifiedMelExtractor(std::move(mel), melFeatures, 160, windowSamples);
}

void UnifiedMelExtractor::normalizePerFeature(std::span<float> x, std::int64_t nMels,
                                              std::int64_t validFrames) {
    const auto bands = static_cast<std::size_t>(nMels);
    if (bands == 0) return;
    const std::size_t frames = x.size() / bands;
    // Negative counts must leave here too: cast to an unsigned size below, they would turn into
    // huge ones.
    if (validFrames < 1) {
        std::fill(x.begin(), x.end(), 0.0f);
        return;
    }
    const std::size_t valid = std::min(frames, static_cast<std::size_t>(validFrames));
    // Frame by frame, so each band accumulates in frame order and the inner loops run over
    // contiguous memory.
    std::vector<float> mean(bands, 0.0f);
    for (std::size_t t = 0; t < valid; ++t) {
        const float* row = x.data() + t * bands;
        for (std::size_t m = 0; m < bands; ++m) mean[m] += row[m];
    }
    const float count = static_cast<float>(valid);
    for (auto& value : mean) value /= count;
    std::vector<float> spread(bands, 0.0f);
    for (std::size_t t = 0; t < valid; ++t) {
        const float* row = x.data() + t * bands;
        for (std::size_t m = 0; m < bands; ++m) {
            const float d = row[m] - mean[m];
            spread[m] += d * d;
        }
    }
    // Dividing by n - 1 gives the sample deviation. A single frame would divide by 0, so it uses
    // 1; its spread is 0 and the frame becomes 0.
    const float divisor = valid > 1 ? static_cast<float>(valid - 1) : 1.0f;
    std::vector<float> deviation(bands);
    // The small addend keeps a band that never changes from dividing by 0; its values come out as
    // 0.
    for (std::size_t m = 0; m < bands; ++m) deviation[m] = std::sqrt(spread[m] / divisor) + 1e-5f;
    for (std::size_t t = 0; t < valid; ++t) {
        float* row = x.data() + t * bands;
        for (std::size_t m = 0; m < bands; ++m) row[m] = (row[m] - mean[m]) / deviation[m];
    }
    std::fill(x.begin() + static_cast<std::ptrdiff_t>(valid * bands), x.end(), 0.0f);
}

UnifiedMelExtractor::Features UnifiedMelExtractor::features(std::span<const float> window,
                                                            std::int64_t validCount) const {
    auto computed = mel_->computeFlatTransposed(window, 0.0f, AudioMelSpectrogram::PaddingMode::center,
                                                static_cast<int>(totalFrames_));
    // A count below 0 or beyond the window is brought into range, so the frame count below cannot
    // be negative.
    const auto real = std::clamp<std::int64_t>(validCount, 0, static_cast<std::int64_t>(window.size()));
    // Only whole hops count: 319 real samples at a hop of 160 give 1 frame. A full window gives
    // totalFrames - 1, because of the extra frame added in the constructor.
    const std::int64_t validFrames = std::min(totalFrames_, real / hopLength_);
    const auto bands = static_cast<std::size_t>(nMels_);
    const auto frames = static_cast<std::size_t>(totalFrames_);
    // An empty window gives one frame of zeros; every window gives totalFrames frames.
    computed.mel.resize(bands * frames, 0.0f);
    normalizePerFeature(computed.mel, nMels_, validFrames);

    Features out;
    out.mel = MLMultiArray::create({1, nMels_, totalFrames_}, MLMultiArrayDataType::float32);
    float* mel = out.mel->data<float>();
    const float* source = computed.mel.data();
    // Band-major transpose in tiles of frames, so reads and writes both stay in cache.
    constexpr std::size_t kTile = 16;
    // With 593 frames this makes 37 tiles of 16 and a last one of 1, which the std::min keeps
    // inside the matrix. For 128 bands, frame 2 of band 3 moves from source[259] to mel[1781].
    for (std::size_t t0 = 0; t0 < frames; t0 += kTile) {
        const std::size_t t1 = std::min(frames, t0 + kTile);
        for (std::size_t m = 0; m < bands; ++m) {
            float* to = mel + m * frames;
            for (std::size_t t = t0; t < t1; ++t) to[t] = source[t * bands + m];
        }
    }
    out.length = MLMultiArray::create({1}, MLMultiArrayDataType::int32);
    out.length->data<std::int32_t>()[0] = static_cast<std::int32_t>(validFrames);
    return out;
}

}  // namespace aurelon
