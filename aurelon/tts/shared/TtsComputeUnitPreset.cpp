/*
 * Maps each preset to its raw value, its command-line words and the compute units its stages
 * share, if they share any. All of it sits in one table indexed by the enum value; the two parsers
 * walk the presets and compare against their rows, while the accessors read one row directly.
 */
#include "aurelon/tts/shared/TtsComputeUnitPreset.h"

#include <array>
#include <string>

#include "platform/coreml/MLModelConfiguration.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {
namespace {

using platform::coreml::MLComputeUnits;

struct Entry {
    std::string_view rawValue;
    // The first word is the preset's own command-line value.
    std::array<std::string_view, 3> cliValues;
    std::optional<MLComputeUnits> uniformUnits;
};

// The rows must stand in the order of the Case enumerators, since entry() uses the enum value as
// the index: cpuOnly is 3 and reads the fourth row.
const std::array<Entry, 5>& table() {
    static const std::array<Entry, 5> entries{{
        {"default", {"default", {}, {}}, std::nullopt},
        {"allAne", {"all-ane", "ane", "neural-engine"}, MLComputeUnits::cpuAndNeuralEngine},
        {"cpuAndGpu", {"cpu-and-gpu", "cpuandgpu", "gpu"}, MLComputeUnits::cpuAndGPU},
        {"cpuOnly", {"cpu-only", "cpuonly", "cpu"}, MLComputeUnits::cpuOnly},
        {"aneTailGpu", {"ane-tail-gpu", "anetailgpu", "m5"}, std::nullopt},
    }};
    return entries;
}

const Entry& entry(TtsComputeUnitPreset::Case value) {
    return table()[static_cast<std::size_t>(value)];
}

}  // namespace

std::optional<TtsComputeUnitPreset> TtsComputeUnitPreset::fromRawValue(std::string_view rawValue) {
    for (const TtsComputeUnitPreset preset : allCases())
        if (entry(preset.value()).rawValue == rawValue) return preset;
    return std::nullopt;
}

std::optional<TtsComputeUnitPreset> TtsComputeUnitPreset::fromCliValue(std::string_view cliValue) {
    // Only the input is lowered, so the words in the table must be lower case to match.
    const std::string word = platform::foundation::unicode::lowercased(cliValue);
    // Unused word slots are empty views; skipping them keeps an empty argument from matching
    // "default", which has two such slots.
    for (const TtsComputeUnitPreset preset : allCases())
        for (std::string_view accepted : entry(preset.value()).cliValues)
            if (!accepted.empty() && accepted == word) return preset;
    return std::nullopt;
}

const std::vector<TtsComputeUnitPreset>& TtsComputeUnitPreset::allCases() {
    static const std::vector<TtsComputeUnitPreset> cases{default_, allAne, cpuAndGpu, cpuOnly, aneTailGpu};
    return cases;
}

std::string_view TtsComputeUnitPreset::rawValue() const {
    return entry(value_).rawValue;
}

std::string_view TtsComputeUnitPreset::cliValue() const {
    return entry(value_).cliValues[0];
}

std::optional<MLComputeUnits> TtsComputeUnitPreset::uniformUnits() const {
    return entry(value_).uniformUnits;
}

}  // namespace aurelon
