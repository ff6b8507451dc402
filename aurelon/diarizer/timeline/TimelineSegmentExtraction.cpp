// The segment extraction of DiarizerTimeline: per speaker slot, a hysteresis detector (a run starts
// above the onset threshold and continues at or above the offset threshold), padding of each run, a
// minimum run length, bridging of short gaps, and the mean activity of each segment. It works one
// block at a time; a finalized block's end state is kept for the next one, a tentative block works
// on a copy and also reports the segments still open or pending at its end.

#include <utility>

#include "aurelon/diarizer/timeline/DiarizerTimeline.h"
#include "platform/foundation/Identifiers.h"

namespace aurelon {

namespace {

float meanActivity(float sum, std::int64_t count) {
    return count >= 1 ? sum / static_cast<float>(count) : 0;
}

}  // namespace

void DiarizerTimeline::updateSegments(std::span<const float> predictions, bool isFinalized,
                                      bool addTrailingTentative,
                                      std::vector<DiarizerSegment>& finalizedSegments,
                                      std::vector<DiarizerSegment>& tentativeSegments) {
    const std::int64_t speakers = config_.numSpeakers;
    const std::int64_t frames = framesIn(predictions.size());
    // An empty finalized block closes nothing, however old the pending segments are.
    if (frames == 0 && !addTrailingTentative) return;

    const std::int64_t blockStart = finalizedCursorFrame_;
    const std::int64_t blockEnd = blockStart + frames;
    const std::int64_t padSum = config_.onsetPadFrames + config_.offsetPadFrames;
    const std::int64_t minSpan = padSum + config_.minFramesOn;
    const std::int64_t finalizeLimit = blockEnd - config_.minFramesOff - padSum;
    const float onset = config_.onsetThreshold;
    const float offset = config_.offsetThreshold;
    // Sigmoid activities are the probabilities themselves: no call per frame for them.
    const bool transformed = config_.activityType != DiarizerActivityType::sigmoids;
    const ActivityFunction transform = evaluationFunction(config_.activityType);
    auto evaluate = [&](float probability) { return transformed ? transform(probability) : probability; };

    for (std::int64_t slot = 0; slot < speakers; ++slot) {
        const auto at = static_cast<std::size_t>(slot);
        auto emit = [&](std::int64_t start, std::int64_t end, float activity, bool finalized) {
            DiarizerSegment segment(slot, start, end, finalized, config_.frameDurationSeconds, activity);
            if (config_.storeSegments) {
                auto& speaker = speakers_[at];
                if (!speaker)
                    speaker = std::make_shared<DiarizerSpeaker>(platform::foundation::makeUuidString(), slot,
                                                                std::nullopt);
                speaker->append(segment);
            }
            (finalized ? finalizedSegments : tentativeSegments).push_back(std::move(segment));
        };

        SegmentScratch state = scratches_[at];
        const float* p = predictions.data() + slot;
        for (std::int64_t i = 0; i < frames; ++i, p += speakers) {
            const std::int64_t frame = blockStart + i;
            const float probability = *p;
            if (!state.speaking) {
                // NaN compares false here, so it never starts a run.
                if (!(probability > onset)) continue;
                const std::int64_t runStart = frame - config_.onsetPadFrames;
                state.unmergedStartFrame = runStart;
                state.unmergedActivitySum = evaluate(probability);
                state.unmergedActiveFrameCount = 1;
                state.speaking = true;
                if (!state.hasSegment) {
                    state.startFrame = runStart;
                } else if (state.endFrame + config_.minFramesOff >= runStart) {
                    // Bridged: the pending segment reopens, and the run joins it when it ends.
                    state.hasSegment = false;
                } else {
                    emit(state.startFrame, state.endFrame,
                         meanActivity(state.activitySum, state.activeFrameCount), isFinalized);
                    state.hasSegment = false;
                    state.startFrame = runStart;
                    state.activitySum = 0;
                    state.activeFrameCount = 0;
                }
            } else if (probability >= offset) {
                state.unmergedActivitySum += evaluate(probability);
                state.unmergedActiveFrameCount += 1;
            } else {
                // An offset (NaN included). The offset frame itself is not active.
                state.speaking = false;
                const std::int64_t runEnd = frame + config_.offsetPadFrames;
                if (runEnd >= state.unmergedStartFrame + minSpan) {
                    state.endFrame = runEnd;
                    state.activitySum += state.unmergedActivitySum;
                    state.activeFrameCount += state.unmergedActiveFrameCount;
                    state.hasSegment = true;
                } else {
                    // Too short: dropped. A pending segment it had bridged onto is pending again,
                    // untouched.
                    state.hasSegment = state.endFrame >= state.startFrame + minSpan;
                }
            }
        }

        if (isFinalized) {
            if (state.hasSegment && state.endFrame < finalizeLimit) {
                emit(state.startFrame, state.endFrame,
                     meanActivity(state.activitySum, state.activeFrameCount), true);
                state.hasSegment = false;
                state.activitySum = 0;
                state.activeFrameCount = 0;
            }
            scratches_[at] = state;
            continue;
        }
        if (state.hasSegment) {
            emit(state.startFrame, state.endFrame, meanActivity(state.activitySum, state.activeFrameCount),
                 false);
        } else if (state.speaking && addTrailingTentative) {
            // The open segment as if its run ended with the block.
            const std::int64_t trailingEnd = blockEnd + config_.offsetPadFrames;
            if (trailingEnd < state.startFrame + minSpan) continue;
            if (trailingEnd >= state.unmergedStartFrame + minSpan)
                emit(state.startFrame, trailingEnd,
                     meanActivity(state.activitySum + state.unmergedActivitySum,
                                  state.activeFrameCount + state.unmergedActiveFrameCount),
                     false);
            else
                emit(state.startFrame, state.endFrame,
                     meanActivity(state.activitySum, state.activeFrameCount), false);
        }
    }
}

}  // namespace aurelon
