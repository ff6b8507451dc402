#include "aurelon/diarizer/clustering/SpeakerUtilities.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "aurelon/diarizer/offline/utils/VDSPOperations.h"
#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/DecimalText.h"
#include "platform/accelerate/VectorOps.h"

namespace aurelon {
namespace {

const AppLogger& logger() {
    static const AppLogger instance("SpeakerUtilities");
    return instance;
}

constexpr float infinity = std::numeric_limits<float>::infinity();
constexpr float qualityMagnitude = 0.1f;

// Drops the oldest entry when the list is at capacity (exactly one, even when it holds more), then
// appends; shouldRecalculate when more than one entry was there before the append.
SpeakerUtilities::RawEmbeddingsUpdate appendRaw(std::vector<RawEmbedding> list, RawEmbedding raw,
                                                std::ptrdiff_t maxCapacity) {
    if (!list.empty() && static_cast<std::ptrdiff_t>(list.size()) >= maxCapacity) list.erase(list.begin());
    const bool shouldRecalculate = list.size() > 1;
    list.push_back(std::move(raw));
    return {std::move(list), shouldRecalculate};
}

}  // namespace

SpeakerUtilities::SpeakerCreationParams::SpeakerCreationParams(std::string id,
                                                               std::optional<std::string> name,
                                                               float duration, std::vector<float> embedding,
                                                               Date createdAt, Date updatedAt)
    : id(std::move(id)),
      name(name ? std::move(*name) : "Speaker " + this->id),
      duration(duration),
      embedding(std::move(embedding)),
      createdAt(createdAt),
      updatedAt(updatedAt) {}

float SpeakerUtilities::cosineDistance(std::span<const float> a, std::span<const float> b) {
    return cosineDistance(a, platform::accelerate::svesq(a.data(), a.size()), b);
}

float SpeakerUtilities::cosineDistance(std::span<const float> a, float squaresA, std::span<const float> b) {
    if (a.empty() || a.size() != b.size()) {
        logger().error("Invalid embeddings: a.count=" + std::to_string(a.size()) +
                       ", b.count=" + std::to_string(b.size()));
        return infinity;
    }
    float squaresB = 0;
    const float dot = platform::accelerate::dotprSvesq(a.data(), b.data(), a.size(), &squaresB);
    if (!(squaresA > 0) || !(squaresB > 0)) {
        logger().warning("Zero magnitude embedding detected");
        return infinity;
    }
    // Records keep their embeddings at unit length, so the square roots are usually not needed.
    const bool unitLength = std::fabs(squaresA - 1.0f) < 0.001f && std::fabs(squaresB - 1.0f) < 0.001f;
    const float cosine = unitLength ? dot : dot / (std::sqrt(squaresA) * std::sqrt(squaresB));
    if (cosine <= -1.0f) return 2.0f;
    return 1.0f - (1.0f < cosine ? 1.0f : cosine);
}

bool SpeakerUtilities::validateEmbedding(std::span<const float> embedding, float minMagnitude) {
    if (embedding.empty()) {
        logger().error("Empty embedding");
        return false;
    }
    const float magnitude = std::sqrt(platform::accelerate::svesq(embedding.data(), embedding.size()));
    if (!(minMagnitude < magnitude)) {
        logger().warning("Low magnitude embedding: " + shortestFloatDecimal(magnitude));
        return false;
    }
    if (!platform::accelerate::allFinite(embedding.data(), embedding.size())) {
        logger().error("Embedding contains NaN or Inf");
        return false;
    }
    return true;
}

SpeakerUtilities::AssignmentDecision SpeakerUtilities::shouldAssignSpeaker(float distance, float duration,
                                                                           const AssignmentConfig& config) {
    const float confidence = 1.0f - distance;
    if (distance < 0.2f)
        return {true, duration >= config.minSpeakerDuration, confidence, "Very high confidence match"};
    if (distance < config.maxDistanceForAssignment && duration >= config.minSegmentDuration)
        return {true, duration >= config.minSpeakerDuration && distance <= config.maxDistanceForUpdate,
                confidence, "Sufficient confidence and duration"};
    if (distance < config.maxDistanceForAssignment) return {false, false, confidence, "Duration too short"};
    return {false, false, confidence, "Distance too far"};
}

SpeakerUtilities::ClosestSpeaker SpeakerUtilities::findClosestSpeaker(std::span<const float> embedding,
                                                                      std::span<const Speaker> candidates) {
    const Speaker* best = nullptr;
    float bestDistance = infinity;
    for (const Speaker& candidate : candidates) {
        const float distance = cosineDistance(embedding, candidate.currentEmbedding);
        if (distance < bestDistance) {
            best = &candidate;
            bestDistance = distance;
        }
    }
    if (best == nullptr) return {std::nullopt, infinity};
    return {*best, bestDistance};
}

SpeakerUtilities::SpeakerCreationResult SpeakerUtilities::validateSpeakerCreation(
    const std::string& id, const std::optional<std::string>& name, float duration,
    std::span<const float> embedding, const AssignmentConfig& config, Date now) {
    if (!(config.minSpeakerDuration <= duration))
        return SpeakerCreationFailure{"Duration " + shortestFloatDecimal(duration) + " < minimum " +
                                      shortestFloatDecimal(config.minSpeakerDuration)};
    if (!validateEmbedding(embedding, qualityMagnitude))
        return SpeakerCreationFailure{"Invalid embedding: failed quality checks"};
    return SpeakerCreationParams(id, name, duration, VDSPOperations::l2Normalize(embedding), now, now);
}

std::optional<Speaker> SpeakerUtilities::createSpeaker(const std::string& id,
                                                       const std::optional<std::string>& name, float duration,
                                                       std::span<const float> embedding,
                                                       const AssignmentConfig& config, Date now) {
    auto result = validateSpeakerCreation(id, name, duration, embedding, config, now);
    if (const auto* failure = std::get_if<SpeakerCreationFailure>(&result)) {
        logger().error("Failed to create speaker: " + failure->reason);
        return std::nullopt;
    }
    auto& params = std::get<SpeakerCreationParams>(result);
    return Speaker(params.id, params.name, params.embedding, params.duration, params.createdAt,
                   params.updatedAt, false);
}

std::optional<std::vector<float>> SpeakerUtilities::updateEmbedding(std::span<const float> current,
                                                                    std::span<const float> newEmbedding,
                                                                    float alpha) {
    if (current.empty() || current.size() != newEmbedding.size() ||
        !validateEmbedding(newEmbedding, qualityMagnitude)) {
        logger().error("Invalid embeddings for update");
        return std::nullopt;
    }
    std::vector<float> blend = VDSPOperations::l2Normalize(current);
    const std::vector<float> unitNew = VDSPOperations::l2Normalize(newEmbedding);
    for (std::size_t i = 0; i < blend.size(); ++i) blend[i] = alpha * blend[i] + (1 - alpha) * unitNew[i];
    return VDSPOperations::l2Normalize(blend);
}

std::optional<std::vector<float>> SpeakerUtilities::averageEmbeddings(
    const std::vector<std::vector<float>>& embeddings) {
    if (embeddings.empty() || embeddings.front().empty()) return std::nullopt;
    const std::size_t dimension = embeddings.front().size();
    std::vector<float> sum(dimension, 0.0f);
    std::size_t count = 0;
    for (const auto& embedding : embeddings) {
        if (embedding.size() != dimension) continue;
        platform::accelerate::vadd(sum.data(), embedding.data(), sum.data(), dimension);
        ++count;
    }
    for (float& value : sum) value /= static_cast<float>(count);
    return VDSPOperations::l2Normalize(sum);
}

std::optional<SpeakerUtilities::RawEmbeddingsUpdate> SpeakerUtilities::addRawEmbedding(
    std::vector<RawEmbedding> list, const std::string& segmentId, std::span<const float> embedding,
    Date timestamp, std::ptrdiff_t maxCapacity) {
    if (!validateEmbedding(embedding, qualityMagnitude)) {
        logger().warning("Invalid embedding for segment " + segmentId);
        return std::nullopt;
    }
    return appendRaw(std::move(list),
                     RawEmbedding(segmentId, VDSPOperations::l2Normalize(embedding), timestamp), maxCapacity);
}

SpeakerUtilities::RawEmbeddingsRemoval SpeakerUtilities::removeRawEmbedding(std::vector<RawEmbedding> list,
                                                                            const std::string& segmentId) {
    const auto it = std::find_if(list.begin(), list.end(),
                                 [&](const RawEmbedding& raw) { return raw.segmentId == segmentId; });
    if (it == list.end()) return {std::move(list), std::nullopt, false};
    RawEmbedding removed = std::move(*it);
    list.erase(it);
    const bool shouldRecalculate = !list.empty();
    return {std::move(list), std::move(removed), shouldRecalculate};
}

std::optional<SpeakerUtilities::SpeakerUpdateResult> SpeakerUtilities::updateSpeakerWithSegment(
    std::span<const float> currentMainEmbedding, std::vector<RawEmbedding> currentRawEmbeddings,
    float currentDuration, float segmentDuration, std::span<const float> segmentEmbedding,
    const std::string& segmentId, float alpha, float minSegmentDuration, Date now) {
    if (!(segmentDuration >= minSegmentDuration)) return std::nullopt;
    if (!validateEmbedding(segmentEmbedding, qualityMagnitude)) return std::nullopt;
    const std::vector<float> unit = VDSPOperations::l2Normalize(segmentEmbedding);
    auto added = addRawEmbedding(std::move(currentRawEmbeddings), segmentId, unit, now,
                                 static_cast<std::ptrdiff_t>(Speaker::rawEmbeddingCapacity));
    if (!added) return std::nullopt;
    SpeakerUpdateResult result;
    result.updatedMainEmbedding = updateEmbedding(currentMainEmbedding, unit, alpha);
    result.updatedRawEmbeddings = std::move(added->updated);
    result.updatedDuration = currentDuration + segmentDuration;
    result.shouldRecalculate = added->shouldRecalculate;
    return result;
}

SpeakerUtilities::MergedSpeakers SpeakerUtilities::mergeSpeakers(std::vector<RawEmbedding> speaker1Raw,
                                                                 float speaker1Duration,
                                                                 std::vector<RawEmbedding> speaker2Raw,
                                                                 float speaker2Duration,
                                                                 std::size_t maxCapacity) {
    std::vector<RawEmbedding> merged = std::move(speaker1Raw);
    merged.insert(merged.end(), std::make_move_iterator(speaker2Raw.begin()),
                  std::make_move_iterator(speaker2Raw.end()));
    if (merged.size() > maxCapacity) {
        std::stable_sort(merged.begin(), merged.end(), [](const RawEmbedding& a, const RawEmbedding& b) {
            return a.timestamp > b.timestamp;
        });
        merged.erase(merged.begin() + static_cast<std::ptrdiff_t>(maxCapacity), merged.end());
    }
    std::vector<std::vector<float>> embeddings;
    embeddings.reserve(merged.size());
    for (const auto& raw : merged) embeddings.push_back(raw.embedding);
    MergedSpeakers result;
    result.newMainEmbedding = averageEmbeddings(embeddings);
    result.mergedRaw = std::move(merged);
    result.mergedDuration = speaker1Duration + speaker2Duration;
    return result;
}

}  // namespace aurelon
