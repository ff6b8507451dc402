/*
 * Makes a configuration decode with blank 1024. One that already has it comes back as it is;
 * otherwise the settings are passed on by position, so the argument order here must match both
 * constructors.
 */
#include "aurelon/asr/parakeet/tdt/TdtDecoderV2.h"

namespace aurelon {

ASRConfig TdtDecoderV2::adaptConfigForV2(const ASRConfig& config) {
    if (config.tdtConfig.blankId == blankId) return config;
    const TdtConfig& t = config.tdtConfig;
    TdtConfig adapted(t.includeTokenDuration, t.maxSymbolsPerStep, t.durationBins, blankId, t.boundarySearchFrames,
                      t.maxTokensPerChunk, t.consecutiveBlankLimit);
    return ASRConfig(config.sampleRate, adapted, config.encoderHiddenSize, config.parallelChunkConcurrency,
                     config.streamingEnabled, config.streamingThreshold, config.melChunkContextOverride,
                     config.dualDecodeArbitration, config.seamGapRepair, config.seamGapRepairMinGapSeconds,
                     config.seamTimingRealignment, config.resamplerQuality);
}

}  // namespace aurelon
