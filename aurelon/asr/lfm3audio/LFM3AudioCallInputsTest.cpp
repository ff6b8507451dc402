/*
 * Checks prefill plans, attention masks, position tables and the greedy scan on cases small enough
 * to work out by hand. Plans are compared whole and then once more by their sums. Masks are read
 * back row by row as booleans and held against the visibility rule written out for each column.
 * The greedy tests share one index layout and vary scores and suppressed ids, and the last one
 * takes the stride to the edge of 64 bits.
 */
#include "aurelon/asr/lfm3audio/LFM3AudioCallInputs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace aurelon {
namespace {

using Float16 = platform::accelerate::Float16;
using Chunks = std::vector<LFM3AudioChunk>;

TEST(LFM3AudioCallInputsTest, PrefillPlansCutRowsIntoBuckets) {
    struct Case {
        const char* name;
        std::int64_t n;
        std::vector<std::int64_t> buckets;
        bool padFirst;
        std::int64_t start;
        Chunks chunks;
    };
    // Away from slot 0 nothing is padded even though padFirst is set: 100 rows become 64 + 16 + 16
    // and four single rows at slots 136 to 139.
    Chunks from40{{40, 64, 0}, {104, 16, 0}, {120, 16, 0}};
    for (std::int64_t s = 136; s < 140; ++s) from40.push_back({s, 1, 0});
    // A chunk reads {slotStart, q, nPad}. Padded, 100 rows grow to 128, two chunks of 64 whose
    // first carries 28 padding rows. 40 rows do not fit the bucket of 16, so they take one of 64
    // with 24 padding rows.
    const Case cases[] = {
        {"100 padded", 100, {64, 16}, true, 0, {{0, 64, 28}, {64, 64, 0}}},
        {"100 from slot 40", 100, {64, 16}, true, 40, from40},
        {"100 unpadded at 0",
         100,
         {64, 16},
         false,
         0,
         {{0, 64, 0}, {64, 16, 0}, {80, 16, 0}, {96, 1, 0}, {97, 1, 0}, {98, 1, 0}, {99, 1, 0}}},
        {"5 padded", 5, {64, 16}, true, 0, {{0, 16, 11}}},
        {"64 padded", 64, {64, 16}, true, 0, {{0, 64, 0}}},
        {"repeated buckets", 100, {16, 64, 64, 16}, true, 0, {{0, 64, 28}, {64, 64, 0}}},
        {"remainder above every smaller bucket", 40, {64, 16}, true, 0, {{0, 64, 24}}},
        {"no buckets", 10, {}, true, 0, {}},
        {"no rows", 0, {64, 16}, true, 0, {}},
        {"one row", 1, {64, 16}, false, 7, {{7, 1, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto chunks = LFM3AudioPrefill::plan(c.n, c.buckets, c.padFirst, c.start);
        EXPECT_EQ(chunks, c.chunks);
        // These sums do not depend on the table: chunks must follow each other without a gap, and
        // their rows less padding must add up to n.
        std::int64_t real = 0, next = c.start;
        for (const auto& chunk : chunks) {
            EXPECT_EQ(chunk.slotStart, next);
            next += chunk.q;
            real += chunk.q - chunk.nPad;
        }
        EXPECT_EQ(real, c.chunks.empty() ? 0 : c.n);
        // The reusing form gives the same plan.
        Chunks reused{{1, 2, 3}};
        // The vector already holds a chunk, so a plan that were appended instead of replacing it
        // would fail.
        LFM3AudioPrefill::plan(c.n, c.buckets, c.padFirst, c.start, reused);
        EXPECT_EQ(reused, c.chunks);
    }
}

// Turns one mask row into booleans, and fails on any bits other than the two allowed patterns, so
// a value that is merely small or merely very negative does not pass.
std::vector<bool> visible(const std::vector<Float16>& mask, std::int64_t row, std::int64_t width) {
    std::vector<bool> out;
    for (std::int64_t c = 0; c < width; ++c) {
        const auto bits = mask[static_cast<std::size_t>(row * width + c)].bits;
        EXPECT_TRUE(bits == 0 || bits == LFM3AudioCallInputs::blockedBits) << bits;
        out.push_back(bits == 0);
    }
    return out;
}

TEST(LFM3AudioCallInputsTest, TheGlobalMaskHidesPaddingAndTheFuture) {
    constexpr std::int64_t width = 40;
    std::vector<Float16> mask(width);
    // A decode row at slot K after a first chunk padded with 11 rows sees slots 11 ... K only.
    for (const std::int64_t k : {11, 12, 25, 39, 45}) {
        SCOPED_TRACE(k);
        // The same buffer serves every slot without being cleared, so each call has to write the
        // whole row.
        LFM3AudioCallInputs::globalMask(k, 1, 11, width, mask);
        const auto seen = visible(mask, 0, width);
        for (std::int64_t c = 0; c < width; ++c) EXPECT_EQ(seen[c], c >= 11 && c <= k) << c;
    }
    EXPECT_EQ(Float16::fromBits(LFM3AudioCallInputs::blockedBits), Float16(-30000.0f));

    // Padding rows of the padded chunk see the slots up to themselves; real rows start after it.
    std::vector<Float16> chunk(16 * width);
    LFM3AudioCallInputs::globalMask(0, 16, 11, width, chunk);
    for (std::int64_t i = 0; i < 16; ++i) {
        const auto seen = visible(chunk, i, width);
        // Padding row 4 sees columns 0 to 4, while real row 13 sees 11 to 13.
        const std::int64_t first = i >= 11 ? 11 : 0;
        for (std::int64_t c = 0; c < width; ++c) EXPECT_EQ(seen[c], c >= first && c <= i) << i << "," << c;
    }
    // Without padding everything up to the row is visible.
    LFM3AudioCallInputs::globalMask(5, 1, 0, width, mask);
    const auto seen = visible(mask, 0, width);
    for (std::int64_t c = 0; c < width; ++c) EXPECT_EQ(seen[c], c <= 5);
}

TEST(LFM3AudioCallInputsTest, TheSlidingMaskSeesTheWindowOnItsSideOfThePadding) {
    constexpr std::int64_t fifo = 8, window = 8, q = 4;
    constexpr std::int64_t width = fifo + q;
    std::vector<Float16> mask(q * width);
    // The first chunk after a reset: the fifo columns stand for slots before 0.
    LFM3AudioCallInputs::slidingMask(0, q, 0, fifo, window, mask);
    // Column c stands for slot c - 8 here, so row i may see only columns 8 to 8 + i.
    for (std::int64_t i = 0; i < q; ++i) {
        const auto seen = visible(mask, i, width);
        for (std::int64_t c = 0; c < width; ++c)
            EXPECT_EQ(seen[c], c >= fifo && c <= fifo + i) << i << "," << c;
    }
    // Row at slot 20 (column 8 + 0 of a chunk at 20): slot 20 - 8 = 12 is exactly a window behind.
    LFM3AudioCallInputs::slidingMask(20, q, 0, fifo, window, mask);
    const auto seen = visible(mask, 0, width);
    EXPECT_FALSE(seen[0]);  // slot 12
    EXPECT_TRUE(seen[1]);   // slot 13
    EXPECT_TRUE(seen[8]);   // slot 20 itself
    EXPECT_FALSE(seen[9]);  // slot 21, later
    // Padding: a real row never sees a padding slot, a padding row never sees a real one.
    LFM3AudioCallInputs::slidingMask(3, q, 5, fifo, window, mask);
    // The rows are slots 3 to 6 and padding ends before 5: rows 3 and 4 see slots from 0 on, rows
    // 5 and 6 see slots from 5 on.
    for (std::int64_t i = 0; i < q; ++i) {
        const std::int64_t j = 3 + i;
        const auto row = visible(mask, i, width);
        for (std::int64_t c = 0; c < width; ++c) {
            const std::int64_t k = 3 - fifo + c;
            // The window needs no term here, because the visible slots start at 0 and the last row
            // is slot 6, less than 8 apart.
            EXPECT_EQ(row[c], k >= 0 && k <= j && (j < 5) == (k < 5)) << j << "," << k;
        }
    }
}

TEST(LFM3AudioCallInputsTest, RotaryTablesAndOnehot) {
    const LFM3AudioRope rope(10'000, 2, 8);  // pairs 2 of 4: the upper two dimensions do not turn
    ASSERT_EQ(rope.invFreq.size(), 4u);
    EXPECT_EQ(rope.invFreq[0], 1.0f);
    // The value is 1 / 10000^(2/8), about 0.1. It is computed with the same float expression as in
    // the constructor, so exact equality can be asked for.
    EXPECT_EQ(rope.invFreq[1], 1.0f / std::pow(10'000.0f, 2.0f / 8.0f));
    EXPECT_EQ(rope.invFreq[2], 0.0f);
    EXPECT_EQ(rope.invFreq[3], 0.0f);
    // One dimension cannot form a pair, so there are no frequencies at all.
    EXPECT_TRUE(LFM3AudioRope(10'000, 4, 1).invFreq.empty());

    std::vector<Float16> cos(3 * 8), sin(3 * 8);
    // Starting below zero covers negative positions: compared with position 1, the cosines are
    // equal and the sines change sign.
    LFM3AudioCallInputs::rotary(rope, -1, 3, cos, sin);  // positions -1, 0, 1
    for (std::int64_t i = 0; i < 3; ++i) {
        const float position = static_cast<float>(i - 1);
        for (std::int64_t j = 0; j < 4; ++j) {
            const float angle = rope.invFreq[static_cast<std::size_t>(j)] * position;
            // Each pair's value is stored twice, once in each half of the row.
            for (const std::int64_t column : {j, j + 4}) {
                EXPECT_EQ(cos[static_cast<std::size_t>(i * 8 + column)], Float16(std::cos(angle)));
                EXPECT_EQ(sin[static_cast<std::size_t>(i * 8 + column)], Float16(std::sin(angle)));
            }
        }
        // Columns 3 and 7 are the two halves of the last pair, whose frequency is 0, so they stay
        // at cos 1 and sin 0 in every row.
        EXPECT_EQ(static_cast<float>(cos[static_cast<std::size_t>(i * 8 + 3)]), 1.0f);
        EXPECT_EQ(static_cast<float>(sin[static_cast<std::size_t>(i * 8 + 7)]), 0.0f);
    }

    // The buffer starts out full of fives, so a marker that left old values behind would show.
    std::vector<Float16> onehot(6, Float16(5.0f));
    LFM3AudioCallInputs::onehot(4, onehot);
    for (std::size_t i = 0; i < onehot.size(); ++i)
        EXPECT_EQ(static_cast<float>(onehot[i]), i == 4 ? 1.0f : 0.0f);
}

TEST(LFM3AudioCallInputsTest, GreedyTakesTheFirstBestCandidateNotSuppressed) {
    // Two chunks of three candidates; ids are chunk * 100 + index.
    auto scores = [](std::vector<float> v) {
        std::vector<Float16> out;
        for (float x : v) out.emplace_back(x);
        return out;
    };
    // The first three entries belong to chunk 0 and the last three to chunk 1, so position 4 has
    // id 1 * 100 + 7 = 107.
    const std::vector<std::int32_t> indices{5, 7, 9, 5, 7, 9};
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<float> scores;
        std::set<std::int32_t> suppress;
        std::int32_t expected;
    };
    // In the suppressed case 7 leads with score 3 but is barred, and 2.5 at the last position (id
    // 109) beats the 2 of id 9. Minus infinity loses because the scan starts from it and asks for
    // a strictly greater score.
    const Case cases[] = {
        {"best", {1, 3, 2, 0, 0, 2.5f}, {}, 7},
        {"tie goes to the lower chunk", {1, 3, 2, 3, 0, 0}, {}, 7},
        {"tie goes to the lower position", {3, 3, 2, 0, 0, 0}, {}, 5},
        {"second chunk", {1, 1, 1, 0, 4, 0}, {}, 107},
        {"suppressed", {1, 3, 2, 0, 0, 2.5f}, {7}, 109},
        {"NaN never wins", {nan, 1, nan, nan, nan, nan}, {}, 7},
        {"all suppressed", {1, 3, 2, 0, 0, 2.5f}, {5, 7, 9, 105, 107, 109}, -1},
        {"minus infinity is no candidate",
         {-INFINITY, -INFINITY, -INFINITY, -INFINITY, -INFINITY, -INFINITY},
         {},
         -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LFM3AudioCallInputs::greedy(scores(c.scores), indices, 2, 100, c.suppress), c.expected);
    }
}

// A chunk size from a damaged pack config near the 64-bit limit: chunk 2's ids would wrap
// (2 (2^63 - 50) + 105 is 5 modulo 2^64), so they and chunk 1's (past the 32-bit ids) are no candidates.
TEST(LFM3AudioCallInputsTest, GreedyNeverWrapsAnIdPastA64BitCount) {
    const std::vector<Float16> scores{Float16(1.0f), Float16(2.0f), Float16(8.0f),
                                      Float16(8.0f), Float16(9.0f), Float16(9.0f)};
    // Three chunks of two candidates reach each guard: index 10 gives an id that fits 64 bits but
    // not 32, index 60 overflows in the addition, and chunk 2 already overflows in the
    // multiplication. Only ids 3 and 4 remain, and 4 has the higher score.
    const std::vector<std::int32_t> indices{3, 4, 10, 60, 105, 106};
    const std::int64_t stride = std::numeric_limits<std::int64_t>::max() - 49;
    EXPECT_EQ(LFM3AudioCallInputs::greedy(scores, indices, 3, stride, {}), 4);
}

}  // namespace
}  // namespace aurelon
