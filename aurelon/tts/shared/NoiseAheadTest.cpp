#include "aurelon/tts/shared/NoiseAhead.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace aurelon {
namespace {

// Value v of the sequence at `state` is state + v: any misplaced value shows.
void counting(std::uint64_t state, std::size_t offset, std::span<float> values) {
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(state + offset + i);
}

std::vector<float> firstOf(const NoiseAhead::Scratch& scratch) {
    return std::vector<float>(scratch.values.get(), scratch.values.get() + scratch.drawn);
}

std::vector<float> sequence(std::uint64_t state, std::size_t count) {
    std::vector<float> values(count);
    counting(state, 0, values);
    return values;
}

TEST(NoiseAheadTest, AHeldDrawServesItsOwnSequenceOnly) {
    NoiseAhead ahead(&counting);
    // Nothing held: room only.
    auto room = ahead.take(100, 50);
    EXPECT_EQ(room.drawn, 0u);
    EXPECT_GE(room.capacity, 50u);
    const struct {
        std::size_t drawnAhead;  // values drawn ahead for state 1000
        std::uint64_t asked;     // the sequence taken
        std::size_t count;
        std::size_t drawn;
    } cases[] = {
        {50, 1000, 30, 30},  // fewer wanted than drawn
        {50, 1000, 80, 50},  // more: the rest is the caller's, room for all of it
        {50, 2000, 50, 0},   // another sequence
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.count);
        ahead.drawAhead(1000, c.drawnAhead, std::move(room));
        room = ahead.take(c.asked, c.count);
        EXPECT_EQ(room.drawn, c.drawn);
        EXPECT_GE(room.capacity, c.count);
        EXPECT_EQ(firstOf(room), sequence(1000, c.drawn));
    }
    // Only what the scratch holds is drawn ahead; taken once, the draw is gone.
    ahead.drawAhead(1000, 500, ahead.take(5, 80));
    room = ahead.take(1000, 500);
    EXPECT_EQ(room.drawn, 80u);
    EXPECT_EQ(firstOf(room), sequence(1000, 80));
    EXPECT_EQ(ahead.take(1000, 500).drawn, 0u);
    // A later draw replaces one not taken.
    ahead.drawAhead(1000, 40, ahead.take(0, 40));
    ahead.drawAhead(3000, 40, ahead.take(0, 40));
    const auto later = ahead.take(3000, 40);
    EXPECT_EQ(firstOf(later), sequence(3000, 40));
}

TEST(NoiseAheadTest, DrawsLeftRunningFinishOnTheirOwn) {
    // Draws replaced or never taken, then the holder gone: nothing is written to freed memory (the
    // sanitizers watch) and the pool's jobs all finish.
    for (int round = 0; round < 20; ++round) {
        NoiseAhead ahead(&counting);
        for (std::uint64_t k = 0; k < 4; ++k) ahead.drawAhead(k, 4096, ahead.take(99, 4096));
    }
    NoiseAhead ahead(&counting);
    ahead.drawAhead(7, 4096, ahead.take(0, 4096));
    EXPECT_EQ(firstOf(ahead.take(7, 4096)), sequence(7, 4096));
}

}  // namespace
}  // namespace aurelon
