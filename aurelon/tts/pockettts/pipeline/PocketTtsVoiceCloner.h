#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "aurelon/tts/pockettts/assets/PocketTtsVoiceData.h"

namespace platform::coreml {
class MLModel;
class MLMultiArray;
}  // namespace platform::coreml

// Turns a reference recording of 1 to 10 seconds into PocketTTS voice prompt rows with the Mimi
// encoder, and stores such rows in voice files. Stateless; every operation may run on any thread.
namespace aurelon::PocketTtsVoiceCloner {

inline constexpr int sampleRate = 24000;
inline constexpr int frameSize = 1920;              // samples per encoder frame (80 ms)
inline constexpr int encoderInputSamples = 240000;  // the encoder always takes 10 s
inline constexpr int maxVoiceFrames = 125;          // encoderInputSamples / frameSize
inline constexpr double minDurationSeconds = 1.0;
inline constexpr double maxDurationSeconds = 10.0;  // longer recordings are cut after this

// Maps rows of the shared encoder into a pack's speaker space: two 1024 x 32 row-major matrices, the
// pseudo-inverse that recovers the 32-value latent from a shared-encoder row and the pack's own
// projection of that latent.
struct SpeakerProjection {
    std::vector<float> encoderRecoverPinv;  // 32768 values
    std::vector<float> targetProj;          // 32768 values
    SpeakerProjection(std::vector<float> encoderRecoverPinv, std::vector<float> targetProj)
        : encoderRecoverPinv(std::move(encoderRecoverPinv)), targetProj(std::move(targetProj)) {}
    bool operator==(const SpeakerProjection&) const = default;
};

// The recording at `file` brought to 24 kHz mono and cloned as below. A file that cannot be read or
// holds no samples fails with processingFailed("Failed to load audio file: " + the reason).
PocketTtsVoiceData cloneVoice(const std::filesystem::path& file, const platform::coreml::MLModel& encoder,
                              const std::optional<SpeakerProjection>& projection);
// 24 kHz mono samples, at least one second, padded with silence or cut to 10 s, encoded; one
// 1024-wide row per 80 ms frame that holds audio (at most 125), re-projected when a projection is
// given. The encoder's output must be [1, frames, 1024]. A NaN or an infinity among the samples
// encoded is processingFailed naming the first.
PocketTtsVoiceData cloneVoice(std::span<const float> samples, const platform::coreml::MLModel& encoder,
                              const std::optional<SpeakerProjection>& projection);

// `frames` rows of `embDim` values of batch 0 of a [1, F, D] array (float16 or float32, any strides),
// dense and row-major.
std::vector<float> extractConditioning(const platform::coreml::MLMultiArray& output, int frames, int embDim);
// (C x P) x W^T for the frames x 1024 rows C, P = encoderRecoverPinv and W = targetProj.
std::vector<float> reproject(std::span<const float> conditioning, int frames,
                             const SpeakerProjection& projection);

// The prompt rows as little-endian float32, nothing else (rows x 4096 bytes), written to a temporary
// file renamed over `file`.
void saveVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& file);
// A voice file as prompt rows. Its size must be a whole number of 1024-value rows (up to 3 trailing
// bytes ignored), at most 125 rows; a larger file is refused before it is read.
PocketTtsVoiceData loadVoice(const std::filesystem::path& file);

}  // namespace aurelon::PocketTtsVoiceCloner
