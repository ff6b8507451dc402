#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "aurelon/shared/download/DownloadTypes.h"
#include "aurelon/shared/download/FamilyTypes.h"
#include "aurelon/tts/chatterbox/ChatterboxDimensions.h"
#include "aurelon/tts/chatterbox/ChatterboxSharedLoad.h"
#include "aurelon/tts/chatterbox/nano/ChatterboxNanoConstants.h"

namespace aurelon {

struct ChatterboxNanoModels;

// The public entry to Chatterbox Nano: English text to 24 kHz mono audio, with the flow and vocoder
// of the output capacity chosen at creation (standard: up to 20 s of audio, extended: up to 40 s).
// The model set is loaded on request or on first use and kept for the manager's life; to switch
// capacity, make another manager (both may share one cache folder).
//
// Thread-safe: calls that need the models while a load runs wait for that load and share its result;
// a failed load leaves the manager without models for the next call to try again. Syntheses run side
// by side, each with its own decode state and generator.
class ChatterboxNanoManager {
public:
    struct Audio {
        std::vector<float> samples;
        std::int64_t sampleRate = ChatterboxNanoConstants::sampleRate;
    };

    // `directory` is the cache root (none: ~/.cache/aurelon/Models); `dimensions` the transformer
    // widths the tables must fit (the engine's own outside tests).
    explicit ChatterboxNanoManager(
        ChatterboxNanoOutputCapacity outputCapacity = ChatterboxNanoOutputCapacity::standard,
        std::optional<std::filesystem::path> directory = std::nullopt,
        ChatterboxDimensions dimensions = ChatterboxDimensions::nano());
    ~ChatterboxNanoManager();
    ChatterboxNanoManager(const ChatterboxNanoManager&) = delete;
    ChatterboxNanoManager& operator=(const ChatterboxNanoManager&) = delete;

    ChatterboxNanoOutputCapacity outputCapacity() const { return outputCapacity_; }

    // Loads the model set unless loaded (then returns at once, silently); the load's errors pass
    // through. Logs "Chatterbox Nano models ready (<capacity> capacity)".
    void initialize(const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});

    // Loads first when needed (without progress reports). Errors are the load's and the pipeline's
    // ChatterboxError cases (textTooLong, generationTooLong, processingFailed).
    Audio synthesize(std::string_view text, float temperature = ChatterboxNanoConstants::temperature,
                     std::int64_t topK = ChatterboxNanoConstants::topK,
                     float topP = ChatterboxNanoConstants::topP,
                     float repetitionPenalty = ChatterboxNanoConstants::repetitionPenalty,
                     std::uint64_t seed = 0, std::stop_token stop = {});

    bool isLoaded() const;
    // Calls waiting now for a load another call started (for tests of the shared load).
    std::size_t waitingForLoad() const;
    // Resident bytes of the working memory kept between syntheses (the models' idle prediction buffers
    // and the runtime's pooled arrays), which every synthesis gives back as it ends; 0 before a load.
    std::size_t idleResidentBytes() const;

private:
    const ChatterboxNanoOutputCapacity outputCapacity_;
    const std::optional<std::filesystem::path> directory_;
    const ChatterboxDimensions dimensions_;
    ChatterboxSharedLoad<ChatterboxNanoModels> models_;
};

}  // namespace aurelon
