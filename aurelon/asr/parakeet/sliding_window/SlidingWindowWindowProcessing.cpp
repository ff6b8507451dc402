// The sliding-window recogniser's windows: cutting them out of the received audio, decoding each
// with the batch recogniser, reconciling its tokens with the accumulated ones, updating the text and
// publishing the window; failures are counted and the decoder is reset.

#include <algorithm>
#include <cmath>
#include <string>

#include "aurelon/asr/parakeet/sliding_window/SlidingWindowAsrManager.h"
#include "aurelon/asr/parakeet/sliding_window/WindowRecognizer.h"
#include "aurelon/shared/DecimalText.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/TaskGroup.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {

using platform::dispatch::CancellationError;

namespace {

// An exception_ptr cannot be inspected directly, so the error is rethrown and the matching handler
// tells its type. The pointer must not be null: rethrowing a null one is undefined.
bool isCancellation(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return true;
    } catch (...) {
        return false;
    }
}

double secondsBetween(platform::dispatch::Clock::TimePoint from, platform::dispatch::Clock::TimePoint to) {
    return std::chrono::duration<double>(to - from).count();
}

// Judges code points rather than bytes, so a multi-byte character is tested as a whole. Empty text
// counts as blank, and resultOf hands this answer to calculateConfidence as its isEmpty flag.
bool isBlank(const std::string& text) {
    for (char32_t c : platform::foundation::unicode::toCodePoints(text))
        if (!platform::foundation::unicode::isWhitespace(c)) return false;
    return true;
}

}  // namespace

// Moves frames counted from the window's start onto the stream's axis. The division drops part
// frames: at 1,280 samples per frame a window starting at 144,000 gives 112, not 112.5, so {5, 9}
// become {117, 121}. processWindow passes the same quotient to transcribeChunk; the two must agree
// for old and new timestamps to be comparable.
std::vector<int> SlidingWindowAsrManager::applyGlobalFrameOffset(std::vector<int> frames,
                                                                 std::int64_t windowStartSample) {
    const std::int64_t offset = windowStartSample / samplesPerEncoderFrame;
    if (frames.empty() || offset == 0) return frames;
    for (auto& frame : frames) frame = static_cast<int>(frame + offset);
    return frames;
}

// MARK: - Cutting windows

void SlidingWindowAsrManager::appendSamplesAndProcess(std::span<const float> samples,
                                                      const std::stop_token& stop) {
    {
        std::lock_guard lock(mutex_);
        sampleBuffer_.insert(sampleBuffer_.end(), samples.begin(), samples.end());
    }
    // A window spans L + C + R samples but the centre moves on by C, so two neighbouring full
    // windows share L + R samples of audio.
    const std::int64_t C = config_.chunkSamples();
    const std::int64_t L = config_.leftContextSamples();
    const std::int64_t R = config_.rightContextSamples();
    while (!stop.stop_requested()) {
        // windowMutex_ is taken before mutex_, as in flushRemaining, and stays held while
        // processWindow gives up mutex_ for the decode. That keeps windows one at a time and in
        // order; reversing the two locks in one place could deadlock.
        std::lock_guard window(windowMutex_);
        Lock lock(mutex_);
        const std::int64_t size = static_cast<std::int64_t>(sampleBuffer_.size());
        // Positions count from the start of the stream, not of the buffer. With a chunk of 176,000
        // samples and 32,000 of context on each side, the first window waits for 208,000 samples
        // and the second, centred from 176,000, for 384,000.
        const std::int64_t end = nextWindowCenterStart_ + C + R;
        // Cut only once the window's right context has arrived.
        if (bufferStartIndex_ + size < end) break;
        const std::int64_t left = std::max<std::int64_t>(0, nextWindowCenterStart_ - L);
        const std::int64_t from = std::max<std::int64_t>(0, left - bufferStartIndex_);
        const std::int64_t to = end - bufferStartIndex_;
        if (to > size || to <= from) break;
        processWindow(lock, std::span<const float>(sampleBuffer_).subspan(from, to - from), left, false,
                      stop);
        // The centre moves on whether the window was decoded, skipped or failed, so a bad window
        // cannot hold the loop in place. This has to follow processWindow, which reads
        // nextWindowCenterStart_ for the token update's centre range, and precede
        // trimSampleBuffer, which derives from it what to keep.
        nextWindowCenterStart_ += C;
        trimSampleBuffer();
    }
}

