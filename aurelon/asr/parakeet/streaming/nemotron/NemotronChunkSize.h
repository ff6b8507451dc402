#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "aurelon/shared/download/Repo.h"

namespace aurelon {

// The three chunk tiers of the cache-aware Nemotron streaming models: each encoder call consumes 2240,
// 1120 or 560 ms of new audio. Each tier is a model repository of its own, whose files sit in the
// folder `subdirectory()` of the hub repository.
class NemotronChunkSize {
public:
    enum Case : int { ms2240, ms1120, ms560 };

    constexpr NemotronChunkSize(Case value) : value_(value) {}
    // Exactly 2240, 1120 or 560; nothing for any other number.
    static std::optional<NemotronChunkSize> fromRawValue(std::int64_t rawValue);
    // ms2240, ms1120, ms560.
    static const std::vector<NemotronChunkSize>& allCases();

    constexpr Case value() const { return value_; }
    // The chunk length in milliseconds.
    constexpr std::int64_t rawValue() const {
        return value_ == ms2240 ? 2240 : value_ == ms1120 ? 1120 : 560;
    }
    // nemotronStreaming2240, nemotronStreaming1120, nemotronStreaming560.
    Repo repo() const;
    // "nemotron_coreml_<ms>ms": the tier's folder inside the hub repository (its Repo::subPath).
    std::string subdirectory() const;

    constexpr bool operator==(const NemotronChunkSize& other) const { return value_ == other.value_; }
    constexpr bool operator==(Case other) const { return value_ == other; }

private:
    Case value_;
};

}  // namespace aurelon

template <>
struct std::hash<aurelon::NemotronChunkSize> {
    std::size_t operator()(const aurelon::NemotronChunkSize& size) const noexcept {
        return std::hash<std::int64_t>()(size.rawValue());
    }
};
