/*
 * Checks the random draws, code choice, presence history and depth decoder behind speech
 * generation against values worked out by hand or recomputed in the test. The random tests rebuild
 * each draw from a second generator with the same seed, or run the generator's mix backwards to
 * force a chosen draw. The choice tests call the decoder's static functions on plain vectors, so
 * they need no model. The fixture tests write one scripted model set to a temporary folder, load
 * it once and share it, and compare the decoder's codes and embeddings with what the script
 * predicts.
 */
#include "aurelon/tts/lfm3audio/LFM3AudioDepthDecoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "aurelon/asr/lfm3audio/LFM3AudioModels.h"
#include "aurelon/asr/lfm3audio/LFM3AudioTables.h"
#include "aurelon/asr/lfm3audio/LFM3AudioTestSupport.h"
#include "aurelon/shared/DiskBackedAudioSampleSource.h"
#include "aurelon/tts/lfm3audio/LFM3AudioSpeechModels.h"
#include "testing/TemporaryDirectory.h"
#include "testing/coreml/BundleWriter.h"
#include "testing/lfm3/SpeechModels.h"

namespace aurelon {
namespace {

using platform::accelerate::Float16;
constexpr float inf = std::numeric_limits<float>::infinity();
constexpr std::uint64_t golden = 0x9E3779B97F4A7C15ULL;

// The inverse of SplitMix64's output mix, to build a state whose next draw is a chosen value.
std::uint64_t inverseMultiply(std::uint64_t a) {
    // An odd a satisfies a * a = 1 modulo 8, so starting from a itself gives 3 correct low bits.
    // Each round doubles them: 6, 12, 24, 48, 96, so six rounds more than cover 64 bits. An even a
    // has no inverse, and the result would mean nothing.
    std::uint64_t x = a;  // Newton's iteration for the inverse of an odd number modulo 2^64
    for (int i = 0; i < 6; ++i) x *= 2 - a * x;
    return x;
}
// Undoes y = x ^ (x >> s). The top s bits of y are already those of x, and each round makes s more
// bits right. For s = 31 the loop runs 64 / 31 + 1 = 3 times, enough for all 64 bits.
std::uint64_t unshift(std::uint64_t y, int s) {
    std::uint64_t x = y;
    for (int i = 0; i < 64 / s + 1; ++i) x = y ^ (x >> s);
    return x;
}
// Applies the inverse steps in the reverse order of the mix: shift 31, multiply, shift 27,
// multiply, shift 30. The result is the state after the generator has added its increment, so a
// caller who wants z as the very next draw must still subtract golden once.
std::uint64_t stateGiving(std::uint64_t z) {
    z = unshift(z, 31);
    z *= inverseMultiply(0x94D049BB133111EBULL);
    z = unshift(z, 27);
    z *= inverseMultiply(0xBF58476D1CE4E5B9ULL);
    return unshift(z, 30);
}

TEST(LFM3AudioRandomTest, DrawsFollowSplitMix64) {
    // Published outputs of SplitMix64 for two seeds.
    struct Case {
        std::uint64_t seed;
        std::vector<std::uint64_t> draws;
    };
    const Case cases[] = {
        {0, {0xE220A8397B1DCDAFULL, 0x6E789E6AA1B965F4ULL, 0x06C45D188009454FULL}},
        {1234567, {6457827717110365317ULL, 3203168211198807973ULL, 9817491932198370423ULL}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seed);
        LFM3AudioRandom random{c.seed};
        for (const auto expected : c.draws) EXPECT_EQ(random.next(), expected);
        // Each draw advances the state by golden, with unsigned wraparound, so the state alone
        // tells how many draws were taken. The next test counts draws the same way.
        EXPECT_EQ(random.state, c.seed + 3 * golden);
        // Proves the inverse on a known output before the infinite-noise test relies on it.
        EXPECT_EQ(stateGiving(c.draws[0]), c.seed + golden);
    }
}

TEST(LFM3AudioDepthFrameTest, DrawShufflesWithElevenDrawsAndMakesGumbelNoiseFromTwelveThousandMore) {
    for (const std::uint64_t seed : {7ULL, 0xFEEDFACECAFEBEEFULL}) {
        SCOPED_TRACE(seed);
        LFM3AudioRandom random{seed};
        // Starts at the wrong size on purpose: draw must resize the scratch to one float per noise
        // value, 12 codebooks x 2017 codes = 24,204.
        std::vector<float> scratch(5, 0.0f);
        const auto frame = LFM3AudioDepthFrame::draw(random, scratch);
        // 11 draws shuffle 12 positions and 24,204 / 2 = 12,102 draws make the noise, two values
        // each. A change in this count would shift every later frame of a seeded run.
        EXPECT_EQ(random.state, seed + (11 + 12'102) * golden);
        EXPECT_EQ(scratch.size(), 24'204u);

        // The order: Fisher-Yates from 11 down to 1 with z mod (k + 1).
        LFM3AudioRandom replay{seed};
        std::array<int, 12> order{};
        std::iota(order.begin(), order.end(), 0);
        // The replay must take its draws in this same sequence, order first and noise after,
        // because both come from one stream.
        for (int k = 11; k >= 1; --k)
            std::swap(order[k], order[replay.next() % static_cast<std::uint64_t>(k + 1)]);
        EXPECT_EQ(frame.order, order);

        // The noise: two 24-bit uniforms per draw, -ln(-ln u), as half floats.
        ASSERT_EQ(frame.noise.size(), 24'204u);
        for (std::size_t i = 0; i < 24'204; i += 2) {
            // Bits 40 to 63 make the even-indexed value and bits 16 to 39 the odd one; the low 16
            // bits go unused.
            const auto z = replay.next();
            for (const auto& [index, bits] :
                 {std::pair{i, z >> 40}, std::pair{i + 1, (z >> 16) & 0xFFFFFF}}) {
                const double u = (static_cast<double>(bits) + 0.5) / 16'777'216.0;
                const double expected = -std::log(-std::log(u));
                const auto got = static_cast<float>(frame.noise[index]);
                // The tolerance is absolute for values up to 1 and relative above that, since half
                // floats get coarser as the magnitude grows.
                ASSERT_NEAR(got, expected, 2e-3 * std::max(1.0, std::abs(expected))) << index;
            }
        }
    }
}

TEST(LFM3AudioDepthFrameTest, TheLargestUniformIsOneAndGivesInfiniteNoise) {
    // The first noise draw (after the 11 of the order) has 0xFFFFFF in its top 24 bits and 0 below.
    const std::uint64_t wanted = 0xFFFFFFULL << 40;
    // The 12th draw is the first one after the shuffle. Its state is the start plus 12 * golden,
    // so stepping back by that much makes it come out as the wanted value.
    LFM3AudioRandom random{stateGiving(wanted) - 12 * golden};
    std::vector<float> scratch;
    const auto frame = LFM3AudioDepthFrame::draw(random, scratch);
    // 16777215.5 needs 25 significant bits, so in single precision it rounds to 16777216 and u
    // becomes 1. Then -ln u is 0 and its negated logarithm is positive infinity, a value the code
    // choice has to cope with.
    EXPECT_EQ(static_cast<float>(frame.noise[0]), inf);
    // u = (0 + 0.5) 2^-24: the smallest uniform, the most negative noise.
    EXPECT_NEAR(static_cast<float>(frame.noise[1]), -std::log(-std::log(0.5 / 16'777'216.0)), 1e-2);
}

// One codebook's 2017 logits: `base` everywhere, with some codes set.
std::vector<Float16> logitsWith(std::initializer_list<std::pair<int, float>> set, float base = -5.0f) {
    std::vector<Float16> logits(2017, Float16(base));
    for (const auto& [code, value] : set) logits[static_cast<std::size_t>(code)] = Float16(value);
    return logits;
}

TEST(LFM3AudioDepthDecoderTest, CodeChoiceFollowsTemperatureTopKAndPenalty) {
    struct Case {
        const char* name;
        std::vector<Float16> logits;
        std::vector<std::pair<int, float>> noise;  // the rest 0
        // Codes already in the history, each given a count of 1 below.
        std::vector<int> present;
        LFM3AudioSpeechSampling sampling;
        std::int32_t expected;
    };
    auto sampling = [](float temperature, int topK, float penalty) {
        return LFM3AudioSpeechSampling{temperature, topK, penalty, 4096};
    };
    // A code's score is its penalised logit divided by the temperature, plus its noise. In "greedy
    // penalised", 3.0 / 1.1 = 2.73 loses to 2.9. In "topK 2016 still cuts", code 2016 would score
    // -9 + 20 = 11, but it is the one code below the threshold of -5. In "temperature 2", 2.5 / 2
    // + 0.3 = 1.55 beats 3.0 / 2 = 1.5.
    const Case cases[] = {
        // Greedy ignores the noise and takes the first largest penalised logit.
        {"greedy", logitsWith({{10, 3.0f}, {20, 2.9f}}), {{20, 100.0f}}, {}, sampling(0, 128, 1.1f), 10},
        {"greedy ties", logitsWith({{10, 3.0f}, {5, 3.0f}}), {}, {}, sampling(0, 128, 1.1f), 5},
        {"greedy penalised", logitsWith({{10, 3.0f}, {20, 2.9f}}), {}, {10}, sampling(0, 128, 1.1f), 20},
        // topK 1 keeps only the best; a large noise on another code does not bring it back.
        {"topK 1", logitsWith({{10, 3.0f}, {20, 2.9f}}), {{20, 10.0f}}, {}, sampling(1, 1, 1), 10},
        // topK 2: the second code competes and its noise wins.
        {"topK 2", logitsWith({{10, 3.0f}, {20, 2.9f}}), {{20, 10.0f}}, {}, sampling(1, 2, 1), 20},
        // Outside 1 ... 2016 every code competes: the noise lifts a low code.
        {"topK 0", logitsWith({{10, 3.0f}}), {{1000, 10.0f}}, {}, sampling(1, 0, 1), 1000},
        {"topK -1", logitsWith({{10, 3.0f}}), {{1000, 10.0f}}, {}, sampling(1, -1, 1), 1000},
        {"topK 2017", logitsWith({{10, 3.0f}}), {{1000, 10.0f}}, {}, sampling(1, 2017, 1), 1000},
        {"topK 2016 still cuts",
         logitsWith({{10, 3.0f}, {2016, -9.0f}}),
         {{2016, 20.0f}},
         {},
         sampling(1, 2016, 1),
         10},
        // Codes equal to the k-th largest all compete: topK 2 with three codes at 2.0.
        {"ties at the threshold",
         logitsWith({{10, 3.0f}, {20, 2.0f}, {30, 2.0f}, {40, 2.0f}}),
         {{40, 5.0f}},
         {},
         sampling(1, 2, 1),
         40},
        // Penalty 1.1: present 2.2 scores 2.0, present -1.0 scores -1.1; absent codes keep theirs.
        {"penalty positive", logitsWith({{10, 2.2f}, {20, 2.05f}}), {}, {10}, sampling(1, 0, 1.1f), 20},
        {"penalty negative",
         logitsWith({{10, -1.0f}, {20, -1.08f}}, -50),
         {},
         {10},
         sampling(1, 0, 1.1f),
         20},
        {"penalty absent", logitsWith({{10, 2.2f}, {20, 2.05f}}), {}, {}, sampling(1, 0, 1.1f), 10},
        {"penalty 1", logitsWith({{10, 2.2f}, {20, 2.05f}}), {}, {10}, sampling(1, 0, 1), 10},
        // Temperature scales the logits before the noise: at 0.5, 3.0 and 2.5 become 6 and 5.
        {"temperature", logitsWith({{10, 3.0f}, {20, 2.5f}}), {{20, 1.5f}}, {}, sampling(0.5f, 0, 1), 20},
        {"temperature 2", logitsWith({{10, 3.0f}, {20, 2.5f}}), {{20, 0.3f}}, {}, sampling(2, 0, 1), 20},
        // Infinite noise picks its code when it passes the threshold.
        {"infinite noise", logitsWith({{10, 3.0f}, {20, 2.9f}}), {{20, inf}}, {}, sampling(1, 2, 1.1f), 20},
    };
    // Both buffers are reused by all cases without clearing, so choose must not depend on what an
    // earlier call left in them.
    std::vector<float> row(2017), selection(2017);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Float16> noise(2017);
        for (const auto& [code, value] : c.noise) noise[static_cast<std::size_t>(code)] = Float16(value);
        std::vector<std::int32_t> counts(2017, 0);
        for (const auto code : c.present) counts[static_cast<std::size_t>(code)] = 1;
        EXPECT_EQ(LFM3AudioDepthDecoder::choose(c.logits, noise, counts.data(), c.sampling, row.data(),
                                                selection.data()),
                  c.expected);
    }
    // The penalised values themselves.
    std::vector<Float16> noise(2017);
    std::vector<std::int32_t> counts(2017, 0);
    // A count of 3 must penalise like a count of 1: the penalty depends on presence, not on how
    // often the code occurred.
    counts[10] = counts[20] = 3;
    LFM3AudioDepthDecoder::choose(logitsWith({{10, 2.2f}, {20, -1.0f}, {30, 2.2f}}), noise, counts.data(),
                                  sampling(1, 0, 1.1f), row.data(), selection.data());
    // The logit 2.2 is stored as the half float 2.19921875, which gives 1.99929 after the penalty.
    // The tight check therefore starts from the rounded value, and the check against 2.0 below it
    // allows 2e-3.
    EXPECT_NEAR(row[10], static_cast<float>(Float16(2.2f)) / 1.1f, 1e-6);
    EXPECT_NEAR(row[10], 2.0f, 2e-3);
    EXPECT_FLOAT_EQ(row[20], -1.1f);
    EXPECT_FLOAT_EQ(row[30], static_cast<float>(Float16(2.2f)));
}

TEST(LFM3AudioDepthDecoderTest, KthLargestCountsRepeatedValuesApart) {
    struct Case {
        std::vector<float> values;
        int k;
        float expected;
    };
    // A k outside the range is clamped: 7 of three values gives the smallest, 0 gives the largest.
    // Repeats take up ranks of their own, so the third of 5, 5, 5, 1 is still 5 and the fourth is
    // 1. No values at all give negative infinity, a threshold that cuts nothing.
    const Case cases[] = {
        {{3, 1, 2}, 1, 3},
        {{3, 1, 2}, 3, 1},
        {{3, 1, 2}, 7, 1},
        {{3, 1, 2}, 0, 3},
        {{5, 5, 5, 1}, 3, 5},
        {{5, 5, 5, 1}, 4, 1},
        {{-inf, 2, -inf, 4}, 3, -inf},
        {{}, 1, -inf},
    };
    for (const auto& c : cases) {
        // kthLargest takes a mutable pointer and may reorder what it is given, so it works on a
        // copy of the const case.
        auto values = c.values;
        EXPECT_EQ(LFM3AudioDepthDecoder::kthLargest(values.data(), static_cast<int>(values.size()), c.k),
                  c.expected);
    }
    // Against a sort, on many orders of values with repeats.
    std::vector<float> values(2017);
    for (int trial = 0; trial < 20; ++trial) {
        // 7919 shares no factor with 301, so the 2017 entries run through all 301 values, each
        // occurring 6 or 7 times.
        for (std::size_t i = 0; i < values.size(); ++i)
            values[i] =
                static_cast<float>((i * 7919 + static_cast<std::size_t>(trial) * 104729) % 301) / 7.0f;
        auto sorted = values;
        std::sort(sorted.begin(), sorted.end(), std::greater<>());
        // Runs from 1 to 1901, which stays within the 2017 values.
        const int k = 1 + trial * 100;
        EXPECT_EQ(LFM3AudioDepthDecoder::kthLargest(values.data(), 2017, k),
                  sorted[static_cast<std::size_t>(k - 1)]);
    }
}

TEST(LFM3AudioPresenceHistoryTest, CountsTheLastWindowOfFrames) {
    LFM3AudioPresenceHistory history(4096);
    const LFM3AudioFrameCodes first{5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    history.push(first);
    LFM3AudioFrameCodes other{};
    // With the first frame these make exactly 4096 pushes, so the window is full and nothing has
    // been dropped yet.
    for (int i = 0; i < 4095; ++i) {
        other.fill(100 + i % 7);
        history.push(other);
    }
    EXPECT_EQ(history.count(0, 5), 1);
    EXPECT_EQ(history.count(11, 16), 1);
    auto mask = history.mask();
    EXPECT_EQ(static_cast<float>(mask[5]), 1.0f);
    EXPECT_EQ(static_cast<float>(mask[11 * 2017 + 16]), 1.0f);
    // Code 6 was pushed for codebook 1, not codebook 0. The layout is codebook * 2017 + code, and
    // presence in one codebook must not leak into another.
    EXPECT_EQ(static_cast<float>(mask[6]), 0.0f);
    // The 4,097th push drops the first frame.
    history.push(other);
    EXPECT_EQ(history.count(0, 5), 0);
    EXPECT_EQ(history.count(11, 16), 0);
    EXPECT_EQ(static_cast<float>(history.mask()[5]), 0.0f);
    EXPECT_EQ(history.frames(), 4096u);
    // A full window holds 12 codes per frame, so the sum shows that dropping a frame removes all
    // of its counts and nothing else.
    std::int64_t total = 0;
    for (int i = 0; i < 24'204; ++i) total += history.counts()[i];
    EXPECT_EQ(total, 4096 * 12);
    // A window of 0 remembers nothing.
    LFM3AudioPresenceHistory none(0);
    none.push(first);
    EXPECT_EQ(none.count(0, 5), 0);
}

// The scripted speech set, written once for the tests of this file.
class LFM3AudioDepthDecoderModelTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        tmp_ = new testing::TemporaryDirectory("lfm3-depth");
        // The codes have to be set before the models are written, and the expected results later
        // read the same list.
        layout_.codes = {0, 1, 2, 3, 5, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 2016};
        testing::lfm3::writeSpeechModels(tmp_->path(), layout_);
    }
    static void TearDownTestSuite() {
        delete tmp_;
        tmp_ = nullptr;
    }
    // Loads on first use, which is after SetUpTestSuite has written the files, and then serves
    // every test of the fixture. Passing no path for the other depth model makes load fill in the
    // CoreML pair, which the std::get in depth() needs.
    static const LFM3AudioSpeechModels& models() {
        static const auto loaded = LFM3AudioSpeechModels::load(tmp_->path(), std::nullopt, {});
        return loaded;
    }
    static LFM3AudioSpeechModels::CoreMLDepth depth() {
        return std::get<LFM3AudioSpeechModels::CoreMLDepth>(models().depth);
    }

    static testing::TemporaryDirectory* tmp_;
    static testing::lfm3::SpeechLayout layout_;
};
testing::TemporaryDirectory* LFM3AudioDepthDecoderModelTest::tmp_ = nullptr;
testing::lfm3::SpeechLayout LFM3AudioDepthDecoderModelTest::layout_;

TEST_F(LFM3AudioDepthDecoderModelTest, AFrameIsDecidedInThreePassesInTheDrawnOrder) {
    const auto d = depth();
    LFM3AudioDepthDecoder decoder(d.depthIn, d.depthPass, d.tables, LFM3AudioSpeechSampling{});
    // The first 12 hidden values name one target code per codebook. 1000 is the one target missing
    // from layout_.codes, and 2016 is the last code of a codebook.
    std::array<float, 12> named{40, 41, 2, 3, 0, 1, 45, 44, 1000, 2016, 5, 40};
    std::vector<Float16> hidden(2048, Float16(0.25f));
    for (int k = 0; k < 12; ++k)
        hidden[static_cast<std::size_t>(k)] = Float16(named[static_cast<std::size_t>(k)]);
    LFM3AudioPresenceHistory history;
    std::vector<float> scratch;
    // Collects the distinct results of the four seeds. If all were equal, the test could not tell
    // whether the decoder respects the drawn order.
    std::set<std::array<std::int32_t, 12>> seen;
    for (const std::uint64_t seed : {1ULL, 2ULL, 3ULL, 4ULL}) {
        SCOPED_TRACE(seed);
        LFM3AudioRandom random{seed};
        const auto frame = LFM3AudioDepthFrame::draw(random, scratch);
        const auto codes = decoder.frame(hidden, frame, history);
        const auto expected = testing::lfm3::depthCodes(named, frame.order, layout_.codes);
        EXPECT_EQ(std::vector<std::int32_t>(codes.begin(), codes.end()),
                  std::vector<std::int32_t>(expected.begin(), expected.end()));
        EXPECT_EQ(codes[9], 2016);
        seen.insert(expected);
        history.push(codes);  // a present target keeps winning: its logit 0 stays 0
    }
    EXPECT_GT(seen.size(), 1u) << "the order should change what later passes see";
}

TEST_F(LFM3AudioDepthDecoderModelTest, RefusesWrongRowsAndModels) {
    const auto d = depth();
    LFM3AudioDepthDecoder decoder(d.depthIn, d.depthPass, d.tables, LFM3AudioSpeechSampling{});
    std::vector<float> scratch;
    LFM3AudioRandom random{1};
    const auto frame = LFM3AudioDepthFrame::draw(random, scratch);
    const std::vector<Float16> short_(2047);
    EXPECT_EQ(lfm3Failure([&] { decoder.frame(short_, frame, LFM3AudioPresenceHistory()); }),
              "LFM3-Audio processing failed: depth decoder hidden size 2047");

    // The codec's functions in place of the depth pair have none of its tensors.
    const auto codec = models().codec.at(1);
    EXPECT_EQ(lfm3Failure([&] { LFM3AudioDepthDecoder(codec, d.depthPass, d.tables, {}); }),
              "Invalid LFM3-Audio model: missing tensor h");
    // depth_pass in place of depth_in: "h" is missing.
    EXPECT_EQ(lfm3Failure([&] { LFM3AudioDepthDecoder(d.depthIn, d.depthIn, d.tables, {}); }),
              "Invalid LFM3-Audio model: missing tensor slots");
}

TEST_F(LFM3AudioDepthDecoderModelTest, TensorsOfOtherSizesAreRefused) {
    // A depth pair whose hidden row is one value short.
    std::string program = testing::lfm3::depthProgram();
    // The search restarts from the beginning each time and still ends, because a replaced spot no
    // longer matches. Old and new text are both 7 characters long.
    for (std::size_t at = program.find("1, 2048"); at != std::string::npos; at = program.find("1, 2048"))
        program.replace(at, 7, "1, 2047");
    const auto bundle = tmp_->path() / "Short.mlmodelc";
    std::vector<float> codes(2017);
    std::iota(codes.begin(), codes.end(), 0.0f);
    testing::BundleWriter(bundle)
        .weight("codes", codes, {1, 1, 2017}, testing::BundleWriter::WeightType::float32)
        .program(program)
        .write();
    auto load = [&bundle](const char* function) {
        platform::coreml::MLModelConfiguration configuration;
        configuration.functionName = function;
        return platform::coreml::MLModel::load(bundle, configuration);
    };
    // The tables are the real ones and both functions have the expected tensor names, so the
    // hidden size is what the constructor must object to.
    EXPECT_EQ(
        lfm3Failure([&] { LFM3AudioDepthDecoder(load("depth_in"), load("depth_pass"), depth().tables, {}); }),
        "Invalid LFM3-Audio model: unexpected depth decoder shapes");
}

TEST_F(LFM3AudioDepthDecoderModelTest, AFrameEmbedsToTheSumOfItsCodebookRows) {
    LFM3AudioCodebookEmbedding codebook(models().codebook);
    for (const std::int32_t fill : {2016, 42}) {
        LFM3AudioFrameCodes codes{};
        codes.fill(fill);
        const auto row = codebook.embed(codes);
        ASSERT_EQ(row.size(), 2048u);
        // The stride of 97 samples 22 of the 2048 columns, from 0 to 2037.
        for (int j = 0; j < 2048; j += 97) {
            float sum = 0;
            for (int k = 0; k < 12; ++k) sum += testing::lfm3::codebookValue(k, fill, j);
            // The sum is kept in single precision and rounded to a half float once. Rounding after
            // each addition could give another last bit, and the comparison is exact.
            EXPECT_EQ(static_cast<float>(row[static_cast<std::size_t>(j)]), static_cast<float>(Float16(sum)))
                << j;
        }
    }
}

}  // namespace
}  // namespace aurelon
