#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/download/DownloadTypes.h"
#include "aurelon/tts/neutts/NeuTtsConstants.h"
#include "aurelon/tts/neutts/NeuTtsModels.h"
#include "aurelon/tts/neutts/NeuTtsSynthesizer.h"

namespace aurelon {

// The public entry to NeuTts: text to 24 kHz speech in one of the reference voices and emotions.
// The model set is loaded on first use (downloaded into the synthesis cache when files are missing)
// and kept for the manager's life; a failed load leaves it unloaded, so the next call tries again.
//
// Thread-safe: the lock guards only the model set. Concurrent first calls share one load in flight
// (every waiter sees its result or its error); syntheses run side by side, each with its own decode
// state and generator.
class NeuTtsManager {
public:
    struct Audio {
        std::vector<float> samples;
        std::int64_t sampleRate = NeuTtsConstants::sampleRate;
    };

    using Loader = std::function<NeuTtsModels(const DownloadProgressHandler&)>;

    NeuTtsManager();
    // Loads through `loader` instead of NeuTtsModels::load with the default models root.
    explicit NeuTtsManager(Loader loader);

    // Loads the set unless it is loaded (then returns at once, logging nothing).
    void initialize(const DownloadProgressHandler& progressHandler = {});

    // No speaker: NeuTtsConstants::defaultSpeaker(). Errors of loading and synthesis pass through.
    Audio synthesize(std::string_view text, const std::optional<std::string>& speaker = std::nullopt,
                     std::string_view emotion = NeuTtsConstants::defaultEmotion,
                     float temperature = NeuTtsConstants::temperature,
                     std::int64_t topK = NeuTtsConstants::topK, std::uint64_t seed = 0);

    // The loaded set, or none.
    std::optional<NeuTtsModels> models() const;

    // The info line of a synthesis: "Synthesized 1.25s (40 codes): prefill 12ms, decode 3.4ms/token,
    // codec 7ms".
    static std::string timingLine(const NeuTtsSynthesizer::Result& result);

private:
    struct Load;  // a load in flight, which later callers join
    NeuTtsModels loaded(const DownloadProgressHandler& progressHandler);

    AppLogger logger_;
    Loader loader_;
    mutable std::mutex mutex_;
    std::optional<NeuTtsModels> models_;
    std::shared_ptr<Load> inFlight_;
};

}  // namespace aurelon
