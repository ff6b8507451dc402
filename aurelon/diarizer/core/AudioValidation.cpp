#include "aurelon/diarizer/core/AudioValidation.h"

#include <cmath>

#include "platform/accelerate/VectorOps.h"

namespace aurelon {
namespace {

constexpr float sampleRate = 16000.0f;
constexpr float minimumSeconds = 1.0f;
constexpr float minimumRms = 0.01f;
constexpr float minimumEmbeddingNorm = 0.1f;

// Accumulated in single precision from the first sample on.
float calculateRMSEnergy(std::span<const float> samples) {
    if (samples.empty()) return 0.0f;
    float sum = 0.0f;
    for (const float sample : samples) sum += sample * sample;
    return std::sqrt(sum / static_cast<float>(samples.size()));
}

}  // namespace

AudioValidationResult AudioValidation::validateAudio(std::span<const float> samples) const {
    AudioValidationResult result;
    result.durationSeconds = static_cast<float>(samples.size()) / sampleRate;
    if (result.durationSeconds < minimumSeconds)
        result.issues.emplace_back("Audio too short (minimum 1 second)");
    if (samples.empty()) result.issues.emplace_back("No audio data");
    // A NaN level is not below the floor, so a buffer holding NaN is not called quiet; the check
    // after this one reports it instead.
    if (calculateRMSEnergy(samples) < minimumRms) result.issues.emplace_back("Audio too quiet or silent");
    if (!platform::accelerate::allFinite(samples.data(), samples.size()))
        result.issues.emplace_back("Audio contains NaN or Inf");
    result.isValid = result.issues.empty();
    return result;
}

bool AudioValidation::validateEmbedding(std::span<const float> embedding) const {
    if (embedding.empty()) return false;
    if (!platform::accelerate::allFinite(embedding.data(), embedding.size())) return false;
    return std::sqrt(platform::accelerate::svesq(embedding.data(), embedding.size())) > minimumEmbeddingNorm;
}

}  // namespace aurelon
