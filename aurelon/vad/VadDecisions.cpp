/*
 * Turns speech probabilities into speech times, for a whole recording and for a live stream. For a
 * recording, RangeScan takes the chunks in order and tracks the open segment, the silence pending
 * inside it and earlier silences fit for a split; after finish() has closed the last segment,
 * pad() widens the ranges, and conversion to seconds comes last. The stream step decides chunk by
 * chunk with its memory in the caller's VadStreamState, and applies neither a length limit nor a
 * minimum speech length. Both use two thresholds, so a probability between them neither opens a
 * segment nor starts a silence.
 */
#include "aurelon/vad/VadDecisions.h"

#include <algorithm>
#include <cmath>

#include "aurelon/vad/VadSampleMath.h"

namespace aurelon::vad {

namespace {

using Range = std::pair<std::int64_t, std::int64_t>;

// A silence inside an open segment that could serve as a split point.
struct CandidateSilence {
    std::int64_t start = 0;
    std::int64_t duration = 0;
    // The lowest probability among its chunks below the silence threshold; split() prefers
    // silences where this is at or below the split threshold.
    float minProbability = 0;
};

// The sample counts segmentation works with.
struct SampleSettings {
    std::int64_t minSpeech = 0;
    std::int64_t minSilence = 0;
    std::int64_t padding = 0;
    std::int64_t minSplitSilence = 0;
    std::optional<std::int64_t> maxSpeech;  // none: no limit

    explicit SampleSettings(const VadSegmentationConfig& config)
        : minSpeech(samplesOf(config.minSpeechDuration)),
          minSilence(samplesOf(config.minSilenceDuration)),
          padding(samplesOf(config.speechPadding)),
          minSplitSilence(samplesOf(config.minSilenceAtMaxSpeech)) {
        // An infinite maximum leaves maxSpeech empty. Otherwise the limit keeps room for the one
        // chunk by which a segment can overshoot and for padding on both sides: 224,000 samples
        // with a padding of 1,600 give 224,000 - 4,096 - 3,200 = 216,704.
        if (!std::isinf(config.maxSpeechDuration)) {
            // In double, so that twice a huge padding cannot overflow; the result is below 2^63.
            const double limit = static_cast<double>(samplesOf(config.maxSpeechDuration)) -
                                 static_cast<double>(kChunkSize) - 2.0 * static_cast<double>(padding);
            // A maximum too small for that room becomes 0, not none, so an open segment already
            // reaches split() at its second chunk.
            maxSpeech = limit > 0 ? static_cast<std::int64_t>(limit) : 0;
        }
    }
};

// The longest of the candidates that `accept` takes; the earliest of equally long ones.
template <class Accept>
const CandidateSilence* longest(const std::vector<CandidateSilence>& candidates, Accept accept) {
    // The result points into `candidates`, so it must be read before that vector changes; null
    // when nothing is accepted.
    const CandidateSilence* best = nullptr;
    for (const auto& candidate : candidates)
        if (accept(candidate) && (!best || candidate.duration > best->duration)) best = &candidate;
    return best;
}

// A state machine that must be fed chunks in rising order. Until finish() is called, no silence is
// pending and no candidates are held while triggered_ is false, because every path that closes a
// segment clears both.
class RangeScan {
public:
    RangeScan(const SampleSettings& settings, const VadThresholds& thresholds, float splitThreshold,
              bool useLongestSilence, std::int64_t totalSamples)
        : s_(settings),
          t_(thresholds),
          splitThreshold_(splitThreshold),
          useLongestSilence_(useLongestSilence),
          total_(totalSamples) {}

    // `cur` is the chunk's first sample, so a silence lasts up to the start of the chunk that
    // breaks it.
    void chunk(std::int64_t cur, float p) {
        if (p >= t_.speech) {
            if (pendingStart_) {
                const std::int64_t duration = cur - *pendingStart_;
                // Undecided chunks after the first silent one count towards this duration. The
                // silence did not end the segment, but it is remembered in case the segment later
                // grows too long.
                if (duration > s_.minSplitSilence)
                    candidates_.push_back({*pendingStart_, duration, pendingMin_.value_or(p)});
            }
            if (!triggered_) {
                triggered_ = true;
                start_ = cur;
                clearPending();
                return;
            }
            clearPending();
        } else if (!triggered_) {
            return;
        }

        // The limit is tested before the silence threshold, so an overlong segment is split
        // whatever this chunk's probability is.
        if (s_.maxSpeech && cur - start_ > *s_.maxSpeech) {
            if (!split(cur, p)) return;
        } else if (!(p < t_.silence)) {
            return;  // undecided: a pending silence stays as it is
        }
        silent(cur, p);
    }

