// The sliding-window recogniser's lifecycle: models, starting and feeding a stream, the recognition
// task, the update streams, finishing, resetting and cancelling.

#include "aurelon/asr/parakeet/sliding_window/SlidingWindowAsrManager.h"

#include "aurelon/asr/parakeet/sliding_window/WindowRecognizer.h"
#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "aurelon/asr/parakeet/tdt/AsrManager.h"
#include "aurelon/asr/parakeet/tdt/AsrModels.h"
#include "aurelon/shared/AudioConverter.h"
#include "aurelon/shared/DecimalText.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/Task.h"
#include "platform/dispatch/TaskGroup.h"
#include "platform/foundation/Identifiers.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {

using platform::avfoundation::AVAudioPCMBuffer;
using platform::dispatch::CancellationError;

// Both ends of the input have to come from one make() call, so the pair is built here and split by
// the constructor below.
SlidingWindowAsrManager::SlidingWindowAsrManager(SlidingWindowAsrConfig config,
                                                 platform::dispatch::Clock* clock)
    : SlidingWindowAsrManager(std::move(config), clock, Input::make()) {}

// A null clock selects the shared system clock. No recogniser exists yet: startStreaming throws
// until loadModels or installRecognizer has supplied one.
SlidingWindowAsrManager::SlidingWindowAsrManager(SlidingWindowAsrConfig config,
                                                 platform::dispatch::Clock* clock,
                                                 std::pair<Input, Input::Continuation> input)
    : audioConverter_(
          std::make_unique<AudioConverter>(std::nullopt, AudioConverter::ResamplerQuality::balanced, false)),
      config_(std::move(config)),
      clock_(clock ? *clock : platform::dispatch::SystemClock::shared()),
      inputSequence_(std::move(input.first)),
      inputBuilder_(std::move(input.second)),
      tokenCursor_(SlidingWindowTokenCursor::fresh()) {
    logger_.info(
        "Initialized SlidingWindowAsrManager with config: chunk=" + shortestDecimal(config_.chunkSeconds) +
        "s left=" + shortestDecimal(config_.leftContextSeconds) +
        "s right=" + shortestDecimal(config_.rightContextSeconds) + "s");
}

// The recognition task works on this object, so it has to end before the members go. Ending the
// input and cancelling come first; otherwise the wait could last as long as the task has audio or
// waits for it.
SlidingWindowAsrManager::~SlidingWindowAsrManager() {
    std::shared_ptr<platform::dispatch::Task<void>> task;
    {
        std::lock_guard lock(mutex_);
        inputBuilder_.finish();
        failTokenStream(std::make_exception_ptr(CancellationError()));
        task = recognizerTask_;
        if (task) task->cancel();
    }
    // Waited for without the lock, because the task takes mutex_ itself and the two would block
    // each other.
    if (task) task->wait();
    // Nobody can publish any more: readers of the update stream see its end.
    std::lock_guard lock(mutex_);
    if (updateContinuation_) updateContinuation_->finish();
}

// MARK: - Token subscription

SlidingWindowAsrManager::TokenUpdates SlidingWindowAsrManager::tokenUpdates() {
    // A refused caller still gets a stream; the reason arrives as the error that ends it, not as
    // an exception from this call.
    auto [stream, continuation] = TokenUpdates::make();
    std::lock_guard lock(mutex_);
    tokenSubscriberAttached();  // notices a consumer that stopped
    // The id stays set when the continuation is dropped, so a second call gets multipleSubscribers
    // even after the first reader has left. Without an earlier subscriber, a closed subscription
    // or audio already fed gives unavailableJob, since the first tokens could be missed.
    if (tokenSubscriberID_) {
        continuation.finish(std::make_exception_ptr(SlidingWindowTokenStreamError::multipleSubscribers()));
    } else if (tokenSubscriptionClosed_ || hasAcceptedAudio_) {
        continuation.finish(std::make_exception_ptr(SlidingWindowTokenStreamError::unavailableJob()));
    } else {
        tokenSubscriberID_ = platform::foundation::makeUuidString();
        tokenContinuation_ = continuation;
    }
    return stream;
}

// Changes the subscription as well as reporting on it, so it needs mutex_ held.
bool SlidingWindowAsrManager::tokenSubscriberAttached() {
    // A consumer that cancelled its stream has left: the job takes no further revisions.
    if (tokenContinuation_ && tokenContinuation_->isTerminated() && tokenSubscriberID_)
        clearTokenSubscriber(*tokenSubscriberID_);
    return tokenContinuation_.has_value();
}

