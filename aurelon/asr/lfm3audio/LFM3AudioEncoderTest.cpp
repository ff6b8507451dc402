/*
 * Checks the planner on its own and then the CoreML encoder on small generated models. The planner
 * tests push numbered mel frames and compare the calls with hand-worked row counts, context
 * columns and masks. The encoder tests run calls through models whose output columns report what a
 * call received, such as the mean of its frames or the calls since the last reset, so the rows
 * show which block size ran and whether state was carried. The last test pins the error texts for
 * models that do not fit.
 */
#include "aurelon/asr/lfm3audio/LFM3AudioEncoder.h"

#include <gtest/gtest.h>

#include "aurelon/asr/lfm3audio/LFM3AudioError.h"
#include "aurelon/asr/lfm3audio/LFM3AudioTestSupport.h"
#include "platform/coreml/MLModel.h"
#include "platform/foundation/CompilerWarnings.h"
#include "testing/TemporaryDirectory.h"
#include "testing/coreml/BundleWriter.h"
#include "testing/lfm3/EncoderModels.h"

namespace aurelon {
namespace {

namespace lfm3 = testing::lfm3;
using Float16 = platform::accelerate::Float16;

constexpr int kBands = LFM3AudioMelBuffer::bands;

// Frames whose band b at frame t holds b + (t mod 64) / 4 (exact in 16-bit floats).
LFM3AudioMelBuffer frames(std::int64_t count, std::int64_t first = 0) {
    // Band-major, like the planner's input. `first` numbers the first frame, so separate pushes
    // can continue one signal: frames(95) followed by frames(1, 95) equals frames(96). Band 5 at
    // frame 70 holds 5 + 6 / 4 = 6.5.
    LFM3AudioMelBuffer mel;
    mel.frames = count;
    mel.data.resize(static_cast<std::size_t>(kBands * count));
    for (int b = 0; b < kBands; ++b)
        for (std::int64_t t = 0; t < count; ++t)
            mel.data[static_cast<std::size_t>(b * count + t)] =
                static_cast<float>(b) + static_cast<float>((first + t) % 64) / 4;
    return mel;
}

const auto failure = lfm3Failure;

TEST(LFM3AudioEncoderPlannerTest, CallsOfAWholeSegment) {
    struct Case {
        std::int64_t n;
        std::int64_t frames;
        std::vector<std::int64_t> rows;
    };
    // Rows are frames / 8 rounded up. 4000 frames at n = 375 fill one call of 3000 and leave 1000,
    // hence 125 rows. 96 and 768 frames fill their calls exactly, so no empty call may follow,
    // while 0 frames still give one call with 0 rows.
    const Case cases[] = {{96, 100, {13}},    {375, 4000, {375, 125}}, {375, 0, {0}},    {96, 768, {96}},
                          {12, 100, {12, 1}}, {12, 96, {12}},          {12, 97, {12, 1}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.frames << " frames in calls of " << c.n);
        LFM3AudioEncoderPlanner planner(c.n);
        const auto calls = planner.push(frames(c.frames), true);
        std::vector<std::int64_t> rows;
        for (const auto& call : calls) {
            rows.push_back(call.outputRows);
            // The buffers keep their full size however few rows are real, even for the call with
            // none.
            EXPECT_EQ(call.mel.size(), static_cast<std::size_t>(kBands * (8 * c.n + 8)));
            EXPECT_EQ(call.m1.size(), static_cast<std::size_t>(4 * c.n + 4));
            EXPECT_EQ(call.m2.size(), static_cast<std::size_t>(2 * c.n + 2));
            EXPECT_EQ(call.mask.size(), static_cast<std::size_t>(c.n * (c.n + 31)));
        }
        EXPECT_EQ(rows, c.rows);
        EXPECT_TRUE(planner.finished());
        // Neither a second final push nor 5000 frames, enough for a whole call at each size here,
        // may restart a finished planner.
        EXPECT_TRUE(planner.push(frames(50), true).empty());
        EXPECT_TRUE(planner.push(frames(5000), false).empty());
    }
}

TEST(LFM3AudioEncoderPlannerTest, TheMelBlockCarriesEightFramesOfContext) {
    LFM3AudioEncoderPlanner planner(375);
    const auto mel = frames(4000);
    const auto calls = planner.push(mel, true);
    ASSERT_EQ(calls.size(), 2u);
    const std::int64_t columns = 8 * 375 + 8;
    // The first, an inner and the last band: a wrong band stride would shift the later ones.
    for (int b : {0, 5, 127}) {
        const float* first = &calls[0].mel[static_cast<std::size_t>(b * columns)];
        const float* second = &calls[1].mel[static_cast<std::size_t>(b * columns)];
        for (std::int64_t c = 0; c < 8; ++c) {
            EXPECT_EQ(first[c], 0.0f);                     // no context before the first call
            // The first call takes frames 0 to 2999, so its last 8 start at 3000 - 8 = 2992.
            EXPECT_EQ(second[c], mel.value(b, 2992 + c));  // the 8 frames before the first call's end
        }
        for (std::int64_t t = 0; t < 3000; ++t) ASSERT_EQ(first[8 + t], mel.value(b, t));
        for (std::int64_t t = 0; t < 1000; ++t) ASSERT_EQ(second[8 + t], mel.value(b, 3000 + t));
        for (std::int64_t c = 8 + 1000; c < columns; ++c) ASSERT_EQ(second[c], 0.0f);
    }
    // Only real rows count: 375 + 125, not the 750 that two full calls could hold.
    EXPECT_EQ(planner.tokens(), 500);
}

// Returns the positions of the ones and checks that nothing but 0 and 1 occurs. Comparing with
// range() then also proves that the ones form a single unbroken run.
std::vector<std::int64_t> ones(const std::vector<float>& mask) {
    std::vector<std::int64_t> at;
    for (std::size_t i = 0; i < mask.size(); ++i) {
        EXPECT_TRUE(mask[i] == 0.0f || mask[i] == 1.0f);
        if (mask[i] == 1.0f) at.push_back(static_cast<std::int64_t>(i));
    }
    return at;
}

// Half-open: `to` itself is left out, so range(4, 52) has 48 entries.
std::vector<std::int64_t> range(std::int64_t from, std::int64_t to) {
    std::vector<std::int64_t> out;
    for (std::int64_t i = from; i < to; ++i) out.push_back(i);
    return out;
}

TEST(LFM3AudioEncoderPlannerTest, LiveCallsAndTheirMasks) {
    LFM3AudioEncoderPlanner planner(12);
    // A call of 12 rows needs 8 * 12 = 96 frames; 95 must wait, and the single frame numbered 95
    // below completes the call.
    EXPECT_TRUE(planner.push(frames(95), false).empty());
    EXPECT_EQ(planner.pendingFrames(), 95);
    auto calls = planner.push(frames(1, 95), false);
    ASSERT_EQ(calls.size(), 1u);
    const auto& first = calls[0];
    EXPECT_EQ(first.outputRows, 12);
    // First call: the stride masks start after the empty context.
    EXPECT_EQ(ones(first.m1), range(4, 4 + 48));
    // The 8 context frames shrink to 4 positions after the first stage and 2 after the second, so
    // the ones start there; the 96 real frames give 48 and 24.
    EXPECT_EQ(ones(first.m2), range(2, 2 + 24));
    // No earlier rows: the 31 carried columns are blocked, row j sees columns max(31, j) to 31 + j.
    const std::int64_t width = 12 + 31;
    for (std::int64_t j = 0; j < 12; ++j)
        for (std::int64_t k = 0; k < width; ++k)
            EXPECT_EQ(first.mask[static_cast<std::size_t>(j * width + k)],
                      k >= std::max<std::int64_t>(31, j) && k <= 31 + j ? 0.0f : -30000.0f);

    // Later calls count the context frames and start their masks at 0.
    calls = planner.push(frames(2 * 96, 96), false);
    // Both calls come from one push, yet the row count must advance between them: 12 rows precede
    // calls[0] and 24 precede calls[1]. In calls[1], row 10 sees columns 7 + 3 = 10 to 41, which
    // is 32 keys, the full window; row 0 sees only 7 to 31.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(ones(calls[0].m1), range(0, 52));  // ceil(104 / 2), capped at 52
    EXPECT_EQ(ones(calls[0].m2), range(0, 26));
    // 24 earlier rows: row j sees the last 24 of the carried columns and the rows before it.
    for (std::int64_t j = 0; j < 12; ++j)
        for (std::int64_t k = 0; k < width; ++k)
            EXPECT_EQ(calls[1].mask[static_cast<std::size_t>(j * width + k)],
                      k >= 31 - 24 + std::max<std::int64_t>(0, j + 24 - 31) && k <= 31 + j ? 0.0f : -30000.0f)
                << j << "," << k;
    // After 31 or more rows: row j sees columns j to 31 + j.
    calls = planner.push(frames(96, 288), false);
    // 36 rows came before, more than the 31 carried keys, so each row has a full window of 32
    // columns.
    ASSERT_EQ(calls.size(), 1u);
    for (std::int64_t j = 0; j < 12; ++j)
        for (std::int64_t k = 0; k < width; ++k)
            EXPECT_EQ(calls[0].mask[static_cast<std::size_t>(j * width + k)],
                      k >= j && k <= 31 + j ? 0.0f : -30000.0f);

    // A final call of 13 frames: ceil(13 / 8) rows, the stride masks over 13 + 8 frames.
    calls = planner.push(frames(13, 384), true);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].outputRows, 2);
    // 21 frames halve to 11 and then to 6, rounding up at each stage.
    EXPECT_EQ(ones(calls[0].m1), range(0, 11));
    EXPECT_EQ(ones(calls[0].m2), range(0, 6));
    for (int b = 0; b < kBands; ++b)
        for (std::int64_t c = 8 + 13; c < 104; ++c)
            ASSERT_EQ(calls[0].mel[static_cast<std::size_t>(b * 104 + c)], 0.0f);
    // Four whole calls of 12 came before the final one.
    EXPECT_EQ(planner.tokens(), 12 * 4 + 2);
}