    std::vector<Range> finish() {
        // Speech still open when the probabilities run out lasts to the end of the recording,
        // including a pending silence that had not closed it.
        if (triggered_ && start_ < total_ && total_ - start_ >= s_.minSpeech)
            ranges_.emplace_back(start_, total_);
        triggered_ = false;
        return std::move(ranges_);
    }

private:
    // Ends the open segment at a silence (or here) because it grew too long. Returns true when the scan
    // goes on with this chunk as a silent one.
    bool split(std::int64_t cur, float p) {
        // First choice is the longest silence that was quiet enough; if none was, the setting
        // picks between the longest of all and the most recent one.
        const CandidateSilence* chosen = longest(
            candidates_, [&](const CandidateSilence& c) { return c.minProbability <= splitThreshold_; });
        if (!chosen && !candidates_.empty()) {
            chosen = useLongestSilence_ ? longest(candidates_, [](const CandidateSilence&) { return true; })
                                        : &candidates_.back();
        }
        retain(start_, chosen ? chosen->start : cur);
        // Sound between the end of the chosen silence and this chunk belongs to the open speech,
        // so the next segment starts back there. If the silence reaches up to `cur`, there is
        // nothing to carry over.
        if (chosen && chosen->start + chosen->duration < cur) {
            start_ = chosen->start + chosen->duration;
            // Done only after start_ is computed, because `chosen` points into this vector.
            candidates_.clear();
            if (!(p < t_.silence)) {
                clearPending();
                return false;
            }
            // The new segment starts its own silence here; the caller passes the chunk on to
            // silent(), which may close the segment at once if minSilence is 0.
            pendingStart_ = cur;
            pendingMin_ = p;
            return true;
        }
        // With nothing to carry over, the scan waits for the next chunk that reaches the speech
        // threshold.
        triggered_ = false;
        clearPending();
        candidates_.clear();
        return false;
    }

    void silent(std::int64_t cur, float p) {
        if (!pendingStart_) pendingStart_ = cur;
        pendingMin_ = pendingMin_ ? std::min(*pendingMin_, p) : p;
        // Measured between chunk starts: with minSilence 12,000 and a silence from sample 8,192,
        // the chunks at 12,288 and 16,384 give 4,096 and 8,192, and the one at 20,480 gives 12,288
        // and closes the segment. Its end is 8,192, where the silence began.
        if (cur - *pendingStart_ >= s_.minSilence) {
            retain(start_, *pendingStart_);
            triggered_ = false;
            clearPending();
            candidates_.clear();
        }
    }

    void retain(std::int64_t start, std::int64_t end) {
        // Length is judged before padding and before the cut to the recording's end. The first
        // test keeps empty segments out even when minSpeech is 0.
        if (start < end && end - start >= s_.minSpeech) ranges_.emplace_back(start, std::min(end, total_));
    }

    void clearPending() {
        pendingStart_.reset();
        pendingMin_.reset();
    }

    // A reference, so the settings must outlive the scan.
    const SampleSettings& s_;
    const VadThresholds t_;
    const float splitThreshold_;
    const bool useLongestSilence_;
    const std::int64_t total_;

