/*
 * Ties each chunk tier to its length in milliseconds, its model repository and its folder name.
 * The folder name is built from the length, so the two cannot drift apart.
 */
#include "aurelon/asr/parakeet/streaming/nemotron/NemotronChunkSize.h"

namespace aurelon {

std::optional<NemotronChunkSize> NemotronChunkSize::fromRawValue(std::int64_t rawValue) {
    // Only an exact match counts: 1119 yields nullopt rather than the nearest tier.
    for (const NemotronChunkSize size : allCases())
        if (size.rawValue() == rawValue) return size;
    return std::nullopt;
}

const std::vector<NemotronChunkSize>& NemotronChunkSize::allCases() {
    static const std::vector<NemotronChunkSize> cases{ms2240, ms1120, ms560};
    return cases;
}

Repo NemotronChunkSize::repo() const {
    return value_ == ms2240   ? Repo::nemotronStreaming2240
           : value_ == ms1120 ? Repo::nemotronStreaming1120
                              : Repo::nemotronStreaming560;
}

std::string NemotronChunkSize::subdirectory() const {
    return "nemotron_coreml_" + std::to_string(rawValue()) + "ms";
}

}  // namespace aurelon