class LFM3AudioCoreMLEncoderTest : public ::testing::Test {
protected:
    std::map<std::int64_t, std::shared_ptr<platform::coreml::MLModel>> models(
        const lfm3::EncoderLayout& layout = {}) {
        // The counter gives each bundle its own path, so a test can write several layouts side by
        // side. One bundle holds a function per size, and each is loaded below as a model of its
        // own.
        const auto bundle = lfm3::writeEncoder(tmp_.path() / std::to_string(++written_), layout);
        std::map<std::int64_t, std::shared_ptr<platform::coreml::MLModel>> out;
        for (const auto n : layout.sizes) {
            platform::coreml::MLModelConfiguration configuration;
            VOXTIL_GCC12_STRING_INSERT_BEGIN
            configuration.functionName = "n" + std::to_string(n);
            VOXTIL_GCC12_WARNINGS_END
            out[n] = platform::coreml::MLModel::load(bundle, configuration);
        }
        return out;
    }
    static float at(const std::vector<Float16>& rows, std::int64_t row, int column) {
        return static_cast<float>(rows[static_cast<std::size_t>(row * 2048 + column)]);
    }
    // Column 0 of a row: the mean of band 0 over its 8 frames (zeros past the segment).
    static float mean(const LFM3AudioMelBuffer& mel, std::int64_t row) {
        // Always divided by 8, even when the segment ends inside the row. For 100 frames, row 12
        // has only frames 96 to 99: (8 + 8.25 + 8.5 + 8.75) / 8 = 4.1875.
        float sum = 0;
        for (std::int64_t t = 8 * row; t < 8 * row + 8; ++t) sum += t < mel.frames ? mel.value(0, t) : 0.0f;
        return sum / 8;
    }