    bool triggered_ = false;
    std::int64_t start_ = 0;
    // Set and cleared together with pendingMin_.
    std::optional<std::int64_t> pendingStart_;
    std::optional<float> pendingMin_;
    std::vector<CandidateSilence> candidates_;
    std::vector<Range> ranges_;
};

// Pads the segments on both sides; neighbours closer than twice the padding share the gap.
void pad(std::vector<Range>& ranges, std::int64_t padding, std::int64_t total) {
    if (ranges.empty()) return;
    ranges.front().first = std::max<std::int64_t>(subtractSaturating(ranges.front().first, padding), 0);
    for (std::size_t i = 0; i + 1 < ranges.size(); ++i) {
        const std::int64_t gap = ranges[i + 1].first - ranges[i].second;
        // With a gap of 4,096 and a padding of 3,000, both sides move 2,048 and meet without
        // overlapping; with a padding of 1,000 they move 1,000 each and a gap of 2,096 stays.
        const std::int64_t move = gap < addSaturating(padding, padding) ? gap / 2 : padding;
        ranges[i].second = std::min(addSaturating(ranges[i].second, move), total);
        ranges[i + 1].first = std::max<std::int64_t>(subtractSaturating(ranges[i + 1].first, move), 0);
    }
    ranges.back().second = std::min(addSaturating(ranges.back().second, padding), total);
    std::vector<Range> kept;
    kept.reserve(ranges.size());
    // Probabilities may cover more samples than `total`, which can leave a range starting past the
    // end; clamping empties it and it is dropped. `start` is clamped first so that the bounds for
    // `end` are in order.
    for (auto [start, end] : ranges) {
        start = std::clamp<std::int64_t>(start, 0, total);
        end = std::clamp<std::int64_t>(end, start, total);
        if (start < end) kept.emplace_back(start, end);
    }
    ranges = std::move(kept);
}

}  // namespace

std::vector<Range> speechSampleRanges(std::span<const float> probabilities, std::int64_t totalSamples,
                                      const VadSegmentationConfig& config, float defaultThreshold) {
    config.validate();
    if (probabilities.empty() || totalSamples <= 0) return {};
    const SampleSettings settings(config);
    RangeScan scan(settings, VadThresholds::derive(config, defaultThreshold), config.silenceThresholdForSplit,
                   config.useMaxPossibleSilenceAtMaxSpeech, totalSamples);
    for (std::size_t i = 0; i < probabilities.size(); ++i)
        scan.chunk(static_cast<std::int64_t>(i) * kChunkSize, probabilities[i]);
    std::vector<Range> ranges = scan.finish();
    // Padding has to wait for the full list, since the distance to the next segment limits it.
    pad(ranges, settings.padding, totalSamples);
    return ranges;
}

std::vector<VadSegment> segmentProbabilities(std::span<const float> probabilities, std::int64_t totalSamples,
                                             const VadSegmentationConfig& config, float defaultThreshold) {
    const auto ranges = speechSampleRanges(probabilities, totalSamples, config, defaultThreshold);
    std::vector<VadSegment> segments;
    segments.reserve(ranges.size());
    for (auto [start, end] : ranges) {
        start = std::clamp<std::int64_t>(start, 0, totalSamples);
        end = std::clamp<std::int64_t>(end, start, totalSamples);
        segments.emplace_back(static_cast<double>(start) / kSampleRate,
                              static_cast<double>(end) / kSampleRate);
    }
    return segments;
}

double roundedSeconds(std::int64_t sampleIndex, int decimals) {
    const double seconds = static_cast<double>(sampleIndex) / kSampleRate;
    // 1.25 seconds at one decimal becomes 12.5, rounds to 13 and gives 1.3. An extreme `decimals`
    // makes the scale infinite or 0, which the next test catches.
    const double scale = std::pow(10.0, decimals);
    // Beyond what a double can scale, the time is as exact as it gets already.
    if (!std::isfinite(scale) || scale == 0 || !std::isfinite(seconds * scale)) return seconds;
    return std::round(seconds * scale) / scale;
}

std::optional<VadStreamEvent> advanceStream(VadStreamState& state, std::int64_t chunkLength,
                                            float probability, const VadSegmentationConfig& config,
                                            float defaultThreshold, bool returnSeconds, int timeResolution) {
    // Checked before anything is written to `state`, so a refused config leaves the stream
    // unchanged.
    config.validate();
    const VadThresholds thresholds = VadThresholds::derive(config, defaultThreshold);
    const std::int64_t padding = samplesOf(config.speechPadding);
    const std::int64_t minSilence = samplesOf(config.minSilenceDuration);
    const std::int64_t n = chunkLength;
    const std::int64_t total = addSaturating(state.processedSamples, n);

    std::optional<VadStreamEvent> event;
    auto make = [&](VadStreamEvent::Kind kind, std::int64_t position) {
        // Padding can reach back before the first sample of the stream; such a position becomes 0.
        const std::int64_t index = std::max<std::int64_t>(position, 0);
        std::optional<double> time;
        if (returnSeconds) time = roundedSeconds(index, timeResolution);
        event = VadStreamEvent{kind, index, time};
    };

    if (probability >= thresholds.speech) {
        // The position is this chunk's start less the padding: with 8,192 samples processed, a
        // chunk of 4,096 and a padding of 1,024, it is 12,288 - 1,024 - 4,096 = 7,168.
        if (!state.triggered)
            make(VadStreamEvent::Kind::speechStart,
                 subtractSaturating(subtractSaturating(total, padding), n));
        state.triggered = true;
        state.tempEndSample.reset();
    } else if (probability < thresholds.silence && state.triggered) {
        // Holds the end of the first silent chunk, so silence is counted from there. For equal
        // chunks of 4,096, a first silent chunk at 20,480 stores 24,576, and with a padding of
        // 1,024 the end event lies at 24,576 + 1,024 - 4,096 = 21,504, which is that chunk's start
        // plus the padding.
        if (!state.tempEndSample) state.tempEndSample = total;
        if (subtractSaturating(total, *state.tempEndSample) >= minSilence) {
            make(VadStreamEvent::Kind::speechEnd,
                 subtractSaturating(addSaturating(*state.tempEndSample, padding), n));
            state.triggered = false;
            state.tempEndSample.reset();
        }
    }
    state.processedSamples = total;
    return event;
}

}  // namespace aurelon::vad
