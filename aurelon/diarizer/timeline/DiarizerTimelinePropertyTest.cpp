/*
 * Checks on random streams that the way frames reach a timeline does not change its result. A
 * random configuration and activity form a Stream, which randomChunks cuts into consecutive chunks
 * with provisional tails. One test compares feeding those chunks with a single rebuild, the other
 * replays chunks after a rollback and on a copy made from the snapshot. The generators are seeded
 * with constants, so a failing trial number can be reproduced.
 */
#include <algorithm>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "aurelon/diarizer/timeline/DiarizerTimeline.h"
#include "testing/diarizer/TimelineFrames.h"
#include "testing/diarizer/TimelineState.h"

namespace aurelon {
namespace {

using ::testing::diarizer::describe;
using ::testing::diarizer::withoutSilentSpeakers;

struct Stream {
    DiarizerTimelineConfig config;
    std::int64_t frames = 0;
    std::vector<float> values;  // frame-major, frames x numSpeakers
};

// The configuration is drawn first because the number of values depends on its slot count. A
// stream of 0 frames is possible and yields just the closing chunk.
Stream randomStream(std::mt19937& random) {
    Stream stream;
    stream.config = ::testing::diarizer::randomConfig(random);
    stream.frames = std::uniform_int_distribution<std::int64_t>(0, 300)(random);
    stream.values =
        ::testing::diarizer::randomActivity(random, stream.frames, stream.config.numSpeakers, stream.config);
    return stream;
}

// Frames from `from` up to but not including `to`; equal bounds give an empty block. The caller
// keeps `to` within the stream.
std::vector<float> slice(const Stream& stream, std::int64_t from, std::int64_t to) {
    const auto n = stream.config.numSpeakers;
    return {stream.values.begin() + from * n, stream.values.begin() + to * n};
}

// Chunks of random sizes (empty ones included) that together finalize every frame once. Each also
// carries a provisional tail: the true next frames, or noise that later chunks contradict.
std::vector<DiarizerChunkResult> randomChunks(std::mt19937& random, const Stream& stream) {
    const auto n = stream.config.numSpeakers;
    std::uniform_int_distribution<std::int64_t> size(0, 14);
    std::uniform_real_distribution<float> noise(0.0f, 1.0f);
    std::vector<DiarizerChunkResult> chunks;
    std::int64_t cursor = 0;
    while (cursor < stream.frames) {
        // A draw of 0 leaves the cursor where it is and produces an empty chunk; the loop goes on
        // until later draws reach the end.
        const auto end = std::min(stream.frames, cursor + size(random));
        const auto tail = size(random) / 2;
        std::vector<float> tentative;
        if (random() % 2) {
            // The true tail is cut at the end of the stream: with 300 frames, end = 298 and tail =
            // 7, it holds 2 frames.
            tentative = slice(stream, end, std::min(stream.frames, end + tail));
        } else {
            // Noise is not cut, so it may run past the last real frame.
            for (std::int64_t i = 0; i < tail * n; ++i) tentative.push_back(noise(random));
        }
        // Recounted from the block, since the true tail can be shorter than the drawn length.
        const auto tentativeFrames = static_cast<std::int64_t>(tentative.size()) / n;
        chunks.emplace_back(cursor, slice(stream, cursor, end), end - cursor, std::move(tentative),
                            tentativeFrames);
        cursor = end;
    }
    // The end of a stream: nothing provisional is left before the timeline is finalized.
    chunks.emplace_back(cursor, std::vector<float>{}, 0, std::vector<float>{}, 0);
    return chunks;
}

TEST(DiarizerTimelinePropertyTest, RandomChunkingsFinalizeToTheSameTimelineAsOneRebuild) {
    std::mt19937 random(20240611);
    for (int trial = 0; trial < 300; ++trial) {
        const auto stream = randomStream(random);
        SCOPED_TRACE(::testing::Message() << "trial " << trial << ", " << stream.frames << " frames of "
                                          << stream.config.numSpeakers << " slots");
        DiarizerTimeline chunked(stream.config);
        for (const auto& chunk : randomChunks(random, stream)) chunked.addChunk(chunk);
        // The empty closing chunk has already replaced the last tail, so no noise and no repeated
        // frame is promoted here.
        chunked.finalize();

        DiarizerTimeline rebuilt(stream.config);
        rebuilt.rebuild(stream.values, {}, false, true);
        // A noise tail can create a speaker for a slot that never really talks. The rebuild sees
        // no such tail, so the chunked side alone is filtered.
        ASSERT_EQ(withoutSilentSpeakers(describe(chunked)), describe(rebuilt));

        const DiarizerTimeline initialised(stream.values, stream.config, true);
        ASSERT_EQ(describe(initialised), describe(rebuilt));
    }
}

TEST(DiarizerTimelinePropertyTest, RollingBackAndFeedingTheSameChunksRepeatsTheRun) {
    std::mt19937 random(77);
    for (int trial = 0; trial < 150; ++trial) {
        const auto stream = randomStream(random);
        SCOPED_TRACE(::testing::Message() << "trial " << trial);
        const auto chunks = randomChunks(random, stream);
        // The upper bound is inclusive, so the snapshot may be taken before the first chunk or
        // after the last one.
        const auto split = std::uniform_int_distribution<std::size_t>(0, chunks.size())(random);

        DiarizerTimeline timeline(stream.config);
        for (std::size_t i = 0; i < split; ++i) timeline.addChunk(chunks[i]);
        const auto snapshot = timeline.takeSnapshot();
        for (std::size_t i = split; i < chunks.size(); ++i) timeline.addChunk(chunks[i]);
        const auto firstRun = describe(timeline);

        // Something else happens, then the timeline goes back and sees the same chunks again.
        const auto other = randomStream(random);
        // Values laid out for another slot count would be refused as misaligned or read as
        // different frames.
        if (other.config.numSpeakers == stream.config.numSpeakers) timeline.addPredictions(other.values, {});
        // Leaves a provisional frame with all slots talking, so the rollback has tentative state
        // to undo as well as finalized state.
        timeline.addPredictions(
            {}, std::vector<float>(static_cast<std::size_t>(stream.config.numSpeakers), 0.9f));
        timeline.rollback(snapshot, false);
        for (std::size_t i = split; i < chunks.size(); ++i) timeline.addChunk(chunks[i]);
        ASSERT_EQ(describe(timeline), firstRun);

        // A new timeline built from the snapshot continues the same way.
        DiarizerTimeline copy(snapshot, stream.config);
        for (std::size_t i = split; i < chunks.size(); ++i) copy.addChunk(chunks[i]);
        ASSERT_EQ(describe(copy), firstRun);
    }
}

}  // namespace
}  // namespace aurelon
