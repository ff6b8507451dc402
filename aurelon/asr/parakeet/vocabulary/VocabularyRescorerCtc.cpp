// The rescorer's links to the CTC side: the tokenizer it loads and encodes with, and the spotter it
// scores and spots with.

#include <algorithm>
#include <climits>

#include "aurelon/asr/parakeet/ctc/CtcKeywordSpotter.h"
#include "aurelon/asr/parakeet/ctc/CtcTokenizer.h"
#include "aurelon/asr/parakeet/vocabulary/VocabularyRescorer.h"

namespace aurelon {

namespace {

int clampedFrame(std::int64_t frame) {
    return static_cast<int>(std::clamp<std::int64_t>(frame, INT_MIN, INT_MAX));
}

}  // namespace

VocabularyRescorer VocabularyRescorer::create(std::shared_ptr<const CtcKeywordSpotter> spotter,
                                              CustomVocabularyContext vocabulary, Config config,
                                              std::optional<std::filesystem::path> ctcModelDirectory) {
    // Without a folder, the tokenizer comes from the spotter's own model pair, so a 0.6B pair is
    // never scored with the 110M tokenizer; only a rescorer without a spotter falls back to it.
    std::filesystem::path directory;
    if (ctcModelDirectory) {
        directory = *ctcModelDirectory;
    } else if (spotter) {
        const auto& models = spotter->models();
        directory = models.directory ? *models.directory : CtcModels::defaultCacheDirectory(models.variant);
    } else {
        directory = CtcTokenizer::defaultDirectory();
    }
    auto tokenizer = CtcTokenizer::load(directory);
    return VocabularyRescorer(std::move(spotter), std::move(vocabulary), config, std::move(tokenizer));
}

VocabularyRescorer::ConstrainedScore VocabularyRescorer::constrainedScore(const CtcLogProbs& logProbs,
                                                                          const std::vector<int>& tokens,
                                                                          std::int64_t startFrame,
                                                                          std::int64_t endFrame) const {
    const auto result =
        spotter_->ctcWordSpotConstrained(logProbs, tokens, clampedFrame(startFrame), clampedFrame(endFrame));
    return {result.score, result.startFrame, result.endFrame};
}

std::optional<std::vector<int>> VocabularyRescorer::encode(const std::string& text,
                                                           bool withWordBoundary) const {
    if (!ctcTokenizer_) return std::nullopt;
    return withWordBoundary ? ctcTokenizer_->encode(text) : ctcTokenizer_->encodeWithoutBoundary(text);
}

std::vector<VocabularyRescorer::SpottedTerm> VocabularyRescorer::spotInLogProbs(const CtcLogProbs& logProbs,
                                                                                double frameDuration,
                                                                                float minScore) const {
    std::vector<SpottedTerm> spotted;
    for (auto& detection :
         spotter_->spotKeywordsFromLogProbs(logProbs, frameDuration, vocabulary_, minScore).detections) {
        spotted.push_back(
            {std::move(detection.term), detection.score, detection.startTime, detection.endTime});
    }
    return spotted;
}

}  // namespace aurelon
