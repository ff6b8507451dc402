/*
 * Builds, checks and adapts the settings of the offline diarizer. The constructors only store
 * values; validate() throws an OfflineDiarizationError at the first rule that fails, so a config
 * can exist in an invalid state until it is called. The sample counts are computed from the window
 * settings on each call, with conversions that clamp instead of overflowing. The withSpeakers
 * overloads return changed copies and leave the original alone.
 */
#include "aurelon/diarizer/offline/core/OfflineDiarizerConfig.h"

#include <cmath>
#include <limits>

#include "aurelon/diarizer/offline/core/OfflineDiarizationError.h"
#include "aurelon/shared/DecimalText.h"

namespace aurelon {

namespace {

// 2^63: the first double that no longer converts to a 64-bit sample index.
constexpr double kIndexLimit = 9223372036854775808.0;

// Casting a double outside the 64-bit range, or a NaN, to an integer is undefined behaviour, so
// those cases are settled before the cast. The bounds are not symmetric: 2^63 itself does not fit
// and is clamped, while -2^63 is exactly the smallest index and passes through. The cast drops the
// fraction towards zero, so 159999.9 becomes 159999.
std::int64_t truncatedIndex(double value) {
    if (std::isnan(value)) return 0;
    if (value >= kIndexLimit) return std::numeric_limits<std::int64_t>::max();
    if (value < -kIndexLimit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

OfflineDiarizationError invalid(std::string message) {
    return OfflineDiarizationError::invalidConfiguration(std::move(message));
}

}  // namespace

// Parameters carry the same names as the members. In the initializer list the name outside the
// brackets is the member and the one inside is the parameter; in the body a bare name would mean
// the moved-from parameter.
OfflineDiarizerConfig::OfflineDiarizerConfig(Segmentation segmentation, Embedding embedding,
                                             Clustering clustering, VBx vbx, PostProcessing postProcessing,
                                             ZeroVoteReembed zeroVoteReembed, Export exportSettings,
                                             bool exposeChunkEmbeddings)
    : segmentation(std::move(segmentation)),
      embedding(std::move(embedding)),
      clustering(std::move(clustering)),
      vbx(vbx),
      postProcessing(postProcessing),
      zeroVoteReembed(zeroVoteReembed),
      export_(std::move(exportSettings)),
      exposeChunkEmbeddings(exposeChunkEmbeddings) {}

// The flat form spreads its arguments over the nested groups. Settings without a parameter are
// either fixed here or, like the speaker counts, keep the defaults of their group.
OfflineDiarizerConfig::OfflineDiarizerConfig(
    double clusteringThreshold, double Fa, double Fb, double windowDuration, std::int64_t sampleRate,
    double segmentationStepRatio, std::int64_t embeddingBatchSize, bool embeddingExcludeOverlap,
    EmbeddingSkipStrategy embeddingSkipStrategy, double minSegmentDuration, double minGapDuration,
    bool exclusiveSegments, float speechOnsetThreshold, float speechOffsetThreshold,
    double segmentationMinDurationOn, double segmentationMinDurationOff, std::int64_t maxVBxIterations,
    double convergenceTolerance, std::optional<std::string> embeddingExportPath) {
    segmentation.windowDurationSeconds = windowDuration;
    segmentation.sampleRate = sampleRate;
    segmentation.minDurationOn = segmentationMinDurationOn;
    segmentation.minDurationOff = segmentationMinDurationOff;
    segmentation.stepRatio = segmentationStepRatio;
    segmentation.speechOnsetThreshold = speechOnsetThreshold;
    segmentation.speechOffsetThreshold = speechOffsetThreshold;
    // 32 is the largest batch that validate() accepts.
    segmentation.batchSize = 32;
    embedding.batchSize = embeddingBatchSize;
    embedding.excludeOverlap = embeddingExcludeOverlap;
    embedding.minSegmentDurationSeconds = minSegmentDuration;
    embedding.skipStrategy = embeddingSkipStrategy;
    clustering.threshold = clusteringThreshold;
    clustering.warmStartFa = Fa;
    clustering.warmStartFb = Fb;
    clustering.constrainedAssignment = true;
    vbx.maxIterations = maxVBxIterations;
    vbx.convergenceTolerance = convergenceTolerance;
    postProcessing.minGapDurationSeconds = minGapDuration;
    postProcessing.exclusiveSegments = exclusiveSegments;
    zeroVoteReembed = ZeroVoteReembed::disabled();
    export_.embeddingsPath = std::move(embeddingExportPath);
    exposeChunkEmbeddings = false;
}

// A 10 s window at 16000 Hz gives 160000 samples; a fraction of a sample is dropped.
std::int64_t OfflineDiarizerConfig::samplesPerWindow() const {
    return truncatedIndex(segmentation.windowDurationSeconds * static_cast<double>(segmentation.sampleRate));
}

// Starts from the truncated window length, so the step is a share of the samples really cut:
// 160000 at a ratio of 0.2 gives 32000. A tiny product such as 3 x 0.25 truncates to 0 and is
// raised to 1, because a step of 0 would never move the window forward.
std::int64_t OfflineDiarizerConfig::samplesPerStep() const {
    const std::int64_t step =
        truncatedIndex(static_cast<double>(samplesPerWindow()) * segmentation.stepRatio);
    return step < 1 ? 1 : step;
}

void OfflineDiarizerConfig::validate() const {
    // Each condition is the one that must hold, so a NaN fails its rule.
    const auto& seg = segmentation;
    // Written as a negated condition on purpose: `threshold <= 0 || threshold > 2` would be false
    // for a NaN and let it through.
    if (!(clustering.threshold > 0 && clustering.threshold <= 2))
        throw invalid("clustering.threshold must be within (0, 2], got " +
                      shortestDecimal(clustering.threshold));
    if (!(clustering.warmStartFa > 0 && clustering.warmStartFb > 0))
        throw invalid(
            "clustering warm-start Fa/Fb must be positive (Fa=" + shortestDecimal(clustering.warmStartFa) +
            ", Fb=" + shortestDecimal(clustering.warmStartFb) + ")");
    if (!(seg.windowDurationSeconds > 0))
        throw invalid("segmentation.windowDurationSeconds must be positive, got " +
                      shortestDecimal(seg.windowDurationSeconds));
    if (!(seg.sampleRate >= 1)) throw invalid("sampleRate must be positive");
    // The stages cut windows of samplesPerWindow samples: the product must be a whole number of
    // samples that a sample index can hold (an infinite or huge window would overflow it).
    const double windowSamples = seg.windowDurationSeconds * static_cast<double>(seg.sampleRate);
    // The lower bound rejects windows that would truncate to no samples: 0.00001 s at 16000 Hz is
    // 0.16 samples.
    if (!(windowSamples >= 1 && windowSamples < kIndexLimit))
        throw invalid("segmentation window must span from 1 to 9223372036854775807 samples, got " +
                      shortestDecimal(windowSamples));
    if (!(seg.stepRatio > 0 && seg.stepRatio <= 1))
        throw invalid("segmentation.stepRatio must be within (0, 1], got " + shortestDecimal(seg.stepRatio));
    // Batch sizes are reported through invalidBatchSize and not through invalid(), so callers can
    // tell them from other configuration errors.
    if (!(seg.batchSize >= 1 && seg.batchSize <= 32))
        throw OfflineDiarizationError::invalidBatchSize(
            "segmentation.batchSize must be within 1...32 (the segmentation model's batch range), got " +
            std::to_string(seg.batchSize));
    // The two ends of the range are tested separately so that each has its own message; 1 and 32
    // are both accepted.
    if (!(embedding.batchSize >= 1))
        throw OfflineDiarizationError::invalidBatchSize("embeddingBatchSize must be > 0");
    if (!(embedding.batchSize <= 32))
        throw OfflineDiarizationError::invalidBatchSize(
            "embeddingBatchSize must be <= 32 to fit PLDA batch limits");
    if (!(vbx.maxIterations >= 1))
        throw invalid("maxVBxIterations must be > 0, got " + std::to_string(vbx.maxIterations));
    if (!(vbx.convergenceTolerance > 0)) throw invalid("convergenceTolerance must be positive");
    if (!(embedding.minSegmentDurationSeconds >= 0))
        throw invalid("embedding.minSegmentDuration must be >= 0");
    if (!(postProcessing.minGapDurationSeconds >= 0)) throw invalid("minGapDuration must be >= 0");
    if (!(zeroVoteReembed.minDurationSeconds >= 0))
        throw invalid("zeroVoteReembed.minDurationSeconds must be >= 0, got " +
                      shortestDecimal(zeroVoteReembed.minDurationSeconds));
    if (!(seg.minDurationOn >= 0)) throw invalid("segmentation.minDurationOn must be >= 0");
    if (!(seg.minDurationOff >= 0)) throw invalid("segmentation.minDurationOff must be >= 0");
    if (!(seg.speechOnsetThreshold >= 0 && seg.speechOnsetThreshold <= 1))
        throw invalid("speechOnsetThreshold must be within [0, 1], got " +
                      shortestFloatDecimal(seg.speechOnsetThreshold));
    // The upper bound is the onset threshold, which the check before has already shown to be a
    // number within [0, 1]. With an onset of 0.5, an offset of 0.5 passes and 0.6 is rejected.
    if (!(seg.speechOffsetThreshold >= 0 && seg.speechOffsetThreshold <= seg.speechOnsetThreshold))
        throw invalid("speechOffsetThreshold must be within [0, speechOnsetThreshold], got " +
                      shortestFloatDecimal(seg.speechOffsetThreshold));
}

// Sets a range and clears the exact count, so the two kinds of limit never stand side by side in
// the copy. Passing nullopt for both removes every speaker limit. The copy is not validated here.
OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakers(std::optional<std::int64_t> min,
                                                          std::optional<std::int64_t> max) const {
    OfflineDiarizerConfig copy = *this;
    copy.clustering.minSpeakers = min;
    copy.clustering.maxSpeakers = max;
    copy.clustering.numSpeakers.reset();
    return copy;
}

// The counterpart for a known number of speakers: withSpeakers(2) sets numSpeakers to 2 and drops
// any earlier minimum and maximum.
OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakers(std::int64_t exactly) const {
    OfflineDiarizerConfig copy = *this;
    copy.clustering.numSpeakers = exactly;
    copy.clustering.minSpeakers.reset();
    copy.clustering.maxSpeakers.reset();
    return copy;
}

}  // namespace aurelon
