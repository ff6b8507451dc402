#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "aurelon/asr/nemotron_transcribe_lite/NemotronTranscribeLiteDiarizer.h"
#include "aurelon/asr/nemotron_transcribe_lite/NemotronTranscribeLiteModels.h"
#include "aurelon/asr/nemotron_transcribe_lite/NemotronTranscribeLiteResult.h"

namespace aurelon {

class AudioMelSpectrogram;

// Transcribes 16 kHz mono recordings of any length into words with start times: log-mel with the
// model's own window and filter bank, every band normalised over the whole recording, the encoder over
// 48 s windows (40 s core, 4 s context each side) stitched into one sequence of states, the CTC head
// over windows of 500 + 2 x 50 encoder frames (one token id per 40 ms step), then greedy words.
// transcribeWithSpeakers runs the diarizer beside the transcription and gives every word a slot.
//
//   auto manager = NemotronTranscribeLiteManager::load();
//   auto result = manager->transcribeWithSpeakers(samples, MLComputeUnits::all);
//   for (const auto& turn : result.turns()) ...
//
// One operation runs at a time (one lock for each whole operation).
class NemotronTranscribeLiteManager {
public:
    // A stretch of frames (mel frames for the encoder, encoder frames for the CTC head): the core
    // [start, end) and what the model is given, [contextStart, contextEnd).
    struct Window {
        int start = 0;
        int end = 0;
        int contextStart = 0;
        int contextEnd = 0;
        bool operator==(const Window&) const = default;
    };
    struct EncodedStates {
        std::vector<float> states;  // channel-major: channel ch, frame t at ch x frames + t
        int frames = 0;
    };
    struct TimedText {
        double start = 0;
        std::string text;
        bool operator==(const TimedText&) const = default;
    };
    // Predictions started since construction, per model.
    struct PredictionCounts {
        std::uint64_t encoder = 0;
        std::uint64_t ctcHead = 0;
    };
    // Wall seconds since construction, spent by the calling thread in each step of the recognition:
    // the model predictions, and the manager's own work around them.
    struct StepSeconds {
        double mel = 0;            // the front end
        double normalization = 0;  // per-band normalisation into the band-major mel
        double windowFills = 0;    // encoder inputs filled from the band-major mel
        double encoderPredictions = 0;
        double stateCopies = 0;   // fp32 states gathered into the recording's states
        double fp16Widening = 0;  // fp16 states gathered and widened
        double ctcFeeding = 0;    // CTC head inputs filled from the states, ids read back
        double ctcHeadPredictions = 0;
        double words = 0;  // greedy collapse and word assembly
        double predictions() const { return encoderPredictions + ctcHeadPredictions; }
        double own() const {
            return mel + normalization + windowFills + stateCopies + fp16Widening + ctcFeeding + words;
        }
    };

    // NemotronTranscribeLiteModels::downloadAndLoad, then a manager of the result.
    static std::unique_ptr<NemotronTranscribeLiteManager> load(
        platform::coreml::MLComputeUnits computeUnits = platform::coreml::MLComputeUnits::all,
        const DownloadProgressHandler& progressHandler = {},
        const DownloadConfig& config = DownloadConfig::defaultConfig(), std::stop_token stop = {},
        const NemotronTranscribeLiteModels::PlatformCheck& platformCheck =
            NemotronTranscribeLiteModels::systemSupported);

    // Tables of the wrong size (a set the loaders would refuse) throw ASRError::processingFailed with
    // the loaders' table message.
    explicit NemotronTranscribeLiteManager(NemotronTranscribeLiteModels models,
                                           std::shared_ptr<NemotronTranscribeLiteDiarizer> diarizer =
                                               NemotronTranscribeLiteDiarizer::nemotron3());
    ~NemotronTranscribeLiteManager();
    NemotronTranscribeLiteManager(const NemotronTranscribeLiteManager&) = delete;
    NemotronTranscribeLiteManager& operator=(const NemotronTranscribeLiteManager&) = delete;

    const NemotronTranscribeLiteModels& models() const { return models_; }

    // Runs each model once on zero input.
    void warmup();
    // Any file the audio converter reads, converted to 16 kHz mono.
    NemotronTranscribeLiteResult transcribe(const std::filesystem::path& audioURL, std::stop_token stop = {});
    NemotronTranscribeLiteResult transcribe(std::span<const float> audio, std::stop_token stop = {});
    EncodedStates encode(std::span<const float> audio, std::stop_token stop = {});
    // 2 x frames token ids; `states` is channel-major with `frames` frames per channel.
    std::vector<std::int32_t> runCtcHead(std::span<const float> states, int frames,
                                         std::stop_token stop = {});
    // The transcription with a speaker slot on every word and `diarizerSeconds` set. The diarizer runs
    // on its own thread during the transcription; when the transcription fails it is cancelled and
    // awaited, and when it fails its error is thrown and the transcription dropped.
    NemotronTranscribeLiteResult transcribeWithSpeakers(std::span<const float> audio,
                                                        platform::coreml::MLComputeUnits diarizerComputeUnits,
                                                        std::stop_token stop = {});

    PredictionCounts predictionCounts() const;
    // Waits for a running operation to end.
    StepSeconds stepSeconds();

    // The encoder's windows over `validFrames` mel frames and the CTC head's over `frames` encoder
    // frames.
    static std::vector<Window> encoderWindows(int validFrames);
    static std::vector<Window> ctcWindows(int frames);
    // Greedy CTC collapse and word assembly: (start of the word's first step, text), empty words
    // dropped.
    static std::vector<TimedText> greedyWords(std::span<const std::int32_t> tokenIds,
                                              const std::vector<std::string>& vocabulary);
    // Frame-major input (frame f, band b at f x nMels + b) to band-major output (b x frames + f), each
    // band over the first `valid` frames shifted by its mean and divided by sqrt(unbiased variance) +
    // 1e-5; frames from `valid` on are 0.
    static std::vector<float> normalizePerFeature(std::span<const float> frameMajor, int frames, int valid,
                                                  int nMels);

private:
    NemotronTranscribeLiteResult transcribeLocked(std::span<const float> audio, std::stop_token stop);
    EncodedStates encodeLocked(std::span<const float> audio, std::stop_token stop);
    std::vector<std::int32_t> runCtcHeadLocked(std::span<const float> states, int frames,
                                               std::stop_token stop);

    std::mutex mutex_;
    NemotronTranscribeLiteModels models_;
    std::unique_ptr<AudioMelSpectrogram> mel_;
    std::shared_ptr<NemotronTranscribeLiteDiarizer> diarizer_;
    std::atomic<std::uint64_t> encoderPredictions_{0};
    std::atomic<std::uint64_t> ctcHeadPredictions_{0};
    StepSeconds steps_;
};

}  // namespace aurelon