// Decodes what was still waiting for right context; here a window ends where its centre ends. With
// 366,000 samples and the centre at 176,000, 190,000 remain: the first pass decodes 144,000 to
// 352,000, the second 158,000 to 366,000 as the last chunk.
void SlidingWindowAsrManager::flushRemaining(const std::stop_token& stop) {
    std::int64_t total = 0;
    {
        std::lock_guard lock(mutex_);
        // Samples already trimmed count too, through bufferStartIndex_. The end is fixed once, so
        // audio appended later does not lengthen this flush.
        total = bufferStartIndex_ + static_cast<std::int64_t>(sampleBuffer_.size());
    }
    const std::int64_t C = config_.chunkSamples();
    const std::int64_t L = config_.leftContextSamples();
    while (!stop.stop_requested()) {
        std::lock_guard window(windowMutex_);
        Lock lock(mutex_);
        const std::int64_t remaining = total - nextWindowCenterStart_;
        if (remaining <= 0) break;
        const std::int64_t centre = std::min(remaining, C);
        const std::int64_t centreEnd = nextWindowCenterStart_ + centre;
        // True when this pass uses up the remaining samples, so a flush marks at most one window
        // as last. An empty stream leaves the loop above without decoding anything.
        const bool isLast = centreEnd >= total;
        std::int64_t left = std::max<std::int64_t>(0, nextWindowCenterStart_ - L);
        // The last window reaches back a whole chunk plus context, however short its new part.
        if (isLast) left = std::min(left, std::max<std::int64_t>(0, centreEnd - C - L));
        const std::int64_t size = static_cast<std::int64_t>(sampleBuffer_.size());
        const std::int64_t from = std::max<std::int64_t>(0, left - bufferStartIndex_);
        const std::int64_t to = centreEnd - bufferStartIndex_;
        if (to > size || to <= from) break;
        processWindow(lock, std::span<const float>(sampleBuffer_).subspan(from, to - from), left, isLast,
                      stop);
        nextWindowCenterStart_ += centre;
        trimSampleBuffer();
    }
}

// sampleBuffer_'s first element sits at stream position bufferStartIndex_, so the erase and the
// index change belong together. With the next centre at 352,000, audio from 352,000 - 32,000 -
// 176,000 = 144,000 stays; a last window ends beyond that centre and so reaches back no further.
void SlidingWindowAsrManager::trimSampleBuffer() {
    // One chunk more than the next window needs stays, for the last window of a flush.
    const std::int64_t keepFrom = std::max<std::int64_t>(
        0, nextWindowCenterStart_ - config_.leftContextSamples() - config_.chunkSamples());
    const std::int64_t d = keepFrom - bufferStartIndex_;
    if (d > 0 && static_cast<std::int64_t>(sampleBuffer_.size()) >= d) {
        sampleBuffer_.erase(sampleBuffer_.begin(), sampleBuffer_.begin() + d);
        bufferStartIndex_ += d;
    }
}

// MARK: - One window