void SlidingWindowAsrManager::clearTokenSubscriber(const std::string& subscriberID) {
    // An id that is no longer the current one must not detach the present subscriber.
    if (tokenSubscriberID_ != subscriberID) return;
    tokenContinuation_.reset();
    tokenSubscriptionClosed_ = true;
}

// Closes the subscription even with no reader attached, so a later tokenUpdates() is refused. The
// first error wins: if a bad buffer has already ended the stream, a following cancel() finds no
// continuation and the reader keeps the buffer's error. Needs mutex_ held.
void SlidingWindowAsrManager::failTokenStream(std::exception_ptr error) {
    tokenSubscriptionClosed_ = true;
    if (!tokenContinuation_) return;
    tokenContinuation_->finish(std::move(error));
    tokenContinuation_.reset();
}

// MARK: - Text

std::string SlidingWindowAsrManager::volatileTranscript() const {
    // The copy is made before the lock is released, so the caller's text does not change with
    // later windows.
    std::lock_guard lock(mutex_);
    return transcript_.volatileTranscript;
}

std::string SlidingWindowAsrManager::confirmedTranscript() const {
    std::lock_guard lock(mutex_);
    return transcript_.confirmedTranscript;
}

AudioSource SlidingWindowAsrManager::source() const {
    std::lock_guard lock(mutex_);
    return audioSource_;
}

std::int64_t SlidingWindowAsrManager::failedWindowCount() const {
    std::lock_guard lock(mutex_);
    return failedWindowCount_;
}

std::int64_t SlidingWindowAsrManager::processedChunks() const {
    std::lock_guard lock(mutex_);
    return processedChunks_;
}

std::int64_t SlidingWindowAsrManager::bufferedSampleCount() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::int64_t>(sampleBuffer_.size());
}

std::shared_ptr<AsrManager> SlidingWindowAsrManager::asrManager() const {
    std::lock_guard lock(mutex_);
    // Null both when no recogniser is installed and when the installed one is not the adapter
    // around an AsrManager.
    const auto* adapter = dynamic_cast<const AsrManagerWindowRecognizer*>(asrManager_.get());
    return adapter ? adapter->manager() : nullptr;
}

// MARK: - Models

void SlidingWindowAsrManager::configureVocabularyBoosting(const CustomVocabularyContext& vocabulary,
                                                          const CtcModels& ctcModels,
                                                          std::optional<VocabularyRescorer::Config> config,
                                                          VocabularyBoostingSession::Thresholds thresholds) {
    // Built outside the turn: windows keep decoding meanwhile.
    auto session = std::make_shared<const VocabularyBoostingSession>(vocabulary, ctcModels, std::move(config),
                                                                     thresholds);
    // Only the swap needs the lock. The session is const and shared, so a holder of the previous
    // one can go on using it.
    std::lock_guard lock(mutex_);
    vocabularyBoosting_ = std::move(session);
    const std::size_t terms = vocabulary.terms.size();
    logger_.info("Vocabulary boosting configured with " + std::to_string(terms) +
                 " terms (isLargeVocab: " + (terms > 10 ? "true" : "false") + ")");
}

void SlidingWindowAsrManager::loadModels(const std::optional<std::filesystem::path>& to,
                                         const DownloadProgressHandler& progressHandler) {
    logger_.info("Loading ASR models...");
    // Download and loading finish before the recogniser is touched; if they throw, the one
    // installed earlier stays in place.
    auto models = std::make_shared<const AsrModels>(
        AsrModels::downloadAndLoad(to, std::nullopt, AsrModelVersion::v3, ParakeetEncoderPrecision::int8,
                                   std::nullopt, progressHandler));
    loadModels(std::move(models));
}

void SlidingWindowAsrManager::loadModels(std::shared_ptr<const AsrModels> models) {
    logger_.info("Loading SlidingWindowAsrManager with provided models");
    auto manager = std::make_shared<AsrManager>(config_.asrConfig());
    {
        // The lock covers the pointer only. Loading the models runs after it is released, so audio
        // can be queued and text read meanwhile.
        std::lock_guard lock(mutex_);
        asrManager_ = std::make_shared<AsrManagerWindowRecognizer>(manager);
    }
    manager->loadModels(std::move(models));
    logger_.info("SlidingWindowAsrManager loaded successfully");
}

