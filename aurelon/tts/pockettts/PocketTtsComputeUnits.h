#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "aurelon/shared/download/FamilyTypes.h"
#include "platform/coreml/MLModelConfiguration.h"

namespace aurelon {

// Which devices each PocketTTS model group may use. An absent field takes the placement's default
// (resolved(for:) for the four synthesis groups; the model store applies the stateful-model and Mimi
// encoder defaults itself).
struct PocketTtsComputeUnits {
    using Units = platform::coreml::MLComputeUnits;

    std::optional<Units> conditioner;  // conditioning prefill
    std::optional<Units> flowLM;       // flow-LM step, or the stateful model of the aneState placement
    std::optional<Units> flowDecoder;
    std::optional<Units> mimiDecoder;
    std::optional<Units> mimiEncoder;  // voice cloning

    // The four synthesis groups with every choice made.
    struct Resolved {
        Units conditioner;
        Units flowLM;
        Units flowDecoder;
        Units mimiDecoder;
        bool operator==(const Resolved&) const = default;
    };

    // Every field absent: the placement decides.
    static PocketTtsComputeUnits default_() { return {}; }
    // CPU and GPU everywhere except the Mimi decoder, which stays on the CPU alone.
    static PocketTtsComputeUnits avoidNeuralEngine();
    static PocketTtsComputeUnits uniform(Units units);

    // Absent fields filled with the placement's defaults: conditioner all, flow LM CPU and Neural
    // Engine for `ane` and all otherwise, flow decoder all, Mimi decoder CPU only.
    Resolved resolved(PocketTtsModelPlacement placement) const;

    // Field by field; an absent field equals only an absent one.
    bool operator==(const PocketTtsComputeUnits&) const = default;
    // Covers the five fields in order; an absent field hashes unlike every present value.
    std::size_t hashValue() const;
};

// The label log lines use: "cpuOnly", "cpuAndGPU", "all", "cpuAndNeuralEngine", and "unknown(<raw>)"
// for any other raw value.
std::string pocketTtsLabel(platform::coreml::MLComputeUnits units);

}  // namespace aurelon

template <>
struct std::hash<aurelon::PocketTtsComputeUnits> {
    std::size_t operator()(const aurelon::PocketTtsComputeUnits& units) const noexcept {
        return units.hashValue();
    }
};
