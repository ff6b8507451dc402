#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace platform::coreml {
enum class MLComputeUnits : int;
}

namespace aurelon {

// How a synthesis engine spreads its CoreML stages over the processors, as a caller picks it (by
// its raw value in settings, by its command-line word on the command line).
class TtsComputeUnitPreset {
public:
    enum Case : int {
        default_,  // `default` is a keyword: the engine's own per-stage choice
        allAne,
        cpuAndGpu,
        cpuOnly,
        aneTailGpu,
    };

    constexpr TtsComputeUnitPreset(Case value) : value_(value) {}

    // "default", "allAne", "cpuAndGpu", "cpuOnly", "aneTailGpu", matched exactly.
    static std::optional<TtsComputeUnitPreset> fromRawValue(std::string_view rawValue);
    // The command-line words after lower-casing (no trimming): "default"; "all-ane", "ane",
    // "neural-engine"; "cpu-and-gpu", "cpuandgpu", "gpu"; "cpu-only", "cpuonly", "cpu";
    // "ane-tail-gpu", "anetailgpu", "m5".
    static std::optional<TtsComputeUnitPreset> fromCliValue(std::string_view cliValue);
    // The five presets in declaration order.
    static const std::vector<TtsComputeUnitPreset>& allCases();

    constexpr Case value() const { return value_; }
    std::string_view rawValue() const;
    // The first accepted command-line word.
    std::string_view cliValue() const;
    // The units of every stage for the presets that put all stages on the same units; nothing for
    // `default_` and `aneTailGpu`, whose per-stage choice the engine makes.
    std::optional<platform::coreml::MLComputeUnits> uniformUnits() const;

    constexpr bool operator==(const TtsComputeUnitPreset& other) const { return value_ == other.value_; }
    constexpr bool operator==(Case other) const { return value_ == other; }

private:
    Case value_;
};

}  // namespace aurelon

template <>
struct std::hash<aurelon::TtsComputeUnitPreset> {
    std::size_t operator()(const aurelon::TtsComputeUnitPreset& preset) const noexcept {
        return std::hash<std::string_view>()(preset.rawValue());
    }
};