// Replaces any recogniser set before; passing null brings back the state in which startStreaming
// throws notInitialized.
void SlidingWindowAsrManager::installRecognizer(std::shared_ptr<WindowRecognizer> recognizer) {
    std::lock_guard lock(mutex_);
    asrManager_ = std::move(recognizer);
}

// MARK: - Streaming

void SlidingWindowAsrManager::startStreaming(AudioSource source) {
    // A window the model cannot take is refused before any state changes.
    config_.validate();
    std::lock_guard lock(mutex_);
    if (!asrManager_) throw ASRError::notInitialized();
    // The input has one reader: a second task would steal the first one's buffers.
    if (recognizerTask_ && !recognizerTask_->isFinished())
        throw SlidingWindowAsrError::streamAlreadyExists(source);
    logger_.info("Starting sliding-window ASR engine for source: " + std::string(audioSourceName(source)) +
                 "...");
    // Allocated before anything changes, so that a failure leaves the recogniser as it was.
    TdtDecoderState state = TdtDecoderState::make(asrManager_->decoderLayerCount());

    // On a restart, a reader of the earlier job is ended with an error. On the first start nothing
    // is ended, so a reader that subscribed beforehand stays attached.
    if (hasStartedStreaming_)
        failTokenStream(std::make_exception_ptr(SlidingWindowTokenStreamError::unavailableJob()));
    hasStartedStreaming_ = true;
    audioSource_ = source;
    decoderState_ = std::move(state);

    // Token positions, failure counts and window bookkeeping start again. The transcript texts,
    // the sample buffer and processedChunks_ are left alone here; reset() is what clears them.
    tokenCursor_ = SlidingWindowTokenCursor::fresh();
    publishedStableTokenCount_ = 0;
    failedWindowCount_ = 0;
    lastWindowError_.reset();
    forgetWindows();
    startTime_ = clock_.wallNow();

    // The task captures this, which is why the destructor waits for it. It is created with mutex_
    // held and takes that mutex first, so it sees all the state set above.
    recognizerTask_ = std::make_shared<platform::dispatch::Task<void>>(
        [this](std::stop_token stop) { runRecognition(std::move(stop)); });
    logger_.info("Sliding-window ASR engine started successfully");
}

// Only queues the buffer; conversion and decoding happen on the recognition task. The flag is set
// whether or not the input still accepts the buffer, and from then on new token subscriptions are
// refused.
void SlidingWindowAsrManager::streamAudio(AudioBuffer buffer) {
    std::lock_guard lock(mutex_);
    hasAcceptedAudio_ = true;
    inputBuilder_.yield(std::move(buffer));  // dropped once the input has ended
}

SlidingWindowAsrManager::TranscriptionUpdates SlidingWindowAsrManager::transcriptionUpdates() {
    auto [stream, continuation] = TranscriptionUpdates::make();
    std::lock_guard lock(mutex_);
    // There is one slot for a reader: after a second call, updates go to the newest stream only.
    updateContinuation_ = continuation;
    return stream;
}

void SlidingWindowAsrManager::publishTranscriptionUpdate(const SlidingWindowTranscriptionUpdate& update) {
    if (!updateContinuation_) return;
    // A stream whose reader stopped is forgotten; a newer stream would have replaced it anyway.
    if (!updateContinuation_->yield(update)) updateContinuation_.reset();
}

// Joins pieces of text without a space for the tdtJa model and with one otherwise, also when there
// is no recogniser or its version is unknown. Reads asrManager_, so it needs mutex_ held.
std::string SlidingWindowAsrManager::separator() const {
    const auto version = asrManager_ ? asrManager_->modelVersion() : std::nullopt;
    return version == AsrModelVersion::tdtJa ? std::string() : std::string(" ");
}

