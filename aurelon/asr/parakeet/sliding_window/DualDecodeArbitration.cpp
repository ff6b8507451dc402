/*
 * Decodes the start of a long recording under three window plans, lets a probe score pick one and
 * finishes the recording with that plan alone. The plans share the first window and differ in
 * where later windows start and whether they read earlier audio as warm-up. One geometry function
 * turns a start and a warm-up into sample bounds; decoding, window reports and seam timing all
 * call it, so they agree on what was read. Windows are stored by index, because the final merge
 * pairs each one with its right neighbour.
 */
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "aurelon/asr/parakeet/sliding_window/ChunkProcessor.h"
#include "aurelon/asr/parakeet/sliding_window/DualDecodeProbeScore.h"
#include "platform/dispatch/TaskGroup.h"

namespace aurelon {

namespace {

constexpr std::int64_t frame = ChunkProcessor::samplesPerFrame;
// Exactly 187 frames of 1,280 samples, so a full window holds whole encoder frames.
constexpr std::int64_t dualChunkSamples = 239360;

// Bounds of one window in samples. The warmup samples before the window's start are read only as
// context, so readStart lies that much earlier. In a window that reaches the end of the recording,
// readEnd can stop at the end of speech while audioEnd does not.
struct Geometry {
    std::int64_t warmup = 0;
    std::int64_t end = 0;
    std::int64_t readStart = 0;
    std::int64_t readEnd = 0;
    std::int64_t audioEnd = 0;
    bool isLastChunk = false;
    bool empty = false;  // nothing of the window's own region is left to decode
};

// Warm-up is taken out of the fixed window length, not added to it, but at least one frame is left
// for the window's own region. Callers must keep warmupSamples at or below chunkStart, or
// readStart turns negative.
Geometry windowGeometry(std::int64_t chunkStart, std::int64_t chunkSamples, std::int64_t warmupSamples,
                        std::int64_t speechEnd, std::int64_t total) {
    Geometry g;
    g.warmup = warmupSamples;
    const std::int64_t nominalEnd = chunkStart + std::max(chunkSamples - g.warmup, frame);
    const std::int64_t remaining = std::min(total, speechEnd) - chunkStart;
    if (nominalEnd >= total && chunkStart >= 1 && remaining >= 1) {
        // The final window holds less speech than its length: fill it with left context.
        const std::int64_t spareFrames = (chunkSamples - remaining) / frame;
        // Whole frames, and no more of them than lie before the start. With the start at frame 200
        // and speech and recording ending at 250, 137 of 187 frames are spare; the warm-up becomes
        // 137 and the window reads frames 63 to 250.
        if (spareFrames >= 1)
            g.warmup = std::max(warmupSamples, std::min(spareFrames * frame, (chunkStart / frame) * frame));
    }
    g.end = chunkStart + std::max(chunkSamples - g.warmup, frame);
    if (g.end < total) {
        g.readEnd = g.end;
        g.audioEnd = g.end;
    } else {
        g.readEnd = std::min(total, speechEnd);
        g.audioEnd = total;
    }
    g.isLastChunk = g.end >= total;
    g.empty = chunkStart >= g.audioEnd || chunkStart >= g.readEnd;
    g.readStart = chunkStart - g.warmup;
    return g;
}

}  // namespace

// Takes one window's tokens from the reuse cache if the key is found, otherwise runs inference on
// a fresh decoder state, so no window depends on the one before. An empty window returns before
// any audio is read.
std::vector<DecodedToken> ChunkProcessor::decodeOneChunk(
    std::int64_t chunkStart, std::int64_t chunkSamples, std::int64_t warmupSamples,
    std::int64_t speechEndSamples, const ChunkRecognizer& worker, std::int64_t decoderLayers,
    std::int64_t maxModelSamples, std::optional<Language> language, std::stop_token stop,
    bool withRecoveryCall) const {
    const Geometry g =
        windowGeometry(chunkStart, chunkSamples, warmupSamples, speechEndSamples, totalSamples_);
    if (g.empty) return {};
    const std::int64_t count = g.readEnd - g.readStart;
    std::vector<float> samples(static_cast<std::size_t>(count), 0.0f);
    sampleSource_->copySamples(samples.data(), g.readStart, count);
    platform::dispatch::checkCancellation(stop);

    // With a warm-up the decoder gets the start frame of the window's own region as its emission
    // bound, and an initial time index of 0. Without one both stay unset.
    const std::optional<std::int64_t> emitAfter =
        g.warmup > 0 ? std::optional<std::int64_t>(chunkStart / frame) : std::nullopt;
    const std::optional<std::int64_t> initialTimeIndex =
        g.warmup > 0 ? std::optional<std::int64_t>(0) : std::nullopt;
    std::optional<BatchWindowReuseCache::Key> key;
    if (reuse_) {
        // The key takes the samples before padding, with the padded length given separately.
        // Without a cache or an encoder identity the key stays empty and the window is simply
        // decoded.
        if (auto identity = worker.loadedEncoderIdentity()) {
            key.emplace(*identity, samples, 0, g.readStart, g.isLastChunk, std::nullopt, maxModelSamples,
                        language, emitAfter, initialTimeIndex);
            if (auto cached = reuse_->value(*key)) {
                platform::dispatch::checkCancellation(stop);
                return zipTokens(cached->tokens, cached->timestamps, cached->confidences, cached->durations);
            }
        }
    }

    TdtDecoderState state = TdtDecoderState::make(decoderLayers);
    if (maxModelSamples > count) samples.resize(static_cast<std::size_t>(maxModelSamples), 0.0f);
    // A partly filled last frame counts as a frame: 1,281 samples make 2.
    const auto actualFrames =
        static_cast<std::int64_t>(std::ceil(static_cast<double>(count) / static_cast<double>(frame)));
    const std::int64_t globalFrameOffset = g.readStart / frame;

    ChunkRecognizer::InferenceResult decoded;
    if (withRecoveryCall) {
        decoded = worker.executeMLInferenceWithTimings(samples, count, actualFrames, state, 0, g.isLastChunk,
                                                       std::nullopt, globalFrameOffset, language, emitAfter,
                                                       initialTimeIndex, stop);
    } else {
        const auto version = worker.modelVersion();
        std::optional<TdtDecoderState> recoveryState;
        // Copied before the first attempt, which may change state, because retries must start from
        // the state as it was. Passing count keeps the padding zeros out of the loudness test.
        if (version && AsrModelVersionInfo::isV3Family(*version) &&
            EmptyDecodeRecovery::shouldRecover(samples, count))
            recoveryState.emplace(TdtDecoderState::from(state));
        auto decode = [&](InferenceLengthPolicy policy, TdtDecoderState& decoderState) {
            return worker.runInference(samples, count, actualFrames, policy, decoderState, 0, g.isLastChunk,
                                       std::nullopt, globalFrameOffset, language, emitAfter, initialTimeIndex,
                                       stop);
        };
        decoded = decode(InferenceLengthPolicy(), state);
        if (recoveryState)
            EmptyDecodeRecovery::retry(decode, *recoveryState, count, 2, worker.logger(), decoded);
    }

    platform::dispatch::checkCancellation(stop);
    return keepDecoded(std::move(decoded), key);
}

ASRResult ChunkProcessor::processWithDualDecodeArbitration(
    ChunkRecognizer& recognizer, const std::vector<std::shared_ptr<ChunkRecognizer>>& workers,
    std::int64_t decoderLayers, std::int64_t maxModelSamples, std::optional<AsrModelVersion>,
    Clock::time_point startTime, const ProgressHandler& progressHandler, std::optional<Language> language,
    std::stop_token stop) const {
    using K = DualDecodeConstants;
    const AppLogger logger("ChunkProcessor");
    const std::int64_t stride = strideSamples(dualChunkSamples);
    const std::int64_t speechEnd = speechEndSamples();
    const auto startsA = silenceAlignedChunkStarts(dualChunkSamples, stride, false, false);
    const auto startsB = silenceAlignedChunkStarts(dualChunkSamples, stride, true, false);
    const auto startsC = regularChunkStarts(stride);
    const auto windowCount = static_cast<std::int64_t>(startsA.size());
    // One recogniser does all the decoding here, a window at a time; reports, vocabulary and the
    // result come from the calling recogniser.
    const ChunkRecognizer& primary = workers.empty() ? recognizer : *workers.front();
    if (startsA.empty()) return makeResult(recognizer, {}, startTime);

    auto decode = [&](std::int64_t start, std::int64_t warmup, bool planA) {
        return decodeOneChunk(start, dualChunkSamples, warmup, speechEnd, primary, decoderLayers,
                              maxModelSamples, language, stop, planA);
    };
    auto report = [&](double fraction) {
        if (progressHandler) progressHandler(std::min(fraction, 1.0));
    };

    std::vector<std::vector<DecodedToken>> windows;
    windows.reserve(startsA.size());
    windows.push_back(decode(startsA[0].start, 0, true));
    report(1.0 / static_cast<double>(windowCount));

    // Probe: the next windows decoded in all three plans.
    const std::int64_t probeCount = std::min(windowCount - 1, K::probeWindowLimit);
    std::vector<std::vector<DecodedToken>> probeA, probeB, probeC;
    for (std::int64_t j = 1; j <= probeCount; ++j) {
        platform::dispatch::checkCancellation(stop);
        const auto index = static_cast<std::size_t>(j);
        auto a = decode(startsA[index].start, 0, true);
        // Plans B and C start as copies of A and are decoded again only where their window
        // differs. This saves inference and also covers a plan with fewer windows than A.
        std::vector<DecodedToken> b = a, c = a;
        if (index < startsB.size()) {
            const auto& s = startsB[index];
            const std::int64_t warmup =
                s.useWarmupPrefix ? std::min(s.start, K::planBWarmupFrames * frame) : 0;
            if (s.start != startsA[index].start || warmup != 0) b = decode(s.start, warmup, false);
        }
        if (index < startsC.size() && startsC[index].start != startsA[index].start)
            c = decode(startsC[index].start, 0, false);
        probeA.push_back(std::move(a));
        probeB.push_back(std::move(b));
        probeC.push_back(std::move(c));
    }

    const DualDecodeProbeScore score = scoreDualDecodeProbe(probeA, probeB, probeC, overlapSeconds_);
    logger.debug(score.logLine());
    const auto& chosenProbe = score.plan == DualDecodePlan::a   ? probeA
                              : score.plan == DualDecodePlan::b ? probeB
                                                                : probeC;
    windows.insert(windows.end(), chosenProbe.begin(), chosenProbe.end());
    if (probeCount >= 1) report(static_cast<double>(probeCount + 1) / static_cast<double>(windowCount));

    const auto& planStarts = score.plan == DualDecodePlan::a   ? startsA
                             : score.plan == DualDecodePlan::b ? startsB
                                                               : startsC;
    const auto planCount = static_cast<std::int64_t>(planStarts.size());
    // The chosen plan may have fewer windows than were probed, yet the probed ones are merged and
    // must be reported. With 3 starts and 4 probed windows the count is 5.
    const std::int64_t reportCount = std::max(planCount, probeCount + 1);
    // Must follow the same rule as the probe, so that bounds worked out later match the windows
    // already decoded.
    auto requestedWarmup = [&](std::int64_t i) -> std::int64_t {
        const auto& s = planStarts[static_cast<std::size_t>(i)];
        if (score.plan != DualDecodePlan::b || i < 1 || !s.useWarmupPrefix) return 0;
        return std::min(s.start, K::planBWarmupFrames * frame);
    };
    // None past the plan's last start: such a window is a copy from plan A and is merged without
    // seam bounds.
    auto chosenWindow = [&](std::int64_t i) -> std::optional<WindowFrames> {
        if (i >= planCount) return std::nullopt;
        const Geometry g = windowGeometry(planStarts[static_cast<std::size_t>(i)].start, dualChunkSamples,
                                          requestedWarmup(i), speechEnd, totalSamples_);
        return WindowFrames{g.readStart / frame, g.readEnd / frame};
    };
    auto reportWindow = [&](std::int64_t i) {
        Geometry g;
        if (i < planCount) {
            g = windowGeometry(planStarts[static_cast<std::size_t>(i)].start, dualChunkSamples,
                               requestedWarmup(i), speechEnd, totalSamples_);
        } else {
            const auto& s = startsA[static_cast<std::size_t>(std::min(windowCount - 1, i))];
            g = windowGeometry(s.start, dualChunkSamples, 0, speechEnd, totalSamples_);
        }
        std::vector<int> ids;
        for (const auto& t : windows[static_cast<std::size_t>(i)]) ids.push_back(static_cast<int>(t.token));
        recognizer.reportWindow(i, reportCount, g.readStart / frame, g.readEnd / frame, ids);
    };
    // Reports for the first and the probed windows wait until here, as their bounds and the count
    // depend on the chosen plan.
    for (std::int64_t i = 0; i <= probeCount; ++i) reportWindow(i);

    for (std::int64_t i = probeCount + 1; i < planCount; ++i) {
        platform::dispatch::checkCancellation(stop);
        windows.push_back(decode(planStarts[static_cast<std::size_t>(i)].start, requestedWarmup(i), false));
        // Progress is measured against plan A's count. If the chosen plan has 12 windows to A's
        // 10, the last two steps exceed 1 and report clamps them.
        report(static_cast<double>(i + 1) / static_cast<double>(windowCount));
        reportWindow(i);
    }

    auto byTimestamp = [](const DecodedToken& x, const DecodedToken& y) { return x.timestamp < y.timestamp; };
    std::vector<DecodedToken> merged;
    if (windows.size() == 1) {
        merged = windows.front();
        std::stable_sort(merged.begin(), merged.end(), byTimestamp);
    } else {
        const auto vocabularyPointer = recognizer.vocabulary();
        const AsrVocabulary empty;
        // An empty vocabulary makes collapseSeamWordDuplicates return its input. The reference is
        // valid only while vocabularyPointer lives.
        const AsrVocabulary& vocabulary = vocabularyPointer ? *vocabularyPointer : empty;
        const auto classes = tokenClassesOf(vocabularyPointer);
        const auto& spliceSafe = classes->spliceSafe;
        const auto& caseVariants = classes->caseVariants;
        const bool realign = recognizer.config().seamTimingRealignment;
        merged = windows.front();
        // Folds from the left: the tokens merged so far meet the next window, and the seam bounds
        // are those of the two windows that touch there.
        for (std::size_t i = 0; i + 1 < windows.size(); ++i) {
            std::optional<SeamWindows> seam;
            const auto left = chosenWindow(static_cast<std::int64_t>(i));
            const auto right = chosenWindow(static_cast<std::int64_t>(i + 1));
            if (realign && left && right) seam = SeamWindows{*left, *right};
            merged = mergeChunks(merged, windows[i + 1], spliceSafe, caseVariants, std::nullopt, seam);
        }
        // Sorted before the collapse, which compares neighbouring words and their time gap. The
        // stable sort keeps the merge order of tokens on the same frame.
        std::stable_sort(merged.begin(), merged.end(), byTimestamp);
        merged = collapseSeamWordDuplicates(merged, vocabulary);
    }
    return makeResult(recognizer, merged, startTime);
}

}  // namespace aurelon
