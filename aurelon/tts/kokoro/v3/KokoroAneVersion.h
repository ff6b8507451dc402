#pragma once

#include <optional>
#include <string_view>

namespace aurelon {

// Which runtime a Kokoro model store drives: the seven-stage CoreML chain or the version-3 runtime.
// A store is created with one and keeps it.
class KokoroAneVersion {
public:
    enum Case : int { legacy, v3 };

    constexpr KokoroAneVersion(Case value) : value_(value) {}

    // "legacy" or "v3", matched exactly.
    static std::optional<KokoroAneVersion> fromRawValue(std::string_view rawValue);

    constexpr Case value() const { return value_; }
    std::string_view rawValue() const;

    constexpr bool operator==(const KokoroAneVersion& other) const { return value_ == other.value_; }
    constexpr bool operator==(Case other) const { return value_ == other; }

private:
    Case value_;
};

}  // namespace aurelon
