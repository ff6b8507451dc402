/*
 * Checks streaming voice detection by feeding scripted probabilities, one per chunk, through
 * vad::advanceStream and comparing the returned events with tables. One VadStreamState is passed
 * from call to call, so the order of the chunks decides the outcome. Each event is paired with the
 * index of the chunk that raised it, which pins down when it is reported as well as the sample it
 * names. Further tests look at the state between calls and at the rounding of seconds.
 */
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "aurelon/vad/VadDecisions.h"
#include "aurelon/vad/VadTestProbabilities.h"

namespace aurelon {
namespace {

// The defaulted equality compares chunk, kind, sample and optional time exactly, so a time where
// none was asked for is a mismatch.
struct Seen {
    std::size_t chunk;
    VadStreamEvent event;
    bool operator==(const Seen&) const = default;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of Seen.
void PrintTo(const Seen& seen, std::ostream* out) {
    *out << "chunk " << seen.chunk << (seen.event.isStart() ? " start " : " end ") << seen.event.sampleIndex;
    if (seen.event.time) *out << " (" << *seen.event.time << " s)";
}

// Leaving out the time states that the event must carry none.
Seen start(std::size_t chunk, std::int64_t sample, std::optional<double> time = std::nullopt) {
    return {chunk, {VadStreamEvent::Kind::speechStart, sample, time}};
}
Seen end(std::size_t chunk, std::int64_t sample, std::optional<double> time = std::nullopt) {
    return {chunk, {VadStreamEvent::Kind::speechEnd, sample, time}};
}

TEST(VadStreamingTest, EventsFollowTheProbabilitiesOfTheChunks) {
    constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* label;
        std::vector<float> probabilities;
        std::int64_t chunkLength;
        bool returnSeconds;
        int resolution;
        std::vector<Seen> expected;
    };
    // At the default settings the padding is 1,600 samples and the silence needed is 12,000. A
    // start is the speech chunk's first sample minus the padding, not below 0: 5 x 4,096 - 1,600 =
    // 18,880. An end is the first silent chunk's start plus the padding: 40,960 + 1,600 = 42,560.
    const Case cases[] = {
        // Silence pending at 45,056 (end of chunk 10); chunk 13 makes it 12,288 samples long.
        {"speech in chunks 5 to 9, one decimal",
         vadtest::probabilities(16, 0.1f, {{5, 9, 0.95f}}),
         4096,
         true,
         1,
         {start(5, 18880, 1.2), end(13, 42560, 2.7)}},
        {"two decimals",
         vadtest::probabilities(16, 0.1f, {{5, 9, 0.95f}}),
         4096,
         true,
         2,
         {start(5, 18880, 1.18), end(13, 42560, 2.66)}},
        {"whole seconds",
         vadtest::probabilities(16, 0.1f, {{5, 9, 0.95f}}),
         4096,
         true,
         0,
         {start(5, 18880, 1.0), end(13, 42560, 3.0)}},
        {"no seconds asked",
         vadtest::probabilities(16, 0.1f, {{5, 9, 0.95f}}),
         4096,
         false,
         3,
         {start(5, 18880), end(13, 42560)}},
        {"speech at the very start", vadtest::probabilities(4, 0.95f, {}), 4096, false, 1, {start(0, 0)}},
        // Chunk 5 clears the silence pending since 16,384; it starts over at 28,672.
        {"speech clears a pending silence",
         vadtest::probabilities(12, 0.1f, {{0, 2, 0.95f}, {5, 5, 0.95f}}),
         4096,
         false,
         1,
         {start(0, 0), end(9, 26176)}},
        // Chunks between the thresholds keep the silence pending from 12,288; chunk 5 ends it.
        {"undecided chunks do not stop the silence",
         vadtest::probabilities(8, 0.1f, {{0, 1, 0.95f}, {3, 4, 0.75f}}),
         4096,
         false,
         1,
         {start(0, 0), end(5, 9792)}},
        {"undecided chunks start nothing", vadtest::probabilities(8, 0.75f, {}), 4096, false, 1, {}},
        {"not-a-number starts and ends nothing",
         vadtest::probabilities(30, kNaN, {{2, 3, 0.95f}}),
         4096,
         false,
         1,
         {start(2, 6592)}},
        // Positions count the real 1,000 samples of each chunk.
        {"chunks of 1,000 samples",
         vadtest::probabilities(50, 0.1f, {{20, 29, 0.95f}}),
         1000,
         true,
         3,
         {start(20, 18400, 1.15), end(42, 31600, 1.975)}},
    };
    const VadSegmentationConfig config;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case needs a fresh state, or an open segment and the sample count would leak in
        // from the case before.
        VadStreamState state = VadStreamState::initial();
        std::vector<Seen> seen;
        for (std::size_t i = 0; i < c.probabilities.size(); ++i) {
            auto event = vad::advanceStream(state, c.chunkLength, c.probabilities[i], config, 0.85f,
                                            c.returnSeconds, c.resolution);
            if (event) seen.push_back({i, *event});
        }
        // Comparing whole lists also catches surplus events.
        EXPECT_EQ(seen, c.expected);
        // Chunks without an event count too: 16 x 4,096 = 65,536.
        EXPECT_EQ(state.processedSamples, c.chunkLength * static_cast<std::int64_t>(c.probabilities.size()));
    }
}

TEST(VadStreamingTest, StateTracksTheOpenSegmentAndThePendingSilence) {
    const VadSegmentationConfig config;
    VadStreamState state = VadStreamState::initial();
    vad::advanceStream(state, 4096, 0.95f, config, 0.85f, false, 1);
    EXPECT_TRUE(state.triggered);
    EXPECT_FALSE(state.tempEndSample);
    vad::advanceStream(state, 4096, 0.1f, config, 0.85f, false, 1);
    EXPECT_TRUE(state.triggered);
    // The second chunk ends at 8,192; that end, not its start at 4,096, is what is remembered.
    EXPECT_EQ(state.tempEndSample, 8192);
    // 0.75 lies between the thresholds 0.70 and 0.85, so the pending position must neither move
    // nor vanish.
    vad::advanceStream(state, 4096, 0.75f, config, 0.85f, false, 1);
    EXPECT_EQ(state.tempEndSample, 8192);
    // 0.9 reaches 0.85 and drops the pending silence while the segment stays open.
    vad::advanceStream(state, 4096, 0.9f, config, 0.85f, false, 1);
    EXPECT_TRUE(state.triggered);
    EXPECT_FALSE(state.tempEndSample);
    EXPECT_EQ(state.processedSamples, 16384);
}

// Positions are turned into seconds at 16 kHz before rounding: 18,880 gives 1.18, which one
// decimal turns into 1.2.
TEST(VadStreamingTest, RoundingKeepsHalvesAwayFromZero) {
    EXPECT_EQ(vad::roundedSeconds(24000, 0), 2.0);  // 1.5 s
    EXPECT_EQ(vad::roundedSeconds(8800, 1), 0.6);   // 0.55 s
    EXPECT_EQ(vad::roundedSeconds(18880, 1), 1.2);
    EXPECT_EQ(vad::roundedSeconds(42560, 2), 2.66);
    EXPECT_EQ(vad::roundedSeconds(18880, 400), 1.18);  // no scale beyond a double: the exact time
}

}  // namespace
}  // namespace aurelon
