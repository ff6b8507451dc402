#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace aurelon {

// The seven CoreML stages of the Kokoro chain. The raw value is the stage text errors carry; the
// model store keys its loaded models by the stage.
class KokoroAneStage {
public:
    enum Case : int { albert, postAlbert, alignment, prosody, noise, vocoder, tail };

    constexpr KokoroAneStage(Case value) : value_(value) {}

    // The seven raw values, matched exactly ("albert", "postAlbert", ...).
    static std::optional<KokoroAneStage> fromRawValue(std::string_view rawValue);
    // The seven stages in chain order.
    static const std::vector<KokoroAneStage>& allCases();

    constexpr Case value() const { return value_; }
    std::string_view rawValue() const;
    // The compiled bundle of the stage ("KokoroAlbert.mlmodelc", ...); for the vocoder always the
    // 16-bit float bundle, whichever the precision policy then picks.
    std::string_view bundleName() const;

    constexpr bool operator==(const KokoroAneStage& other) const { return value_ == other.value_; }
    constexpr bool operator==(Case other) const { return value_ == other; }

private:
    Case value_;
};

}  // namespace aurelon

template <>
struct std::hash<aurelon::KokoroAneStage> {
    std::size_t operator()(const aurelon::KokoroAneStage& stage) const noexcept {
        return std::hash<std::string_view>()(stage.rawValue());
    }
};
