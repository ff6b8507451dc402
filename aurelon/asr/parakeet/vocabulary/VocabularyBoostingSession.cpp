/*
 * Prepares custom vocabulary boosting once, in the constructor, and then answers from const
 * methods. Construction makes sure each kept term has CTC token ids, then builds the spotter, the
 * size tier and the rescorer from that final term list, in that order. A rescore spots the terms
 * in the audio, hands the log probs and word timings to the rescorer, and attaches the texts of
 * the terms heard. The candidate check applies the same similarity floor but needs no audio.
 */
#include "aurelon/asr/parakeet/vocabulary/VocabularyBoostingSession.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "aurelon/asr/parakeet/ctc/CtcTokenizer.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {

namespace {

const char* const kNoUsableTerms =
    "Vocabulary boosting configured with no usable terms; rescoring will be a no-op";

bool hasCtcTokens(const CustomVocabularyTerm& term) {
    return term.ctcTokenIds && !term.ctcTokenIds->empty();
}

}  // namespace

const VocabularyRescorer::Config& VocabularyBoostingSession::itnDefaultConfig() {
    static const VocabularyRescorer::Config config = [] {
        VocabularyRescorer::Config c;
        c.useAdaptiveThresholds = true;
        c.referenceTokenCount = 3;
        c.shortTermCbwTaperPivot = ContextBiasingConstants::defaultShortTermCbwTaperPivot();
        c.shortTermCbwTaperExponent = ContextBiasingConstants::defaultShortTermCbwTaperExponent();
        // Both rescue similarities are literals here, while the rescorer's default config takes
        // them from ContextBiasingConstants.
        c.spotterRescueMinSimilarity = 0.3f;
        c.spotterRescueMultiWordMinSimilarity = 0.5f;
        c.spotterRescueEnabled = ContextBiasingConstants::defaultSpotterRescueEnabled();
        c.confidentWordBiasGate = false;
        return c;
    }();
    return config;
}

VocabularyBoostingSession::VocabularyBoostingSession(const CustomVocabularyContext& vocabulary,
                                                     const CtcModels& ctcModels,
                                                     std::optional<VocabularyRescorer::Config> config,
                                                     Thresholds thresholds)
    : logger_("VocabBoosting"), vocabulary_(vocabulary), thresholds_(thresholds) {
    // An explicit directory wins over the variant's cache directory. The same path goes to the
    // tokenizer and to the rescorer.
    const std::filesystem::path modelDirectory =
        ctcModels.directory ? *ctcModels.directory : CtcModels::defaultCacheDirectory(ctcModels.variant);

    // True for an empty list as well, so a vocabulary without terms lands here and only warns. The
    // tokenizer is loaded as soon as one term lacks ids.
    if (std::all_of(vocabulary.terms.begin(), vocabulary.terms.end(), hasCtcTokens)) {
        if (vocabulary.terms.empty()) logger_.warning(kNoUsableTerms);
    } else {
        // The terms are spelt in the token ids of the model pair that will score them.
        const auto tokenizer = CtcTokenizer::load(modelDirectory);
        std::vector<CustomVocabularyTerm> kept;
        std::vector<std::string> dropped;
        std::size_t encoded = 0;
        for (const auto& term : vocabulary.terms) {
            // Ids the caller supplied are kept as they are and do not count towards the number
            // logged below.
            if (hasCtcTokens(term)) {
                kept.push_back(term);
                continue;
            }
            auto ids = tokenizer->encode(term.text);
            // Without tokens there is nothing to align with the audio, so the term is left out.
            // Its text is collected so that the warnings follow the summary line.
            if (ids.empty()) {
                dropped.push_back(term.text);
                continue;
            }
            kept.emplace_back(term.text, term.weight, term.aliases, term.tokenIds, std::move(ids),
                              term.minSimilarity);
            ++encoded;
        }
        logger_.info("Tokenized " + std::to_string(encoded) + " vocabulary term(s) with the CTC tokenizer");
        for (const auto& text : dropped)
            logger_.warning("Vocabulary term '" + text + "' produced no CTC tokens; dropped");
        if (kept.empty()) logger_.warning(kNoUsableTerms);
        // From here on the member and the parameter differ: the parameter still holds the dropped
        // terms and lacks the new ids, so the code below has to read vocabulary_.
        vocabulary_.terms = std::move(kept);
    }

    spotter_ =
        std::make_shared<const CtcKeywordSpotter>(ctcModels, static_cast<int>(ctcModels.vocabulary.size()));
    // The tier follows the terms kept, not those given: 12 terms with 3 dropped count as 9.
    vocabSizeConfig_ =
        ContextBiasingConstants::rescorerConfig(static_cast<std::int64_t>(vocabulary_.terms.size()));
    rescorer_ = std::make_shared<const VocabularyRescorer>(VocabularyRescorer::create(
        spotter_, vocabulary_, config ? *config : VocabularyRescorer::Config::defaultConfig(),
        modelDirectory));
}

