#pragma once

#include <cstdint>

namespace aurelon {

// What a Kokoro manager's initialisation warms besides loading: `stages` runs every version-3 stage
// once, `baseAlbert` starts loading the full-size base Albert model in the background; `all` is both.
// A set of options over an 8-bit raw value.
struct KokoroAnePrewarm {
    std::uint8_t rawValue = 0;

    static constexpr KokoroAnePrewarm stages() { return {1}; }
    static constexpr KokoroAnePrewarm baseAlbert() { return {2}; }
    static constexpr KokoroAnePrewarm all() { return {3}; }

    constexpr bool contains(KokoroAnePrewarm other) const {
        return (rawValue & other.rawValue) == other.rawValue;
    }
    constexpr bool isEmpty() const { return rawValue == 0; }
    constexpr KokoroAnePrewarm operator|(KokoroAnePrewarm other) const {
        return {static_cast<std::uint8_t>(rawValue | other.rawValue)};
    }
    constexpr bool operator==(const KokoroAnePrewarm&) const = default;
};

}  // namespace aurelon
