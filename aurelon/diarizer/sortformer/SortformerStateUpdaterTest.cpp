#include "aurelon/diarizer/sortformer/SortformerStateUpdater.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "aurelon/diarizer/sortformer/SortformerError.h"

namespace aurelon {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr std::int64_t S = 4;
constexpr std::int64_t D = 512;

// One model step as the diarizer sees it: chunk k's T = left + core + right frames, embedding value
// (k x 100 + t) in every dimension of frame t, and probabilities for the cache, FIFO and chunk frames.
struct Step {
    std::vector<float> chunk;
    std::vector<float> preds;
};

Step step(const SortformerStreamingState& state, int k, std::int64_t left, std::int64_t core,
          std::int64_t right, float probability = 0.9f) {
    const std::int64_t T = left + core + right;
    Step s;
    s.chunk.resize(static_cast<std::size_t>(T * D));
    for (std::int64_t t = 0; t < T; ++t)
        std::fill_n(s.chunk.begin() + t * D, D, static_cast<float>(k * 100 + t));
    const std::int64_t frames = state.spkcacheLength + state.fifoLength + T;
    s.preds.assign(static_cast<std::size_t>(frames * S), 0.05f);
    // Speaker k mod 4 talks in the chunk; a cache or FIFO frame reads 0.5 + frame / 1000.
    for (std::int64_t f = 0; f < state.spkcacheLength + state.fifoLength; ++f)
        s.preds[static_cast<std::size_t>(f * S)] = 0.5f + static_cast<float>(f) / 1000.0f;
    for (std::int64_t t = 0; t < T; ++t)
        s.preds[static_cast<std::size_t>((state.spkcacheLength + state.fifoLength + t) * S + k % S)] =
            probability;
    return s;
}

TEST(SortformerStateUpdaterTest, FifoOverflowsIntoTheCacheWhichIsCompressedBackToCapacity) {
    const auto& config = SortformerConfig::defaultConfig();  // Q 40, U 31, C 188, 6 core frames
    const SortformerStateUpdater updater(config);
    SortformerStreamingState state(config);
    std::vector<std::int64_t> fifoLengths, cacheLengths;
    for (int k = 1; k <= 45; ++k) {
        const auto before = state;
        const Step s = step(state, k, 1, 6, 7);
        const auto result = updater.streamingUpdate(state, s.chunk, s.preds, 1, 7);
        // The core's probabilities are final, the right context's provisional.
        const std::int64_t base = (before.spkcacheLength + before.fifoLength) * S;
        ASSERT_EQ(result.confirmedFrameCount(), 6);
        ASSERT_EQ(result.tentativeFrameCount(), 7);
        EXPECT_TRUE(std::equal(result.confirmed.begin(), result.confirmed.end(), s.preds.begin() + base + S));
        EXPECT_TRUE(
            std::equal(result.tentative.begin(), result.tentative.end(), s.preds.begin() + base + 7 * S));
        fifoLengths.push_back(state.fifoLength);
        cacheLengths.push_back(state.spkcacheLength);
        if (k == 7) {
            // 42 > 40: the 31 oldest frames move, 11 stay; the cache holds the first five chunks' cores and
            // one frame of the sixth, in order, and no probabilities yet.
            ASSERT_EQ(state.spkcache.size(), 31u * D);
            for (std::int64_t f = 0; f < 31; ++f)
                EXPECT_EQ(state.spkcache[static_cast<std::size_t>(f * D)],
                          static_cast<float>((f / 6 + 1) * 100 + 1 + f % 6));
            EXPECT_FALSE(state.spkcachePreds.has_value());
            EXPECT_EQ(state.fifo.size(), 11u * D);
            EXPECT_EQ(state.fifoPreds->size(), 11u * S);
        }
    }
    EXPECT_EQ(fifoLengths[5], 36);
    EXPECT_EQ(fifoLengths[6], 11);
    EXPECT_EQ(cacheLengths[5], 0);
    // Every pop moves 31 frames: the cache holds 31, 62, ... 186 after six pops, and the seventh takes it
    // to 217, compressed back to 188.
    std::vector<std::int64_t> afterPops;
    for (std::size_t i = 1; i < cacheLengths.size(); ++i)
        if (cacheLengths[i] != cacheLengths[i - 1]) afterPops.push_back(cacheLengths[i]);
    // Later pops compress straight back to 188.
    ASSERT_EQ(afterPops.size(), 7u);
    EXPECT_EQ(std::vector<std::int64_t>(afterPops.begin(), afterPops.begin() + 7),
              (std::vector<std::int64_t>{31, 62, 93, 124, 155, 186, 188}));
    EXPECT_TRUE(state.spkcachePreds.has_value());
    EXPECT_EQ(state.spkcachePreds->size(), 188u * S);
    EXPECT_EQ(state.spkcache.size(), 188u * D);
    for (std::size_t i = 1; i < fifoLengths.size(); ++i) {
        if (fifoLengths[i] < fifoLengths[i - 1]) {
            EXPECT_EQ(fifoLengths[i - 1] + 6 - fifoLengths[i], 31);
        }
    }
}

TEST(SortformerStateUpdaterTest, TheBalancedPresetPopsAHundredAndFortyFourFrames) {
    const auto& config = SortformerConfig::balancedV2();
    const SortformerStateUpdater updater(config);
    SortformerStreamingState state(config);
    for (int k = 1; k <= 31; ++k) {
        const Step s = step(state, k, 1, 6, 7);
        updater.streamingUpdate(state, s.chunk, s.preds, 1, 7);
    }
    EXPECT_EQ(state.fifoLength, 186);
    EXPECT_EQ(state.spkcacheLength, 0);
    const Step s = step(state, 32, 1, 6, 7);
    updater.streamingUpdate(state, s.chunk, s.preds, 1, 7);
    EXPECT_EQ(state.spkcacheLength, 144);
    EXPECT_EQ(state.fifoLength, 48);
}

TEST(SortformerStateUpdaterTest, ShortOutputsAreRefusedWithTheirMessages) {
    const auto& config = SortformerConfig::defaultConfig();
    const SortformerStateUpdater updater(config);
    SortformerStreamingState state(config);
    for (int k = 1; k <= 2; ++k) {
        const Step s = step(state, k, 1, 6, 7);
        updater.streamingUpdate(state, s.chunk, s.preds, 1, 7);
    }
    ASSERT_EQ(state.fifoLength, 12);
    const Step s = step(state, 3, 1, 6, 7);  // 12 FIFO + 14 chunk frames = 104 values
    struct Case {
        std::size_t predValues;
        std::size_t chunkFrames;
        std::int64_t left, right;
        SortformerError::Kind kind;
        std::string message;
    };
    const Case cases[] = {
        {47, 14, 1, 7, SortformerError::Kind::insufficientPredsLength,
         "Insufficient preds length: Not enough predictions for FIFO in streaming update: 48 > 47"},
        // Exactly the core, without the right context.
        {(12 + 7) * S, 14, 1, 7, SortformerError::Kind::insufficientPredsLength,
         "Insufficient preds length: Not enough predictions for tentative predictions in streaming update: "
         "104 > 76"},
        // Ending inside the core.
        {(12 + 4) * S, 14, 1, 7, SortformerError::Kind::insufficientPredsLength,
         "Insufficient preds length: Not enough predictions for chunk in streaming update: 76 > 64"},
        // Fewer embedding frames than the two contexts (the model returned too few).
        {104, 5, 1, 7, SortformerError::Kind::insufficientChunkLength,
         "Insufficient chunk length: Not enough chunk embeddings for streaming update: 4096 > 2560"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto copy = state;
        const std::vector<float> preds(s.preds.begin(),
                                       s.preds.begin() + static_cast<std::ptrdiff_t>(c.predValues));
        const std::vector<float> chunk(s.chunk.begin(),
                                       s.chunk.begin() + static_cast<std::ptrdiff_t>(c.chunkFrames * D));
        try {
            updater.streamingUpdate(copy, chunk, preds, c.left, c.right);
            ADD_FAILURE() << "no error";
        } catch (const SortformerError& error) {
            EXPECT_EQ(error.kind(), c.kind);
            EXPECT_EQ(std::string(error.what()), c.message);
        }
        // Nothing but the refreshed FIFO probabilities changed.
        EXPECT_EQ(copy.fifo, state.fifo);
        EXPECT_EQ(copy.fifoLength, state.fifoLength);
        EXPECT_EQ(copy.spkcache, state.spkcache);
    }
}

TEST(SortformerStateUpdaterTest, OnlyFramesSummingBelowTheThresholdJoinTheSilenceMean) {
    const auto& config = SortformerConfig::defaultConfig();  // silence below 0.2
    const SortformerStateUpdater updater(config);
    SortformerStreamingState state(config);
    std::vector<float> embs(4 * D);
    for (std::int64_t f = 0; f < 4; ++f) std::fill_n(embs.begin() + f * D, D, static_cast<float>(f + 1));
    const std::vector<float> preds = {
        0.2f, 0.0f,  0.0f, 0.0f,  // exactly the threshold: not silence
        0.1f, 0.05f, 0.0f, 0.0f,  // 0.15: silence
        0.9f, 0.0f,  0.0f, 0.0f,  // speech
        0.0f, 0.0f,  0.0f, 0.0f,  // silence
    };
    updater.updateSilenceProfile(state, embs, preds, 4);
    EXPECT_EQ(state.silenceFrameCount, 2);
    EXPECT_FLOAT_EQ(state.meanSilenceEmbedding[0], 3.0f);  // mean of frames 2 and 4
    EXPECT_FLOAT_EQ(state.meanSilenceEmbedding[D - 1], 3.0f);
    updater.updateSilenceProfile(state, embs, preds, 0);
    EXPECT_EQ(state.silenceFrameCount, 2);
}

TEST(SortformerStateUpdaterTest, TopKKeepsTheBestPairsInSpeakerMajorOrder) {
    // A small cache so the numbers stay readable: two silence rows per speaker.
    const SortformerConfig config(std::nullopt, ModelNames::Sortformer::ModelPrecision::fp16, 6, 1, 7, 40, 16,
                                  31, 0.2f, 2, 0.25f, 0.05f, 0.75f, 1.5f, 0.5f, false);
    const SortformerStateUpdater updater(config);
    const std::int64_t M = 5;  // 3 frames and 2 silence slots
    std::vector<float> scores(M * S, -kInf);
    const auto set = [&](std::int64_t frame, std::int64_t speaker, float v) {
        scores[frame * S + speaker] = v;
    };
    set(0, 1, 2.0f);
    set(1, 0, 2.0f);  // ties with (frame 0, speaker 1): speaker 0's flat index 1 is smaller than 5
    set(2, 0, 1.0f);
    set(2, 3, 3.0f);
    set(3, 2, kInf);  // a silence slot
    set(4, 2, 0.5f);  // another slot with a finite score: disabled all the same

    struct Case {
        std::int64_t k;
        std::vector<std::int64_t> indices;
        std::vector<bool> disabled;
    };
    const Case cases[] = {
        {0, {}, {}},
        // The best: (3, s2) inf, (2, s3) 3, (1, s0) 2; ascending flat 1, 13, 17 -> frames 1, 3, 2.
        {3, {1, 0, 2}, {false, true, false}},
        // Next (0, s1) 2 then (2, s0) 1 then (4, s2) 0.5; the rest -inf.
        {6, {1, 2, 0, 0, 0, 2}, {false, false, false, true, true, false}},
        // More than the finite pairs: the tail is disabled.
        {9, {1, 2, 0, 0, 0, 2, 0, 0, 0}, {false, false, false, true, true, false, true, true, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.k);
        const auto [indices, disabled] = updater.getTopKIndices(scores, M, c.k);
        EXPECT_EQ(indices, c.indices);
        EXPECT_EQ(disabled, c.disabled);
    }
    // Equal values: the smaller flat index wins, so frame 1 of speaker 0 (flat 1) before frame 0 of speaker
    // 1 (flat 5), although the latter comes first frame by frame.
    std::vector<float> tied(M * S, -kInf);
    tied[0 * S + 1] = 1.0f;
    tied[1 * S + 0] = 1.0f;
    const auto [one, off] = updater.getTopKIndices(tied, M, 1);
    EXPECT_EQ(one, (std::vector<std::int64_t>{1}));
    EXPECT_EQ(off, (std::vector<bool>{false}));
}

TEST(SortformerStateUpdaterTest, LowScoresAreDisabledPerSpeakerAndBoostsFavourEarlierTies) {
    const auto& config = SortformerConfig::defaultConfig();
    const SortformerStateUpdater updater(config);
    // Speaker 0 alone in frames 0 and 1 (positive scores), overlapped by speaker 1 in frame 2 (speaker
    // 0's score there is negative), silent in frame 3.
    const std::vector<float> preds = {
        0.9f, 0.0f, 0.0f, 0.0f,  //
        0.9f, 0.0f, 0.0f, 0.0f,  //
        0.6f, 0.9f, 0.0f, 0.0f,  //
        0.1f, 0.0f, 0.0f, 0.0f,  //
    };
    const auto scores = updater.getLogPredScores(preds, 4);
    const float expected =
        std::log(0.9f) - std::log(0.25f) + std::log(2.0f) + std::log(0.25f) + 3 * std::log(1.0f);
    EXPECT_NEAR(scores[0], expected, 1e-6);
    EXPECT_GT(scores[0], 0.0f);
    EXPECT_LT(scores[2 * S], 0.0f);

    // Two positive frames: below a minimum of 3 the negative score stays, at 2 it goes.
    const auto lenient = updater.disableLowScores(preds, scores, 4, 3);
    EXPECT_EQ(lenient[2 * S], scores[2 * S]);
    const auto strict = updater.disableLowScores(preds, scores, 4, 2);
    EXPECT_EQ(strict[2 * S], -kInf);
    for (const auto& disabled : {lenient, strict}) {
        EXPECT_EQ(disabled[3 * S], -kInf) << "p <= 0.5 is always disabled";
        EXPECT_EQ(disabled[0], scores[0]);
        EXPECT_EQ(disabled[1], -kInf);
    }

    // Equal scores: the earlier frames take the boost; -inf is never boosted.
    std::vector<float> flat = {1.0f,  -kInf, -kInf, -kInf, 1.0f,  -kInf,
                               -kInf, -kInf, 1.0f,  -kInf, -kInf, -kInf};
    const auto boosted = updater.boostTopKScores(flat, 3, 2, 0.5f);
    EXPECT_EQ(boosted, (std::vector<float>{1.5f, -kInf, -kInf, -kInf, 1.5f, -kInf, -kInf, -kInf, 1.0f, -kInf,
                                           -kInf, -kInf}));
    flat[8] = 2.0f;
    const auto better = updater.boostTopKScores(flat, 3, 2, 0.5f);
    EXPECT_EQ(better[8], 2.5f);
    EXPECT_EQ(better[0], 1.5f);
    EXPECT_EQ(better[4], 1.0f);
    EXPECT_EQ(updater.boostTopKScores(flat, 3, 10, 0.5f)[4], 1.5f);
}

TEST(SortformerStateUpdaterTest, CompressionKeepsEachSpeakersBestFramesThenItsSilence) {
    // Capacity 16 with one silence row per speaker: per speaker 3, strong boost 2, weak 4, minimum 1.
    const SortformerConfig config(std::nullopt, ModelNames::Sortformer::ModelPrecision::fp16, 6, 1, 7, 40, 16,
                                  31, 0.2f, 1, 0.25f, 0.05f, 0.75f, 1.5f, 0.5f, false);
    const SortformerStateUpdater updater(config);
    SortformerStreamingState state(config);
    const std::int64_t N = 20;
    state.spkcacheLength = N;
    state.spkcache.resize(N * D);
    for (std::int64_t f = 0; f < N; ++f)
        std::fill_n(state.spkcache.begin() + f * D, D, static_cast<float>(f));
    std::vector<float> preds(N * S, 0.05f);
    for (std::int64_t f = 0; f < 10; ++f) preds[f * S + 0] = 0.9f;   // speaker 0: frames 0 ... 9
    for (std::int64_t f = 10; f < 14; ++f) preds[f * S + 1] = 0.9f;  // speaker 1: frames 10 ... 13
    state.spkcachePreds = preds;                                     // frames 14 ... 19 silent
    state.meanSilenceEmbedding.assign(D, -1.0f);

    updater.compressSpkcache(state);
    ASSERT_EQ(state.spkcacheLength, 16);
    ASSERT_EQ(state.spkcache.size(), 16u * D);
    ASSERT_EQ(state.spkcachePreds->size(), 16u * S);
    // Speaker 0's earliest 8 (boosted) frames, its silence row, speaker 1's four, and one silence row
    // each for speakers 1, 2 and 3. A silence row holds the silence mean and no probabilities.
    const std::vector<float> rows = {0, 1, 2, 3, 4, 5, 6, 7, -1, 10, 11, 12, 13, -1, -1, -1};
    for (std::int64_t j = 0; j < 16; ++j) {
        SCOPED_TRACE(j);
        EXPECT_EQ(state.spkcache[j * D], rows[j]);
        EXPECT_EQ(state.spkcache[j * D + D - 1], rows[j]);
        const float p0 = rows[j] < 0 ? 0.0f : preds[static_cast<std::size_t>(rows[j]) * S];
        EXPECT_EQ((*state.spkcachePreds)[j * S], p0);
    }

    // Without cache probabilities nothing happens.
    SortformerStreamingState untouched(config);
    untouched.spkcacheLength = N;
    untouched.spkcache.assign(N * D, 1.0f);
    updater.compressSpkcache(untouched);
    EXPECT_EQ(untouched.spkcacheLength, N);
}

TEST(SortformerStateUpdaterTest, SigmoidOfEveryElement) {
    const auto out = SortformerStateUpdater::applySigmoid(std::vector<float>{0.0f, 2.0f, -2.0f});
    EXPECT_FLOAT_EQ(out[0], 0.5f);
    EXPECT_FLOAT_EQ(out[1], 1.0f / (1.0f + std::exp(-2.0f)));
    EXPECT_FLOAT_EQ(out[1] + out[2], 1.0f);
}

}  // namespace
}  // namespace aurelon
