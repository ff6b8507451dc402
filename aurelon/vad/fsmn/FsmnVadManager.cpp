/*
 * Turns audio into speech segments in two stages: a pair of Core ML models gives each 10 ms frame
 * a silence probability, and a plain state machine turns those numbers into time ranges. detect
 * calls silenceProbabilities, which cuts the audio into overlapping chunks and hands them to
 * scoreChunk one after another, then passes the joined result to decide. The mutex covers the
 * scoring alone; decide is static, works on its argument and needs no lock. A model output that is
 * missing or of the wrong shape throws, which also discards the chunks scored before it.
 */
#include "aurelon/vad/fsmn/FsmnVadManager.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "aurelon/shared/AudioConverter.h"
#include "aurelon/shared/ModelOutputs.h"
#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"
#include "platform/dispatch/TaskGroup.h"

namespace aurelon {

using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

namespace {

// Must stay in ascending order: bucketSize takes the first entry that fits, and scoreChunk reads
// the last one as the upper limit.
constexpr std::array<std::int64_t, 4> kBuckets{512, 1024, 2048, 3072};
constexpr float kSpeechSilenceProbability = 0.2f;  // a frame at or below is speech
constexpr int kWindow = 20;
constexpr int kOpenCount = 15;
// With the latch set, 16 speech frames are needed to hold it, but once it is cleared 15 set it
// again. A steady count of 15 therefore flips the latch on every frame and never builds up a run
// long enough to close.
constexpr int kKeepCount = 16;
constexpr std::int64_t kStartBackoff = 35;
constexpr std::int64_t kCloseFrames = 80;
// Smaller than kCloseFrames, so a segment ends nine frames after the first frame of the run that
// closed it.
constexpr std::int64_t kEndBackoff = 70;
// Measured from the backed-off start, not from the frame at which the segment opened.
constexpr std::int64_t kMaxSegmentFrames = 6000;
constexpr std::int64_t kFrameMs = 10;

}  // namespace

FsmnVadManager::FsmnVadManager(FsmnVadModels models) : models_(std::move(models)) {}

std::unique_ptr<FsmnVadManager> FsmnVadManager::load(const DownloadProgressHandler& progressHandler,
                                                     const DownloadConfig& config, std::stop_token stop) {
    return std::make_unique<FsmnVadManager>(FsmnVadModels::downloadAndLoad(progressHandler, config, stop));
}

std::optional<std::int64_t> FsmnVadManager::bucketSize(std::int64_t frames) {
    for (auto bucket : kBuckets)
        if (frames <= bucket) return bucket;
    return std::nullopt;
}

std::vector<FsmnVadSegment> FsmnVadManager::detect(std::span<const float> audio, std::stop_token stop) {
    if (audio.empty()) return {};
    return decide(silenceProbabilities(audio, stop));
}

std::vector<FsmnVadSegment> FsmnVadManager::detect(const std::filesystem::path& audioURL,
                                                   std::stop_token stop) {
    std::vector<float> samples;
    {
        // The inner scope destroys the converter before the models run.
        AudioConverter converter(static_cast<double>(sampleRate), AudioConverter::ResamplerQuality::balanced,
                                 false);
        samples = converter.resampleAudioFile(audioURL);
    }
    return detect(samples, stop);
}

std::vector<float> FsmnVadManager::silenceProbabilities(std::span<const float> audio, std::stop_token stop) {
    // Held for the whole run, so a second caller waits for all chunks of the first, not just for
    // the current one.
    std::lock_guard lock(mutex_);
    std::vector<float> probabilities;
    const auto total = static_cast<std::int64_t>(audio.size());
    if (total == 0) return probabilities;

    std::int64_t start = 0;
    std::int64_t length = std::min(chunkSamples, total);
    // scoreChunk takes no stop token, so a stop request is noticed between chunks and not within
    // one.
    platform::dispatch::checkCancellation(stop);
    scoreChunk(audio.first(static_cast<std::size_t>(length)), probabilities);
    std::vector<float> chunk;
    while (start + length < total) {
        platform::dispatch::checkCancellation(stop);
        // The next chunk begins two frames before the end of what was scored; those two are scored again
        // for context and dropped. A start that would not move forward ends the run.
        const std::int64_t scored = static_cast<std::int64_t>(probabilities.size());
        // Placed by the number of frames returned so far, not by the chunk length, so the third
        // frame of the new chunk follows the last one kept. After a full first chunk of 3,052
        // frames this is 3,050 * 160 = 488,000.
        const std::int64_t next = std::max<std::int64_t>(scored - overlapFrames, 0) * samplesPerFrame;
        if (next <= start || next >= total) break;
        start = next;
        length = std::min(chunkSamples, total - start);
        chunk.clear();
        scoreChunk(audio.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(length)), chunk);
        // With fewer than two frames the insert below would start past the end of the chunk; with
        // exactly two there is nothing new to add.
        if (static_cast<std::int64_t>(chunk.size()) <= overlapFrames) break;
        probabilities.insert(probabilities.end(), chunk.begin() + overlapFrames, chunk.end());
    }
    return probabilities;
}

