#pragma once

#include <cstdint>
#include <optional>

#include "aurelon/asr/parakeet/tdt/TdtConfig.h"
#include "aurelon/shared/AudioConverter.h"

namespace aurelon {

// The settings a recogniser is created with. The constructor keeps parallelChunkConcurrency at 1 or
// more and seamGapRepairMinGapSeconds at 0.5 or more; everything else is stored as given.
struct ASRConfig {
    std::int64_t sampleRate = 16000;
    TdtConfig tdtConfig;
    std::int64_t encoderHiddenSize = 1024;
    // Recognisers decoding long-audio windows in parallel.
    std::int64_t parallelChunkConcurrency = 4;
    // Audio files estimated longer than streamingThreshold samples are read from disk window by window.
    bool streamingEnabled = true;
    std::int64_t streamingThreshold = 480000;
    // Forces whether long-audio windows carry mel context; none lets the recogniser decide by version.
    std::optional<bool> melChunkContextOverride;
    bool dualDecodeArbitration = false;
    bool seamGapRepair = true;
    double seamGapRepairMinGapSeconds = 0.5;
    bool seamTimingRealignment = true;
    AudioConverter::ResamplerQuality resamplerQuality = AudioConverter::ResamplerQuality::balanced;

    ASRConfig() = default;
    ASRConfig(std::int64_t sampleRate, TdtConfig tdtConfig, std::int64_t encoderHiddenSize,
              std::int64_t parallelChunkConcurrency, bool streamingEnabled, std::int64_t streamingThreshold,
              std::optional<bool> melChunkContextOverride, bool dualDecodeArbitration, bool seamGapRepair,
              double seamGapRepairMinGapSeconds, bool seamTimingRealignment,
              AudioConverter::ResamplerQuality resamplerQuality);

    static const ASRConfig& defaultConfig();

    // The override when set, else true.
    bool melChunkContext() const { return melChunkContextOverride.value_or(true); }

    bool operator==(const ASRConfig&) const = default;
};

}  // namespace aurelon
