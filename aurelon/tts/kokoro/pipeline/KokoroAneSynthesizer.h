#pragma once

#include <cstdint>
#include <span>
#include <stop_token>

#include "aurelon/tts/kokoro/pipeline/KokoroAnePauses.h"
#include "aurelon/tts/kokoro/pipeline/KokoroAneSynthesisResult.h"

namespace platform::dispatch {
class Clock;
}

namespace aurelon {

class KokoroAneModelStore;

// One chunk of encoded phonemes becomes 24 kHz audio through the legacy chain of seven stages:
// Albert, PostAlbert (durations), the alignment expansion on the CPU, Prosody (F0 and N, silenced
// over pause frames), Noise, the vocoder the precision policy picks for the pass, and Tail. Every
// model input and every copy between stages is an engine-allocated KokoroAneArrays array.
//
//   auto result = KokoroAneSynthesizer::synthesize(ids, slice.styleS, slice.styleTimbre, 1.0f, pauses,
//                                                  store, stop);
//
// A speed the half-precision "speed" input cannot hold (not within 2^-24 ... 65504) fails with
// KokoroAneError::inputProcessingFailed after the style checks and before any model is asked.
// A requested stop ends the run between stages with dispatch::CancellationError. Stage times are
// read from `clock` (nothing: the system's monotonic clock).
struct KokoroAneSynthesizer {
    KokoroAneSynthesizer() = delete;

    static KokoroAneSynthesisResult synthesize(std::span<const std::int32_t> inputIds,
                                               std::span<const float> styleS, std::span<const float> styleTimbre,
                                               float speed, std::span<const KokoroAnePauses::Span> pauses,
                                               KokoroAneModelStore& store, std::stop_token stop = {},
                                               platform::dispatch::Clock* clock = nullptr);
    // The same without pauses.
    static KokoroAneSynthesisResult synthesize(std::span<const std::int32_t> inputIds,
                                               std::span<const float> styleS, std::span<const float> styleTimbre,
                                               float speed, KokoroAneModelStore& store, std::stop_token stop = {},
                                               platform::dispatch::Clock* clock = nullptr);
};

}  // namespace aurelon
