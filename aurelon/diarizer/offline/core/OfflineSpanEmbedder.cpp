/*
 * Builds an extractor on demand and passes span requests to it, with one mutex covering both
 * steps.
 */
#include "aurelon/diarizer/offline/core/OfflineSpanEmbedder.h"

#include "aurelon/diarizer/offline/extraction/OfflineEmbeddingExtractor.h"

namespace aurelon {

OfflineSpanEmbedder::OfflineSpanEmbedder(OfflineDiarizerModels models, OfflineDiarizerConfig config)
    : models_(std::move(models)), config_(std::move(config)) {}

// Defined here because destroying the unique_ptr needs the complete extractor type, which the
// header only forward-declares.
OfflineSpanEmbedder::~OfflineSpanEmbedder() = default;

std::vector<std::vector<float>> OfflineSpanEmbedder::embedSpans(
    const AudioSampleSource& audioSource, const std::vector<std::pair<double, double>>& spans,
    std::stop_token stop) {
    std::lock_guard lock(mutex_);
    // If construction throws, extractor_ stays null and the next call tries again.
    if (!extractor_)
        extractor_ = std::make_unique<OfflineEmbeddingExtractor>(models_.fbankModel, models_.embeddingModel,
                                                                 std::nullopt, config_);
    return extractor_->embedSpans(audioSource, spans, stop);
}

bool OfflineSpanEmbedder::hasExtractor() const {
    // Waits for a running embedSpans, which holds this mutex until its predictions end.
    std::lock_guard lock(mutex_);
    return extractor_ != nullptr;
}

}  // namespace aurelon
