/*
 * Turns per-window speaker weights and cluster labels into one timeline of speaker segments.
 * buildSegments lays the overlapping windows onto a global frame grid, averages what they say,
 * decides how many speakers each frame has and picks that many clusters, optionally corrects
 * stretches without votes through the span embedder, and then turns runs of frames into segments.
 * Those pass through mergeSegments, which closes short gaps, and then through sanitize, which
 * drops short segments and can remove overlaps. The order matters, since fragments are joined
 * before their length is judged. buildSpeakerDatabase works on a finished segment list and
 * averages the embeddings per speaker.
 */
#include "aurelon/diarizer/offline/utils/OfflineReconstruction.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "aurelon/diarizer/offline/utils/ZeroVoteReembedder.h"
#include "aurelon/shared/DecimalText.h"

namespace aurelon {

namespace {

// A grid this long would not fit the working arrays anyway; such input is malformed.
constexpr double kMaxGlobalFrames = 2147483647.0;

// A run of consecutive frames in which one cluster is active. `end` is the end of the last frame
// added, and scoreSum / frameCount becomes the quality of the segment.
struct Accumulator {
    double start = 0;
    double end = 0;
    double scoreSum = 0;
    std::int64_t frameCount = 0;
};

float clampUnit(double value) {
    if (!(value > 0)) return 0.0f;  // NaN counts as no confidence
    return static_cast<float>(std::min(value, 1.0));
}

std::vector<float> toFloats(const std::vector<double>& values) {
    return std::vector<float>(values.begin(), values.end());
}

}  // namespace

// Clusters count from zero and names from one, so cluster 0 is "S1" and cluster 11 is "S12". Names
// compare as text, which puts "S10" before "S2".
std::string OfflineReconstruction::speakerId(std::int64_t cluster) {
    std::string id = std::to_string(cluster + 1);
    id.insert(id.begin(), 'S');
    return id;
}

// Orders by start, then end, then speaker name, so the result does not depend on the order in
// which segments were emitted. The merging and overlap steps rely on this order.
void OfflineReconstruction::sortInTimelineOrder(std::vector<TimedSpeakerSegment>& segments) {
    std::stable_sort(segments.begin(), segments.end(),
                     [](const TimedSpeakerSegment& a, const TimedSpeakerSegment& b) {
                         if (a.startTimeSeconds != b.startTimeSeconds)
                             return a.startTimeSeconds < b.startTimeSeconds;
                         if (a.endTimeSeconds != b.endTimeSeconds) return a.endTimeSeconds < b.endTimeSeconds;
                         return a.speakerId < b.speakerId;
                     });
}

// Returns an empty list for input it cannot place in time. Labels, offsets and weights may cover
// fewer windows than numChunks; the missing parts are handled window by window below.
std::vector<TimedSpeakerSegment> OfflineReconstruction::buildSegments(
    const SegmentationOutput& segmentation, const std::vector<std::vector<std::int64_t>>& hardClusters,
    const std::vector<std::vector<double>>& centroids, const SpanEmbedder& spanEmbedder) const {
    const double dt = segmentation.frameDuration;
    const std::int64_t numChunks = segmentation.numChunks;
    const std::int64_t numFrames = segmentation.numFrames;
    // Written as !(dt > 0) so that a NaN duration is rejected as well; dt is a divisor further
    // down.
    if (numChunks <= 0 || numFrames <= 0 || !(dt > 0)) return {};

    // Windows beyond the end of the offset list are placed end to end, at their index times the
    // window duration.
    const auto offsetOf = [&](std::int64_t chunk) {
        return chunk < static_cast<std::int64_t>(segmentation.chunkOffsets.size())
                   ? segmentation.chunkOffsets[static_cast<std::size_t>(chunk)]
                   : static_cast<double>(chunk) * config.segmentation.windowDurationSeconds;
    };
    double globalEnd = 0;
    for (std::int64_t u = 0; u < numChunks; ++u) {
        const double offset = offsetOf(u);
        // A single bad start gives up the whole result, because the grid length and the frame
        // positions are computed from these values.
        if (!std::isfinite(offset)) {
            logger.error("Window " + std::to_string(u) +
                         " has a start that is not a finite number; no segments built");
            return {};
        }
        globalEnd = std::max(globalEnd, offset + dt * static_cast<double>(numFrames));
    }
    const double frameSpan = std::ceil(globalEnd / dt);
    // Tested before the conversion to an integer, which is undefined for a double out of range.
    // The negated form also catches NaN.
    if (!(frameSpan <= kMaxGlobalFrames)) {
        logger.error("The windows span too many frames to reconstruct (" + shortestDecimal(frameSpan) +
                     "); no segments built");
        return {};
    }
    // The grid covers the time from zero to the end of the latest window. With dt = 0.5 and four
    // frames per window, windows at 0 and 1 s end at 3 s and give 6 frames.
    const std::int64_t T = std::max<std::int64_t>(1, static_cast<std::int64_t>(frameSpan));
    const std::int64_t K = static_cast<std::int64_t>(centroids.size());
    // At least one column is kept even without centroids, so frames labelled 0 can still form
    // segments, though with an empty embedding.
    const std::int64_t Kp = std::max<std::int64_t>(K, 1);
    // Row-major by frame: the values of one frame are adjacent, which the copy of rows for the
    // re-embedding step relies on.
    const auto cell = [Kp](std::int64_t t, std::int64_t k) { return static_cast<std::size_t>(t * Kp + k); };

    std::vector<double> activationSum(static_cast<std::size_t>(T * Kp), 0.0);
    std::vector<double> activationCount(static_cast<std::size_t>(T * Kp), 0.0);
    std::vector<double> speakerCountSum(static_cast<std::size_t>(T), 0.0);
    std::vector<double> coverage(static_cast<std::size_t>(T), 0.0);
    std::vector<double> best(static_cast<std::size_t>(Kp), 0.0);
    // Stands in for windows without labels. Negative labels are skipped, so such a window still
    // counts toward the number of speakers but votes for no cluster.
    const std::vector<std::int64_t> noLabels(
        static_cast<std::size_t>(std::max<std::int64_t>(0, segmentation.numSpeakers)), -2);

    // Projection of every window frame onto the global grid.
    for (std::int64_t u = 0; u < numChunks; ++u) {
        if (u >= static_cast<std::int64_t>(segmentation.speakerWeights.size())) break;
        const auto& frames = segmentation.speakerWeights[static_cast<std::size_t>(u)];
        if (frames.empty()) continue;
        const auto& labels = u < static_cast<std::int64_t>(hardClusters.size())
                                 ? hardClusters[static_cast<std::size_t>(u)]
                                 : noLabels;
        const double offset = offsetOf(u);
        for (std::size_t d = 0; d < frames.size(); ++d) {
            const auto& weights = frames[d];
            // Rounds to the nearest grid frame. With dt = 10/589 a window at 2 s starts at 117.8
            // frames, so its frame 0 goes to grid frame 118 and its frame 1 to 119. The clamp then
            // keeps rounding or a negative start from leaving the grid.
            const double position = std::round((offset + dt * static_cast<double>(d)) / dt);
            const std::int64_t t =
                static_cast<std::int64_t>(std::clamp(position, 0.0, static_cast<double>(T - 1)));
            std::fill(best.begin(), best.end(), 0.0);
            const std::size_t slots = std::min(labels.size(), weights.size());
            for (std::size_t j = 0; j < slots; ++j) {
                const std::int64_t k = labels[j];
                if (k < 0 || k >= Kp) continue;
                // If two slots of a window carry the same cluster, the larger weight is used.
                // Adding them would count one speaker twice.
                best[static_cast<std::size_t>(k)] =
                    std::max(best[static_cast<std::size_t>(k)], static_cast<double>(weights[j]));
            }
            // Adds up all slots, including those without a usable label, because the number of
            // speakers is estimated separately from who they are.
            double frameSum = 0;
            for (const float w : weights) frameSum += static_cast<double>(w);
            speakerCountSum[static_cast<std::size_t>(t)] += frameSum;
            coverage[static_cast<std::size_t>(t)] += 1;
            for (std::int64_t k = 0; k < Kp; ++k) {
                // Zero weights are left out of the divisor as well, so the mean covers just the
                // windows that heard the cluster. Weights 1, 1 and 0 from three windows give 1.0
                // and not 0.67.
                if (best[static_cast<std::size_t>(k)] > 0) {
                    activationSum[cell(t, k)] += best[static_cast<std::size_t>(k)];
                    activationCount[cell(t, k)] += 1;
                }
            }
        }
    }

    std::vector<double> mean(activationSum.size(), 0.0);
    for (std::size_t i = 0; i < mean.size(); ++i)
        if (activationCount[i] != 0) mean[i] = activationSum[i] / activationCount[i];

    // Speakers per frame: the averaged expected count, halves to even.
    const std::int64_t countCap = std::min(std::max<std::int64_t>(0, segmentation.numSpeakers), Kp);
    std::vector<std::int64_t> speakerCount(static_cast<std::size_t>(T), 0);
    std::map<std::int64_t, std::int64_t> histogram;
    for (std::int64_t t = 0; t < T; ++t) {
        const double c = coverage[static_cast<std::size_t>(t)];
        // Frames that no window reached keep a count of zero and do not enter the histogram.
        if (!(c > 0)) continue;
        // Five windows whose weights sum to 7 give 1.4, hence one speaker. Under the default
        // rounding mode 0.5 becomes 0 and 1.5 becomes 2.
        const double expected = std::nearbyint(speakerCountSum[static_cast<std::size_t>(t)] / c);
        // The NaN test comes first because clamp would pass NaN through to the integer conversion.
        const double clamped =
            std::isnan(expected) ? 0.0 : std::clamp(expected, 0.0, static_cast<double>(countCap));
        speakerCount[static_cast<std::size_t>(t)] = static_cast<std::int64_t>(clamped);
        ++histogram[speakerCount[static_cast<std::size_t>(t)]];
    }
    if (!histogram.empty()) {
        std::string line = "Speaker-count histogram ";
        bool first = true;
        for (const auto& [value, frames] : histogram) {
            if (!first) line += ", ";
            first = false;
            line += std::to_string(value) + ":" + std::to_string(frames);
        }
        logger.debug(line);
    }

    // The strongest clusters of every frame; equal means keep ascending cluster order.
    std::vector<std::vector<std::int64_t>> perFrameClusters(static_cast<std::size_t>(T));
    std::vector<std::int64_t> order(static_cast<std::size_t>(Kp));
    for (std::int64_t t = 0; t < T; ++t) {
        const std::int64_t count = std::min(speakerCount[static_cast<std::size_t>(t)], Kp);
        if (count < 1) continue;
        // Reset for each frame, since the stable sort can only break ties by cluster number if it
        // starts from ascending order. A frame with a count of 1 and no votes has all means at
        // zero and therefore falls to cluster 0.
        for (std::int64_t k = 0; k < Kp; ++k) order[static_cast<std::size_t>(k)] = k;
        std::stable_sort(order.begin(), order.end(),
                         [&](std::int64_t a, std::int64_t b) { return mean[cell(t, a)] > mean[cell(t, b)]; });
        perFrameClusters[static_cast<std::size_t>(t)].assign(order.begin(), order.begin() + count);
    }

    // Tie-break picks like that carry no evidence. Here the span embedder is asked for an
    // embedding of the whole stretch, and the run is given to a cluster chosen by comparing it
    // with the centroids.
    if (config.zeroVoteReembed.enabled && spanEmbedder && K > 0) {
        std::vector<std::vector<double>> sums(static_cast<std::size_t>(T));
        for (std::int64_t t = 0; t < T; ++t)
            sums[static_cast<std::size_t>(t)].assign(
                activationSum.begin() + static_cast<std::ptrdiff_t>(cell(t, 0)),
                activationSum.begin() + static_cast<std::ptrdiff_t>(cell(t, 0) + Kp));
        const auto runs =
            ZeroVoteReembedder::detectRuns(speakerCount, sums, dt, config.zeroVoteReembed.minDurationSeconds);
        for (const auto& run : runs) {
            // The run is half-open: with dt = 0.02, frames 50 to 99 have end 100 and span 1.00 to
            // 2.00 s.
            const double from = dt * static_cast<double>(run.start);
            const double to = dt * static_cast<double>(run.end);
            std::string span(1, '[');
            span += fixedDecimal(from, 2);
            span += "s\u2013";
            span += fixedDecimal(to, 2);
            span += "s]";
            const auto embedding = spanEmbedder(from, to);
            std::optional<ZeroVoteReembedder::Assignment> assignment;
            if (embedding)
                assignment = ZeroVoteReembedder::assignment(
                    std::vector<double>(embedding->begin(), embedding->end()), centroids);
            // Reached both when no embedding was returned and when no assignment could be made
            // from it. The run then keeps its earlier picks.
            if (!assignment) {
                logger.warning("Zero-vote re-embed " + span +
                               ": embedding failed; keeping tie-break assignment");
                continue;
            }
            // Replaces the whole pick list, so a frame in the run ends up with exactly one speaker
            // even if its count was higher.
            for (std::int64_t f = run.start; f < run.end; ++f)
                perFrameClusters[static_cast<std::size_t>(f)] = {assignment->clusterIndex};
            std::string cosines;
            for (std::size_t i = 0; i < assignment->cosines.size(); ++i) {
                if (i > 0) cosines += ", ";
                cosines += fixedDecimal(assignment->cosines[i], 3);
            }
            logger.info("Zero-vote re-embed " + span + ": assigned " + speakerId(assignment->clusterIndex) +
                        " (cosines [" + cosines + "])");
        }
    }

    // Runs of frames become segments.
    std::vector<TimedSpeakerSegment> segments;
    // Used when k has no centroid. As the grid has max(K, 1) columns, this happens only with K =
    // 0, and the vector is then empty.
    const std::vector<float> noCentroid(centroids.empty() ? 0 : centroids.front().size(), 0.0f);
    // The end is passed separately because a run closed by a later frame ends at that frame's
    // start, while one still open after the last frame ends at its own recorded end.
    const auto emit = [&](std::int64_t k, const Accumulator& a, double end) {
        std::vector<float> embedding = k < K ? toFloats(centroids[static_cast<std::size_t>(k)]) : noCentroid;
        const double quality = a.frameCount > 0 ? a.scoreSum / static_cast<double>(a.frameCount) : 0.0;
        segments.emplace_back(speakerId(k), std::move(embedding), static_cast<float>(a.start),
                              static_cast<float>(end), clampUnit(quality));
    };
    // One optional run per cluster, so overlapping speakers are tracked side by side.
    std::vector<std::optional<Accumulator>> open(static_cast<std::size_t>(Kp));
    std::vector<char> present(static_cast<std::size_t>(Kp), 0);
    for (std::int64_t t = 0; t < T; ++t) {
        const double h = dt * static_cast<double>(t);
        const auto& picked = perFrameClusters[static_cast<std::size_t>(t)];
        std::fill(present.begin(), present.end(), 0);
        for (const std::int64_t k : picked) present[static_cast<std::size_t>(k)] = 1;
        // Closes the runs of clusters missing from this frame before the picks are added. With dt
        // = 0.5, a cluster active in frames 2 to 4 opens at 1.0 s and is closed at frame 5 with
        // end 2.5 s.
        for (std::int64_t k = 0; k < Kp; ++k) {
            auto& slot = open[static_cast<std::size_t>(k)];
            if (!slot || present[static_cast<std::size_t>(k)]) continue;
            if (slot->start < h) emit(k, *slot, h);
            slot.reset();
        }
        for (const std::int64_t k : picked) {
            const double score = mean[cell(t, k)];
            auto& slot = open[static_cast<std::size_t>(k)];
            if (slot) {
                slot->end = h + dt;
                slot->scoreSum += score;
                slot->frameCount += 1;
            } else {
                slot = Accumulator{h, h + dt, score, 1};
            }
        }
    }
    // Runs that reach the end of the grid have no later frame to close them, so they are emitted
    // here.
    for (std::int64_t k = 0; k < Kp; ++k) {
        const auto& slot = open[static_cast<std::size_t>(k)];
        if (slot && slot->start < slot->end) emit(k, *slot, slot->end);
    }

    // The larger of the two settings applies, so raising either one joins more segments.
    const double gap =
        std::max(config.postProcessing.minGapDurationSeconds, config.segmentation.minDurationOff);
    return sanitize(mergeSegments(std::move(segments), gap));
}

// Joins neighbours in timeline order that have the same speaker and a gap within the threshold.
// Overlapping segments have a negative gap and join too. Another speaker's segment sorted in
// between prevents the join, however short the gap is.
std::vector<TimedSpeakerSegment> OfflineReconstruction::mergeSegments(
    std::vector<TimedSpeakerSegment> segments, double gapThreshold) {
    std::vector<TimedSpeakerSegment> merged;
    if (segments.empty()) return merged;
    sortInTimelineOrder(segments);
    merged.reserve(segments.size());
    TimedSpeakerSegment current = segments.front();
    for (std::size_t i = 1; i < segments.size(); ++i) {
        const auto& s = segments[i];
        const double gapSeconds =
            static_cast<double>(s.startTimeSeconds) - static_cast<double>(current.endTimeSeconds);
        if (s.speakerId == current.speakerId && gapSeconds <= gapThreshold) {
            const double dA = static_cast<double>(current.endTimeSeconds - current.startTimeSeconds);
            const double dB = static_cast<double>(s.endTimeSeconds - s.startTimeSeconds);
            const double qA = current.qualityScore, qB = s.qualityScore;
            // Weighted by duration: 3 s at 0.9 and 1 s at 0.5 give (2.7 + 0.5) / 4 = 0.8. Two
            // segments of zero length fall back to the plain mean, which avoids a division by
            // zero.
            const double quality = dA + dB > 0 ? (dA * qA + dB * qB) / (dA + dB) : (qA + qB) / 2;
            // The first segment's embedding is kept. Taking the later of the two ends stops a
            // segment contained in the current one from shortening it.
            current =
                TimedSpeakerSegment(current.speakerId, current.embedding, current.startTimeSeconds,
                                    std::max(current.endTimeSeconds, s.endTimeSeconds), clampUnit(quality));
        } else {
            merged.push_back(std::move(current));
            current = s;
        }
    }
    // The loop stores a segment only when the next one does not join it, so the last is still
    // pending here.
    merged.push_back(std::move(current));
    return merged;
}

// A segment must satisfy both minimum lengths, hence the larger of the two. One exactly at the
// limit is kept.
std::vector<TimedSpeakerSegment> OfflineReconstruction::sanitize(
    std::vector<TimedSpeakerSegment> segments) const {
    sortInTimelineOrder(segments);
    const float minimum = std::max(static_cast<float>(config.embedding.minSegmentDurationSeconds),
                                   static_cast<float>(config.segmentation.minDurationOn));
    std::vector<TimedSpeakerSegment> kept;
    kept.reserve(segments.size());
    for (auto& s : segments)
        if (s.endTimeSeconds - s.startTimeSeconds >= minimum) kept.push_back(std::move(s));
    if (config.postProcessing.exclusiveSegments) return excludeOverlaps(kept);
    return kept;
}

// Expects timeline order. The earlier segment keeps its time and a later one is cut to start where
// the last kept segment ends. A segment dropped for being too short does not move that limit.
std::vector<TimedSpeakerSegment> OfflineReconstruction::excludeOverlaps(
    const std::vector<TimedSpeakerSegment>& segments) const {
    const float minimum = static_cast<float>(config.embedding.minSegmentDurationSeconds);
    std::vector<TimedSpeakerSegment> out;
    for (const auto& s : segments) {
        const float v =
            out.empty() ? s.startTimeSeconds : std::max(s.startTimeSeconds, out.back().endTimeSeconds);
        // The first test drops segments lying wholly inside earlier ones, even when the minimum is
        // zero.
        if (!(s.endTimeSeconds > v) || !(s.endTimeSeconds - v >= minimum)) continue;
        const float duration = s.endTimeSeconds - s.startTimeSeconds;
        // Quality shrinks with the part that is left. After a segment of 0 to 5 s, one of 3 to 8 s
        // becomes 5 to 8 s; its share is 3/5, so a quality of 0.8 drops to 0.48.
        const double share =
            duration > 0 ? static_cast<double>(s.endTimeSeconds - v) / static_cast<double>(duration) : 1.0;
        out.emplace_back(s.speakerId, s.embedding, v, s.endTimeSeconds,
                         clampUnit(static_cast<double>(s.qualityScore) * share));
    }
    return out;
}

// Gives the plain mean of each speaker's segment embeddings: a long segment weighs as much as a
// short one, and the result is not normalised again. {1, 0} and {0, 1} give {0.5, 0.5}.
std::map<std::string, std::vector<float>> OfflineReconstruction::buildSpeakerDatabase(
    const std::vector<TimedSpeakerSegment>& segments) const {
    std::map<std::string, std::pair<std::vector<float>, std::int64_t>> sums;
    for (const auto& s : segments) {
        // The first segment of a speaker seeds the sum with a count of one and sets the length
        // that the later ones must match.
        auto [it, inserted] = sums.try_emplace(s.speakerId, s.embedding, 1);
        if (inserted) continue;
        auto& [sum, count] = it->second;
        if (sum.size() != s.embedding.size()) {
            logger.error("Segment of " + s.speakerId + " carries " + std::to_string(s.embedding.size()) +
                         " embedding values, expected " + std::to_string(sum.size()) +
                         "; left out of its mean");
            continue;
        }
        for (std::size_t i = 0; i < sum.size(); ++i) sum[i] += s.embedding[i];
        ++count;
    }
    std::map<std::string, std::vector<float>> database;
    for (auto& [id, entry] : sums) {
        auto& [sum, count] = entry;
        // The count starts at one, so the division is well defined.
        const float scale = 1.0f / static_cast<float>(count);
        for (auto& v : sum) v *= scale;
        database.emplace(id, std::move(sum));
    }
    return database;
}

}  // namespace aurelon
