#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "aurelon/asr/lfm3audio/LFM3AudioEncoder.h"
#include "aurelon/asr/lfm3audio/LFM3AudioMel.h"
#include "aurelon/asr/lfm3audio/LFM3AudioModels.h"
#include "aurelon/asr/lfm3audio/LFM3AudioRequestLock.h"
#include "aurelon/tts/lfm3audio/LFM3AudioSynthesis.h"
#include "platform/dispatch/Clock.h"

namespace aurelon {

class LFM3AudioLanguageModel;
class LFM3AudioTokenizer;
class LFM3AudioSpeechRuntime;

struct LFM3AudioTranscription {
    std::string text;
    double audioDuration = 0;     // seconds: samples / 16,000
    double processingTime = 0;    // seconds from taking the request lock to the end of decoding
    std::int64_t tokenCount = 0;  // ids the segments returned (no prompt, placeholder or end ids)

    // Seconds of audio per second of processing; 0 when no time was measured.
    double rtfx() const { return processingTime > 0 ? audioDuration / processingTime : 0; }
};

// The entry point of the LFM3 audio model: offline transcription of samples and files, and live
// sessions that take audio as it arrives. Whole requests (a transcription, a live append or finish)
// are served one at a time in the order they asked, from any thread; starting, cancelling and reading
// a live session do not wait for them.
//
// A transcription is a chat prompt: a system instruction, one placeholder id per audio row (the rows
// come from the audio encoder), and an assistant turn the language model completes greedily. Audio
// longer than 40 s is cut at quiet points into pieces of at most 30 s, each from a fresh context.
// A live session feeds 0.96 s chunks into one running conversation, restarted every 31 chunks.
class LFM3AudioManager {
public:
    using Model = std::shared_ptr<platform::coreml::MLModel>;

    // Builds the tokenizer, the CoreML backbone and the encoder of the set. Failures: tokenizer
    // errors; unsupportedPlatform for a Core AI language model; errors of building the backbone, the
    // encoder and the speech runtime.
    explicit LFM3AudioManager(LFM3AudioModels models,
                              platform::dispatch::Clock& clock = platform::dispatch::SystemClock::shared());
    // Over any language model (the CoreML backbone, or another implementation of the interface).
    LFM3AudioManager(const std::filesystem::path& tokenizerURL,
                     std::shared_ptr<LFM3AudioLanguageModel> languageModel,
                     const std::map<std::int64_t, Model>& encoderModels,
                     platform::dispatch::Clock& clock = platform::dispatch::SystemClock::shared());
    // The same with a speech runtime (none: speech output is refused with speechNotLoaded).
    LFM3AudioManager(const std::filesystem::path& tokenizerURL,
                     std::shared_ptr<LFM3AudioLanguageModel> languageModel,
                     const std::map<std::int64_t, Model>& encoderModels,
                     std::shared_ptr<LFM3AudioSpeechRuntime> speech,
                     platform::dispatch::Clock& clock = platform::dispatch::SystemClock::shared());
    ~LFM3AudioManager();
    LFM3AudioManager(const LFM3AudioManager&) = delete;
    LFM3AudioManager& operator=(const LFM3AudioManager&) = delete;

    // Downloads and loads the pack (LFM3AudioModels::downloadAndLoad) and builds a manager on it.
    static std::unique_ptr<LFM3AudioManager> downloadAndLoad(
        LFM3AudioBackend backend, bool includeSpeech, const LFM3AudioComputeUnits& computeUnits = {},
        const DownloadProgressHandler& progressHandler = {},
        const DownloadConfig& config = DownloadConfig::defaultConfig(), std::stop_token stop = {});

    LFM3AudioBackend backend() const { return backend_; }
    bool includesSpeech() const { return includesSpeech_; }
    // The lock whole requests take (its holder and queue can be read).
    const LFM3AudioRequestLock& requestLock() const { return requests_; }

    // 16 kHz mono samples to text. Fails with liveSessionActive while a session is open (before
    // waiting), processingFailed for a sample that is not finite, CancellationError when `stop` fires
    // while waiting for the lock, between segments or between generated ids; errors of the front end,
    // the encoder and the language model end the request.
    LFM3AudioTranscription transcribe(std::span<const float> samples,
                                      const std::optional<std::string>& language = std::nullopt,
                                      std::stop_token stop = {});
    // The file decoded and converted to 16 kHz mono first (its errors pass unchanged, before the lock).
    LFM3AudioTranscription transcribe(const std::filesystem::path& url,
                                      const std::optional<std::string>& language = std::nullopt,
                                      std::stop_token stop = {});