std::string SlidingWindowAsrManager::finish() {
    logger_.info("Finishing sliding-window ASR...");
    std::shared_ptr<platform::dispatch::Task<void>> task;
    {
        std::lock_guard lock(mutex_);
        // Ending the input lets the task work through the queued buffers, flush the rest and
        // return; without it the wait below would not end. The wait runs unlocked because the task
        // needs mutex_.
        inputBuilder_.finish();
        task = recognizerTask_;
    }
    if (task) task->wait();

    std::lock_guard lock(mutex_);
    // Throws only if no window got through and an error was kept. Two failures beside one
    // processed window give a warning and the text; a stream without audio has no error and
    // returns an empty text.
    if (processedChunks_ == 0 && lastWindowError_) {
        logger_.error(
            "All " + std::to_string(failedWindowCount_) +
            " window(s) failed to process; throwing last error instead of returning an empty transcript");
        // The token reader and the caller of finish() get the same error.
        failTokenStream(std::make_exception_ptr(*lastWindowError_));
        throw *lastWindowError_;
    }
    if (failedWindowCount_ > 0) {
        logger_.warning(std::to_string(failedWindowCount_) +
                        " window(s) failed during streaming; transcript may be missing segments");
    }
    const std::string joint = separator();
    std::string text;
    // Converting all tokens in one go avoids joining text at window borders. With boosting
    // configured, the confirmed text and then the volatile text are used instead: "a b" and "c"
    // give "a b c", or "a bc" for tdtJa. An empty part adds no separator.
    if (!vocabularyBoosting_ && !accumulatedTokens_.empty() && asrManager_) {
        text = asrManager_->convertTokensToText(accumulatedTokens_);
    } else {
        for (const std::string* part : {&transcript_.confirmedTranscript, &transcript_.volatileTranscript}) {
            if (part->empty()) continue;
            if (!text.empty()) text += joint;
            text += *part;
        }
    }
    if (tokenSubscriberAttached()) {
        // The last update must be yielded before the stream is finished. If the cursor throws, the
        // reader and the caller both get that error, and no text is returned.
        try {
            const SlidingWindowTokenUpdate terminal = tokenCursor_.finish();
            tokenContinuation_->yield(terminal);
            tokenContinuation_->finish();
            tokenContinuation_.reset();
        } catch (...) {
            const auto error = std::current_exception();
            failTokenStream(error);
            std::rethrow_exception(error);
        }
    }
    // Also closes the subscription when there was no reader, so later calls to tokenUpdates() are
    // refused.
    tokenSubscriptionClosed_ = true;
    logger_.info("Final transcription: " +
                 std::to_string(platform::foundation::unicode::graphemeCount(text)) + " characters");
    return text;
}

void SlidingWindowAsrManager::reset() {
    // Waits for a window being decoded: its tokens must not land in the emptied stream.
    std::unique_lock window(windowMutex_, std::try_to_lock);
    if (!window.owns_lock()) {
        logger_.debug("Reset waits for the window being decoded");
        window.lock();
    }
    std::lock_guard lock(mutex_);
    // The reader of the token stream is cut off, but the input and the recognition task go on:
    // buffers still queued are recognised as the start of the emptied stream.
    failTokenStream(std::make_exception_ptr(CancellationError()));
    transcript_.volatileTranscript.clear();
    transcript_.confirmedTranscript.clear();
    processedChunks_ = 0;
    failedWindowCount_ = 0;
    lastWindowError_.reset();
    startTime_ = clock_.wallNow();
    // The buffer and both positions go back together; a position left over from the old audio
    // would not match an empty buffer.
    sampleBuffer_.clear();
    bufferStartIndex_ = 0;
    nextWindowCenterStart_ = 0;
    if (asrManager_) decoderState_ = freshDecoderState(*asrManager_);
    forgetWindows();
    logger_.info("SlidingWindowAsrManager reset for source: " + std::string(audioSourceName(audioSource_)));
}

// Unlike finish(), this drops queued audio and also ends the update stream. The transcript texts
// are kept and can still be read afterwards.
void SlidingWindowAsrManager::cancel() {
    std::shared_ptr<platform::dispatch::Task<void>> task;
    {
        std::lock_guard lock(mutex_);
        failTokenStream(std::make_exception_ptr(CancellationError()));
        inputBuilder_.finish();
        task = recognizerTask_;
        if (task) task->cancel();
        if (updateContinuation_) {
            updateContinuation_->finish();
            updateContinuation_.reset();
        }
    }
    // Unlocked, since the task may need mutex_ on its way out. Without a started stream there is
    // nothing to wait for.
    if (task) task->wait();
    logger_.info("SlidingWindowAsrManager cancelled");
}

// Cancelling first means the recognition task has ended before its recogniser is torn down.
void SlidingWindowAsrManager::cleanup() {
    cancel();
    std::shared_ptr<WindowRecognizer> recognizer;
    {
        std::lock_guard lock(mutex_);
        // The shared copy keeps the recogniser alive while its cleanup runs without the lock. A
        // second call finds no recogniser and returns early.
        recognizer = asrManager_;
    }
    if (!recognizer) return;
    recognizer->cleanup();
    std::lock_guard lock(mutex_);
    asrManager_.reset();
    logger_.info("SlidingWindowAsrManager resources cleaned up");
}