    testing::TemporaryDirectory tmp_;
    int written_ = 0;
};

TEST_F(LFM3AudioCoreMLEncoderTest, EncodesASegmentWithTheSmallestSizeThatHoldsIt) {
    LFM3AudioCoreMLEncoder encoder(models());
    EXPECT_EQ(encoder.blockSizes(), (std::vector<std::int64_t>{12, 96, 375}));
    struct Case {
        std::int64_t frames;
        std::int64_t rows;
        std::int64_t callRows;  // rows per call of the size chosen
    };
    // One encoder serves all cases, so column 1 starting at 0 each time also shows that encode()
    // resets the state. 100 frames make 13 rows; calls of 12 would put a 1 in row 12, but one call
    // of 96 keeps it 0. 4000 frames exceed the largest size and take two calls of 375.
    for (const auto& c : {Case{100, 13, 96}, Case{4000, 500, 375}, Case{0, 0, 96}, Case{768, 96, 96}}) {
        SCOPED_TRACE(c.frames);
        const auto mel = frames(c.frames);
        const auto rows = encoder.encode(mel);
        ASSERT_EQ(rows.size(), static_cast<std::size_t>(c.rows * 2048));
        for (std::int64_t r = 0; r < c.rows; ++r) {
            EXPECT_EQ(at(rows, r, 0), mean(mel, r)) << r;
            EXPECT_EQ(at(rows, r, 1), static_cast<float>(r / c.callRows)) << r;  // calls since the reset
            EXPECT_EQ(at(rows, r, 5), 0.0f);
        }
    }
    // A segment of one call: the first call's stride masks (4 + ceil(100/2) ones, 2 + ceil(100/4)).
    const auto rows = encoder.encode(frames(100));
    // The context positions are zero in a first call, so only the real frames are counted: 100 / 2
    // and 100 / 4.
    EXPECT_EQ(at(rows, 0, 3), 50.0f);
    EXPECT_EQ(at(rows, 0, 4), 25.0f);
    EXPECT_EQ(at(rows, 12, 2), 13.0f);  // row 12 of the first call sees itself and the 12 before

    lfm3::EncoderLayout onlyLive;
    onlyLive.sizes = {12};
    // With 12 as the only size, encode() has to split: 96 frames, then 4, so row 12 comes from the
    // second call.
    LFM3AudioCoreMLEncoder live(models(onlyLive));
    const auto liveRows = live.encode(frames(100));
    ASSERT_EQ(liveRows.size(), 13u * 2048);
    EXPECT_EQ(at(liveRows, 11, 1), 0.0f);
    EXPECT_EQ(at(liveRows, 12, 1), 1.0f);
}

