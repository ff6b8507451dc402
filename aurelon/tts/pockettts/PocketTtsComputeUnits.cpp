/*
 * Builds the compute-unit presets, fills unset choices from a model placement, and hashes and
 * labels the values. A preset sets fields that `resolved` then reads through `value_or`, so a set
 * field beats the placement. `hashValue` works on the unresolved fields.
 */
#include "aurelon/tts/pockettts/PocketTtsComputeUnits.h"

#include <cstdint>

namespace aurelon {

using platform::coreml::MLComputeUnits;

PocketTtsComputeUnits PocketTtsComputeUnits::avoidNeuralEngine() {
    return {MLComputeUnits::cpuAndGPU, MLComputeUnits::cpuAndGPU, MLComputeUnits::cpuAndGPU,
            MLComputeUnits::cpuOnly, MLComputeUnits::cpuAndGPU};
}

PocketTtsComputeUnits PocketTtsComputeUnits::uniform(Units units) {
    return {units, units, units, units, units};
}

PocketTtsComputeUnits::Resolved PocketTtsComputeUnits::resolved(PocketTtsModelPlacement placement) const {
    const Units flowDefault =
        placement == PocketTtsModelPlacement::ane ? MLComputeUnits::cpuAndNeuralEngine : MLComputeUnits::all;
    // The Mimi encoder has no slot in `Resolved`, so a value set for it is not reported here.
    return {conditioner.value_or(MLComputeUnits::all), flowLM.value_or(flowDefault),
            flowDecoder.value_or(MLComputeUnits::all), mimiDecoder.value_or(MLComputeUnits::cpuOnly)};
}

std::size_t PocketTtsComputeUnits::hashValue() const {
    std::size_t seed = 0;
    for (const auto& field : {conditioner, flowLM, flowDecoder, mimiDecoder, mimiEncoder}) {
        // A present value carries a tag bit above its 32-bit raw value, so absence (0) matches none.
        const std::uint64_t value =
            field ? (std::uint64_t{1} << 32) | static_cast<std::uint32_t>(static_cast<int>(*field)) : 0;
        // Mixing in the running seed makes position count: cpuOnly as conditioner and cpuOnly as
        // flow LM feed different sequences.
        seed ^= std::hash<std::uint64_t>{}(value) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
    }
    return seed;
}

std::string pocketTtsLabel(MLComputeUnits units) {
    const int raw = static_cast<int>(units);
    // Checking the range first keeps a cast value such as 7 away from the name lookup.
    if (raw >= 0 && raw <= 3) return platform::coreml::computeUnitsName(units);
    return "unknown(" + std::to_string(raw) + ")";
}

}  // namespace aurelon