void SlidingWindowAsrManager::processWindow(Lock& lock, std::span<const float> samples,
                                            std::int64_t windowStartSample, bool isLastChunk,
                                            const std::stop_token& stop) {
    // The measured time covers the decode and the wait to lock again, but not vocabulary boosting,
    // which runs after processingTime is taken.
    const auto started = clock_.now();
    // Counted before tokens are superseded. The cursor later gets this together with retained:
    // three tokens of which two are superseded give 3 and 1.
    const auto previousCount = static_cast<std::int64_t>(accumulatedTokens_.size());
    const auto invalidNativeUpdate = [] {
        return std::make_exception_ptr(SlidingWindowTokenStreamError::invalidNativeUpdate());
    };
    // Without a state the window is skipped but not counted as failed: the token stream fails, and
    // the caller still moves the centre on. This happens after a reset that could not allocate a
    // new state.
    if (!decoderState_) {
        failTokenStream(invalidNativeUpdate());
        logger_.error("Decoder state not initialized");
        return;
    }
    if (!asrManager_) {
        failTokenStream(invalidNativeUpdate());
        return;
    }

    // Decode outside the turn: audio keeps arriving and the text stays readable meanwhile.
    WindowRecognizer::ChunkResult decoded;
    {
        const std::shared_ptr<WindowRecognizer> recognizer = asrManager_;
        // The recogniser changes this local state, and decoderState_ is replaced after
        // transcribeChunk has returned. A throw therefore leaves the previous state in place,
        // which a cancelled decode relies on because no reset follows it.
        TdtDecoderState state = TdtDecoderState::from(*decoderState_);
        const std::vector<int> previousTokens = accumulatedTokens_;
        const std::optional<std::vector<int>> previousTimestamps = accumulatedTokenTimestamps_;
        // The floor is the number of tokens already published as stable. Without a token
        // subscriber it is 0.
        const std::int64_t stableFloor = tokenSubscriberAttached() ? publishedStableTokenCount_ : 0;
        const std::int64_t previousWindowStart = lastWindowTokenStart_;
        lock.unlock();
        try {
            decoded = recognizer->transcribeChunk(samples, state, previousTokens, previousTimestamps,
                                                  windowStartSample / samplesPerEncoderFrame, isLastChunk,
                                                  config_.language, stableFloor, previousWindowStart);
        } catch (...) {
            const auto error = std::current_exception();
            // Lock first: handleWindowFailure changes the counters and the decoder state, and the
            // caller expects the lock to be held on return.
            lock.lock();
            handleWindowFailure(error, stop);
            return;
        }
        lock.lock();
        decoderState_ = std::move(state);
    }

    // Superseded tokens leave the accumulated list and their text leaves the transcript.
    const std::int64_t dropped = decoded.droppedPreviousTokens;
    const std::string joint = separator();
    // A count of zero or less, or one that reaches the accumulated size, removes nothing. From
    // tokens {1, 2, 3} a count of 2 leaves {1}, while a count of 3 leaves all three.
    if (dropped > 0 && dropped < static_cast<std::int64_t>(accumulatedTokens_.size())) {
        const auto cut = accumulatedTokens_.end() - static_cast<std::ptrdiff_t>(dropped);
        // Copied before the erase, because the text of these ids is still needed to take it out of
        // the transcript.
        const std::vector<int> removed(cut, accumulatedTokens_.end());
        accumulatedTokens_.erase(cut, accumulatedTokens_.end());
        // Capped at the list's own length, so the unsigned subtraction in the resize cannot wrap
        // around.
        const auto timestamps =
            std::min<std::size_t>(static_cast<std::size_t>(dropped), accumulatedTokenTimestamps_.size());
        accumulatedTokenTimestamps_.resize(accumulatedTokenTimestamps_.size() - timestamps);
        if (asrManager_) transcript_.retractSupersededText(asrManager_->convertTokensToText(removed), joint);
    }

    const std::vector<int> globalTimestamps = applyGlobalFrameOffset(decoded.timestamps, windowStartSample);
    const double processingTime = secondsBetween(started, clock_.now());
    // asrManager_ is read again because it may have changed while the lock was released. The local
    // pointer keeps this recogniser alive through the later release for boosting.
    const std::shared_ptr<WindowRecognizer> recognizer = asrManager_;
    if (!recognizer) {
        failTokenStream(invalidNativeUpdate());
        return;
    }

    // The window's result, without "<unk>" tokens. Windows rarely hold one: the recogniser's filter
    // (which looks through the whole vocabulary) runs only when one of the tokens is "<unk>".
    const auto vocabulary = recognizer->vocabulary();
    // A missing vocabulary counts as holding one, which leaves the decision to the filter. An id
    // the vocabulary lacks does not count as "<unk>".
    const bool holdsUnknown =
        !vocabulary || std::any_of(decoded.tokens.begin(), decoded.tokens.end(), [&](int id) {
            const auto found = vocabulary->find(id);
            return found != vocabulary->end() && found->second == "<unk>";
        });
    // Used with stream frames for the published result and with window frames for boosting, which
    // is given this window's samples alone. The filter affects the result, not decoded.tokens, so
    // the accumulated list keeps the unknown ids.
    auto resultOf = [&](const std::vector<int>& frames) {
        WindowRecognizer::TokenArrays known{decoded.tokens, frames, decoded.confidences, {}};
        if (holdsUnknown) known = recognizer->droppingUnknownTokens(std::move(known));
        ASRResult result;
        result.text = recognizer->convertTokensToText(known.tokenIds);
        result.tokenTimings = recognizer->createTokenTimings(known);
        result.confidence = recognizer->calculateConfidence(static_cast<std::int64_t>(known.tokenIds.size()),
                                                            isBlank(result.text), known.confidences);
        result.duration = static_cast<double>(samples.size()) / static_cast<double>(recognizer->sampleRate());
        result.processingTime = processingTime;
        return result;
    };
    ASRResult result = resultOf(globalTimestamps);
    const std::string windowText = result.text;

    // Merge: every window token is kept, with one timestamp each (-1 where the window gave none).
    const auto retained = static_cast<std::int64_t>(accumulatedTokens_.size());
    accumulatedTokens_.insert(accumulatedTokens_.end(), decoded.tokens.begin(), decoded.tokens.end());
    // A window without tokens leaves the start at the last window that had some.
    if (!decoded.tokens.empty()) lastWindowTokenStart_ = retained;
    // The padding keeps an index on the same token in both lists, which the cut above needs when
    // it shortens both by the same count.
    for (std::size_t k = 0; k < decoded.tokens.size(); ++k)
        accumulatedTokenTimestamps_.push_back(k < globalTimestamps.size() ? globalTimestamps[k] : -1);
    const int largestFrame =
        globalTimestamps.empty() ? 0 : *std::max_element(globalTimestamps.begin(), globalTimestamps.end());
    // An empty window yields 0 and the maximum discards it, so the frame does not move back.
    lastProcessedFrame_ = std::max<std::int64_t>(lastProcessedFrame_, largestFrame);
    ++segmentIndex_;
    ++processedChunks_;
    logger_.debug("Chunk " + std::to_string(processedChunks_) + ": '" + windowText +
                  "', time: " + fixedDecimal(processingTime, 3) + "s)");

    // All audio received so far, trimmed samples included, rather than this window's position:
    // 384,000 samples give 24 seconds. It is read before boosting releases the lock, so audio
    // arriving during the rescoring does not count towards confirmation.
    const double totalSeconds =
        static_cast<double>(bufferStartIndex_ + static_cast<std::int64_t>(sampleBuffer_.size())) / 16000.0;

    // Vocabulary boosting renders the window text with the terms the audio supports.
    std::string rendered = windowText;
    std::vector<RescoringResult> kept;
    std::optional<std::vector<std::string>> detectedTerms, appliedTerms;
    std::optional<std::vector<RescoringResult>> replacements;
    if (const auto boosting = vocabularyBoosting_) {
        const ASRResult local = resultOf(decoded.timestamps);
        const std::vector<TokenTiming> localTimings = local.tokenTimings.value_or(std::vector<TokenTiming>{});
        lock.unlock();
        const auto output =
            boosting->rescore(windowText, localTimings, std::vector<float>(samples.begin(), samples.end()));
        lock.lock();
        if (output) {
            rendered = output->text;
            // Suggestions without shouldReplace are left out of the applied terms and the
            // published replacements.
            for (const auto& replacement : output->replacements)
                if (replacement.shouldReplace) kept.push_back(replacement);
            detectedTerms = output->detectedTerms;
            std::vector<std::string> applied;
            for (const auto& replacement : kept)
                if (replacement.replacementWord) applied.push_back(*replacement.replacementWord);
            if (!applied.empty()) appliedTerms = std::move(applied);
            if (!kept.empty()) replacements = kept;
        } else {
            // An empty list says that boosting ran without output; with boosting off the field
            // stays unset.
            detectedTerms = std::vector<std::string>{};
        }
        result.text = rendered;
    }

    // A window that opens inside a word continues the word the transcript ends with.
    std::string textForTranscript = rendered;
    // With no earlier tokens there is no word to continue, so the rendered text is used as it is.
    if (retained > 0 && asrManager_) {
        const auto current = asrManager_;
        const auto currentVocabulary = current->vocabulary();
        std::vector<std::string> pieces;
        for (int id : decoded.tokens) {
            if (!currentVocabulary) break;
            const auto found = currentVocabulary->find(id);
            if (found != currentVocabulary->end()) pieces.push_back(found->second);
        }
        if (AsrManager::opensMidWord(pieces, current->modelVersion())) {
            const std::vector<int> retainedTokens(
                accumulatedTokens_.begin(),
                accumulatedTokens_.begin() + static_cast<std::ptrdiff_t>(retained));
            // The clamp keeps the iterators below in range whatever count comes back. The tokens
            // past it form the unsettled tail, whose text joinMidWordWindow receives as the word
            // to continue.
            const std::int64_t s =
                std::clamp<std::int64_t>(current->stableStreamingTokenCount(retainedTokens, {}), 0, retained);
            const std::string previousRawWord = current->convertTokensToText(std::vector<int>(
                retainedTokens.begin() + static_cast<std::ptrdiff_t>(s), retainedTokens.end()));
            textForTranscript = transcript_.joinMidWordWindow(rendered, windowText, previousRawWord);
        }
    }

    // Both conditions must hold, and a value equal to its limit is enough. A confident window
    // early in the stream therefore stays unconfirmed.
    const bool confirmed = totalSeconds >= config_.minContextForConfirmation &&
                           result.confidence >= config_.confirmationThreshold;
    transcript_.updateTranscriptionState(result, textForTranscript, confirmed, joint, totalSeconds,
                                         config_.minContextForConfirmation, logger_);
    // Set after the join above, so that until here the transcript still holds the last word and
    // the replacements of the previous window.
    transcript_.lastWindowRenderedLastWord =
        SlidingWindowTranscript::renderedLastWord(windowText, rendered, kept);
    transcript_.lastWindowReplacements = kept;

    // Built after updateTranscriptionState, so both transcripts already reflect this window. The
    // ids are the decoded ones, whereas the timings come from the filtered result, so the two
    // lists can differ in length when an "<unk>" was dropped.
    SlidingWindowTranscriptionUpdate update{rendered,
                                            confirmed,
                                            result.confidence,
                                            clock_.wallNow(),
                                            decoded.tokens,
                                            result.tokenTimings.value_or(std::vector<TokenTiming>{}),
                                            std::move(detectedTerms),
                                            std::move(appliedTerms),
                                            std::move(replacements),
                                            transcript_.confirmedTranscript,
                                            transcript_.volatileTranscript};
    if (!tokenSubscriberAttached()) {
        publishTranscriptionUpdate(update);
        return;
    }

    // The revision of this window, checked against the last one before it is emitted.
    try {
        if (!asrManager_) throw SlidingWindowTokenStreamError::invalidNativeUpdate();
        const auto& current = *asrManager_;
        // Made afresh from the unfiltered tokens, since result.tokenTimings may lack the "<unk>"
        // ones. The check below insists on one timing per token, in the same order.
        std::vector<TokenTiming> timings =
            current.createTokenTimings({decoded.tokens, globalTimestamps, decoded.confidences, {}});
        bool onePerToken = timings.size() == decoded.tokens.size();
        for (std::size_t k = 0; onePerToken && k < timings.size(); ++k)
            onePerToken = timings[k].tokenId == decoded.tokens[k];
        if (!onePerToken) throw SlidingWindowTokenStreamError::invalidNativeUpdate();
        // The maximum keeps the published count from falling when the recogniser now regards fewer
        // tokens as stable.
        const std::int64_t stable =
            std::max(publishedStableTokenCount_,
                     current.stableStreamingTokenCount(accumulatedTokens_, accumulatedTokenTimestamps_));
        const std::int64_t windowEnd = windowStartSample + static_cast<std::int64_t>(samples.size());
        const SlidingWindowSampleRange windowRange{windowStartSample, windowEnd};
        // The callers have not moved the centre yet, so this is the current window's own. A full
        // window from 144,000 to 384,000 has the centre 176,000 to 352,000; a last one ending at
        // 384,000 with its centre at 352,000 is cut to 352,000 to 384,000.
        const SlidingWindowSampleRange centerRange{
            nextWindowCenterStart_, std::min(nextWindowCenterStart_ + config_.chunkSamples(), windowEnd)};
        auto tokenUpdate = tokenCursor_.advance(std::move(timings), previousCount, retained, stable,
                                                windowRange, centerRange, confirmed);
        tokenContinuation_->yield(std::move(tokenUpdate));
        // Raised after the update has been yielded, so a cursor that throws leaves the count at
        // what was last published.
        publishedStableTokenCount_ = stable;
    } catch (...) {
        handleWindowFailure(std::current_exception(), stop);
        return;
    }
    publishTranscriptionUpdate(update);
}

