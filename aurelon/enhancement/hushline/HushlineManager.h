#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "aurelon/enhancement/hushline/HushlineStream.h"
#include "aurelon/enhancement/hushline/HushlineTypes.h"
#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/download/DownloadTypes.h"

namespace platform::coreml {
class MLModel;
}

namespace aurelon {

class AudioConverter;

// HushlineVQE speech enhancement: cleans a 16 kHz microphone signal, optionally against an echo
// reference of the same length, with one recurrent model chosen by the configuration. Whole
// recordings and files run through a fresh stream from start to end, so calls never share state
// and each returns exactly as many samples as it was given; live audio goes through streams handed
// out by makeStream(). All operations may be called from several threads at once: the model is
// shared read-only and every call works on its own stream.
class HushlineManager {
public:
    static constexpr std::int64_t sampleRate = 16000;
    static constexpr std::int64_t hopSize = 256;
    // The model's output lags its input by one hop; streams remove the lag.
    static constexpr std::int64_t outputDelaySamples = 256;

    // Where the models cache lives and how it downloads.
    struct CacheLocation {
        std::filesystem::path modelsDirectory = defaultBaseDirectory() / "Models";
        DownloadConfig downloadConfig = DownloadConfig::defaultConfig();
    };

    // Downloads the configuration's model into the cache under <application support>/Aurelon/Models
    // when needed and loads it, with the model hub's one recovery; download, cache and runtime
    // errors reach the caller unchanged.
    explicit HushlineManager(HushlineConfig config = HushlineConfig::defaultConfig(),
                             const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});
    HushlineManager(HushlineConfig config, const CacheLocation& cache,
                    const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});
    // Loads the configuration's compiled bundle from a local folder; no download, no recovery.
    // A failure is HushlineError::modelLoadingFailed with the bundle's path and the reason.
    HushlineManager(HushlineConfig config, const std::filesystem::path& modelDirectory);
    // Wraps a model the caller loaded (unchecked until a stream is made from it); `predict`, when
    // given, runs every model call of the manager's streams.
    HushlineManager(HushlineConfig config, std::shared_ptr<platform::coreml::MLModel> model,
                    HushlineStream::Predict predict = {});
    ~HushlineManager();
    HushlineManager(const HushlineManager&) = delete;
    HushlineManager& operator=(const HushlineManager&) = delete;

    // <application support>/Aurelon (the temporary folder stands in when there is none).
    static std::filesystem::path defaultBaseDirectory();

    bool isAvailable() const { return model_ != nullptr; }
    const HushlineConfig& config() const { return config_; }

    // Enhanced samples, as many as `mic` holds; unequal counts throw HushlineError::lengthMismatch
    // before any model call.
    std::vector<float> process(std::span<const float> mic, std::span<const float> reference,
                               std::stop_token stop = {}) const;
    // Against a silent reference.
    std::vector<float> process(std::span<const float> mic, std::stop_token stop = {}) const;
    // Audio files of any format and rate, converted to 16 kHz mono. The reference is aligned to the
    // microphone by their starts: padded with silence when shorter, cut when longer; none is silence.
    std::vector<float> process(const std::filesystem::path& micFile,
                               const std::optional<std::filesystem::path>& referenceFile,
                               std::stop_token stop = {}) const;

    // A new stream over the shared model; its own state and queues.
    std::unique_ptr<HushlineStream> makeStream() const;

private:
    void loadFromCache(const CacheLocation& cache, const DownloadProgressHandler& progressHandler,
                       std::stop_token stop);

    AppLogger logger_;
    const HushlineConfig config_;
    std::unique_ptr<AudioConverter> audioConverter_;
    std::shared_ptr<platform::coreml::MLModel> model_;
    HushlineStream::Predict predict_;
};

}  // namespace aurelon
