#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "aurelon/diarizer/clustering/Speaker.h"

namespace aurelon {

struct DiarizationResult;

// Stateless operations on speaker embeddings and speaker records. Refusals come back as nothing, a
// failure reason or +infinity, and are logged under the category "SpeakerUtilities". Every
// operation may be called from any thread.
struct SpeakerUtilities {
    using Date = std::chrono::system_clock::time_point;

    SpeakerUtilities() = delete;

    struct AssignmentConfig {
        float maxDistanceForAssignment = 0;  // largest cosine distance at which a segment joins
        float maxDistanceForUpdate = 0;      // largest distance at which it also updates
        float minSpeakerDuration = 0;        // seconds of speech to create or update a speaker
        float minSegmentDuration = 0;        // seconds a segment needs to join a speaker

        static constexpr AssignmentConfig macOS() { return {0.65f, 0.45f, 4.0f, 1.0f}; }
        static constexpr AssignmentConfig iOS() { return {0.55f, 0.45f, 4.0f, 1.0f}; }
        static constexpr AssignmentConfig current() { return macOS(); }

        bool operator==(const AssignmentConfig&) const = default;
    };

    struct AssignmentDecision {
        bool shouldAssign = false;
        bool shouldUpdate = false;
        float confidence = 0;  // 1 minus the distance judged
        std::string reason;

        bool operator==(const AssignmentDecision&) const = default;
    };

    struct SpeakerCreationParams {
        std::string id;
        std::string name;
        float duration = 0;
        std::vector<float> embedding;
        Date createdAt;
        Date updatedAt;

        // Without a name the speaker is called "Speaker " followed by the id.
        SpeakerCreationParams(std::string id, std::optional<std::string> name, float duration,
                              std::vector<float> embedding, Date createdAt, Date updatedAt);
    };

    struct SpeakerCreationFailure {
        std::string reason;
    };
    using SpeakerCreationResult = std::variant<SpeakerCreationParams, SpeakerCreationFailure>;

    struct SpeakerUpdateResult {
        std::optional<std::vector<float>> updatedMainEmbedding;  // absent when the blend was refused
        std::vector<RawEmbedding> updatedRawEmbeddings;
        float updatedDuration = 0;
        bool shouldRecalculate = false;
    };

    struct ClosestSpeaker {
        std::optional<Speaker> speaker;
        float distance = 0;
    };

    struct RawEmbeddingsUpdate {
        std::vector<RawEmbedding> updated;
        bool shouldRecalculate = false;
    };

    struct RawEmbeddingsRemoval {
        std::vector<RawEmbedding> updated;
        std::optional<RawEmbedding> removed;
        bool shouldRecalculate = false;
    };

    struct MergedSpeakers {
        std::vector<RawEmbedding> mergedRaw;
        float mergedDuration = 0;
        std::optional<std::vector<float>> newMainEmbedding;
    };

    // 1 minus the cosine similarity, in [0, 2]; +infinity for empty, unequal-length or zero vectors.
    // When both sums of squares lie within 0.001 of 1 the dot product is taken as the cosine.
    static float cosineDistance(std::span<const float> a, std::span<const float> b);
    // The same distance, checks and messages, with a's sum of squares (platform::accelerate::svesq)
    // computed once by a caller that compares one embedding with many.
    static float cosineDistance(std::span<const float> a, float squaresOfA, std::span<const float> b);
    // Not empty, magnitude strictly above minMagnitude, every value finite.
    static bool validateEmbedding(std::span<const float> embedding, float minMagnitude = 0.1f);
    static AssignmentDecision shouldAssignSpeaker(float distance, float duration,
                                                  const AssignmentConfig& config);
    // The first candidate at the smallest finite distance; none at +infinity when there is none.
    static ClosestSpeaker findClosestSpeaker(std::span<const float> embedding,
                                             std::span<const Speaker> candidates);
    static SpeakerCreationResult validateSpeakerCreation(const std::string& id,
                                                         const std::optional<std::string>& name,
                                                         float duration, std::span<const float> embedding,
                                                         const AssignmentConfig& config,
                                                         Date now = std::chrono::system_clock::now());
    static std::optional<Speaker> createSpeaker(const std::string& id, const std::optional<std::string>& name,
                                                float duration, std::span<const float> embedding,
                                                const AssignmentConfig& config,
                                                Date now = std::chrono::system_clock::now());
    // alpha x current + (1 - alpha) x new of the unit-length vectors, brought to unit length.
    static std::optional<std::vector<float>> updateEmbedding(std::span<const float> current,
                                                             std::span<const float> newEmbedding,
                                                             float alpha);
    // The unit-length mean of the embeddings as long as the first; others are skipped.
    static std::optional<std::vector<float>> averageEmbeddings(
        const std::vector<std::vector<float>>& embeddings);
    static std::optional<RawEmbeddingsUpdate> addRawEmbedding(std::vector<RawEmbedding> list,
                                                              const std::string& segmentId,
                                                              std::span<const float> embedding,
                                                              Date timestamp, std::ptrdiff_t maxCapacity);
    static RawEmbeddingsRemoval removeRawEmbedding(std::vector<RawEmbedding> list,
                                                   const std::string& segmentId);
    static std::optional<SpeakerUpdateResult> updateSpeakerWithSegment(
        std::span<const float> currentMainEmbedding, std::vector<RawEmbedding> currentRawEmbeddings,
        float currentDuration, float segmentDuration, std::span<const float> segmentEmbedding,
        const std::string& segmentId, float alpha, float minSegmentDuration,
        Date now = std::chrono::system_clock::now());
    // maxCapacity must not be negative.
    static MergedSpeakers mergeSpeakers(std::vector<RawEmbedding> speaker1Raw, float speaker1Duration,
                                        std::vector<RawEmbedding> speaker2Raw, float speaker2Duration,
                                        std::size_t maxCapacity);

    // One robust embedding per speaker of a finished result with chunk embeddings, from the speaker's
    // clean speech (where nobody else talks): chunks whose window holds less clean speech than
    // minChunkCleanSpeech are dropped, the rest must lie within maxDistanceToMedoid of the
    // speaker's medoid chunk; each retained chunk is weighted by the clean speech of its window,
    // time shared by several windows being split among them. A speaker needs at least minChunks
    // retained chunks carrying at least minTotalCleanSpeech seconds and minConsensus of its total
    // weight, and a retained weight and weighted sum that are not zero; others are left out.
    static std::map<std::string, std::vector<float>> cleanEmbeddingsBySpeaker(
        const DiarizationResult& result, double minChunkCleanSpeech, double minTotalCleanSpeech,
        float maxDistanceToMedoid, double minConsensus, std::int64_t minChunks);

    // A stretch of time in seconds; it holds time when start < end.
    struct Interval {
        double start = 0;
        double end = 0;
        bool operator==(const Interval&) const = default;
    };
    // The union as sorted, disjoint intervals; empty, reversed and NaN intervals are dropped and
    // touching ones joined.
    static std::vector<Interval> merged(std::vector<Interval> intervals);
    // The parts of each interval of `a` outside the sorted, disjoint intervals of `b`, in order.
    static std::vector<Interval> subtract(const std::vector<Interval>& a, const std::vector<Interval>& b);
    // For each list, its share of the time its intervals cover: every second is split equally among
    // the lists covering it. The shares sum to the length of the union of all intervals.
    static std::vector<float> sharedWeights(const std::vector<std::vector<Interval>>& lists);
};

}  // namespace aurelon
