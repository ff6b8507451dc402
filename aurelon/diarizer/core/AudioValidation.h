#pragma once

#include <span>

#include "aurelon/diarizer/core/DiarizerTypes.h"

namespace aurelon {

// Sanity checks of the diarization pipeline: whether a buffer of 16 kHz samples is fit for
// diarization, and whether a speaker embedding is usable.
struct AudioValidation {
    // Issues, in this order: "Audio too short (minimum 1 second)" under 1 s, "No audio data" for no
    // samples, "Audio too quiet or silent" for a root-mean-square level under 0.01, and "Audio
    // contains NaN or Inf" for a sample that is not a finite number.
    AudioValidationResult validateAudio(std::span<const float> samples) const;
    // Not empty, every value finite, and a Euclidean norm strictly above 0.1.
    bool validateEmbedding(std::span<const float> embedding) const;
};

}  // namespace aurelon
