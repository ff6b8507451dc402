#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "aurelon/shared/download/DownloadTypes.h"
#include "aurelon/tts/chatterbox/ChatterboxConstants.h"
#include "aurelon/tts/chatterbox/ChatterboxDimensions.h"
#include "aurelon/tts/chatterbox/ChatterboxSharedLoad.h"

namespace aurelon {

struct ChatterboxModels;

// The public entry to the multilingual Chatterbox engine: text in one of 18 languages to 24 kHz mono
// audio. The model set is loaded on request or on first use and kept for the manager's life.
//
// Thread-safe. The lock guards only the model set and the load in flight: calls that need the models
// while a load runs wait for that load and share its result (one download, one model set), and a
// failed load leaves the manager without models for the next call to try again. Syntheses run outside
// the lock, side by side, each with its own decode state and generator.
class ChatterboxManager {
public:
    struct Audio {
        std::vector<float> samples;
        std::int64_t sampleRate = ChatterboxConstants::sampleRate;
    };

    // `directory` is the cache root (none: ~/.cache/aurelon/Models); `dimensions` the transformer
    // widths the tables must fit (the engine's own outside tests).
    explicit ChatterboxManager(std::optional<std::filesystem::path> directory = std::nullopt,
                               ChatterboxDimensions dimensions = ChatterboxDimensions::multilingual());
    ~ChatterboxManager();
    ChatterboxManager(const ChatterboxManager&) = delete;
    ChatterboxManager& operator=(const ChatterboxManager&) = delete;

    // Loads the model set unless loaded (then returns at once, silently); the load's errors pass through.
    void initialize(const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});

    // Loads first when needed (without progress reports). Empty text speaks a fixed sentence (the
    // tokenizer's normalisation). Errors are the load's and the pipeline's ChatterboxError cases.
    Audio synthesize(std::string_view text, std::string_view language = ChatterboxConstants::defaultLanguage,
                     float cfgWeight = ChatterboxConstants::cfgWeight,
                     float temperature = ChatterboxConstants::temperature,
                     float repetitionPenalty = ChatterboxConstants::repetitionPenalty,
                     float minP = ChatterboxConstants::minP, float topP = ChatterboxConstants::topP,
                     std::uint64_t seed = 0, std::stop_token stop = {});

    bool isLoaded() const;
    // Calls waiting now for a load another call started (for tests of the shared load).
    std::size_t waitingForLoad() const;
    // Resident bytes of the working memory kept between syntheses (the models' idle prediction buffers
    // and the runtime's pooled arrays), which every synthesis gives back as it ends; 0 before a load.
    std::size_t idleResidentBytes() const;

    // "Synthesized 2.45s (117 tokens): prefill 41ms, decode 12.3ms/token, flow 80ms, vocoder 35ms".
    static std::string timingLine(std::size_t sampleCount, std::int64_t speechTokenCount,
                                  std::int64_t generatedTokenCount, double prefillSeconds,
                                  double decodeSeconds, double flowSeconds, double vocoderSeconds);

private:
    const std::optional<std::filesystem::path> directory_;
    const ChatterboxDimensions dimensions_;
    ChatterboxSharedLoad<ChatterboxModels> models_;
};

}  // namespace aurelon
