#pragma once

#include "aurelon/tts/kokoro/pipeline/KokoroAneStage.h"
#include "aurelon/tts/shared/TtsComputeUnitPreset.h"
#include "platform/coreml/MLModelConfiguration.h"

namespace aurelon {

// The compute units each Kokoro stage is opened with.
struct KokoroAneComputeUnits {
    using Units = platform::coreml::MLComputeUnits;

    Units albert;
    Units postAlbert;
    Units alignment;
    Units prosody;
    Units noise;
    Units vocoder;
    Units tail;

    KokoroAneComputeUnits(Units albert, Units postAlbert, Units alignment, Units prosody, Units noise,
                          Units vocoder, Units tail);
    // The preset's units: `default_` gives defaultUnits() as the system is now; no preset gives
    // aneTailCpu(), which only the default reaches.
    explicit KokoroAneComputeUnits(TtsComputeUnitPreset preset);

    // The Neural Engine for the heavy stages, PostAlbert on the CPU, and noise and tail on the GPU
    // before OS version 27 and on the CPU from 27 on (read at every call).
    static KokoroAneComputeUnits defaultUnits();
    static KokoroAneComputeUnits aneTailGpu();
    static KokoroAneComputeUnits aneTailCpu();
    static KokoroAneComputeUnits allAne();
    static KokoroAneComputeUnits cpuAndGpu();
    static KokoroAneComputeUnits cpuOnly();

    // The field of `stage`.
    Units units(KokoroAneStage stage) const;

    bool operator==(const KokoroAneComputeUnits&) const = default;

private:
    static KokoroAneComputeUnits uniform(Units units);
};

}  // namespace aurelon
