#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "aurelon/shared/AppLogger.h"
#include "platform/foundation/Signposter.h"

namespace aurelon {

// The first partition of the training embeddings, which VBx then refines: the embeddings are
// L2-normalised, joined bottom-up by centroid linkage, and the dendrogram is cut at a distance
// threshold. Clusters are numbered 0, 1, 2, ... in order of first appearance. Never throws: a failed
// linkage leaves every embedding in its own cluster, with an error line.
struct AHCClustering {
    AppLogger logger{"OfflineAHC"};
    platform::foundation::Signposter signposter{
        "com.aurelon.diarization", std::string(platform::foundation::Signposter::pointsOfInterest)};

    // One label per embedding, in input order. The threshold is a Euclidean distance between unit
    // vectors: NaN disables merging (t = 0) and values outside [0, 2] are clamped, each with a
    // warning. Embeddings of unequal length are refused with an error line and left unmerged.
    std::vector<std::int64_t> cluster(const std::vector<std::vector<double>>& embeddingFeatures,
                                      double threshold) const;
};

}  // namespace aurelon
