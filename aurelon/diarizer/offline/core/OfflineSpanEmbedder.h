#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

#include "aurelon/diarizer/offline/core/OfflineDiarizerConfig.h"
#include "aurelon/diarizer/offline/core/OfflineDiarizerModels.h"

namespace aurelon {

class AudioSampleSource;
class OfflineEmbeddingExtractor;

// Embeds arbitrary time spans of a recording with the installed models (256 values per span, no
// PLDA). Calls run one at a time; the extractor is made on the first call and kept, so concurrent
// callers share one.
class OfflineSpanEmbedder {
public:
    OfflineSpanEmbedder(OfflineDiarizerModels models, OfflineDiarizerConfig config);
    ~OfflineSpanEmbedder();
    OfflineSpanEmbedder(const OfflineSpanEmbedder&) = delete;
    OfflineSpanEmbedder& operator=(const OfflineSpanEmbedder&) = delete;

    // One embedding per half-open span of seconds, in span order; the extractor's errors (invalidSpan
    // among them) pass through unchanged and leave a made extractor in place.
    std::vector<std::vector<float>> embedSpans(const AudioSampleSource& audioSource,
                                               const std::vector<std::pair<double, double>>& spans,
                                               std::stop_token stop = {});

    // Whether the first call has made the extractor.
    bool hasExtractor() const;

private:
    mutable std::mutex mutex_;
    OfflineDiarizerModels models_;
    OfflineDiarizerConfig config_;
    std::unique_ptr<OfflineEmbeddingExtractor> extractor_;
};

}  // namespace aurelon
