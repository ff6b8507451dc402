#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "aurelon/diarizer/core/DiarizerTypes.h"
#include "aurelon/diarizer/offline/core/OfflineDiarizationTypes.h"
#include "aurelon/diarizer/offline/core/OfflineDiarizerConfig.h"
#include "aurelon/shared/AppLogger.h"

namespace aurelon {

// Turns the per-window cluster decisions of a whole-recording run back into one timeline: the
// windows' per-frame speaker activity is projected onto a global frame grid, the number of speakers
// per frame is estimated from the averaged activity, that many clusters are picked per frame by
// their mean activation, and runs of frames become speaker segments, which are merged across short
// gaps, filtered by length and optionally made exclusive. Never throws.
struct OfflineReconstruction {
    // An embedding of the audio between two times (seconds), or nothing when it failed.
    using SpanEmbedder = std::function<std::optional<std::vector<float>>(double, double)>;

    OfflineDiarizerConfig config;
    AppLogger logger{"OfflineReconstruction"};

    // hardClusters: per window and local slot a cluster index in [0, centroids) or -2. Segments come
    // in timeline order: by start, then end, then speaker id as text ("S10" before "S2"). Geometry
    // that cannot form a grid (no windows or frames, a frame duration that is not positive, offsets
    // that are not finite or a grid beyond 2^31 frames) gives no segments.
    std::vector<TimedSpeakerSegment> buildSegments(const SegmentationOutput& segmentation,
                                                   const std::vector<std::vector<std::int64_t>>& hardClusters,
                                                   const std::vector<std::vector<double>>& centroids,
                                                   const SpanEmbedder& spanEmbedder = {}) const;

    // Each speaker's mean segment embedding. A segment whose embedding length differs from the
    // speaker's first one is left out of the mean, with an error line.
    std::map<std::string, std::vector<float>> buildSpeakerDatabase(
        const std::vector<TimedSpeakerSegment>& segments) const;

    // Joins neighbouring segments (in timeline order) of one speaker whose gap is at most
    // `gapThreshold` seconds; overlaps always join.
    static std::vector<TimedSpeakerSegment> mergeSegments(std::vector<TimedSpeakerSegment> segments,
                                                          double gapThreshold);
    // Drops segments shorter than the configured minimum; trims overlaps when configured.
    std::vector<TimedSpeakerSegment> sanitize(std::vector<TimedSpeakerSegment> segments) const;
    // Trims every segment to start after the previous kept one ends; drops what is left too short.
    std::vector<TimedSpeakerSegment> excludeOverlaps(const std::vector<TimedSpeakerSegment>& segments) const;

    // Stable sort in timeline order.
    static void sortInTimelineOrder(std::vector<TimedSpeakerSegment>& segments);
    // "S" followed by the cluster index + 1.
    static std::string speakerId(std::int64_t cluster);
};

}  // namespace aurelon
