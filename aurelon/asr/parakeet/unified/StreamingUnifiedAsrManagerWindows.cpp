// Windows of the unified streaming recogniser: the drain, the window step and its commit, finish.

#include <algorithm>
#include <cmath>

#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "aurelon/asr/parakeet/unified/StreamingUnifiedAsrManager.h"
#include "aurelon/asr/parakeet/unified/StreamingUnifiedAsrManagerImpl.h"
#include "aurelon/asr/parakeet/unified/UnifiedEncoderRun.h"
#include "aurelon/shared/CallbackScope.h"
#include "aurelon/shared/ExclusiveDrain.h"
#include "platform/dispatch/TaskGroup.h"

namespace aurelon {

using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;
using Clock = std::chrono::steady_clock;

// What a window reads, taken under the lock when it is planned.
struct StreamingUnifiedAsrManager::WindowContext {
    UnifiedStreamingWindower::WindowPlan plan;
    std::optional<UnifiedStreamingWindower> planner;  // the windower after planning
    std::vector<float> window;
    std::int64_t validCount = 0;
    std::shared_ptr<platform::coreml::MLModel> encoder;
    std::shared_ptr<UnifiedMelExtractor> melExtractor;
    std::shared_ptr<UnifiedRnntDecoder> decoder;
    std::shared_ptr<const Tokenizer> tokenizer;
    Array promptIdArray;
    EncoderOutputCallback onEncoderOutput;
};

// What a window produced, committed under the lock when it ends.
struct StreamingUnifiedAsrManager::WindowOutcome {
    std::map<std::string, Array> outputs;
    std::optional<FrameRange> decoded;
    std::vector<UnifiedRnntDecoder::Emission> emissions;
    std::optional<UnifiedRnntDecoder::State> decoderBefore;
    std::chrono::nanoseconds melTime{0};
    std::chrono::nanoseconds encoderTime{0};
    std::chrono::nanoseconds decodeTime{0};
};

// One drain at a time; a drain asked for from one of the recogniser's own callbacks is nested and does
// nothing.
class StreamingUnifiedAsrManager::DrainGuard : public ExclusiveDrain<Impl, true> {
public:
    using ExclusiveDrain::ExclusiveDrain;
};

bool StreamingUnifiedAsrManager::nextWindowContext(bool isFinal, WindowContext& context) {
    Impl& impl = *impl_;
    std::lock_guard lock(impl.mutex);
    if (!impl.modelsLoadedLocked()) {
        // Cleaned up by this drain's own encoder-output callback: the stream is empty and ends here.
        if (impl.samples.empty() && impl.samplesGlobalStart == 0) return false;
        throw ASRError::notInitialized();
    }
    UnifiedStreamingWindower planner = impl.windower;
    const std::int64_t total = impl.samplesGlobalStart + static_cast<std::int64_t>(impl.samples.size());
    const auto plan = planner.nextWindow(total, isFinal);
    if (!plan) return false;
    const std::int64_t localStart = plan->startSample - impl.samplesGlobalStart;
    const std::int64_t localEnd = plan->endSample - impl.samplesGlobalStart;
    if (localStart < 0 || localEnd > static_cast<std::int64_t>(impl.samples.size()))
        throw ASRError::processingFailed("Streaming window out of range (trimmed too aggressively)");
    context.plan = *plan;
    context.planner = planner;
    context.window.assign(static_cast<std::size_t>(config_.windowSamples()), 0.0f);
    // A plan never spans more than one window.
    const std::int64_t count = std::min(localEnd - localStart, config_.windowSamples());
    std::copy_n(impl.samples.data() + localStart, count, context.window.begin());
    context.validCount = count;
    context.encoder = impl.encoder;
    context.melExtractor = impl.melExtractor;
    context.decoder = impl.rnntDecoder;
    context.tokenizer = impl.tokenizer;
    context.promptIdArray = impl.promptIdArray;
    context.onEncoderOutput = impl.onEncoderOutput;
    impl.workInFlight = true;
    return true;
}

void StreamingUnifiedAsrManager::runWindow(const WindowContext& context, WindowOutcome& outcome) const {
    const auto started = Clock::now();
    const auto features = context.melExtractor->features(context.window, context.validCount);
    const auto encoding = Clock::now();
    outcome.melTime = encoding - started;
    auto encoded = runUnifiedEncoder(*context.encoder, features, context.promptIdArray);
    const auto decoding = Clock::now();
    outcome.encoderTime = decoding - encoding;
    outcome.outputs = std::move(encoded.outputs);
    const std::int64_t validFrames = encoded.validFrames;

    const std::int64_t first = context.planner->decodedFrames - context.plan.startFrame;
    const std::int64_t last = validFrames - context.plan.lookAheadFrames;
    if (first >= 0 && first < last) {
        outcome.decoded = FrameRange{first, last};
        // The observer sees the encoder run before its frames are decoded.
        if (context.onEncoderOutput) {
            CallbackScope scope(impl_.get());
            context.onEncoderOutput(outcome.outputs, *outcome.decoded, context.plan.startFrame);
        }
        {
            // A reset or clean-up asked for by the callback replaces this window's decoding.
            std::lock_guard lock(impl_->mutex);
            if (impl_->resetRequested || impl_->cleanupRequested) return;
        }
        outcome.decoderBefore = context.decoder->state();
        outcome.emissions =
            context.decoder->decode(*encoded.encoded, *outcome.decoded, context.plan.startFrame);
    }
    outcome.decodeTime = Clock::now() - decoding;
}

StreamingUnifiedAsrManager::Notifications StreamingUnifiedAsrManager::commitWindow(
    const WindowContext& context, WindowOutcome& outcome) {
    Impl& impl = *impl_;
    const double secondsPerFrame =
        static_cast<double>(config_.frameSamples()) / static_cast<double>(config_.sampleRate());
    // Texts and timings first, outside the lock (the tokenizer never changes).
    std::vector<TokenTiming> timings;
    timings.reserve(outcome.emissions.size());
    for (const auto& emission : outcome.emissions) {
        if (!context.tokenizer) break;
        const auto piece = context.tokenizer->piece(emission.token);
        if (!piece) continue;
        std::string text;
        text.reserve(piece->size());
        for (std::size_t at = 0; at < piece->size();) {
            if (piece->compare(at, 3, "\xE2\x96\x81") == 0) {
                text += ' ';
                at += 3;
            } else {
                text += (*piece)[at++];
            }
        }
        const double start = static_cast<double>(emission.frame) * secondsPerFrame;
        timings.emplace_back(std::move(text), static_cast<int>(emission.token), start,
                             start + secondsPerFrame, emission.prob);
    }

    std::unique_lock lock(impl.mutex);
    if (impl.resetRequested || impl.cleanupRequested) {
        impl.applyWindowRequests(lock);
        return {};
    }
    // Tokens of the same frame get zero length: a timing that ends after the next one starts ends
    // where it started or where the next starts, whichever is later.
    const auto append = [](std::vector<TokenTiming>& list, const TokenTiming& timing) {
        if (!list.empty() && list.back().endTime > timing.startTime)
            list.back().endTime = std::max(list.back().startTime, timing.startTime);
        list.push_back(timing);
    };
    const bool boosting = impl.vocabularyBoosting != nullptr;
    std::string added;
    try {
        // Everything that may fail comes first; nothing of the stream has changed until it is done.
        if (!boosting)
            for (const auto& timing : timings) added += timing.token;
        impl.transcriptCache.reserve(impl.transcriptCache.size() + added.size());
        impl.accumulatedTokenIds.reserve(impl.accumulatedTokenIds.size() + outcome.emissions.size());
        impl.pendingTokenTimings.reserve(impl.pendingTokenTimings.size() + timings.size());
        if (boosting) impl.vocabTimings.reserve(impl.vocabTimings.size() + timings.size());
    } catch (...) {
        if (outcome.decoderBefore) context.decoder->restoreState(*outcome.decoderBefore);
        impl.endWorkLocked();
        throw;
    }

    // The commit.
    impl.windower = *context.planner;
    if (outcome.decoded) {
        impl.windower.decodedFrames = context.plan.startFrame + outcome.decoded->upperBound;
        impl.statistics.decodedFrames += outcome.decoded->count();
    }
    for (const auto& emission : outcome.emissions) impl.accumulatedTokenIds.push_back(emission.token);
    for (const auto& timing : timings) {
        append(impl.pendingTokenTimings, timing);
        if (boosting) append(impl.vocabTimings, timing);
    }
    impl.transcriptCache += added;
    impl.processedChunks += 1;
    impl.statistics.windows += 1;
    impl.statistics.melTime += outcome.melTime;
    impl.statistics.encoderTime += outcome.encoderTime;
    impl.statistics.decodeTime += outcome.decodeTime;
    // Audio older than one window before the planned end is never encoded again.
    const std::int64_t keepFrom = impl.windower.consumedSamples - config_.windowSamples();
    const std::int64_t drop = keepFrom - impl.samplesGlobalStart;
    if (drop >= 1 && drop <= static_cast<std::int64_t>(impl.samples.size())) {
        impl.samples.consume(static_cast<std::size_t>(drop));
        impl.samplesGlobalStart = keepFrom;
    }
    impl.endWorkLocked();

    Notifications notifications;
    if (!outcome.emissions.empty() && impl.partialCallback) {
        notifications.partial = impl.partialCallback;
        notifications.partialText = impl.currentTranscriptLocked();
    }
    return notifications;
}

void StreamingUnifiedAsrManager::drain(const std::stop_token& stop, bool isFinal) {
    while (true) {
        platform::dispatch::checkCancellation(stop);
        WindowContext context;
        if (!nextWindowContext(isFinal, context)) break;
        WindowOutcome outcome;
        try {
            runWindow(context, outcome);
        } catch (...) {
            // Nothing of a failed window is kept, the decoded-frame counter included, so its frames are
            // not lost: the next drain decodes the same window again.
            std::unique_lock lock(impl_->mutex);
            if (impl_->resetRequested || impl_->cleanupRequested) {
                try {
                    impl_->applyWindowRequests(lock);
                } catch (...) {
                    // The window's own failure is the one reported.
                }
            } else {
                impl_->endWorkLocked();
            }
            throw;
        }
        commitWindow(context, outcome).fire();
    }
    maybeRescoreSegment(isFinal).fire();
}

void StreamingUnifiedAsrManager::processBufferedAudio(std::stop_token stop) {
    {
        std::lock_guard lock(impl_->mutex);
        if (!impl_->modelsLoadedLocked()) throw ASRError::notInitialized();
    }
    DrainGuard guard(*impl_, stop);
    if (guard.nested()) return;
    drain(stop, false);
}

std::string StreamingUnifiedAsrManager::finish(std::stop_token stop) {
    {
        std::lock_guard lock(impl_->mutex);
        if (!impl_->modelsLoadedLocked() || !impl_->tokenizer) throw ASRError::notInitialized();
    }
    DrainGuard guard(*impl_, stop);
    // The stream cannot end inside one of its own windows.
    if (guard.nested())
        throw ASRError::processingFailed("finish() cannot be called from the recogniser's own callbacks");
    {
        // The last converted samples, still in the resampler's filter, belong to the stream's end.
        std::lock_guard lock(impl_->mutex);
        impl_->flushResamplerLocked();
    }
    drain(stop, true);
    std::lock_guard lock(impl_->mutex);
    return impl_->currentTranscriptLocked();
}

}  // namespace aurelon
