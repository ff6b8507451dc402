/*
 * Finds stretches of frames that have one counted speaker but no cluster activation, and matches
 * an embedding to the nearest centroid by cosine. The two steps share no state: the caller takes a
 * range from detectRuns, obtains an embedding for it, and passes that to assignment.
 */
#include "aurelon/diarizer/offline/utils/ZeroVoteReembedder.h"

#include <algorithm>
#include <cmath>

#include "platform/foundation/CompilerWarnings.h"

namespace aurelon {

std::vector<ZeroVoteReembedder::FrameRange> ZeroVoteReembedder::detectRuns(
    const std::vector<std::int64_t>& speakerCountPerFrame,
    const std::vector<std::vector<double>>& activationSums, double frameDuration, double minDurationSeconds) {
    std::vector<FrameRange> runs;
    const std::size_t n = std::min(speakerCountPerFrame.size(), activationSums.size());
    // Written as a negation so that a NaN duration is rejected too.
    if (!(frameDuration > 0) || n == 0) return runs;
    const auto keep = [&](std::int64_t start, std::int64_t end) {
        // A run of exactly the minimum is kept: 2 frames of 0.5 s pass a minimum of 1.0 s.
        if (frameDuration * static_cast<double>(end - start) >= minDurationSeconds)
            runs.push_back({start, end});
    };
    // Holds the first frame of the current run, and is empty between runs.
    std::optional<std::int64_t> open;
    for (std::size_t i = 0; i < n; ++i) {
        const auto& sums = activationSums[i];
        // A NaN is not zero, so it claims the frame.
        const bool zeroVote = speakerCountPerFrame[i] == 1 &&
                              std::all_of(sums.begin(), sums.end(), [](double v) { return v == 0.0; });
        if (zeroVote && !open) open = static_cast<std::int64_t>(i);
        if (!zeroVote && open) {
            // Frame i is the first one outside the run, which makes it the exclusive end.
            keep(*open, static_cast<std::int64_t>(i));
            open.reset();
        }
    }
    // A run that reaches the last shared frame meets no frame that closes it in the loop, so it is
    // closed at n.
    VOXTIL_GCC12_OPTIONAL_BEGIN
    if (open) keep(*open, static_cast<std::int64_t>(n));
    VOXTIL_GCC12_WARNINGS_END
    return runs;
}

std::optional<ZeroVoteReembedder::Assignment> ZeroVoteReembedder::assignment(
    const std::vector<double>& embedding, const std::vector<std::vector<double>>& centroids) {
    if (embedding.empty() || centroids.empty()) return std::nullopt;
    if (!std::all_of(embedding.begin(), embedding.end(), [](double v) { return std::isfinite(v); }))
        return std::nullopt;
    double embeddingSquares = 0;
    for (const double v : embedding) embeddingSquares += v * v;
    Assignment result;
    result.cosines.reserve(centroids.size());
    for (std::size_t c = 0; c < centroids.size(); ++c) {
        const auto& centroid = centroids[c];
        // One unusable centroid discards the cosines already gathered, so a result always covers
        // the full list.
        if (centroid.size() != embedding.size()) return std::nullopt;
        double dot = 0, centroidSquares = 0;
        for (std::size_t d = 0; d < embedding.size(); ++d) {
            dot += embedding[d] * centroid[d];
            centroidSquares += centroid[d] * centroid[d];
        }
        // A zero vector on either side gives 0 / 0 = NaN, caught by the next check.
        const double cosine = dot / std::sqrt(embeddingSquares * centroidSquares);
        if (!std::isfinite(cosine)) return std::nullopt;
        // The first centroid has no earlier cosine to compare with and wins by default; the strict
        // comparison keeps the lower index on a tie.
        if (c > 0 && cosine > result.cosines[static_cast<std::size_t>(result.clusterIndex)])
            result.clusterIndex = static_cast<std::int64_t>(c);
        result.cosines.push_back(cosine);
    }
    return result;
}

}  // namespace aurelon
