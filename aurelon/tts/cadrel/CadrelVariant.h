#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "aurelon/shared/download/Repo.h"

namespace aurelon {

// The two sizes of the Cadrel model: `micro` (192 latent channels) and `nano` (128). Each lives in its
// own repository folder; the raw value names it in logs.
class CadrelVariant {
public:
    enum Case : int { micro, nano };

    constexpr CadrelVariant(Case value) : value_(value) {}

    // "micro" or "nano", matched exactly (case-sensitive).
    static std::optional<CadrelVariant> fromRawValue(std::string_view rawValue);
    // micro, nano.
    static const std::vector<CadrelVariant>& allCases();

    constexpr Case value() const { return value_; }
    std::string_view rawValue() const;
    // The folder name of the variant inside the repository: the raw value.
    std::string_view subdirectory() const { return rawValue(); }
    Repo::Case repo() const { return value_ == nano ? Repo::cadrelNano : Repo::cadrelMicro; }

    constexpr bool operator==(const CadrelVariant& other) const { return value_ == other.value_; }
    constexpr bool operator==(Case other) const { return value_ == other; }

private:
    Case value_;
};

}  // namespace aurelon

template <>
struct std::hash<aurelon::CadrelVariant> {
    std::size_t operator()(const aurelon::CadrelVariant& variant) const noexcept {
        return std::hash<int>()(static_cast<int>(variant.value()));
    }
};