// Clears what ties one window to the next; the token list and its timestamps have to be emptied
// together. Confirmed and volatile text are not touched, so reset() clears them itself. Needs
// mutex_ held.
void SlidingWindowAsrManager::forgetWindows() {
    segmentIndex_ = 0;
    lastProcessedFrame_ = 0;
    lastWindowTokenStart_ = 0;
    accumulatedTokens_.clear();
    accumulatedTokenTimestamps_.clear();
    transcript_.lastWindowReplacements.clear();
    transcript_.lastWindowRenderedLastWord.reset();
}

std::optional<TdtDecoderState> SlidingWindowAsrManager::freshDecoderState(
    const WindowRecognizer& recognizer) {
    // startStreaming lets a failed allocation reach its caller; here reset() has already emptied
    // the stream, so the failure is logged and becomes an empty state.
    try {
        return TdtDecoderState(recognizer.decoderLayerCount());
    } catch (const std::exception& error) {
        // Without a state every later window is skipped ("Decoder state not initialized"); the
        // process goes on.
        logger_.error(std::string("Failed to allocate decoder state: ") + error.what());
        return std::nullopt;
    }
}

// MARK: - Recognition task

std::span<const float> SlidingWindowAsrManager::samplesOf(const AVAudioPCMBuffer& buffer,
                                                          std::vector<float>& converted) {
    // The span returned points into either the buffer or converted, so both have to outlive its
    // use. All four format properties must match to skip conversion: a mono buffer at another
    // sample rate is still converted.
    const auto& format = buffer.format();
    const auto& target = audioConverter_->targetFormat();
    if (format.sampleRate() == target.sampleRate() && format.channelCount() == target.channelCount() &&
        format.commonFormat() == target.commonFormat() && format.isInterleaved() == target.isInterleaved()) {
        // Copied once, straight into the sample buffer.
        float* const* channels = buffer.floatChannelData();
        // A buffer without float data or frames gives an empty span, not an error.
        if (channels == nullptr || buffer.frameLength() == 0) return {};
        return {channels[0], buffer.frameLength()};
    }
    converted = audioConverter_->convertBuffer(buffer, target, conversionSliceFrames);
    return converted;
}

void SlidingWindowAsrManager::runRecognition(std::stop_token stop) {
    // The task starts once startStreaming has returned, as it would after its turn.
    { std::lock_guard lock(mutex_); }
    logger_.info("Recognition task started, waiting for audio...");
    while (true) {
        std::optional<AudioBuffer> buffer = inputSequence_.next(stop);
        // Checked before the end of input because cancel() both ends the input and requests the
        // stop: a cancelled task returns without flushing, while a plain end leaves the loop and
        // flushes.
        if (stop.stop_requested()) return;
        if (!buffer) break;
        // An empty outer optional means the input has ended; a null buffer inside it is merely
        // skipped.
        if (!*buffer) continue;
        // Declared outside the try block because samples may point into it until the samples have
        // been appended.
        std::vector<float> converted;
        std::span<const float> samples;
        try {
            samples = samplesOf(**buffer, converted);
        } catch (...) {
            // Keeping the exception as a pointer allows its type to be tested below and the same
            // object to be passed on.
            const auto error = std::current_exception();
            // Once a stop is requested, whatever the conversion threw counts as a cancellation.
            bool cancelled = stop.stop_requested();
            try {
                std::rethrow_exception(error);
            } catch (const CancellationError&) {
                cancelled = true;
            } catch (...) {
            }
            std::lock_guard lock(mutex_);
            if (cancelled) {
                failTokenStream(std::make_exception_ptr(CancellationError()));
                return;
            }
            // The token reader gets the original error, while recovery gets it wrapped as
            // audioBufferProcessingFailed. The loop then takes the next buffer, so recognition
            // goes on although the token stream has ended.
            failTokenStream(error);
            const auto failure = SlidingWindowAsrError::audioBufferProcessingFailed(error);
            logger_.error(std::string("Audio buffer processing error: ") + failure.what());
            recoverFrom(std::make_exception_ptr(failure));
            continue;
        }
        appendSamplesAndProcess(samples, stop);
    }
    // Reached only through the end of the input; handles the audio left in the buffer. The stop
    // token is passed along because a cancel can still arrive during this step.
    flushRemaining(stop);
    if (!stop.stop_requested()) logger_.info("Recognition task completed");
}

}  // namespace aurelon
