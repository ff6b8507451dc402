/*
 * Transcribes a long recording by planning windows over it, decoding them on a pool of workers and
 * merging the token lists into one result. process() makes the plan, then each worker reads a
 * window into its own buffer and passes it to decodeWindow(), which works out the frame offsets,
 * tries the reuse cache and retries empty decodes. Results go into one slot per window, so the
 * order in which workers finish does not affect the merge. Merging starts only after the workers
 * have ended; from there on the slots need no lock.
 */
#include "aurelon/asr/parakeet/sliding_window/ChunkProcessor.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "aurelon/asr/parakeet/tdt/AsrManager.h"
#include "aurelon/shared/DecimalText.h"
#include "platform/dispatch/TaskGroup.h"

namespace aurelon {

namespace {

// Divides sample positions into frame indices; window positions are in samples, while decoder
// offsets and token timestamps are in frames.
constexpr std::int64_t frame = ChunkProcessor::samplesPerFrame;

// Reads [from, to) into the front of a worker's reused buffer and returns the sample count. Places the
// source does not cover read as zeros; what lies past the window is zeroed by the decode itself.
std::int64_t readWindow(const AudioSampleSource& source, std::int64_t from, std::int64_t to,
                        std::vector<float>& buffer) {
    const std::int64_t count = std::max<std::int64_t>(to - from, 0);
    // Grows but never shrinks here, so a worker's buffer is soon large enough and later windows
    // need no new memory.
    if (static_cast<std::int64_t>(buffer.size()) < count) buffer.resize(static_cast<std::size_t>(count));
    std::fill_n(buffer.begin(), count, 0.0f);
    if (count > 0) source.copySamples(buffer.data(), from, count);
    return count;
}

bool trimsSpeechEnd(std::optional<AsrModelVersion> version) {
    // Without a version the answer is no. The same rule decides on trimming in process() and on
    // early flushing in decodeWindow(), so the two stay in step.
    return version && (AsrModelVersionInfo::isV3Family(*version) || *version == AsrModelVersion::tdtJa);
}

}  // namespace

// ---- empty-decode recovery rules

const std::vector<InferenceLengthPolicy>& EmptyDecodeRecovery::policies() {
    // These three forward to AsrManager, so long recordings follow the same recovery rules as its
    // own decodes.
    return AsrManager::emptyDecodeRecoveryPolicies();
}

bool EmptyDecodeRecovery::shouldRecover(std::span<const float> samples, std::int64_t actualLength) {
    return AsrManager::shouldRecoverEmptyDecode(samples, actualLength);
}

bool EmptyDecodeRecovery::isCredible(const TdtHypothesis& hypothesis) {
    return AsrManager::recoveryIsCredible(hypothesis);
}

void EmptyDecodeRecovery::retry(
    const std::function<ChunkRecognizer::InferenceResult(InferenceLengthPolicy, TdtDecoderState&)>& decode,
    const TdtDecoderState& recoveryState, std::int64_t count, int secondsDecimals, const AppLogger& logger,
    ChunkRecognizer::InferenceResult& decoded) {
    // A decode with suppressed tokens did find something, so it does not count as empty and is
    // left as it is.
    if (!decoded.hypothesis.ySequence.empty() || !decoded.hypothesis.suppressedTokens.empty()) return;
    for (const auto& policy : policies()) {
        // Decoding changes the state, so each policy starts from a new copy; otherwise the second
        // attempt would carry on from where the first one ended.
        TdtDecoderState attemptState = TdtDecoderState::from(recoveryState);
        auto attempt = decode(policy, attemptState);
        // The first credible attempt wins and later policies are not tried. If none is credible,
        // decoded keeps the empty result it came with.
        if (!isCredible(attempt.hypothesis)) continue;
        // The count is in samples at 16000 per second: 240000 samples are logged as 15.0 s with
        // one decimal.
        logger.info("Empty decode of " + fixedDecimal(static_cast<double>(count) / 16000.0, secondsDecimals) +
                    " s of speech recovered with the " + policy.description() +
                    " length policy: " + std::to_string(attempt.hypothesis.ySequence.size()) + " tokens");
        decoded = std::move(attempt);
        return;
    }
}

// ---- token arrays

ChunkRecognizer::TokenArrays splitTokens(const std::vector<DecodedToken>& tokens) {
    // The reverse of zipTokens(): one entry per token goes into each array, so the arrays always
    // come out equally long.
    ChunkRecognizer::TokenArrays arrays;
    for (const auto& t : tokens) {
        arrays.tokenIds.push_back(static_cast<int>(t.token));
        arrays.timestamps.push_back(static_cast<int>(t.timestamp));
        arrays.confidences.push_back(t.confidence);
        arrays.tokenDurations.push_back(static_cast<int>(t.duration));
    }
    return arrays;
}

std::vector<DecodedToken> zipTokens(const std::vector<int>& tokens, const std::vector<int>& timestamps,
                                    const std::vector<float>& confidences,
                                    const std::vector<int>& durations) {
    if (timestamps.size() != tokens.size() || confidences.size() != tokens.size())
        throw ASRError::processingFailed("Token, timestamp, and confidence arrays are misaligned");
    // Durations are optional. If their number differs from the tokens' they are ignored
    // altogether: three tokens with two durations give three tokens of duration 0.
    const bool hasDurations = durations.size() == tokens.size();
    std::vector<DecodedToken> out;
    out.reserve(tokens.size());
    for (std::size_t i = 0; i < tokens.size(); ++i)
        out.push_back({tokens[i], timestamps[i], confidences[i], hasDurations ? durations[i] : 0});
    return out;
}

// ---- window task

bool ChunkProcessor::hasQuietTail(std::span<const float> samples, float rmsThreshold) {
    constexpr std::int64_t frames = 6;
    const auto count = static_cast<std::int64_t>(samples.size());
    // Less than six full frames is too little to judge, so the answer is no. The check also keeps
    // begin from going below zero in the loop.
    if (count < frames * frame) return false;
    for (std::int64_t k = 0; k < frames; ++k) {
        // Walks backwards from the last sample: in a window of ten frames k = 0 covers the tenth
        // and k = 5 the fifth. Counting from the end keeps the frames full even when the window is
        // not a whole number of frames long.
        const std::int64_t begin = count - (k + 1) * frame;
        float sum = 0;
        for (std::int64_t i = begin; i < begin + frame; ++i) {
            const float s = samples[static_cast<std::size_t>(i)];
            sum += s * s;
        }
        // Each frame must be quiet by itself, so a short sound is not averaged away. Written as a
        // negated comparison so that a NaN level counts as not quiet.
        if (!(std::sqrt(sum / static_cast<float>(frame)) < rmsThreshold)) return false;
    }
    return true;
}

ChunkProcessor::TaskResult ChunkProcessor::decodeWindow(
    std::vector<float>& buffer, std::int64_t count, const PlannedWindow& window,
    std::optional<AsrModelVersion> modelVersion, std::optional<float> speechRmsThreshold,
    const ChunkRecognizer& worker, std::int64_t workerIndex, std::int64_t decoderLayers,
    std::int64_t maxModelSamples, std::optional<Language> language, std::stop_token stop) const {
    TaskResult result{window.index, {}, workerIndex};
    // Keeps the span below within the buffer, whatever count was passed. An empty window returns
    // no tokens and touches neither model nor cache.
    count = std::clamp<std::int64_t>(count, 0, static_cast<std::int64_t>(buffer.size()));
    if (count == 0) return result;
    platform::dispatch::checkCancellation(stop);

    // The buffer may last have held a longer window: everything past this one reads as silence.
    buffer.resize(static_cast<std::size_t>(std::max(count, maxModelSamples)));
    std::fill(buffer.begin() + count, buffer.end(), 0.0f);
    // Two views of one buffer: samples holds the window's audio alone, for the quiet-tail test and
    // the cache key, while padded runs on to the model's length and is what gets decoded.
    const std::span<const float> samples(buffer.data(), static_cast<std::size_t>(count));
    const std::span<const float> padded(buffer);
    const bool warmup = window.warmupSamples >= 1;
    // For a warm-up window this is the position of the buffer's first sample and must match where
    // process() starts reading. With a start at frame 100, two frames of warm-up and no context,
    // the offset is 98 and the emission bound is 100. Without warm-up the origin stays at the
    // window's start and any context is passed as a frame adjustment.
    const std::int64_t origin =
        warmup ? window.start - std::max(window.warmupSamples, window.contextSamples) : window.start;
    const std::int64_t globalFrameOffset = origin / frame;
    const std::int64_t contextFrameAdjustment = window.contextSamples / frame;
    const std::optional<std::int64_t> emitAfter =
        warmup ? std::optional<std::int64_t>(window.start / frame) : std::nullopt;
    const std::optional<std::int64_t> initialTimeIndex =
        warmup ? std::optional<std::int64_t>(0) : std::nullopt;
    // Context is not counted and a partial frame counts as a whole one: 10.5 frames of audio with
    // 2 of context give 8.5, rounded up to 9.
    const auto actualFrames = static_cast<std::int64_t>(
        std::ceil(static_cast<double>(count - window.contextSamples) / static_cast<double>(frame)));
    bool flush = window.isLastChunk;
    // Speech that has ended before the window does lets pending tokens out now, even though more
    // windows follow.
    if (speechRmsThreshold && hasQuietTail(samples, *speechRmsThreshold) && trimsSpeechEnd(modelVersion))
        flush = true;

    std::optional<BatchWindowReuseCache::Key> key;
    if (reuse_) {
        if (auto identity = worker.loadedEncoderIdentity()) {
            // Whatever changes the outcome of a decode has to be in the key, or a result made
            // under other settings would be returned. The unpadded samples suffice because the
            // padding is zeros up to maxModelSamples, which is in the key too.
            key.emplace(*identity, samples, window.contextSamples, origin, window.isLastChunk, flush,
                        maxModelSamples, language, emitAfter, initialTimeIndex);
            if (auto cached = reuse_->value(*key)) {
                platform::dispatch::checkCancellation(stop);
                result.tokens =
                    zipTokens(cached->tokens, cached->timestamps, cached->confidences, cached->durations);
                return result;
            }
        }
    }

    TdtDecoderState state = TdtDecoderState::make(decoderLayers);

    const auto workerVersion = worker.modelVersion();
    // Copied before the first decode, which changes state; afterwards there would be no clean
    // start for a retry. Stays empty where a retry is ruled out, and the retry is then skipped.
    std::optional<TdtDecoderState> recoveryState;
    if (workerVersion && AsrModelVersionInfo::isV3Family(*workerVersion) &&
        EmptyDecodeRecovery::shouldRecover(padded, count))
        recoveryState.emplace(TdtDecoderState::from(state));

    // Shared by the first decode and the retries, so they differ in nothing but length policy and
    // decoder state.
    auto decode = [&](InferenceLengthPolicy policy, TdtDecoderState& decoderState) {
        return worker.runInference(padded, count, actualFrames, policy, decoderState, contextFrameAdjustment,
                                   window.isLastChunk, flush, globalFrameOffset, language, emitAfter,
                                   initialTimeIndex, stop);
    };
    ChunkRecognizer::InferenceResult decoded = decode(InferenceLengthPolicy(), state);
    if (recoveryState) EmptyDecodeRecovery::retry(decode, *recoveryState, count, 1, worker.logger(), decoded);

    // Checked before the result is kept, so a window whose job was cancelled is not stored.
    platform::dispatch::checkCancellation(stop);
    result.tokens = keepDecoded(std::move(decoded), key);
    return result;
}

std::vector<DecodedToken> ChunkProcessor::keepDecoded(
    ChunkRecognizer::InferenceResult decoded, const std::optional<BatchWindowReuseCache::Key>& key) const {
    BatchWindowReuseCache::Value value;
    // With no tokens or an encoder length of 0 the value stays empty. It is stored all the same,
    // which spares a silent window a second decode.
    if (!decoded.hypothesis.ySequence.empty() && decoded.encoderSequenceLength != 0) {
        value.tokens = std::move(decoded.hypothesis.ySequence);
        value.timestamps = std::move(decoded.hypothesis.timestamps);
        value.confidences = std::move(decoded.hypothesis.tokenConfidences);
        value.durations = std::move(decoded.hypothesis.tokenDurations);
    }
    // Validated before it is cached, so a misaligned decode is never served again.
    auto tokens = zipTokens(value.tokens, value.timestamps, value.confidences, value.durations);
    // A key exists only when decodeWindow() found a cache, so reuse_ is not null here. The tokens
    // were copied out above, which is why value can be moved.
    if (key) reuse_->store(std::move(value), *key);
    return tokens;
}

// ---- the pipeline

std::vector<std::shared_ptr<ChunkRecognizer>> ChunkProcessor::makeWorkerPool(ChunkRecognizer& recognizer,
                                                                             std::int64_t count) {
    if (count < 1) return {};
    std::vector<std::shared_ptr<ChunkRecognizer>> pool;
    // The caller owns the recogniser, so the pointer gets a deleter that does nothing.
    pool.push_back(std::shared_ptr<ChunkRecognizer>(&recognizer, [](ChunkRecognizer*) {}));
    for (std::int64_t i = 1; i < count; ++i) {
        std::unique_ptr<ChunkRecognizer> clone = recognizer.makeWorkerClone();
        // All or nothing: if four workers are asked for and the second clone is refused, the pool
        // comes back empty and process() goes on with one worker.
        if (!clone) return {};
        pool.push_back(std::move(clone));
    }
    if (count > 1)
        AppLogger("ChunkProcessor")
            .debug("ChunkProcessor using worker pool of size " + std::to_string(pool.size()));
    return pool;
}

ASRResult ChunkProcessor::process(ChunkRecognizer& recognizer, Clock::time_point startTime,
                                  const ProgressHandler& progressHandler, std::optional<Language> language,
                                  std::stop_token stop) const {
    const ASRConfig config = recognizer.config();
    auto workers = makeWorkerPool(recognizer, std::max<std::int64_t>(config.parallelChunkConcurrency, 1));
    if (workers.empty())
        workers.push_back(std::shared_ptr<ChunkRecognizer>(&recognizer, [](ChunkRecognizer*) {}));

    const auto version = recognizer.modelVersion();
    const bool melContext = recognizer.melChunkContext();
    const std::int64_t decoderLayers = recognizer.decoderLayerCount();
    // Leaves before any planning, since that path takes over the workers and returns the finished
    // result itself.
    if (config.dualDecodeArbitration && !melContext && version && AsrModelVersionInfo::isV3Family(*version))
        return processWithDualDecodeArbitration(recognizer, workers, decoderLayers, maxModelSamples, version,
                                                startTime, progressHandler, language, stop);

    // Planning.
    const ChunkLayout layout = chunkLayout(melContext, version);
    const std::vector<double> ladderSeconds = recognizer.encoderLadderSeconds();
    const bool preferLatePause = !ladderSeconds.empty();
    const bool pauseAligned = layout.warmupPrefixSamples > 0 ||
                              (!melContext && version && AsrModelVersionInfo::isV3Family(*version));
    const bool trimming = trimsSpeechEnd(version);
    // One pass over the recording serves both the pause search and the speech threshold.
    std::vector<float> energySums;
    // Skipped when nobody needs it, so the sums can be empty further down: when pauses are aligned
    // without a preference for late ones and nothing is trimmed, the pause search gets an empty
    // vector.
    if ((pauseAligned && preferLatePause) || trimming) energySums = frameEnergySums();
    const auto decisions =
        pauseAligned ? silenceAlignedChunkStarts(layout.chunkSamples, layout.strideSamples,
                                                 layout.warmupPrefixSamples > 0, preferLatePause, &energySums)
                     : regularChunkStarts(layout.strideSamples);
    std::int64_t speechEnd = totalSamples_;
    std::optional<float> threshold;
    if (trimming) {
        speechEnd = speechEndSamples();
        threshold = adaptiveSpeechRmsThreshold(energySums);
    }
    const auto windows = plannedWindows(decisions, layout, speechEnd, trimming, preferLatePause);
    const auto frames = windowFrames(windows);
    const bool realign = config.seamTimingRealignment;
    // Sized once before the workers start and never resized, so a slot stays where it is while
    // others are being filled.
    std::vector<std::vector<DecodedToken>> slots(windows.size());

    // Decoding: each worker decodes one window at a time. The first windows go to the workers in
    // order; after that the worker that finishes first reports its window and takes the next one
    // itself, so no window waits for a hand-off through this thread.
    if (!windows.empty()) {
        // One buffer per worker, reused from window to window. Declared before the group, so no task
        // outlives its buffer.
        std::vector<std::vector<float>> buffers(workers.size());
        std::mutex dispatch;  // guards nextWindow and the reports, which thus come one at a time
        // With 4 workers and 10 windows, windows 0 to 3 start at once and nextWindow begins at 4.
        // With fewer windows than workers the spare workers get no task.
        const std::size_t starting = std::min(workers.size(), windows.size());
        std::size_t nextWindow = starting;
        auto announce = [&](std::size_t index) {
            const auto& window = windows[index];
            // Progress is told when a window is handed out, as the share of the recording up to
            // its end: an end at 240000 of 960000 samples gives 0.25. The last window is left out,
            // so handing it out does not look like completion.
            if (!progressHandler || window.isLastChunk) return;
            double fraction = static_cast<double>(window.chunkEnd) / static_cast<double>(totalSamples_);
            // A zero length would make the division NaN, which std::min would not reliably catch.
            if (std::isnan(fraction) || fraction < 0) fraction = 0;
            progressHandler(std::min(fraction, 1.0));
        };
        auto report = [&](std::size_t index) {
            std::vector<int> ids;
            ids.reserve(slots[index].size());
            for (const auto& t : slots[index]) ids.push_back(static_cast<int>(t.token));
            recognizer.reportWindow(static_cast<std::int64_t>(index),
                                    static_cast<std::int64_t>(windows.size()), frames[index].decodeStart,
                                    frames[index].end, ids);
        };
        auto work = [&](std::size_t workerIndex, std::stop_token childStop) {
            const ChunkRecognizer& worker = *workers[workerIndex];
            std::vector<float>& buffer = buffers[workerIndex];
            std::size_t index = workerIndex;
            while (true) {
                platform::dispatch::checkCancellation(childStop);
                const PlannedWindow& window = windows[index];
                // Starts early enough to take in the warm-up or the context, whichever is longer;
                // decodeWindow() relies on this when it works out the origin.
                const std::int64_t count = readWindow(
                    *sampleSource_, window.start - std::max(window.warmupSamples, window.contextSamples),
                    window.audioEnd, buffer);
                TaskResult result = decodeWindow(buffer, count, window, version, threshold, worker,
                                                 static_cast<std::int64_t>(workerIndex), decoderLayers,
                                                 maxModelSamples, language, childStop);
                // Decoding is done without the lock. From here to the end of the pass it is held,
                // so storing, reporting and taking the next index form one step and no two workers
                // get the same window. The callbacks run under it too, so a slow one delays the
                // other workers.
                std::lock_guard lock(dispatch);
                slots[index] = std::move(result.tokens);
                report(index);
                platform::dispatch::checkCancellation(childStop);
                if (nextWindow >= windows.size()) return;
                index = nextWindow++;
                announce(index);
            }
        };
        platform::dispatch::TaskGroup<void> group(pool_ ? *pool_ : platform::dispatch::ThreadPool::shared(),
                                                  stop);
        try {
            {
                // Held while the first windows start, so a worker that finishes early announces its
                // next window only after every first window is announced.
                std::lock_guard lock(dispatch);
                for (std::size_t w = 0; w < starting; ++w) {
                    platform::dispatch::checkCancellation(stop);
                    // w is captured by value because the loop moves on while the task runs; work
                    // can be a reference because the group is waited for before it goes out of
                    // scope.
                    group.spawn([&work, w](std::stop_token childStop) { work(w, childStop); });
                    announce(w);
                }
            }
            group.waitAll();
        } catch (...) {
            // Every window task ends before the error leaves.
            group.cancelAll();
            // This wait may throw the tasks' errors again. They are swallowed here so that the
            // error that first arrived is the one passed on.
            try {
                group.waitAll();
            } catch (...) {
            }
            throw;
        }
    }

    // Merging.
    std::vector<DecodedToken> merged;
    // A single window has no seams, so only its timestamps are put in order. With no windows at
    // all merged stays empty and a result is still built.
    if (windows.size() == 1) {
        merged = enforceMonotonicTimestamps(std::move(slots[0]));
    } else if (windows.size() > 1) {
        const auto vocabularyPointer = recognizer.vocabulary();
        const AsrVocabulary empty;
        const AsrVocabulary& vocabulary = vocabularyPointer ? *vocabularyPointer : empty;
        const bool japanese = version == AsrModelVersion::tdtJa;
        const auto classes = tokenClassesOf(vocabularyPointer);
        const std::optional<TokenIdSet> none;
        // For the Japanese model the set is withheld, and both the merge and the gap repair then
        // run without it.
        const auto& spliceSafe = japanese ? none : classes->spliceSafe;
        const auto& caseVariants = classes->caseVariants;
        const auto& punctuation = classes->punctuation;
        merged = std::move(slots[0]);
        // Goes from left to right: before step k, merged holds windows 0 to k - 1, and the seam
        // lies between windows k - 1 and k. Another order would join windows that are not
        // neighbours.
        for (std::size_t k = 1; k < windows.size(); ++k) {
            std::optional<SeamWindows> seam;
            if (realign) seam = SeamWindows{frames[k - 1], frames[k]};
            merged = mergeChunks(merged, slots[k], spliceSafe, caseVariants, punctuation, seam);
        }
        // Timestamps are put in order first, so the duplicate search sees the tokens in the order
        // of time.
        merged = collapseSeamWordDuplicates(enforceMonotonicTimestamps(std::move(merged)), vocabulary);
        if (merged.size() > 1 && config.seamGapRepair) {
            // Takes the cheapest source there is: the threshold already worked out, else the
            // stored frame sums, else a new pass over the recording.
            const float repairThreshold = threshold            ? *threshold
                                          : energySums.empty() ? adaptiveSpeechRmsThreshold()
                                                               : adaptiveSpeechRmsThreshold(energySums);
            merged = repairSeamGaps(std::move(merged), workers, decoderLayers, maxModelSamples, ladderSeconds,
                                    config.seamGapRepairMinGapSeconds, repairThreshold, spliceSafe,
                                    vocabulary, language, stop);
        }
    }
    return makeResult(recognizer, merged, startTime);
}

ASRResult ChunkProcessor::makeResult(const ChunkRecognizer& recognizer,
                                     const std::vector<DecodedToken>& tokens,
                                     Clock::time_point startTime) const {
    // Taken before the text and timings are built, so their cost is not part of the processing
    // time.
    const double processingTime = std::chrono::duration<double>(Clock::now() - startTime).count();
    // Unknown tokens go first, so text, timings and confidence are all based on the same list.
    ChunkRecognizer::TokenArrays kept = recognizer.droppingUnknownTokens(splitTokens(tokens));
    std::string text = recognizer.convertTokensToText(kept.tokenIds);
    std::vector<TokenTiming> timings = recognizer.createTokenTimings(kept);
    // Text made of whitespace alone counts as empty, even if tokens were kept.
    const bool isEmpty = text.find_first_not_of(" \t\n\r\v\f") == std::string::npos;
    const float confidence = recognizer.calculateConfidence(static_cast<std::int64_t>(kept.tokenIds.size()),
                                                            isEmpty, kept.confidences);
    // Uses the whole recording and not the trimmed end of speech: 480000 samples at a rate of
    // 16000 give 30 seconds, however long the silence at the end.
    const double duration =
        static_cast<double>(totalSamples_) / static_cast<double>(recognizer.config().sampleRate);
    return ASRResult(std::move(text), confidence, duration, processingTime, std::move(timings));
}

}  // namespace aurelon
