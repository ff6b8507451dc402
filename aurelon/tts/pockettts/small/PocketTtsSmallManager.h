#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/download/DownloadTypes.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsStateEngine.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsSynthesizer.h"
#include "aurelon/tts/pockettts/small/PocketTtsSmallArch.h"
#include "aurelon/tts/pockettts/small/PocketTtsSmallModel.h"
#include "aurelon/tts/pockettts/small/PocketTtsSmallModels.h"
#include "platform/coreml/MLModelConfiguration.h"

namespace aurelon {

class PocketTtsSmallSession;
struct PocketTtsSmallConstants;

// The public entry to one small PocketTTS pack: downloads it when incomplete, loads its constants and
// models once, prepares each voice once into an fp16 cache snapshot kept by name, and speaks text as
// a live frame stream (sessions) or whole: samples, WAV data or a WAV file, all 24 kHz mono.
//
// Absent options: no default voice at construction is the pack's; no voice the manager's default at
// the time of the call; no temperature the pack's arch.json temperature; no seed a fresh secure one.
// A temperature (given or the pack's) that is not a finite number of at least 0 is refused with
// PocketTTSError::processingFailed before any audio.
// A whole-text call whose `stop` is requested fails with platform::dispatch::CancellationError
// rather than passing the audio spoken so far off as the result.
//
// Thread-safe: the manager's fields are read and changed under its lock, never held while a voice
// is prepared or frames are awaited, so many sessions may speak at once over the same models.
class PocketTtsSmallManager {
public:
    using Fp16Snapshot = PocketTtsStateEngine::Fp16Snapshot;

    explicit PocketTtsSmallManager(
        PocketTtsSmallModel model = PocketTtsSmallModel::english18m,
        std::optional<std::string> defaultVoice = std::nullopt,
        platform::coreml::MLComputeUnits computeUnits = platform::coreml::MLComputeUnits::all,
        PocketTtsSmallMimiPrecision mimiPrecision = PocketTtsSmallMimiPrecision::fp16Fused);
    ~PocketTtsSmallManager();
    PocketTtsSmallManager(const PocketTtsSmallManager&) = delete;
    PocketTtsSmallManager& operator=(const PocketTtsSmallManager&) = delete;

    PocketTtsSmallModel model() const { return model_; }
    platform::coreml::MLComputeUnits computeUnits() const { return computeUnits_; }
    PocketTtsSmallMimiPrecision mimiPrecision() const { return mimiPrecision_; }
    std::string defaultVoice() const;
    // Not checked here: a later speaking call shows whether the pack has the voice.
    void setDefaultVoice(std::string voice);
    bool isInitialized() const;
    std::optional<PocketTtsSmallArch> arch() const;

    // Fetches the pack when one of its required files is missing (PocketTtsSmallDownloader), then
    // load()s it. Errors of either step pass through; the manager stays as it was.
    void initialize(const std::optional<std::filesystem::path>& directory = std::nullopt,
                    const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});
    // Loads the pack folder's constants and models and empties the voice cache; a failure changes
    // nothing. The fused form on a pack whose pocket_state.json lists no "generate_decode" fails
    // with EngineError fusedFunctionMissing before any model loads.
    void load(const std::filesystem::path& packDirectory);

    // The pack's voices, sorted. modelNotFound("PocketTTS small model not initialized") unloaded.
    std::vector<std::string> availableVoices() const;
    // The voices prepared since the last load, sorted by name.
    std::vector<std::string> preparedVoices() const;

    // A started session with its own engine over the loaded models. The voice is prepared on first
    // use (a snapshot voice in constants_bin, else a conditioning voice prefilled) and cached under
    // the name as given; an unknown voice fails with the conditioning loader's fileNotFound and
    // caches nothing.
    std::shared_ptr<PocketTtsSmallSession> makeSession(std::optional<std::string> voice = std::nullopt,
                                                       std::optional<float> temperature = std::nullopt,
                                                       std::optional<std::uint64_t> seed = std::nullopt);
    // A session's frames for this one text; the session ends with the stream.
    PocketTtsSynthesizer::FrameStream synthesizeStreaming(std::string_view text,
                                                          std::optional<std::string> voice = std::nullopt,
                                                          std::optional<float> temperature = std::nullopt,
                                                          std::optional<std::uint64_t> seed = std::nullopt,
                                                          std::stop_token stop = {});
    // Every frame's samples end to end, cleaned up with deEss() when asked. A generation error fails
    // the call with it.
    std::vector<float> synthesizeSamples(std::string_view text, std::optional<std::string> voice = std::nullopt,
                                         std::optional<float> temperature = std::nullopt,
                                         std::optional<std::uint64_t> seed = std::nullopt, bool deEss = true,
                                         std::stop_token stop = {});
    // synthesizeSamples as peak-normalised 16-bit mono WAV bytes at 24 kHz.
    std::vector<std::uint8_t> synthesize(std::string_view text, std::optional<std::string> voice = std::nullopt,
                                         std::optional<float> temperature = std::nullopt,
                                         std::optional<std::uint64_t> seed = std::nullopt, bool deEss = true,
                                         std::stop_token stop = {});
    // The cleaned-up WAV written to `outputURL`, replacing a file there; written to a temporary file
    // beside it and renamed over, so a failed write leaves an existing file as it was.
    void synthesizeToFile(std::string_view text, const std::filesystem::path& outputURL,
                          std::optional<std::string> voice = std::nullopt,
                          std::optional<float> temperature = std::nullopt,
                          std::optional<std::uint64_t> seed = std::nullopt, std::stop_token stop = {});

    // The clean-up filter, in place: the 80 Hz high-pass, then the fixed 6 kHz shelf of −3 dB.
    static void deEss(std::span<float> samples);

    static const AppLogger& logger();

private:
    struct Loaded {
        std::shared_ptr<const PocketTtsSmallConstants> constants;
        PocketTtsSmallModels models;
        std::filesystem::path packDirectory;
    };

    const PocketTtsSmallModel model_;
    const platform::coreml::MLComputeUnits computeUnits_;
    const PocketTtsSmallMimiPrecision mimiPrecision_;
    mutable std::mutex mutex_;
    std::string defaultVoice_;
    std::optional<Loaded> loaded_;
    std::map<std::string, std::shared_ptr<const Fp16Snapshot>> voiceCache_;
};

}  // namespace aurelon