TEST_F(LFM3AudioCoreMLEncoderTest, LiveCallsCarryTheStateInTwoAlternatingSets) {
    LFM3AudioCoreMLEncoder encoder(models());
    // The pointers identify the arrays, so the checks below compare identity, not contents. A set
    // is reused two calls later, so its values must be read before it is overwritten.
    const auto zero = encoder.carriedState();
    LFM3AudioEncoderPlanner planner(12);
    std::vector<Float16> rows;
    std::vector<LFM3AudioCoreMLEncoder::State> seen;
    for (int call = 0; call < 3; ++call) {
        const auto calls = planner.push(frames(96, 96 * call), false);
        ASSERT_EQ(calls.size(), 1u);
        // run() appends, so three calls leave 36 rows here.
        encoder.run(calls, 12, rows);
        seen.push_back(encoder.carriedState());
    }
    ASSERT_EQ(rows.size(), 36u * 2048);
    for (std::int64_t r = 0; r < 36; ++r) EXPECT_EQ(at(rows, r, 1), static_cast<float>(r / 12)) << r;
    // Each call reads what the one before wrote, and writes into the other set: no copies.
    EXPECT_NE(seen[0].conv, zero.conv);
    EXPECT_NE(seen[1].conv, seen[0].conv);
    EXPECT_EQ(seen[2].conv, seen[0].conv);
    EXPECT_EQ(seen[2].k, seen[0].k);
    EXPECT_NE(seen[1].v, seen[0].v);
    // Three calls from a zero state: conv has grown by 1 per call and v by 2.
    EXPECT_EQ(seen[2].conv->value(0), 3.0);
    EXPECT_EQ(seen[2].v->value(0), 6.0);

    encoder.resetState();
    // A reset returns to the very arrays the encoder started with. They must still hold zeros, so
    // no call may write into them.
    EXPECT_EQ(encoder.carriedState().conv, zero.conv);
    EXPECT_EQ(zero.conv->value(0), 0.0);
    rows.clear();
    // The planner is not reset and still counts its 36 rows; column 1 is 0 because it follows the
    // encoder's state alone.
    encoder.run(planner.push(frames(5, 288), true), 12, rows);
    ASSERT_EQ(rows.size(), 1u * 2048);
    EXPECT_EQ(at(rows, 0, 1), 0.0f);
}