    // Speaks `text` in `voice` (24 kHz mono), the language named in the prompt. The language model
    // alternates audio steps (the depth decoder draws a frame of 12 codes from its hidden row, the frame
    // is queued for decoding and fed back as one row) and text steps (after an end-of-audio frame, until
    // the switch back to audio or a stop id). A decoding thread turns queued frames into samples while
    // generation goes on and hands each new block to `onAudio` (on that thread, never under a lock of
    // the manager). `seed` reproduces a run; without one the system's random source seeds it. At most
    // `maxFrames` frames (none for 0 or less) and 256 text ids. Failures: liveSessionActive while a
    // session is open and speechNotLoaded without speech (both before waiting); CancellationError when
    // `stop` fires; errors of the language model, the depth decoder and the decoding thread (the first
    // to happen; generation stops at the next step after a decoding error, and the lock is released).
    using AudioHandler = std::function<void(const std::vector<float>&)>;
    LFM3AudioSynthesis synthesize(const std::string& text, LFM3AudioVoice voice, const std::string& language,
                                  std::optional<std::uint64_t> seed, std::int64_t maxFrames,
                                  const AudioHandler& onAudio = {}, std::stop_token stop = {});
    // The speech state (null without speech).
    const std::shared_ptr<LFM3AudioSpeechRuntime>& speech() const { return speech_; }

    // Opens a session and loads the 13-row backbone function ahead of the first chunk. Fails with
    // liveSessionActive when one is open; a failed load leaves none open.
    void startLiveTranscription();
    // Adds audio; returns the whole transcript so far, untrimmed. noLiveSession without a session (or
    // when the session it was called for was closed before its turn). A failed append leaves the
    // session as it was.
    std::string appendLiveAudio(std::span<const float> samples, std::stop_token stop = {});
    // Runs the remaining audio, closes the session and returns the trimmed transcript.
    std::string finishLiveTranscription(std::stop_token stop = {});
    // The transcript of the open session (untrimmed), or "".
    std::string liveTranscript() const;
    // Closes the open session at once; what its queued or running appends compute is never stored.
    void cancelLiveTranscription();

    // The state of a live session.
    struct LiveState {
        LFM3AudioMelStream melStream;
        LFM3AudioEncoderPlanner planner{12, 31, 32};
        LFM3AudioMelBuffer melBuffer;          // frames not yet in a chunk
        std::vector<std::int32_t> pendingIds;  // fed before the next chunk's audio rows
        bool fresh = true;                     // until the first chunk restarts the conversation
        std::int64_t chunks = 0;               // chunk steps run
        // Every id generated in the session and its text. Shared between copies of the state and
        // copied before a chunk step adds to it, so an append that runs no chunk step copies none
        // of it, and the session's stored state never changes under a reader.
        struct Transcript {
            std::vector<std::int32_t> tokens;
            std::string bytes;  // of the ids, decoded as they come
            std::string text;   // the bytes as UTF-8, kept up to date after each chunk step
        };
        std::shared_ptr<const Transcript> transcript = std::make_shared<const Transcript>();
        std::uint64_t generation = 0;  // which session this is
    };

private:
    explicit LFM3AudioManager(platform::dispatch::Clock& clock);
    void finishConstruction(const std::map<std::int64_t, Model>& encoder);
    // processingFailed for the first sample that is not a finite number.
    static void requireFiniteSamples(std::span<const float> samples);

    bool liveOpen() const;
    // The open session's number; noLiveSession without one.
    std::uint64_t openSession() const;
    // After waiting its turn: the state of the session the call was made for (taken out and the
    // session closed when `close`); noLiveSession when that session has been closed.
    LiveState sessionState(std::uint64_t generation, bool close);
    std::vector<std::int32_t> transcribeSegment(std::span<const float> segment,
                                                const std::optional<std::string>& language,
                                                const std::stop_token& stop);
    void transcribeLiveChunk(const LFM3AudioMelBuffer& chunk, bool isFinal, LiveState& state,
                             const std::stop_token& stop);

    platform::dispatch::Clock& clock_;
    LFM3AudioBackend backend_ = LFM3AudioBackend::coreML;
    bool includesSpeech_ = false;
    std::unique_ptr<LFM3AudioTokenizer> tokenizer_;
    std::shared_ptr<LFM3AudioLanguageModel> languageModel_;
    std::unique_ptr<LFM3AudioCoreMLEncoder> encoder_;
    LFM3AudioLogMel mel_;
    std::vector<std::int32_t> livePrompt_;
    std::shared_ptr<LFM3AudioSpeechRuntime> speech_;

    // Whole requests hold the request lock; the models, the encoder's carried state and the
    // tokenizer's cache are used only by its holder (the language model also by a session's start,
    // which it serialises itself).
    LFM3AudioRequestLock requests_;
    // Guards the live session and the session counter; held only briefly, never across model work.
    // Taken inside the request lock's own guard (a transcription's admission), never around it.
    mutable std::mutex liveMutex_;
    std::optional<LiveState> live_;
    std::uint64_t sessions_ = 0;
};

}  // namespace aurelon
