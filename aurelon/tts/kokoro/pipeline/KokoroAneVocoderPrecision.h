#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::coreml {
enum class MLComputeUnits : int;
}

namespace aurelon {

// Which Kokoro vocoder bundle a pass runs: the caller's fixed choice, or `automatic`, which keeps the
// float16 vocoder wherever it is sound and takes the float32 one for long passes on routes that run
// the flexible float16 graph on the CPU path (it corrupts the opening of long passes there).
class KokoroAneVocoderPrecision {
public:
    enum Case : int { automatic, float16, float32 };

    // Passes of this many acoustic frames or more run the float32 vocoder under `automatic`.
    static constexpr int float32Frames = 640;

    constexpr KokoroAneVocoderPrecision(Case value) : value_(value) {}

    // "automatic", "float16", "float32", matched exactly.
    static std::optional<KokoroAneVocoderPrecision> fromRawValue(std::string_view rawValue);
    // The three cases in declaration order.
    static const std::vector<KokoroAneVocoderPrecision>& allCases();

    constexpr Case value() const { return value_; }
    std::string_view rawValue() const;
    // "KokoroVocoder_v2.mlmodelc" for float32, "KokoroVocoder.mlmodelc" otherwise.
    const std::string& bundleName() const;

    // Whether a pass may run the float32 vocoder when the vocoder stage runs on `vocoderUnits`.
    bool mayRunFloat32(platform::coreml::MLComputeUnits vocoderUnits) const;
    // Whether a pass of `acousticFrames` frames runs the float32 vocoder.
    bool usesFloat32(platform::coreml::MLComputeUnits vocoderUnits, int acousticFrames) const;
    // The explanation the model store logs when it loads.
    std::string loadDescription(platform::coreml::MLComputeUnits vocoderUnits) const;

    constexpr bool operator==(const KokoroAneVocoderPrecision& other) const { return value_ == other.value_; }
    constexpr bool operator==(Case other) const { return value_ == other; }

private:
    Case value_;
};

}  // namespace aurelon

template <>
struct std::hash<aurelon::KokoroAneVocoderPrecision> {
    std::size_t operator()(const aurelon::KokoroAneVocoderPrecision& precision) const noexcept {
        return std::hash<std::string_view>()(precision.rawValue());
    }
};
