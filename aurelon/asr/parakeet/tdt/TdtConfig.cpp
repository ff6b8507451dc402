/*
 * Supplies one shared default configuration and turns a duration class into encoder frames,
 * rejecting an index outside the bins.
 */
#include "aurelon/asr/parakeet/tdt/TdtConfig.h"

#include <string>

#include "aurelon/asr/parakeet/tdt/ASRError.h"

namespace aurelon {

const TdtConfig& TdtConfig::defaultConfig() {
    static const TdtConfig config;
    return config;
}

std::int64_t TdtDurationMapping::mapDurationBin(std::int64_t index, const std::vector<std::int64_t>& durationBins) {
    // The range test precedes the cast because a negative index would wrap to a huge size.
    if (index < 0 || index >= static_cast<std::int64_t>(durationBins.size()))
        throw ASRError::processingFailed("Duration bin index out of range: " + std::to_string(index));
    return durationBins[static_cast<std::size_t>(index)];
}

}  // namespace aurelon
