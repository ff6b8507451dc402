#pragma once

#include <array>
#include <memory>
#include <span>

#include "aurelon/tts/pockettts/PocketTtsConstants.h"

namespace platform::coreml {
class MLModel;
class MLMultiArray;
}  // namespace platform::coreml

namespace aurelon {

struct SeededRNG;

// The sampling step that ends every PocketTTS frame, and the small arrays that start the flow-LM
// steps.
namespace PocketTtsSynthesizer {

using Latent = std::array<float, PocketTtsConstants::latentDim>;

// The frame's Gaussian noise: for each of the 32 values two unit draws u1, u2 (u1 first), then
// sqrt(temperature) × sqrt(-2 ln(u1 + ε)) × cos(u2 × c) in single precision, ε the smallest positive
// float (so u1 = 0 stays finite) and c the float just below 2π (0x40C90FDA). Exactly 64 unit draws.
Latent flowNoise(SeededRNG& rng, float temperature);

// `temperature` when it is a finite number of at least 0: any other makes every noise value, and so
// every frame of audio, NaN or infinite. Otherwise PocketTTSError::processingFailed "PocketTTS
// temperature must be a finite number of at least 0, got <value>".
float checkedTemperature(float temperature);

// The frame's latent: the flow decoder run on the first 1024 values of `transformerOut` and the
// frame's noise, read from "latent_final" (or, without it, the output the result names first). The
// noise is drawn whether or not the prediction succeeds. Failures: prediction errors unchanged;
// PocketTTSError::processingFailed "Missing fused flow decoder latent_final output" when that output is
// no multi-array, or naming the output when it holds fewer than 32 values.
Latent flowDecode(const platform::coreml::MLMultiArray& transformerOut, float temperature,
                  const platform::coreml::MLModel& model, SeededRNG& rng);

// float32 [32]: the first 32 values of `values`.
std::shared_ptr<platform::coreml::MLMultiArray> createBosEmbedding(std::span<const float> values);
// float32 [1, 1, 32]: the first 32 values of `latent`, the next flow-LM step's input.
std::shared_ptr<platform::coreml::MLMultiArray> createSequenceFromLatent(std::span<const float> latent);
// float32 [1, 1, 32] of quiet NaNs (0x7FC00000): the start of a chunk for joint-cache step models.
std::shared_ptr<platform::coreml::MLMultiArray> createNaNSequence();

}  // namespace PocketTtsSynthesizer
}  // namespace aurelon
