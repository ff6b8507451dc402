#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace aurelon {

// Every setting of whole-recording diarization, in seven groups. A plain value: the manager owns one
// copy and each stage receives its own. validate() is the only check; the stages rely on a
// configuration that passed it.
struct OfflineDiarizerConfig {
    // Windowing of the segmentation model.
    struct Segmentation {
        double windowDurationSeconds = 10.0;  // one analysis window; also what the embedding models see
        std::int64_t sampleRate = 16000;      // Hz; files are resampled to it on load
        double minDurationOn = 0.0;           // seconds; shorter speaker segments are dropped
        double minDurationOff = 0.0;          // seconds; shorter gaps within one speaker are merged
        double stepRatio = 0.2;               // hop between window starts, as a fraction of a window
        float speechOnsetThreshold = 0.5f;    // probability at or above which a frame counts as speech
        float speechOffsetThreshold = 0.5f;   // checked against the onset; nothing else reads it
        std::int64_t batchSize = 32;          // windows per segmentation prediction

        static Segmentation community() { return {}; }
        bool operator==(const Segmentation&) const = default;
    };

    // Whether an embedding may be reused for a near-identical mask: maskSimilarity(threshold) reuses
    // a speaker's previous embedding when the cosine of the new mask to the cached one is at least
    // the threshold; none embeds every mask.
    class EmbeddingSkipStrategy {
    public:
        enum class Kind { maskSimilarity, none };

        static EmbeddingSkipStrategy maskSimilarity(float threshold) {
            return {Kind::maskSimilarity, threshold};
        }
        static EmbeddingSkipStrategy none() { return {Kind::none, 0.0f}; }

        Kind kind() const noexcept { return kind_; }
        // The threshold of maskSimilarity; nothing for none.
        std::optional<float> threshold() const {
            return kind_ == Kind::maskSimilarity ? std::optional<float>(threshold_) : std::nullopt;
        }
        bool operator==(const EmbeddingSkipStrategy&) const = default;

    private:
        EmbeddingSkipStrategy(Kind kind, float threshold) : kind_(kind), threshold_(threshold) {}
        Kind kind_;
        float threshold_;
    };

    struct Embedding {
        std::int64_t batchSize = 32;  // FBank, embedding and PLDA model inputs per run
        bool excludeOverlap = true;   // frames with two or more local speakers leave a speaker's mask
        // Below this much overlap-filtered mask the unfiltered mask is used; also the shortest
        // segment the reconstruction keeps (with segmentation.minDurationOn).
        double minSegmentDurationSeconds = 1.0;
        EmbeddingSkipStrategy skipStrategy = EmbeddingSkipStrategy::none();

        static Embedding community() { return {}; }
        bool operator==(const Embedding&) const = default;
    };

    struct Clustering {
        double threshold = 0.6;     // distance at which the agglomerative warm start cuts
        double warmStartFa = 0.07;  // VBx Fa: scales the acoustic log-likelihoods
        double warmStartFb = 0.8;   // VBx Fb: speaker regularisation
        std::optional<std::int64_t> minSpeakers;
        std::optional<std::int64_t> maxSpeakers;
        std::optional<std::int64_t> numSpeakers;
        bool constrainedAssignment = true;  // local speakers of one window never share a cluster

        static Clustering community() { return {}; }
        bool operator==(const Clustering&) const = default;
    };

    struct VBx {
        std::int64_t maxIterations = 20;
        double convergenceTolerance = 0.0001;  // stop when the ELBO moves by less than this

        static VBx community() { return {}; }
        bool operator==(const VBx&) const = default;
    };

    struct PostProcessing {
        double minGapDurationSeconds = 0.1;  // seconds; with segmentation.minDurationOff
        bool exclusiveSegments = false;      // trim overlapping segments so none overlap

        static PostProcessing community() { return {}; }
        bool operator==(const PostProcessing&) const = default;
    };

    struct ZeroVoteReembed {
        bool enabled = false;
        double minDurationSeconds = 0.4;  // shortest unassigned run that is re-embedded

        static ZeroVoteReembed disabled() { return {}; }
        bool operator==(const ZeroVoteReembed&) const = default;
    };

    struct Export {
        std::optional<std::string> embeddingsPath;  // where the embedding export is written

        static Export none() { return {}; }
        bool operator==(const Export&) const = default;
    };

    Segmentation segmentation;
    Embedding embedding;
    Clustering clustering;
    VBx vbx;
    PostProcessing postProcessing;
    ZeroVoteReembed zeroVoteReembed;
    Export export_;  // `export` is a keyword
    bool exposeChunkEmbeddings = false;