void FsmnVadManager::scoreChunk(std::span<const float> samples, std::vector<float>& probabilities) {
    const auto n = static_cast<std::int64_t>(samples.size());
    auto waveform = MLMultiArray::create({1, n}, MLMultiArrayDataType::float32);
    float* wave = waveform->data<float>();
    // Scales samples from the range -1 to 1 up to that of 16-bit integers: 0.5 becomes 16384.
    for (std::int64_t i = 0; i < n; ++i) wave[i] = samples[static_cast<std::size_t>(i)] * 32768.0f;
    const auto preprocessed = models_.preprocessor->prediction(platform::coreml::MLDictionaryFeatureProvider(
        {{"waveform", platform::coreml::MLFeatureValue(waveform)}}));
    const auto features = ModelOutputs::optionalArray(*preprocessed, "features");
    if (!features) throw ASRError::processingFailed("FSMN-VAD preprocessor produced no `features`");

    // Frames that would not fit the largest bucket, or frames of another width, are refused rather than
    // cut or read past.
    const auto& shape = features->shape();
    if (shape.size() != 3 || shape[2] != frameWidth || shape[1] > kBuckets.back() ||
        (shape[1] > 0 && shape[0] < 1)) {
        throw ASRError::processingFailed("FSMN-VAD preprocessor produced `features` of shape " +
                                         ModelOutputs::shapeText(shape) + "; the scorer takes at most " +
                                         std::to_string(kBuckets.back()) + " frames of " +
                                         std::to_string(frameWidth) + " values");
    }
    const std::int64_t frames = shape[1];
    // Audio too short for a single frame is no error: nothing is appended and the scorer is not
    // called.
    if (frames == 0) return;

    // The shape check has already refused more frames than the largest bucket holds, so the
    // optional has a value here.
    const std::int64_t bucket = *bucketSize(frames);
    auto feats = MLMultiArray::create({1, bucket, frameWidth}, MLMultiArrayDataType::float32);
    float* into = feats->data<float>();
    const std::int64_t values = frames * frameWidth;
    // The block copy needs tightly packed floats; any other element type or layout is read and
    // converted one value at a time.
    if (features->dataType() == MLMultiArrayDataType::float32 && features->isContiguous()) {
        std::memcpy(into, features->data<float>(), static_cast<std::size_t>(values) * sizeof(float));
    } else {
        for (std::int64_t k = 0; k < values; ++k) into[k] = static_cast<float>(features->value(k));
    }

    const auto scored = models_.scorer->prediction(
        platform::coreml::MLDictionaryFeatureProvider({{"feats", platform::coreml::MLFeatureValue(feats)}}));
    const auto scores = ModelOutputs::optionalArray(*scored, "scores");
    if (!scores) throw ASRError::processingFailed("FSMN-VAD scorer produced no `scores`");
    const auto& scoreShape = scores->shape();
    // More scores than frames are accepted, because the scorer is given a whole bucket: 10 frames
    // go in as 512 rows, and only the first 10 scores are read.
    if (scoreShape.size() != 3 || scoreShape[0] < 1 || scoreShape[1] < frames || scoreShape[2] < 1) {
        throw ASRError::processingFailed("FSMN-VAD scorer produced `scores` of shape " +
                                         ModelOutputs::shapeText(scoreShape) + " for " +
                                         std::to_string(frames) + " frames");
    }
    probabilities.reserve(probabilities.size() + static_cast<std::size_t>(frames));
    // Stepping by the frame stride lands on class 0 of each frame in the first batch. In a packed
    // [1, 512, 2] array the stride is 2, so elements 0, 2, 4 and so on are read.
    const std::int64_t stride = scores->strides()[1];
    if (scores->dataType() == MLMultiArrayDataType::float32) {
        const float* data = scores->data<float>();
        for (std::int64_t i = 0; i < frames; ++i) probabilities.push_back(data[i * stride]);
    } else {
        for (std::int64_t i = 0; i < frames; ++i)
            probabilities.push_back(static_cast<float>(scores->value({0, i, 0})));
    }
}

// Example: speech in frames 0 to 29, then silence. The count reaches 15 at frame 14, and 14 - 35
// is clamped to start 0. It falls to 15 at frame 34, which clears the latch and starts the
// counter; the counter reaches 80 at frame 113, so the segment ends at frame 43 and is {0, 430}.
std::vector<FsmnVadSegment> FsmnVadManager::decide(std::span<const float> silenceProbabilities) {
    std::vector<FsmnVadSegment> segments;
    std::array<bool, kWindow> ring{};
    std::size_t position = 0;
    int count = 0;
    bool open = false, latch = false;
    std::int64_t start = 0, counter = 0;
    const auto frames = static_cast<std::int64_t>(silenceProbabilities.size());
    for (std::int64_t f = 0; f < frames; ++f) {
        const bool speech = silenceProbabilities[static_cast<std::size_t>(f)] <= kSpeechSilenceProbability;
        // Swaps the vote of the frame leaving the window for the new one, so count is the number
        // of speech frames among the last 20 without a rescan.
        count += static_cast<int>(speech) - static_cast<int>(ring[position]);
        ring[position] = speech;
        position = (position + 1) % kWindow;

        if (!open) {
            if (count < kOpenCount) continue;
            open = true;
            start = std::max<std::int64_t>(f - kStartBackoff, 0);
            latch = true;
            counter = 0;
        } else {
            if (latch ? count >= kKeepCount : count >= kOpenCount) {
                latch = true;
                counter = 0;
            } else {
                latch = false;
                ++counter;
            }
            if (counter >= kCloseFrames) {
                segments.push_back({start * kFrameMs, (f - kEndBackoff) * kFrameMs});
                open = latch = false;
                // Skips the length check, since start still belongs to the segment just pushed and
                // could push it a second time.
                continue;
            }
        }
        if (f - start >= kMaxSegmentFrames) {
            segments.push_back({start * kFrameMs, f * kFrameMs});
            // Ring and count survive the cut, so speech that goes on reopens at once instead of
            // gathering 15 new frames.
            open = latch = false;
        }
    }
    // A segment still open at the end runs to the last frame, with no end backoff.
    if (open) segments.push_back({start * kFrameMs, frames * kFrameMs});
    return segments;
}

}  // namespace aurelon