// MARK: - Failures

void SlidingWindowAsrManager::handleWindowFailure(const std::exception_ptr& error,
                                                  const std::stop_token& stop) {
    // Expects mutex_ to be held. The order of the checks matters: a cancelled decode returns
    // before anything changes, another error during a requested stop ends the token stream as
    // cancelled, and what remains is counted, stored and followed by recovery.
    if (isCancellation(error)) return;
    if (stop.stop_requested()) {
        failTokenStream(std::make_exception_ptr(CancellationError()));
        return;
    }
    failTokenStream(error);
    ++failedWindowCount_;
    lastWindowError_ = SlidingWindowAsrError::modelProcessingFailed(error);
    logger_.error("Model processing error (window failure #" + std::to_string(failedWindowCount_) +
                  "): " + lastWindowError_->what());
    // Not attemptErrorRecovery, which would lock mutex_ a second time. The wrapped error has the
    // kind modelProcessingFailed, so this leads to a decoder reset.
    recoverFrom(std::make_exception_ptr(*lastWindowError_));
}

void SlidingWindowAsrManager::attemptErrorRecovery(const std::exception_ptr& error) {
    std::lock_guard lock(mutex_);
    recoverFrom(error);
}

// Rethrows the error to learn its type. The kind modelProcessingFailed and errors of other types
// reset the decoder; the remaining kinds are just logged. The caller holds mutex_.
void SlidingWindowAsrManager::recoverFrom(const std::exception_ptr& error) {
    logger_.warning("Attempting error recovery for: " + SlidingWindowAsrError::describe(error));
    try {
        std::rethrow_exception(error);
    } catch (const SlidingWindowAsrError& failure) {
        using Kind = SlidingWindowAsrError::Kind;
        switch (failure.kind()) {
            case Kind::streamAlreadyExists:
                logger_.error("Stream already exists - cannot recover automatically");
                break;
            case Kind::audioBufferProcessingFailed:
                logger_.info("Recovering from audio buffer error");
                break;
            case Kind::audioConversionFailed:
                logger_.info("Recovering from audio conversion error");
                break;
            case Kind::modelProcessingFailed:
                logger_.info("Recovering from model processing error - resetting decoder state");
                resetDecoderForRecovery();
                break;
            case Kind::invalidConfiguration:
                logger_.error("Configuration error cannot be recovered automatically");
                break;
            case Kind::modelsNotLoaded:
                logger_.error("Models not loaded - cannot recover automatically");
                break;
            case Kind::bufferOverflow:
                logger_.info("Buffer overflow handled automatically");
                break;
        }
    } catch (...) {
        resetDecoderForRecovery();
    }
}

void SlidingWindowAsrManager::resetDecoderForRecovery() {
    if (!asrManager_) return;
    // The result may be empty, and processWindow then skips windows until a state exists again.
    // Accumulated tokens and transcript are not touched, so a recovered stream continues its text
    // with a fresh decoder.
    decoderState_ = freshDecoderState(*asrManager_);
    if (decoderState_) logger_.info("Successfully reset decoder state during error recovery");
}

}  // namespace aurelon
