#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "aurelon/asr/parakeet/sliding_window/SlidingWindowAsrConfig.h"
#include "aurelon/asr/parakeet/sliding_window/SlidingWindowAsrError.h"
#include "aurelon/asr/parakeet/sliding_window/SlidingWindowTokenStream.h"
#include "aurelon/asr/parakeet/sliding_window/SlidingWindowTranscript.h"
#include "aurelon/asr/parakeet/sliding_window/SlidingWindowTranscriptionUpdate.h"
#include "aurelon/asr/parakeet/tdt/TdtDecoderState.h"
#include "aurelon/asr/parakeet/vocabulary/VocabularyBoostingSession.h"
#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/AudioSampleSource.h"
#include "aurelon/shared/download/DownloadTypes.h"
#include "platform/dispatch/AsyncStream.h"

namespace platform::avfoundation {
class AVAudioPCMBuffer;
}
namespace platform::dispatch {
class Clock;
template <class T>
class Task;
}  // namespace platform::dispatch

namespace aurelon {

class AsrManager;
struct AsrModels;
class AudioConverter;
class WindowRecognizer;

// Live transcription over the batch Parakeet TDT recogniser: the caller pushes audio buffers of any
// format, and the recogniser decodes overlapping windows (left context, a chunk of new audio, right
// context) as soon as their right context has arrived, carrying the decoder state from window to
// window. It keeps a confirmed text that no longer changes and a volatile text that later windows
// may still revise, publishes an update after every window and, for one subscriber, a revisioned
// stream of tokens that always reproduces the recogniser's own token list.
//
//   SlidingWindowAsrManager manager;
//   manager.loadModels();                     // downloads and loads the v3 set
//   auto updates = manager.transcriptionUpdates();
//   manager.startStreaming(AudioSource::microphone);
//   manager.streamAudio(buffer);              // never waits for decoding
//   std::string text = manager.finish();      // flushes the rest and returns the final text
//
// Every operation may be called from any thread. Operations take their turn on one lock; a window
// is decoded (and rescored) outside it, so streaming audio and reading the text never wait for a
// decode. reset() waits for a window being decoded, so that window's tokens never land in the
// emptied stream. Buffers are converted and windows decoded on the recognition task's own thread.
class SlidingWindowAsrManager {
public:
    using AudioBuffer = std::shared_ptr<const platform::avfoundation::AVAudioPCMBuffer>;
    using TranscriptionUpdates = platform::dispatch::AsyncStream<SlidingWindowTranscriptionUpdate>;
    using TokenUpdates = platform::dispatch::AsyncStream<SlidingWindowTokenUpdate>;

    // Output slices of buffer conversion, in frames.
    static constexpr std::uint32_t conversionSliceFrames = 1'048'576;
    static constexpr std::int64_t samplesPerEncoderFrame = 1280;

    // Time stamps and processing times come from `clock` (the system clock when none is given).
    explicit SlidingWindowAsrManager(SlidingWindowAsrConfig config = SlidingWindowAsrConfig::defaultConfig(),
                                     platform::dispatch::Clock* clock = nullptr);
    // Cancels streaming and ends both update streams.
    ~SlidingWindowAsrManager();
    SlidingWindowAsrManager(const SlidingWindowAsrManager&) = delete;
    SlidingWindowAsrManager& operator=(const SlidingWindowAsrManager&) = delete;

    // ---- token revisions
    // A new stream of token updates. The recogniser accepts one subscriber in its whole life, and
    // only before its first audio buffer: a later reading gets a stream that has already failed with
    // multipleSubscribers (a subscriber was accepted before) or unavailableJob. A consumer that
    // stops reading calls cancel() on its stream; the job then takes no further revisions.
    TokenUpdates tokenUpdates();

    // ---- text
    std::string volatileTranscript() const;
    std::string confirmedTranscript() const;
    // The source given to the last startStreaming; microphone before that.
    AudioSource source() const;

    // ---- lifecycle
    // Rescores the text of every window decoded afterwards against the vocabulary. An error building
    // the session is passed on and the previous boosting stays.
    void configureVocabularyBoosting(const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
                                     std::optional<VocabularyRescorer::Config> config = std::nullopt,
                                     VocabularyBoostingSession::Thresholds thresholds =
                                         VocabularyBoostingSession::Thresholds::defaultThresholds());
    // Downloads (when needed) and loads the v3 model set with the int8 encoder into `to` (the
    // default model folder when none), then installs it.
    void loadModels(const std::optional<std::filesystem::path>& to = std::nullopt,
                    const DownloadProgressHandler& progressHandler = {});
    // Installs a loaded model set (shared, not copied) in a new batch recogniser made with
    // config().asrConfig(). The recogniser is kept even when installing fails.
    void loadModels(std::shared_ptr<const AsrModels> models);
    // Uses `recognizer` as the batch recogniser (an embedder's own, or a test's).
    void installRecognizer(std::shared_ptr<WindowRecognizer> recognizer);

