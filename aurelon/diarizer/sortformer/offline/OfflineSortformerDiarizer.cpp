/*
 * Turns a whole recording into one finalized timeline. Samples are brought to the configured rate,
 * one mel spectrogram is computed for all of them, and the model is run on windows that advance
 * through it. Each later window's speaker columns are permuted to agree with the frames already
 * stitched, then folded into a per-frame running mean. Models must be installed through one of the
 * initialize methods before a run. The mutex guards both their replacement and the run itself,
 * because the model's input arrays are rewritten for every window.
 */
#include "aurelon/diarizer/sortformer/offline/OfflineSortformerDiarizer.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "aurelon/diarizer/sortformer/SortformerError.h"
#include "aurelon/diarizer/sortformer/offline/SortformerSpeakerStitcher.h"
#include "aurelon/shared/AudioConverter.h"
#include "aurelon/shared/AudioMelSpectrogram.h"
#include "platform/dispatch/TaskGroup.h"

namespace aurelon {

OfflineSortformerDiarizer::OfflineSortformerDiarizer(OfflineSortformerConfig config,
                                                     std::optional<DiarizerTimelineConfig> timelineConfig)
    : logger_("OfflineSortformerDiarizer"),
      config_(config),
      timelineConfig_(timelineConfig ? *timelineConfig
                                     : DiarizerTimelineConfig::defaultConfig(config.numSpeakers,
                                                                             config.frameDurationSeconds())),
      // 16 kHz, 512-point transform, hop 160, symmetric 400-sample Hann window, 128 bands up to 8 kHz,
      // pre-emphasis 0.97, ln(power + 2^-24).
      melSpectrogram_(std::make_unique<AudioMelSpectrogram>()) {}

// Defined here because the header only forward-declares AudioMelSpectrogram, and destroying the
// unique_ptr needs the complete type.
OfflineSortformerDiarizer::~OfflineSortformerDiarizer() = default;

void OfflineSortformerDiarizer::initialize(const std::filesystem::path& modelPath,
                                           platform::coreml::MLComputeUnits computeUnits) {
    // Loading happens before the lock is taken, so a slow load does not hold up a run in progress,
    // and a load that throws leaves the models already installed in place.
    auto models = OfflineSortformerModels::load(config_, modelPath, computeUnits);
    std::lock_guard lock(lock_);
    models_.emplace(std::move(models));
}

void OfflineSortformerDiarizer::initializeFromHuggingFace(platform::coreml::MLComputeUnits computeUnits,
                                                          const DownloadProgressHandler& progressHandler,
                                                          const DownloadConfig& downloadConfig,
                                                          std::stop_token stop) {
    // The nullopt cache directory selects the model hub's default directory. As with a local path,
    // the lock is taken only once loading has succeeded.
    auto models = OfflineSortformerModels::loadFromHuggingFace(
        config_, std::nullopt, computeUnits, progressHandler, downloadConfig, std::move(stop));
    std::lock_guard lock(lock_);
    models_.emplace(std::move(models));
}

void OfflineSortformerDiarizer::initialize(OfflineSortformerModels models) {
    std::lock_guard lock(lock_);
    models_.emplace(std::move(models));
}

bool OfflineSortformerDiarizer::isAvailable() const {
    std::lock_guard lock(lock_);
    return models_.has_value();
}

std::shared_ptr<DiarizerTimeline> OfflineSortformerDiarizer::processComplete(
    std::span<const float> samples, std::optional<double> sourceSampleRate, std::stop_token stop) {
    // Held from the check of models_ to the end of the run, so no initialize call can replace the
    // models between two windows.
    std::lock_guard lock(lock_);
    if (!models_) throw SortformerError::notInitialized();
    const auto target = static_cast<double>(config_.sampleRate);
    // A missing rate means the samples are already at the target rate. NaN compares unequal to
    // everything, so it enters this branch and is rejected by the finite check.
    if (sourceSampleRate && *sourceSampleRate != target) {
        if (!std::isfinite(*sourceSampleRate) || *sourceSampleRate <= 0)
            throw SortformerError::invalidAudioData();
        AudioConverter converter(target, AudioConverter::ResamplerQuality::balanced);
        const auto converted = converter.resample(samples, *sourceSampleRate);
        return processLocked(converted, stop);
    }
    return processLocked(samples, stop);
}

std::shared_ptr<DiarizerTimeline> OfflineSortformerDiarizer::processComplete(
    const std::filesystem::path& audioFileURL, std::stop_token stop) {
    AudioConverter converter(static_cast<double>(config_.sampleRate),
                             AudioConverter::ResamplerQuality::balanced);
    // Decoding runs without the lock. The overload called below takes it, and taking it here as
    // well would lock a non-recursive mutex twice.
    const auto samples = converter.resampleAudioFile(audioFileURL);
    return processComplete(samples, std::nullopt, std::move(stop));
}

// The caller must hold lock_ and have checked models_, which is dereferenced here without another
// test.
std::shared_ptr<DiarizerTimeline> OfflineSortformerDiarizer::processLocked(std::span<const float> samples,
                                                                           const std::stop_token& stop) {
    if (samples.empty()) return std::make_shared<DiarizerTimeline>(timelineConfig_);
    const auto mel = melSpectrogram_->computeFlatTransposed(
        samples, 0.0f, AudioMelSpectrogram::PaddingMode::center, std::nullopt);
    const std::int64_t F = mel.melLength;
    if (F < 1) return std::make_shared<DiarizerTimeline>(timelineConfig_);

    const std::int64_t W = config_.windowMelFrames();
    const std::int64_t h = config_.windowOutputFrames;
    const std::int64_t s = config_.subsamplingFactor;
    const std::int64_t S = config_.numSpeakers;
    const std::int64_t B = config_.melFeatures;
    // Clamped to 0..h-1 so that melStep is at least one output frame and the loop advances. An
    // overlap of 100 gives a step of 8 * 284 = 2272 mel frames; 384 is cut to 383 and gives a step
    // of 8.
    const std::int64_t overlap = std::max<std::int64_t>(0, std::min(h - 1, config_.overlapOutputFrames));
    const std::int64_t melStep = s * (h - overlap);
    // Rounded up so a partial group of mel frames still gets an output frame: 3073 mel frames give
    // 385.
    const std::int64_t T = (F + s - 1) / s;

    std::vector<float> stitched(static_cast<std::size_t>(T * S), 0.0f);
    // How many windows have covered each frame: the stitched value is the mean over all of them.
    std::vector<std::int32_t> covered(static_cast<std::size_t>(T), 0);
    std::int64_t windows = 0;
    // A stays a multiple of s because melStep is one, so A / s below is the exact output frame at
    // which the window starts.
    for (std::int64_t A = 0; A < F; A += melStep) {
        platform::dispatch::checkCancellation(stop);
        const std::int64_t D = std::min(F - A, W);
        const auto output =
            models_->runOffline(std::span<const float>(mel.mel).subspan(static_cast<std::size_t>(A * B),
                                                                        static_cast<std::size_t>(D * B)),
                                D);
        ++windows;
        // Only frames backed by audio count, capped by the window and by what the model returned.
        // A last window of 800 mel frames contributes 100 output frames, and the rest of its
        // output is ignored.
        const std::int64_t valid =
            std::min({(D + s - 1) / s, h, static_cast<std::int64_t>(output.size()) / S});
        const std::int64_t O = A / s;

        std::vector<std::int64_t> permutation(static_cast<std::size_t>(S));
        for (std::int64_t j = 0; j < S; ++j) permutation[static_cast<std::size_t>(j)] = j;
        // The first window fixes the speaker order. Without overlap there is nothing to compare,
        // so the columns keep the order the model gave them.
        if (windows > 1 && overlap >= 1) {
            const std::int64_t K = std::min({T - O, valid, overlap});
            if (K >= 1) {
                // Entry j of the result is the stitched column that receives the window's column
                // j.
                permutation = SortformerSpeakerStitcher::alignment(
                    std::span<const float>(stitched).subspan(static_cast<std::size_t>(O * S),
                                                             static_cast<std::size_t>(K * S)),
                    std::span<const float>(output).first(static_cast<std::size_t>(K * S)), K, S);
            }
        }

        for (std::int64_t i = 0; i < valid && O + i < T; ++i) {
            const std::int64_t g = O + i;
            // Read once per frame and incremented only after the inner loop, so all speakers of a
            // frame are weighted by the same count.
            const auto n = static_cast<float>(covered[static_cast<std::size_t>(g)]);
            for (std::int64_t j = 0; j < S; ++j) {
                float& target =
                    stitched[static_cast<std::size_t>(g * S + permutation[static_cast<std::size_t>(j)])];
                const float value = output[static_cast<std::size_t>(i * S + j)];
                // Weighting the old mean by its count keeps every window equal: a mean of 0.6 over
                // two windows and a new 0.9 give (1.2 + 0.9) / 3 = 0.7.
                target = n == 0.0f ? value : (target * n + value) / (n + 1.0f);
            }
            covered[static_cast<std::size_t>(g)] += 1;
        }
        // A window that is not full has reached the end of the recording. An exactly full one does
        // not stop the loop, so 3072 mel frames with an overlap of 100 get a second window
        // starting at 2272.
        if (F - A < W) break;
    }

    logger_.info("Offline diarization: " + std::to_string(windows) + " window(s), " + std::to_string(T) +
                 " frames");
    return std::make_shared<DiarizerTimeline>(std::move(stitched), std::vector<float>{}, timelineConfig_,
                                              true);
}

}  // namespace aurelon
