#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/download/DownloadTypes.h"
#include "aurelon/vad/VadTypes.h"

namespace platform::coreml {
class MLModel;
}
namespace platform::avfoundation {
class AVAudioPCMBuffer;
}

namespace aurelon {

class ANEMemoryOptimizer;
class AudioConverter;

// The voice activity detector: a Silero model scored on 16 kHz audio in chunks of 4,096 samples
// (256 ms), each call also seeing the last 64 samples of the chunk before and carrying the model's
// recurrent state. On top of the chunk step: whole recordings, padded speech segments, and streaming
// speech start and end events.
//
// Operations of one manager run one at a time (the model's input arrays are reused from call to call);
// the recurrent state is never kept here: recordings start from the zero state, and callers of the
// chunk and streaming steps carry it themselves.
class VadManager {
public:
    static constexpr int sampleRate = 16000;
    static constexpr int chunkSize = 4096;

    // Loads the model from the models folder under <application support>/Aurelon, downloading it on
    // first use; a load failure is rethrown (after the model hub's one recovery).
    explicit VadManager(VadConfig config = VadConfig::defaultConfig(),
                        const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});
    // The same with the caller's base folder; the models live in `modelDirectory`/Models.
    VadManager(VadConfig config, const std::filesystem::path& modelDirectory,
               const DownloadProgressHandler& progressHandler = {},
               const DownloadConfig& downloadConfig = DownloadConfig::defaultConfig(),
               std::stop_token stop = {});
    // Installs a model the caller loaded, without checking its interface.
    VadManager(VadConfig config, std::shared_ptr<platform::coreml::MLModel> vadModel);
    ~VadManager();

    VadManager(const VadManager&) = delete;
    VadManager& operator=(const VadManager&) = delete;

    bool isAvailable() const;
    const VadConfig& config() const { return config_; }
    const VadConfig& currentConfig() const { return config_; }

    // One chunk: cut or extended (by repeating its last sample) to 4,096 samples for the model. Without
    // a state the zero state is used. Throws VadError, and AudioConverterError::conversionFailed for a
    // sample that is NaN or infinite (as for a file holding one), before the model runs.
    VadResult processChunk(std::span<const float> chunk,
                           const std::optional<VadState>& inputState = std::nullopt);
    // One result per chunk of 4,096 samples (the last holds the rest), from the zero state. Empty audio
    // gives none without touching the model. The first error ends the run; NaN or infinite samples are
    // refused as processChunk refuses them, before any chunk runs.
    std::vector<VadResult> processAudioSamples(std::span<const float> samples, std::stop_token stop = {});
    // An audio file of any rate and channel count, converted to 16 kHz mono first; the converter's
    // errors pass through unchanged.
    std::vector<VadResult> process(const std::filesystem::path& audioFile, std::stop_token stop = {});
    std::vector<VadResult> process(const platform::avfoundation::AVAudioPCMBuffer& buffer,
                                   std::stop_token stop = {});
    std::vector<VadResult> process(std::span<const float> samples, std::stop_token stop = {});

    // Speech segments of a recording of `totalSamples` samples from its chunk results. Throws
    // std::invalid_argument for a config that breaks its preconditions.
    std::vector<VadSegment> segmentSpeech(const std::vector<VadResult>& results, std::int64_t totalSamples,
                                          const VadSegmentationConfig& config = {}) const;
    // processAudioSamples, then the segments of the samples.
    std::vector<VadSegment> segmentSpeech(std::span<const float> samples,
                                          const VadSegmentationConfig& config = {},
                                          std::stop_token stop = {});
    // The samples of each segment.
    std::vector<std::vector<float>> segmentSpeechAudio(std::span<const float> samples,
                                                       const VadSegmentationConfig& config = {},
                                                       std::stop_token stop = {});

    // The state a stream starts from.
    VadStreamState makeStreamState() const { return VadStreamState::initial(); }
    // One chunk of a stream (any length; positions count its real samples). On an error `state` is
    // still the one to pass with the next chunk: the failed chunk counts as not received.
    VadStreamResult processStreamingChunk(std::span<const float> chunk, const VadStreamState& state,
                                          const VadSegmentationConfig& config = {},
                                          bool returnSeconds = false, int timeResolution = 1);

private:
    struct ModelOutput;

    void loadModel(const std::filesystem::path& modelsDirectory,
                   const DownloadProgressHandler& progressHandler, const DownloadConfig& downloadConfig,
                   std::stop_token stop);
    std::vector<VadResult> processAllLocked(std::span<const float> samples, std::stop_token stop);
    VadResult chunkStep(std::span<const float> chunk, const VadState& state);
    void runModel(const VadState& state, ModelOutput& output);

    mutable std::mutex mutex_;
    AppLogger logger_;
    const VadConfig config_;
    std::unique_ptr<AudioConverter> audioConverter_;
    std::unique_ptr<ANEMemoryOptimizer> memoryOptimizer_;
    std::shared_ptr<platform::coreml::MLModel> vadModel_;
    // The chunk after cutting or extending it to 4,096 samples; reused by every call.
    std::vector<float> normalized_;
};

}  // namespace aurelon