TEST_F(LFM3AudioCoreMLEncoderTest, RefusesModelsThatDoNotFit) {
    EXPECT_EQ(failure([] { LFM3AudioCoreMLEncoder({}); }),
              "LFM3-Audio model not found: AudioEncoder functions");

    LFM3AudioCoreMLEncoder encoder(models());
    std::vector<Float16> rows;
    LFM3AudioEncoderPlanner planner(7);
    // The constructor accepted sizes 12, 96 and 375; the size is looked up when run() is called,
    // so the failure appears there.
    EXPECT_EQ(failure([&] { encoder.run(planner.push(frames(10), true), 7, rows); }),
              "LFM3-Audio model not found: AudioEncoder function n7");

    lfm3::EncoderLayout small;
    small.sizes = {12};
    small.embRows = 11;
    // 11 * 2048 = 22528 values, one row short of 12 * 2048 = 24576.
    EXPECT_EQ(
        failure([&] { LFM3AudioCoreMLEncoder{models(small)}; }),
        "Invalid LFM3-Audio model: function n12 tensor emb holds 22528 values, expected at least 24576");
    lfm3::EncoderLayout shaped;
    shaped.stateOutputsMatch = false;
    EXPECT_EQ(failure([&] { LFM3AudioCoreMLEncoder{models(shaped)}; }),
              "Invalid LFM3-Audio model: function n12 tensor k_out is shaped unlike k");

    lfm3::EncoderLayout narrow;
    narrow.sizes = {12};
    narrow.contextColumns = 0;
    LFM3AudioCoreMLEncoder noContext(models(narrow));
    LFM3AudioEncoderPlanner twelve(12);
    // The constructor accepts this model; the mismatch shows only when a call is copied in: 128 *
    // (96 + 8) = 13312 values against 128 * 96 = 12288.
    EXPECT_EQ(failure([&] { noContext.run(twelve.push(frames(96), true), 12, rows); }),
              "LFM3-Audio processing failed: encoder input size 13312 != 12288");

    testing::BundleWriter stateless(tmp_.path() / "Stateless.mlmodelc");
    // Has mel and conv but neither k nor v, and k is the one reported.
    stateless
        .program(R"(program(1.3)
{
    func main<ios18>(tensor<fp16, [1, 128, 104]> mel, tensor<fp16, [1, 2, 8]> conv) {
        tensor<fp16, [1, 2, 8]> conv_out = mul(x = conv, y = fp16(1))[name = string("conv_out")];
    } -> (conv_out);
})")
        .write();
    EXPECT_EQ(failure([&] {
                  LFM3AudioCoreMLEncoder({{12, platform::coreml::MLModel::load(stateless.path())}});
              }),
              "Invalid LFM3-Audio model: missing tensor k");
}

}  // namespace
}  // namespace aurelon