    // Validates the configuration, then starts a job and the recognition task. Throws
    // invalidConfiguration, ASRError::notInitialized without a batch recogniser, streamAlreadyExists
    // while a recognition task still reads (nothing changes then), and the decoder state's
    // allocation error.
    void startStreaming(AudioSource source = AudioSource::microphone);
    // Queues one buffer of any rate, channel count and sample format for the recognition task. Never
    // waits for decoding; a buffer after finish() or cancel() is dropped.
    void streamAudio(AudioBuffer buffer);
    // A new stream of window updates; it replaces the one made before, which receives nothing more.
    TranscriptionUpdates transcriptionUpdates();
    // Ends the input, waits until every queued buffer is decoded and the rest flushed, and returns
    // the final text. Throws the last window's error when windows failed and none succeeded; the
    // token stream ends with its terminal revision.
    std::string finish();
    // Starts the text and the audio positions afresh while streaming goes on.
    void reset();
    // Stops without flushing: the queued audio is never decoded, the update stream ends.
    void cancel();
    // Cancels and releases the batch recogniser.
    void cleanup();

    // ---- state read by callers and tests
    const SlidingWindowAsrConfig& config() const { return config_; }
    // Windows that failed since streaming started (or reset()); finish() text misses their audio.
    std::int64_t failedWindowCount() const;
    // Windows decoded since streaming started (or reset()).
    std::int64_t processedChunks() const;
    // Samples held for the windows to come: below two chunks, both contexts and one input buffer.
    std::int64_t bufferedSampleCount() const;
    // The batch recogniser, when it is an AsrManager.
    std::shared_ptr<AsrManager> asrManager() const;

    // Logs an error and reacts to it as the recognition task does after a failed buffer or window: a
    // failed window (and any error that is not a SlidingWindowAsrError) resets the decoder state.
    void attemptErrorRecovery(const std::exception_ptr& error);

    // Window-local encoder frames to the stream's frames: + windowStartSample / 1280.
    static std::vector<int> applyGlobalFrameOffset(std::vector<int> frames, std::int64_t windowStartSample);

private:
    using Lock = std::unique_lock<std::mutex>;
    using Input = platform::dispatch::AsyncStream<AudioBuffer>;

    SlidingWindowAsrManager(SlidingWindowAsrConfig config, platform::dispatch::Clock* clock,
                            std::pair<Input, Input::Continuation> input);

    void runRecognition(std::stop_token stop);
    // The buffer's 16 kHz mono samples: its own first channel when it is in that format already,
    // else the conversion, held in `converted`.
    std::span<const float> samplesOf(const platform::avfoundation::AVAudioPCMBuffer& buffer,
                                     std::vector<float>& converted);
    void appendSamplesAndProcess(std::span<const float> samples, const std::stop_token& stop);
    void flushRemaining(const std::stop_token& stop);
    // `samples` lie in the sample buffer, which only the recognition task changes (after the window)
    // and reset(), which waits for the window: they stay put while the window is decoded unlocked.
    void processWindow(Lock& lock, std::span<const float> samples, std::int64_t windowStartSample,
                       bool isLastChunk, const std::stop_token& stop);
    void handleWindowFailure(const std::exception_ptr& error, const std::stop_token& stop);
    void trimSampleBuffer();
    void recoverFrom(const std::exception_ptr& error);
    void resetDecoderForRecovery();
    // A fresh decoder state for the recogniser, or none (logged) when it cannot be allocated.
    std::optional<TdtDecoderState> freshDecoderState(const WindowRecognizer& recognizer);
    std::string separator() const;
    // Empties the accumulated tokens and the memory of the last window; positions and text stay.
    void forgetWindows();

    // Token subscription (the caller holds the lock).
    bool tokenSubscriberAttached();
    void clearTokenSubscriber(const std::string& subscriberID);
    void failTokenStream(std::exception_ptr error);
    void publishTranscriptionUpdate(const SlidingWindowTranscriptionUpdate& update);

    AppLogger logger_{"SlidingWindowASR"};
    std::unique_ptr<AudioConverter> audioConverter_;
    const SlidingWindowAsrConfig config_;
    platform::dispatch::Clock& clock_;
    Input inputSequence_;
    Input::Continuation inputBuilder_;

    // The recogniser's turn: every field below is read and written under it.
    mutable std::mutex mutex_;
    // Held by the recognition task from cutting a window to publishing it (taken before mutex_).
    std::mutex windowMutex_;

    std::optional<TranscriptionUpdates::Continuation> updateContinuation_;
    std::optional<TokenUpdates::Continuation> tokenContinuation_;
    std::optional<std::string> tokenSubscriberID_;
    SlidingWindowTokenCursor tokenCursor_;
    std::int64_t publishedStableTokenCount_ = 0;
    bool tokenSubscriptionClosed_ = false;
    bool hasAcceptedAudio_ = false;
    bool hasStartedStreaming_ = false;
    std::shared_ptr<WindowRecognizer> asrManager_;
    std::shared_ptr<platform::dispatch::Task<void>> recognizerTask_;
    AudioSource audioSource_ = AudioSource::microphone;
    std::optional<TdtDecoderState> decoderState_;
    std::int64_t segmentIndex_ = 0;
    std::int64_t lastProcessedFrame_ = 0;
    std::vector<int> accumulatedTokens_;
    std::vector<int> accumulatedTokenTimestamps_;
    std::int64_t lastWindowTokenStart_ = 0;
    std::vector<float> sampleBuffer_;
    std::int64_t bufferStartIndex_ = 0;
    std::int64_t nextWindowCenterStart_ = 0;
    SlidingWindowTranscript transcript_;
    std::optional<std::chrono::system_clock::time_point> startTime_;
    std::int64_t processedChunks_ = 0;
    std::int64_t failedWindowCount_ = 0;
    std::optional<SlidingWindowAsrError> lastWindowError_;
    std::shared_ptr<const VocabularyBoostingSession> vocabularyBoosting_;
};

}  // namespace aurelon
