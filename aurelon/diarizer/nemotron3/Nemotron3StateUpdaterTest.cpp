#include "aurelon/diarizer/nemotron3/Nemotron3StateUpdater.h"

#include <gtest/gtest.h>

#include <functional>

namespace aurelon {
namespace {

constexpr std::int64_t S = 8, D = 512, U = 8;

std::vector<float> silence() {
    std::vector<float> values(D);
    for (std::int64_t k = 0; k < D; ++k) values[static_cast<std::size_t>(k)] = -1.0f - static_cast<float>(k);
    return values;
}

// One model step's outputs: rows of `rows` frames whose probabilities come from `p(row, speaker)`; the
// 10 ms rows carry the row's value plus the sub-frame in thousandths.
struct Step {
    std::vector<float> predictions, highRes, embeddings;
};

Step makeStep(const Nemotron3Config& config, const std::function<float(std::int64_t, std::int64_t)>& p,
              float embeddingMark) {
    Step step;
    const std::int64_t R = config.packedFrames(), E = config.chunkEncFrames();
    for (std::int64_t r = 0; r < R; ++r)
        for (std::int64_t s = 0; s < S; ++s) step.predictions.push_back(p(r, s));
    for (std::int64_t r = 0; r < R; ++r)
        for (std::int64_t k = 0; k < U; ++k)
            for (std::int64_t s = 0; s < S; ++s)
                step.highRes.push_back(p(r, s) + 0.001f * static_cast<float>(k));
    step.embeddings.assign(static_cast<std::size_t>(E * D), 0.0f);
    for (std::int64_t e = 0; e < E; ++e)
        step.embeddings[static_cast<std::size_t>(e * D)] = embeddingMark + static_cast<float>(e);
    return step;
}

float mark(const std::vector<float>& rows, std::int64_t row) {
    return rows[static_cast<std::size_t>(row * D)];
}

TEST(Nemotron3StateUpdaterTest, TheFifoFillsThenPopsAWholeUpdatePeriodIntoTheCache) {
    const auto& low = Nemotron3Config::low();  // 13 encoder frames: core 9, right 4; FIFO 264, period 222
    const Nemotron3StateUpdater updater(low, silence());
    Nemotron3StreamingState state(low);
    for (int chunk = 0; chunk < 30; ++chunk) {
        SCOPED_TRACE(chunk);
        const std::int64_t Lf = state.fifoLength;
        // Row r speaks for slot r mod 8 in this step; the chunk's rows are marked 1000 x chunk + frame.
        const auto step = makeStep(
            low, [&](std::int64_t r, std::int64_t s) { return (r + chunk) % S == s ? 0.9f : 0.05f; },
            1000.0f * static_cast<float>(chunk));
        const auto result = updater.update(state, step.embeddings, 13, step.predictions, step.highRes, 0, 4);
        ASSERT_EQ(result.frameCount, 72);
        EXPECT_EQ(result.numSpeakers, 8);
        // The core's 10 ms rows: from encoder row Lc + Lf on.
        ASSERT_EQ(result.probabilities.size(), 72u * 8u);
        for (std::int64_t f = 0; f < 72; ++f)
            for (std::int64_t s = 0; s < S; ++s)
                ASSERT_FLOAT_EQ(result.probabilities[static_cast<std::size_t>(f * S + s)],
                                step.highRes[static_cast<std::size_t>(((Lf + f / U) * U + f % U) * S + s)]);
        if (chunk < 29) {
            EXPECT_EQ(state.fifoLength, 9 * (chunk + 1));
            EXPECT_EQ(state.spkcacheLength, 0);
        }
        // The FIFO's probabilities are this step's view of its rows, not the stored ones.
        const std::int64_t firstKept = Lf + 9 - state.fifoLength;
        for (std::int64_t s = 0; s < S; ++s)
            EXPECT_EQ(state.fifoPreds[static_cast<std::size_t>(s)],
                      step.predictions[static_cast<std::size_t>(firstKept * S + s)]);
    }
    // 261 + 9 would exceed 264: 222 frames move at once.
    EXPECT_EQ(state.spkcacheLength, 222);
    EXPECT_EQ(state.fifoLength, 48);
    EXPECT_FALSE(state.spkcacheCompressed);
    EXPECT_EQ(mark(state.spkcache, 0), 0.0f);
    EXPECT_EQ(mark(state.spkcache, 221), 1000.0f * 24 + 5);  // frame 221 = chunk 24, frame 5
    EXPECT_EQ(mark(state.fifo, 0), 1000.0f * 24 + 6);
    EXPECT_EQ(mark(state.fifo, 47), 1000.0f * 29 + 8);
    EXPECT_EQ(mark(state.fifo, 48), 0.0f);  // rows past the FIFO's length are zero
}

TEST(Nemotron3StateUpdaterTest, AChunkWithoutCoreFramesFlushesTheFifoIntoTheCache) {
    const Nemotron3Config config(4, 2, 1, 6, 16, 3, "Test.mlmodelc", false);  // 7 rows, left context 2
    const Nemotron3StateUpdater updater(config, silence());
    Nemotron3StreamingState state(config);
    state.spkcacheLength = 2;
    state.fifoLength = 5;
    for (std::int64_t r = 0; r < 5; ++r)
        state.fifo[static_cast<std::size_t>(r * D)] = 100.0f + static_cast<float>(r);
    const auto step = makeStep(
        config, [](std::int64_t r, std::int64_t s) { return 0.01f * static_cast<float>(r * S + s); }, 0);
    const auto result = updater.update(state, step.embeddings, 1, step.predictions, step.highRes, 2, 1);
    EXPECT_EQ(result.frameCount, 0);
    EXPECT_TRUE(result.probabilities.empty());
    EXPECT_EQ(state.fifoLength, 0);
    EXPECT_EQ(state.spkcacheLength, 7);
    for (std::int64_t r = 0; r < 5; ++r) {
        EXPECT_EQ(mark(state.spkcache, 2 + r), 100.0f + static_cast<float>(r));
        // Probabilities of FIFO row r sit at packed row 2 + r of this step.
        EXPECT_EQ(state.spkcachePreds[static_cast<std::size_t>((2 + r) * S)],
                  step.predictions[static_cast<std::size_t>((2 + r) * S)]);
    }
    EXPECT_TRUE(std::all_of(state.fifo.begin(), state.fifo.end(), [](float v) { return v == 0.0f; }));

    // With the cache nearly full the same flush compresses it to its capacity.
    Nemotron3StreamingState full(config);
    full.spkcacheLength = 14;
    full.fifoLength = 5;
    updater.update(full, step.embeddings, 1, step.predictions, step.highRes, 2, 1);
    EXPECT_EQ(full.spkcacheLength, 16);
    EXPECT_TRUE(full.spkcacheCompressed);
    EXPECT_EQ(full.fifoLength, 0);
}

// 300 candidates for a cache of 264: slot 0 talks in frames 0-99, slot 1 in 100-159, the others never.
TEST(Nemotron3StateUpdaterTest, CompressionKeepsSpeakerBlocksPaddedWithSilence) {
    const auto& low = Nemotron3Config::low();
    const auto quiet = silence();
    const Nemotron3StateUpdater updater(low, quiet);
    const std::int64_t n = 300;
    std::vector<float> embs(static_cast<std::size_t>(n * D), 0.0f),
        preds(static_cast<std::size_t>(n * S), 0.05f);
    for (std::int64_t i = 0; i < n; ++i) {
        embs[static_cast<std::size_t>(i * D)] = static_cast<float>(i);
        if (i < 100) preds[static_cast<std::size_t>(i * S)] = 0.9f;
        if (i >= 100 && i < 160) preds[static_cast<std::size_t>(i * S + 1)] = 0.8f;
    }
    const auto [cache, cachePreds] = updater.compressSpkcache(embs, preds, n);
    ASSERT_EQ(cache.size(), static_cast<std::size_t>(264 * D));
    ASSERT_EQ(cachePreds.size(), static_cast<std::size_t>(264 * S));
    const auto isSilence = [&](std::int64_t row) {
        return std::equal(quiet.begin(), quiet.end(), cache.begin() + row * D) &&
               std::all_of(cachePreds.begin() + row * S, cachePreds.begin() + (row + 1) * S,
                           [](float v) { return v == 0.0f; });
    };
    std::int64_t row = 0;
    for (std::int64_t i = 0; i < 100; ++i, ++row) {
        ASSERT_EQ(mark(cache, row), static_cast<float>(i));
        ASSERT_EQ(cachePreds[static_cast<std::size_t>(row * S)], 0.9f);
    }
    EXPECT_TRUE(isSilence(row++));  // slot 0's silence row
    for (std::int64_t i = 100; i < 160; ++i, ++row) ASSERT_EQ(mark(cache, row), static_cast<float>(i));
    // Slot 1's silence row, the lone silence rows of the six quiet slots, and the unused slots.
    for (; row < 264; ++row) EXPECT_TRUE(isSilence(row)) << row;
}

TEST(Nemotron3StateUpdaterTest, CompressionKeepsASpeakersMostConfidentFrames) {
    const auto& low = Nemotron3Config::low();
    const Nemotron3StateUpdater updater(low, silence());
    // Slot 0 talks throughout, surely in odd frames and less so in even ones; 300 frames for 256 rows.
    const std::int64_t n = 300;
    std::vector<float> embs(static_cast<std::size_t>(n * D), 0.0f),
        preds(static_cast<std::size_t>(n * S), 0.02f);
    for (std::int64_t i = 0; i < n; ++i) {
        embs[static_cast<std::size_t>(i * D)] = static_cast<float>(i);
        preds[static_cast<std::size_t>(i * S)] = i % 2 ? 0.97f : 0.75f;
    }
    const auto [cache, cachePreds] = updater.compressSpkcache(embs, preds, n);
    std::vector<std::int64_t> kept;
    for (std::int64_t row = 0; row < 264; ++row)
        if (cachePreds[static_cast<std::size_t>(row * S)] > 0)
            kept.push_back(static_cast<std::int64_t>(mark(cache, row)));
    ASSERT_EQ(kept.size(), 256u);  // 264 less one silence row per slot
    EXPECT_TRUE(std::is_sorted(kept.begin(), kept.end()));
    EXPECT_EQ(std::count_if(kept.begin(), kept.end(), [](std::int64_t i) { return i % 2 == 1; }), 150);
}

TEST(Nemotron3StateUpdaterTest, OnlyTheFirstCompressionRescoresTheCacheWithThisStep) {
    const Nemotron3Config config(2, 0, 0, 2, 16, 2, "Test.mlmodelc", false);  // cache 16, FIFO 2
    const Nemotron3StateUpdater updater(config, silence());
    // This step sees slot 3 in every cache row; the stored cache probabilities say nobody talks.
    const auto step = makeStep(
        config, [](std::int64_t r, std::int64_t s) { return r < 16 && s == 3 ? 0.9f : 0.0f; }, 500);
    for (const bool compressed : {false, true}) {
        SCOPED_TRACE(compressed);
        Nemotron3StreamingState state(config);
        state.spkcacheLength = 16;
        state.spkcacheCompressed = compressed;
        for (std::int64_t r = 0; r < 16; ++r)
            state.spkcache[static_cast<std::size_t>(r * D)] = static_cast<float>(r);
        state.fifoLength = 2;
        updater.update(state, step.embeddings, 2, step.predictions, step.highRes, 0, 0);
        std::int64_t slot3Rows = 0;
        for (std::int64_t r = 0; r < 16; ++r)
            slot3Rows += state.spkcachePreds[static_cast<std::size_t>(r * S + 3)] > 0.5f;
        // 16 rows less the 8 silence rows: slot 3 fills the other 8 only when its rows are scored.
        EXPECT_EQ(slot3Rows, compressed ? 0 : 8);
        EXPECT_TRUE(state.spkcacheCompressed);
    }
}

}  // namespace
}  // namespace aurelon
