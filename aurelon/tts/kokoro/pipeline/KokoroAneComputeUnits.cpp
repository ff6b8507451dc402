/*
 * Turns a preset or a named choice into one compute unit per Kokoro stage. Two private builders do
 * the work: one gives the seven stages the same unit, the other varies only noise and tail around
 * a fixed placement. The preset constructor picks among the named choices, and units() reads the
 * result back by stage.
 */
#include "aurelon/tts/kokoro/pipeline/KokoroAneComputeUnits.h"

#include "platform/foundation/ProcessInfo.h"

namespace aurelon {
namespace {

using Units = platform::coreml::MLComputeUnits;

// The values are positional, in the constructor's order, and share one type, so a swapped pair
// would still compile. The argument lands in the fifth and seventh places, noise and tail.
KokoroAneComputeUnits aneWithTail(Units tail) {
    return {Units::cpuAndNeuralEngine,
            Units::cpuOnly,
            Units::cpuAndNeuralEngine,
            Units::cpuAndNeuralEngine,
            tail,
            Units::cpuAndNeuralEngine,
            tail};
}

}  // namespace

KokoroAneComputeUnits::KokoroAneComputeUnits(Units albert, Units postAlbert, Units alignment, Units prosody,
                                             Units noise, Units vocoder, Units tail)
    : albert(albert),
      postAlbert(postAlbert),
      alignment(alignment),
      prosody(prosody),
      noise(noise),
      vocoder(vocoder),
      tail(tail) {}

// The fields have no initial values, so the object is first filled with the defaults and then
// overwritten as a whole. The default preset, or a value without a case, keeps what the delegation
// set.
KokoroAneComputeUnits::KokoroAneComputeUnits(TtsComputeUnitPreset preset)
    : KokoroAneComputeUnits(defaultUnits()) {
    switch (preset.value()) {
        case TtsComputeUnitPreset::default_:
            break;
        case TtsComputeUnitPreset::allAne:
            *this = allAne();
            break;
        case TtsComputeUnitPreset::cpuAndGpu:
            *this = cpuAndGpu();
            break;
        case TtsComputeUnitPreset::cpuOnly:
            *this = cpuOnly();
            break;
        case TtsComputeUnitPreset::aneTailGpu:
            *this = aneTailGpu();
            break;
    }
}

KokoroAneComputeUnits KokoroAneComputeUnits::defaultUnits() {
    // From version 27 on the noise and tail stages run best on the CPU; before it, on the GPU.
    const int major = platform::foundation::ProcessInfo::operatingSystemVersion().majorVersion;
    return aneWithTail(major < 27 ? Units::cpuAndGPU : Units::cpuOnly);
}

KokoroAneComputeUnits KokoroAneComputeUnits::aneTailGpu() {
    return aneWithTail(Units::cpuAndGPU);
}
KokoroAneComputeUnits KokoroAneComputeUnits::aneTailCpu() {
    return aneWithTail(Units::cpuOnly);
}
KokoroAneComputeUnits KokoroAneComputeUnits::allAne() {
    return uniform(Units::cpuAndNeuralEngine);
}
KokoroAneComputeUnits KokoroAneComputeUnits::cpuAndGpu() {
    return uniform(Units::cpuAndGPU);
}
KokoroAneComputeUnits KokoroAneComputeUnits::cpuOnly() {
    return uniform(Units::cpuOnly);
}

KokoroAneComputeUnits KokoroAneComputeUnits::uniform(Units units) {
    return {units, units, units, units, units, units, units};
}

Units KokoroAneComputeUnits::units(KokoroAneStage stage) const {
    switch (stage.value()) {
        case KokoroAneStage::albert:
            return albert;
        case KokoroAneStage::postAlbert:
            return postAlbert;
        case KokoroAneStage::alignment:
            return alignment;
        case KokoroAneStage::prosody:
            return prosody;
        case KokoroAneStage::noise:
            return noise;
        case KokoroAneStage::vocoder:
            return vocoder;
        case KokoroAneStage::tail:
            return tail;
    }
    // Reached only by a value without a case above; the function must return something on that
    // path.
    return albert;
}

}  // namespace aurelon