// An explicit boost or similarity replaces the tier's, then the vocabulary's floor may raise the
// similarity but never lowers it. With a floor of 0.52, a tier value of 0.55 stays, while an
// explicit 0.3 becomes 0.52.
VocabularyBoostingSession::RescoreParameters VocabularyBoostingSession::rescoreParameters(
    const Thresholds& thresholds, const ContextBiasingConstants::VocabSizeConfig& sizeConfig,
    float vocabularyFloor) {
    return {thresholds.cbw.value_or(sizeConfig.cbw),
            std::max(thresholds.minSimilarity.value_or(sizeConfig.minSimilarity), vocabularyFloor),
            thresholds.marginSeconds};
}

std::vector<std::string> VocabularyBoostingSession::detectedTermTexts(
    const std::vector<CtcKeywordSpotter::KeywordDetection>& detections, float minScore) {
    std::vector<const CtcKeywordSpotter::KeywordDetection*> ordered;
    for (const auto& detection : detections) ordered.push_back(&detection);
    // Stable, so detections with the same start time keep their input order, which decides whose
    // spelling is listed.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto* a, const auto* b) { return a->startTime < b->startTime; });
    std::vector<std::string> texts;
    std::set<std::string> seen;
    for (const auto* detection : ordered) {
        // The negated comparison also drops a NaN score; a plain "less than" test would be false
        // for NaN and let it through.
        if (!(detection->score >= minScore)) continue;
        // Tested after the score, so a detection too weak to be listed does not use up the
        // spelling for a stronger one later.
        if (!seen.insert(platform::foundation::unicode::lowercased(detection->term.text)).second) continue;
        texts.push_back(detection->term.text);
    }
    return texts;
}

std::optional<VocabularyRescorer::RescoreOutput> VocabularyBoostingSession::rescore(
    const std::string& text, const std::vector<TokenTiming>& tokenTimings,
    const std::vector<float>& audioSamples) const {
    // Comes before the spotter call, so missing input costs no model run and logs nothing.
    if (tokenTimings.empty() || audioSamples.empty()) return std::nullopt;

    CtcKeywordSpotter::SpotKeywordsResult spotted;
    try {
        spotted = spotter_->spotKeywordsWithLogProbs(audioSamples, vocabulary_, std::nullopt);
    } catch (const std::exception& error) {
        logger_.warning(std::string("Vocabulary rescoring failed: ") + error.what());
        return std::nullopt;
    }
    if (spotted.logProbs.empty()) {
        logger_.debug("Vocabulary rescoring skipped: no log probs from CTC");
        return std::nullopt;
    }

    const auto parameters = rescoreParameters(thresholds_, vocabSizeConfig_, vocabulary_.minSimilarity);
    const auto wordTimings = VocabularyRescorer::buildWordTimings(tokenTimings);
    auto output = rescorer_->rescore(text, wordTimings, spotted.logProbs, spotted.frameDuration,
                                     parameters.cbw, parameters.marginSeconds, parameters.minSimilarity);
    // Does not depend on what the rescorer decided: a term already spelt correctly gives no
    // replacement but still counts as heard.
    auto detected = detectedTermTexts(spotted.detections, thresholds_.detectionMinScore);

    if (output.wasModified) {
        logger_.info("Vocabulary rescoring applied " + std::to_string(output.replacements.size()) +
                     " replacement(s)");
        for (const auto& replacement : output.replacements) {
            if (!replacement.shouldReplace) continue;
            logger_.debug("  '" + replacement.originalWord + "' \u2192 '" +
                          replacement.replacementWord.value_or("") + "'");
        }
        output.detectedTerms = std::move(detected);
        return output;
    }
    // Terms were heard but nothing was rewritten: the input text goes back unchanged with
    // wasModified false, so the caller still learns the terms.
    if (!detected.empty()) {
        return VocabularyRescorer::RescoreOutput{text, std::move(output.replacements), false,
                                                 std::move(detected)};
    }
    return std::nullopt;
}

bool VocabularyBoostingSession::hasCTCRescoringCandidates(
    const std::string& text, const std::vector<TokenTiming>& tokenTimings) const {
    // Has to give the same floor as rescoreParameters. A higher one here could deny candidates
    // that rescore would go on to replace.
    const float minSimilarity = std::max(vocabulary_.minSimilarity,
                                         thresholds_.minSimilarity.value_or(vocabSizeConfig_.minSimilarity));
    return rescorer_->hasCTCRescoringCandidates(text, tokenTimings, minSimilarity);
}

}  // namespace aurelon
