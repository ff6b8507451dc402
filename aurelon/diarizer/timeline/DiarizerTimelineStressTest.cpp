/*
 * Runs three reader threads against one writer that feeds a shared timeline through
 * FeedingDiarizer. The writer takes the diarizer's lock and then the timeline's, while the readers
 * use the timeline's public queries and counts(). Readers record broken expectations in an atomic
 * counter, which is checked after they have been joined. The final state must also equal that of a
 * timeline built from the same frames in one call.
 */
#include <atomic>
#include <cmath>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "aurelon/diarizer/timeline/DiarizerTimeline.h"
#include "testing/diarizer/TimelineFrames.h"
#include "testing/diarizer/TimelineState.h"

namespace aurelon {
namespace {

// Drives a timeline the way a streaming diarizer does: its own lock first, then the timeline's,
// running the timeline's unlocked bodies.
class FeedingDiarizer {
public:
    explicit FeedingDiarizer(std::shared_ptr<DiarizerTimeline> timeline) : timeline_(std::move(timeline)) {}

    void feed(DiarizerChunkResult chunk) {
        std::lock_guard guard(lock_);
        // Read before the chunk is moved from below. The count changes under the same lock_ as the
        // timeline's cursor, which is what lets counts() expect the two to be equal.
        framesProcessed_ += chunk.finalizedFrameCount;
        // _addChunkUnlocked does no locking itself, so the timeline's lock is taken here. Keep the
        // order lock_, then the timeline's lock, in each method: two threads taking them in
        // opposite orders could deadlock.
        std::lock_guard timelineGuard(timeline_->lock());
        timeline_->_addChunkUnlocked(std::move(chunk));
    }
    void finish() {
        std::lock_guard guard(lock_);
        std::lock_guard timelineGuard(timeline_->lock());
        timeline_->_finalizeUnlocked();
    }
    // The diarizer's count and the timeline's cursor, read together in lock order.
    std::pair<std::int64_t, std::int64_t> counts() const {
        std::lock_guard guard(lock_);
        // Holding lock_ across both reads keeps feed() from running between them.
        return {framesProcessed_, timeline_->numFinalizedFrames()};
    }

private:
    mutable std::mutex lock_;
    std::shared_ptr<DiarizerTimeline> timeline_;
    std::int64_t framesProcessed_ = 0;
};

TEST(DiarizerTimelineStressTest, QueriesRunSafelyBesideAFeedingDiarizer) {
    auto config = DiarizerTimelineConfig::sortformerDefault();
    config.maxStoredFrames = 200;
    config.minFramesOff = 2;
    constexpr std::int64_t speakers = 4, frames = 3000, finalizedPerChunk = 6, tentativePerChunk = 7;
    // Seven frames more than are finalized, so that even the last chunk has a full tentative tail.
    std::mt19937 random(4242);
    const auto values =
        ::testing::diarizer::randomActivity(random, frames + tentativePerChunk, speakers, config);
    auto frameValues = [&](std::int64_t from, std::int64_t to) {
        return std::vector<float>(values.begin() + from * speakers, values.begin() + to * speakers);
    };

    auto timeline = std::make_shared<DiarizerTimeline>(config);
    FeedingDiarizer diarizer(timeline);
    std::atomic<bool> done{false};
    std::atomic<int> failures{0};
    std::atomic<int> started{0};

    auto reader = [&](int which) {
        std::map<std::string, std::size_t> finalizedCounts;  // per speaker id: lists only grow
        std::int64_t lastCursor = 0;
        ++started;
        while (!done.load()) {
            const auto [processed, cursor] = diarizer.counts();
            // The cursor must match the diarizer's count and must not move backwards between two
            // passes.
            if (processed != cursor || cursor < lastCursor) ++failures;
            lastCursor = cursor;
            for (const auto& [slot, speaker] : timeline->speakers()) {
                const auto finalized = speaker->finalizedSegments();
                // Ends are exclusive, and a gap of at least one frame is required: [2, 5) followed
                // by [5, 7) would count as a failure.
                for (std::size_t i = 1; i < finalized.size(); ++i)
                    if (finalized[i].startFrame <= finalized[i - 1].endFrame) ++failures;
                auto& seen = finalizedCounts[speaker->id()];
                if (finalized.size() < seen || speaker->index() != slot) ++failures;
                seen = finalized.size();
                // The results are dropped; these calls are here to overlap with the writer.
                speaker->tentativeSegments();
                speaker->speechDuration();
            }
            // Read once before the queries. The writer may advance meanwhile, but a frame already
            // trimmed stays trimmed: at 206 the oldest stored frame is 6, so frame 5 is NaN from
            // then on.
            const auto now = timeline->numFinalizedFrames();
            if (which == 0) {
                // Frames trimmed away and frames not yet seen are NaN, while the cursor moves on.
                if (now > 200 && !std::isnan(timeline->probability(which, now - 201))) ++failures;
                if (!std::isnan(timeline->probability(which, now + 1'000'000))) ++failures;
            } else if (which == 1) {
                const auto snapshot = timeline->takeSnapshot();
                // Uses the snapshot's own cursor, because the timeline's may have moved since it
                // was taken.
                const auto stored = std::min<std::int64_t>(snapshot.numFinalizedFrames(), 200) * speakers;
                if (static_cast<std::int64_t>(snapshot.finalizedPredictions().size()) != stored) ++failures;
            } else {
                timeline->hasSegments();
                timeline->tentativeProbability(which, now);
                timeline->duration();
            }
        }
    };
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i) readers.emplace_back(reader, i);
    // The writer starts once every reader is querying, so they overlap.
    while (started.load() < 3) std::this_thread::yield();

    for (std::int64_t start = 0; start < frames; start += finalizedPerChunk) {
        const auto end = std::min(frames, start + finalizedPerChunk);
        diarizer.feed(DiarizerChunkResult(start, frameValues(start, end), end - start,
                                          frameValues(end, end + tentativePerChunk), tentativePerChunk));
    }
    // Empties the tentative block. Otherwise finish() would promote the last 7 frames and move the
    // cursor to 3007, while framesProcessed_ stays at 3000 and the reference holds 3000 frames.
    diarizer.feed(DiarizerChunkResult(frames, {}, 0, {}, 0));
    diarizer.finish();
    // Must precede the joins, since the readers loop until they see it.
    done = true;
    for (auto& thread : readers) thread.join();

    EXPECT_EQ(failures.load(), 0);
    const DiarizerTimeline reference(frameValues(0, frames), config, true);
    EXPECT_EQ(::testing::diarizer::withoutSilentSpeakers(::testing::diarizer::describe(*timeline)),
              ::testing::diarizer::describe(reference));
}

}  // namespace
}  // namespace aurelon
