#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace aurelon {

// Frames where the segmentation hears exactly one speaker but no cluster claims them: finds such
// runs on the reconstruction's frame grid, and picks the cluster whose centroid is closest in
// direction to a fresh embedding of a run's audio.
struct ZeroVoteReembedder {
    ZeroVoteReembedder() = delete;

    // A half-open range of frame indices.
    struct FrameRange {
        std::int64_t start = 0;
        std::int64_t end = 0;
        bool operator==(const FrameRange&) const = default;
    };

    struct Assignment {
        std::int64_t clusterIndex = 0;  // the centroid with the highest cosine
        std::vector<double> cosines;    // the cosine with every centroid, in centroid order
        bool operator==(const Assignment&) const = default;
    };

    // The runs of zero-vote frames (speaker count exactly 1, every activation sum exactly 0, an
    // empty row counting as all zero) over the first min(counts, sums) frames, in order, that last
    // at least minDurationSeconds. A frame duration that is not positive gives no runs.
    static std::vector<FrameRange> detectRuns(const std::vector<std::int64_t>& speakerCountPerFrame,
                                              const std::vector<std::vector<double>>& activationSums,
                                              double frameDuration, double minDurationSeconds);

    // The centroid with the strictly highest cosine to the embedding (ties to the lower index), or
    // nothing when the embedding or the centroid list is empty, the embedding is not finite, or any
    // centroid has another length or a cosine that is not finite (a zero vector, say). There is no
    // minimum cosine.
    static std::optional<Assignment> assignment(const std::vector<double>& embedding,
                                                const std::vector<std::vector<double>>& centroids);
};

}  // namespace aurelon