    OfflineDiarizerConfig() = default;
    OfflineDiarizerConfig(Segmentation segmentation, Embedding embedding, Clustering clustering, VBx vbx,
                          PostProcessing postProcessing, ZeroVoteReembed zeroVoteReembed,
                          Export exportSettings, bool exposeChunkEmbeddings);
    // The flat form: each argument goes to the field of the same meaning; segmentation.batchSize is
    // 32, the speaker counts are absent, constrained assignment is on, zero-vote re-embedding off
    // (0.4 s) and chunk embeddings are not exposed.
    OfflineDiarizerConfig(double clusteringThreshold, double Fa, double Fb, double windowDuration,
                          std::int64_t sampleRate, double segmentationStepRatio,
                          std::int64_t embeddingBatchSize, bool embeddingExcludeOverlap,
                          EmbeddingSkipStrategy embeddingSkipStrategy, double minSegmentDuration,
                          double minGapDuration, bool exclusiveSegments, float speechOnsetThreshold,
                          float speechOffsetThreshold, double segmentationMinDurationOn,
                          double segmentationMinDurationOff, std::int64_t maxVBxIterations,
                          double convergenceTolerance,
                          std::optional<std::string> embeddingExportPath = std::nullopt);

    // The seven presets, chunk embeddings not exposed.
    static OfflineDiarizerConfig defaultConfig() { return {}; }

    // Flat aliases of nested fields, for reading and writing.
    double& clusteringThreshold() { return clustering.threshold; }
    double clusteringThreshold() const { return clustering.threshold; }
    double& Fa() { return clustering.warmStartFa; }
    double Fa() const { return clustering.warmStartFa; }
    double& Fb() { return clustering.warmStartFb; }
    double Fb() const { return clustering.warmStartFb; }
    double& windowDuration() { return segmentation.windowDurationSeconds; }
    double windowDuration() const { return segmentation.windowDurationSeconds; }
    std::int64_t& sampleRate() { return segmentation.sampleRate; }
    std::int64_t sampleRate() const { return segmentation.sampleRate; }
    double& segmentationStepRatio() { return segmentation.stepRatio; }
    double segmentationStepRatio() const { return segmentation.stepRatio; }
    std::int64_t& embeddingBatchSize() { return embedding.batchSize; }
    std::int64_t embeddingBatchSize() const { return embedding.batchSize; }
    bool& embeddingExcludeOverlap() { return embedding.excludeOverlap; }
    bool embeddingExcludeOverlap() const { return embedding.excludeOverlap; }
    EmbeddingSkipStrategy& embeddingSkipStrategy() { return embedding.skipStrategy; }
    const EmbeddingSkipStrategy& embeddingSkipStrategy() const { return embedding.skipStrategy; }
    double& minSegmentDuration() { return embedding.minSegmentDurationSeconds; }
    double minSegmentDuration() const { return embedding.minSegmentDurationSeconds; }
    double& minGapDuration() { return postProcessing.minGapDurationSeconds; }
    double minGapDuration() const { return postProcessing.minGapDurationSeconds; }
    bool& exclusiveSegments() { return postProcessing.exclusiveSegments; }
    bool exclusiveSegments() const { return postProcessing.exclusiveSegments; }
    float& speechOnsetThreshold() { return segmentation.speechOnsetThreshold; }
    float speechOnsetThreshold() const { return segmentation.speechOnsetThreshold; }
    float& speechOffsetThreshold() { return segmentation.speechOffsetThreshold; }
    float speechOffsetThreshold() const { return segmentation.speechOffsetThreshold; }
    double& segmentationMinDurationOn() { return segmentation.minDurationOn; }
    double segmentationMinDurationOn() const { return segmentation.minDurationOn; }
    double& segmentationMinDurationOff() { return segmentation.minDurationOff; }
    double segmentationMinDurationOff() const { return segmentation.minDurationOff; }
    std::int64_t& maxVBxIterations() { return vbx.maxIterations; }
    std::int64_t maxVBxIterations() const { return vbx.maxIterations; }
    double& convergenceTolerance() { return vbx.convergenceTolerance; }
    double convergenceTolerance() const { return vbx.convergenceTolerance; }
    std::optional<std::string>& embeddingExportPath() { return export_.embeddingsPath; }
    const std::optional<std::string>& embeddingExportPath() const { return export_.embeddingsPath; }

    // windowDurationSeconds x sampleRate, truncated toward zero (160,000 by default). Outside the
    // 64-bit range, which validation refuses, it saturates (and NaN gives 0) rather than overflowing.
    std::int64_t samplesPerWindow() const;
    // samplesPerWindow x stepRatio, truncated toward zero and at least 1 (32,000 by default).
    std::int64_t samplesPerStep() const;

    // Throws OfflineDiarizationError for the first broken rule; changes nothing.
    void validate() const;

    // A copy with the bounds set and no exact count.
    OfflineDiarizerConfig withSpeakers(std::optional<std::int64_t> min,
                                       std::optional<std::int64_t> max) const;
    // A copy with the exact count set and no bounds.
    OfflineDiarizerConfig withSpeakers(std::int64_t exactly) const;

    bool operator==(const OfflineDiarizerConfig&) const = default;
};

}  // namespace aurelon
