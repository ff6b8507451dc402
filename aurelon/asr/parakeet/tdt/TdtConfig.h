#pragma once

#include <cstdint>
#include <vector>

namespace aurelon {

// Settings of the token-and-duration transducer decoder.
struct TdtConfig {
    bool includeTokenDuration = true;
    // Tokens decided at one encoder frame before the frame is forced forward; also the flush attempts.
    std::int64_t maxSymbolsPerStep = 10;
    // Encoder frames each duration class of the joint network advances.
    std::vector<std::int64_t> durationBins{0, 1, 2, 3, 4};
    // The blank of the 8192-piece vocabularies; the pipeline uses the loaded version's blank instead.
    std::int64_t blankId = 8192;
    // How far into a new window a repeat of the previous window may start (de-duplication).
    std::int64_t boundarySearchFrames = 20;
    // Tokens of one window before decoding stops.
    std::int64_t maxTokensPerChunk = 150;
    // Blank decisions after which the final flush ends.
    std::int64_t consecutiveBlankLimit = 5;

    TdtConfig() = default;
    TdtConfig(bool includeTokenDuration, std::int64_t maxSymbolsPerStep, std::vector<std::int64_t> durationBins,
              std::int64_t blankId, std::int64_t boundarySearchFrames, std::int64_t maxTokensPerChunk,
              std::int64_t consecutiveBlankLimit)
        : includeTokenDuration(includeTokenDuration),
          maxSymbolsPerStep(maxSymbolsPerStep),
          durationBins(std::move(durationBins)),
          blankId(blankId),
          boundarySearchFrames(boundarySearchFrames),
          maxTokensPerChunk(maxTokensPerChunk),
          consecutiveBlankLimit(consecutiveBlankLimit) {}

    static const TdtConfig& defaultConfig();

    bool operator==(const TdtConfig&) const = default;
};

// Duration class of the joint network to encoder frames.
struct TdtDurationMapping {
    TdtDurationMapping() = delete;
    // durationBins[index]; throws ASRError::processingFailed("Duration bin index out of range: <index>").
    static std::int64_t mapDurationBin(std::int64_t index, const std::vector<std::int64_t>& durationBins);
};

}  // namespace aurelon
