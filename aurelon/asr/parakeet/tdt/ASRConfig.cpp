/*
 * Sets up recogniser settings: the long constructor corrects two of its arguments, and one
 * constant default object serves callers that need no special values.
 */
#include "aurelon/asr/parakeet/tdt/ASRConfig.h"

#include <algorithm>
#include <cmath>

namespace aurelon {

// The separate test for NaN is needed because std::max(NaN, 0.5) compares false and hands NaN
// back. A gap of 0.2 becomes 0.5, and a concurrency of 0 or -3 becomes 1.
ASRConfig::ASRConfig(std::int64_t sampleRate, TdtConfig tdtConfig, std::int64_t encoderHiddenSize,
                     std::int64_t parallelChunkConcurrency, bool streamingEnabled,
                     std::int64_t streamingThreshold, std::optional<bool> melChunkContextOverride,
                     bool dualDecodeArbitration, bool seamGapRepair, double seamGapRepairMinGapSeconds,
                     bool seamTimingRealignment, AudioConverter::ResamplerQuality resamplerQuality)
    : sampleRate(sampleRate),
      tdtConfig(std::move(tdtConfig)),
      encoderHiddenSize(encoderHiddenSize),
      parallelChunkConcurrency(std::max<std::int64_t>(parallelChunkConcurrency, 1)),
      streamingEnabled(streamingEnabled),
      streamingThreshold(streamingThreshold),
      melChunkContextOverride(melChunkContextOverride),
      dualDecodeArbitration(dualDecodeArbitration),
      seamGapRepair(seamGapRepair),
      // Not a number is no gap length at all; the floor stands.
      seamGapRepairMinGapSeconds(std::isnan(seamGapRepairMinGapSeconds) ? 0.5
                                                                        : std::max(seamGapRepairMinGapSeconds, 0.5)),
      seamTimingRealignment(seamTimingRealignment),
      resamplerQuality(resamplerQuality) {}

const ASRConfig& ASRConfig::defaultConfig() {
    // Built once, on the first call, from the member initialisers in the class; callers all share
    // this one object.
    static const ASRConfig config;
    return config;
}

}  // namespace aurelon
