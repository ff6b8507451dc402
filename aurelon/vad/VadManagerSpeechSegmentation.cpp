/*
 * Turns chunk probabilities into speech segments, and segments into pieces of audio. The methods
 * build on each other: cutting needs the segments of the samples, which come from scoring the
 * recording and passing the results to the first overload, and that one applies the shared
 * decision function with the manager's threshold.
 */
#include <algorithm>

#include "aurelon/vad/VadDecisions.h"
#include "aurelon/vad/VadManager.h"

namespace aurelon {

std::vector<VadSegment> VadManager::segmentSpeech(const std::vector<VadResult>& results,
                                                  std::int64_t totalSamples,
                                                  const VadSegmentationConfig& config) const {
    std::vector<float> probabilities;
    probabilities.reserve(results.size());
    for (const auto& result : results) probabilities.push_back(result.probability);
    return vad::segmentProbabilities(probabilities, totalSamples, config, config_.defaultThreshold);
}

std::vector<VadSegment> VadManager::segmentSpeech(std::span<const float> samples,
                                                  const VadSegmentationConfig& config, std::stop_token stop) {
    config.validate();  // before an hour of audio goes through the model, not after
    const auto results = processAudioSamples(samples, stop);
    return segmentSpeech(results, static_cast<std::int64_t>(samples.size()), config);
}

std::vector<std::vector<float>> VadManager::segmentSpeechAudio(std::span<const float> samples,
                                                               const VadSegmentationConfig& config,
                                                               std::stop_token stop) {
    const auto segments = segmentSpeech(samples, config, stop);
    const auto count = static_cast<std::int64_t>(samples.size());
    std::vector<std::vector<float>> pieces;
    pieces.reserve(segments.size());
    for (const auto& segment : segments) {
        // Segments are converted back to sample positions: 0.412 s gives 6,592 and 2.66 s gives
        // 42,560. The start is clamped first because it is the lower bound for the end; both then
        // stay within the samples and the range cannot run backwards.
        const std::int64_t start = std::clamp<std::int64_t>(segment.startSample(sampleRate), 0, count);
        const std::int64_t end = std::clamp<std::int64_t>(segment.endSample(sampleRate), start, count);
        pieces.emplace_back(samples.begin() + start, samples.begin() + end);
    }
    return pieces;
}

}  // namespace aurelon
