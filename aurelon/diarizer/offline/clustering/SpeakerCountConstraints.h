#pragma once

#include <cstdint>
#include <optional>

namespace aurelon {

// Consistent speaker-count bounds for the embeddings at hand, made from the requested exact count
// or bounds.
struct SpeakerCountConstraints {
    std::optional<std::int64_t> numSpeakers;  // present only when the bounds coincide
    std::int64_t minSpeakers = 1;             // at least 1
    std::int64_t maxSpeakers = 1;             // at least minSpeakers

    // An exact count fixes both bounds; otherwise the bounds default to 1 and numEmbeddings. Both
    // are clamped to [1, numEmbeddings] (at least 1); a lower bound above the upper one is lowered to
    // it with a warning. Never fails.
    static SpeakerCountConstraints resolve(std::int64_t numEmbeddings,
                                           std::optional<std::int64_t> numSpeakers,
                                           std::optional<std::int64_t> minSpeakers,
                                           std::optional<std::int64_t> maxSpeakers);

    bool operator==(const SpeakerCountConstraints&) const = default;
};

}  // namespace aurelon
