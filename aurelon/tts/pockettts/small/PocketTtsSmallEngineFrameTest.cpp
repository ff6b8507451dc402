/*
 * Runs prefill and generateDecodeFrame against tiny packs whose models do arithmetic simple enough
 * to predict by hand. The fixture writes a pack with chosen model options and loads an engine from
 * it; a test then sets the cache, feeds rows or frames, and compares outputs, position, frame
 * counter and snapshots with computed values. The first audio samples carry the phase and two
 * counters, which makes the decoder's hidden state visible. Failure cases check the message and
 * also what state is left behind. The last test needs no model and reads hand-made arrays through
 * readFloats.
 */
#include <gtest/gtest.h>

#include <memory>

#include "aurelon/tts/pockettts/PocketTTSError.h"
#include "aurelon/tts/pockettts/small/PocketTtsSmallEngine.h"
#include "platform/coreml/MLMultiArray.h"
#include "testing/TemporaryDirectory.h"
#include "testing/pockettts/SmallPackModels.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace tp = testing::pockettts;
using platform::coreml::MLComputeUnits;
using Engine = PocketTtsSmallEngine;
using EngineError = PocketTtsSmallEngine::EngineError;
using Precision = PocketTtsSmallMimiPrecision;
using tp::messageOf;
using NewPosition = tp::SmallModelOptions::NewPosition;

// The tiny pack: 16 slots of 2 heads × 2, d_model 8, ldim 4, prefill slices of 3, phases 0 1 2 3 2 3 ...,
// 16-sample frames.
constexpr std::int64_t kSlots = 16;
constexpr std::int64_t kRowWidth = 4;
// Slot s takes values 4s to 4s + 3 of a buffer, which is the indexing the cache checks below use.
constexpr std::int64_t kBuffer = kSlots * kRowWidth;
constexpr std::int64_t kWidth = 8;
constexpr std::int64_t kFrame = 16;

// Row r of conditioning: r + 1 + column / 2, exact in half precision.
std::vector<float> rows(std::int64_t count) {
    std::vector<float> values(static_cast<std::size_t>(count * kWidth));
    // For k = 9 this is row 1, column 1: 2 + 0.5 = 2.5.
    for (std::int64_t k = 0; k < count * kWidth; ++k)
        values[static_cast<std::size_t>(k)] =
            static_cast<float>(k / kWidth + 1) + static_cast<float>(k % kWidth) * 0.5f;
    return values;
}

// A snapshot whose every key and value is `fill`, at `position`.
Engine::Fp16Snapshot filled(float fill, float position) {
    // The tiny pack has two layers, so the snapshot holds two key buffers and two value buffers,
    // all alike. A slot that still reads as the fill was not written by the model.
    const std::vector<std::uint16_t> buffer(kBuffer, tp::halfBits(fill));
    return {{buffer, buffer}, {buffer, buffer}, position};
}

class PocketTtsSmallEngineFrameTest : public ::testing::Test {
protected:
    // Each call writes its own numbered pack directory, so a test can hold engines with different
    // options or precisions side by side without one overwriting the other's files.
    std::unique_ptr<Engine> engine(Precision precision, const tp::SmallModelOptions& options = {}) {
        const fs::path path = folder / ("pack" + std::to_string(packs_++));
        tp::writeSmallPackWithModels(tp::SmallPack(tp::tinySmallPackDims()), path, options);
        auto constants = std::make_shared<const PocketTtsSmallConstants>(PocketTtsSmallConstants::load(path));
        return std::make_unique<Engine>(PocketTtsSmallModels(path, MLComputeUnits::all, precision),
                                        std::move(constants));
    }

    // Belongs to the fixture and so outlives the engines, which are locals of the test bodies.
    testing::TemporaryDirectory folder{"voxtil-small-frames"};

private:
    int packs_ = 0;
};

TEST_F(PocketTtsSmallEngineFrameTest, PrefillWritesRealRowsInSlicesAndNeverThePadding) {
    // Without a "new_position" output the engine has to count the rows it fed by itself.
    const auto engine = this->engine(Precision::fp16Fused, {.newPosition = NewPosition::absent});
    // Starting at slot 2 leaves filled slots on both sides of the written ones, so a write too
    // early or too late would show.
    engine->reset(filled(7, 2));
    // condPrefillTMax + 1 rows: slices of 3 and 1; the second slice's two padding rows would land on
    // slots 6 and 7.
    engine->prefill(rows(4), 4);
    // 2 + 3 + 1: the padding rows of the second slice are not counted.
    EXPECT_EQ(engine->position(), 6.0f);
    const auto cache = engine->captureSnapshot();
    for (std::int64_t slot = 0; slot < kSlots; ++slot)
        for (std::int64_t k = 0; k < kRowWidth; ++k) {
            const std::int64_t row = slot - 2;
            // Slot 3 holds row 1, so k = 1 expects 2 + 0.5 = 2.5. Slots 0, 1 and 6 to 15 keep the
            // fill of 7.
            const float expected =
                row >= 0 && row < 4 ? static_cast<float>(row + 1) + 0.5f * static_cast<float>(k) : 7.0f;
            // Layer 1 stores its keys doubled and layer 0 stores its values negated: 2.5 becomes 5
            // here and -2.5 below. Swapped layers, or keys mixed up with values, would therefore
            // fail.
            ASSERT_EQ(cache.kBuffers[1][slot * kRowWidth + k],
                      tp::halfBits(row >= 0 && row < 4 ? 2 * expected : 7))
                << "slot " << slot;
            ASSERT_EQ(cache.vBuffers[0][slot * kRowWidth + k],
                      tp::halfBits(row >= 0 && row < 4 ? -expected : 7))
                << "slot " << slot;
        }
}

TEST_F(PocketTtsSmallEngineFrameTest, PrefillIsCheckedAgainstTheCacheBeforeAnyCall) {
    const auto engine = this->engine(Precision::fp16Fused);
    engine->reset(filled(7, kSlots));
    engine->prefill({}, 0);  // nothing to do, even on a full cache
    EXPECT_EQ(engine->position(), 16.0f);

    engine->reset(filled(7, 12));
    EXPECT_EQ(messageOf([&] { engine->prefill(rows(5), 5); }),
              "Processing failed: PocketTTS small: conditioning (12 + 5) exceeds the 16-slot KV cache");
    const std::vector<float> four = rows(4);
    // One value short of 4 rows × 8. The row count itself fits in the 4 free slots, so it is the
    // length check that refuses.
    EXPECT_EQ(messageOf([&] { engine->prefill(std::span(four).first(31), 4); }),
              "Processing failed: PocketTTS small: conditioning holds 31 values, 4 rows need 32");
    // Neither refused call reached the model: the fill and the position are still those of the
    // reset.
    EXPECT_EQ(engine->captureSnapshot(), filled(7, 12));
    engine->prefill(rows(4), 4);  // ends exactly at the last slot
    EXPECT_EQ(engine->position(), 16.0f);
}

TEST_F(PocketTtsSmallEngineFrameTest, ANewPositionOutsideTheCacheIsRefused) {
    // 18 lies beyond the 16 slots, while NaN passes plain range comparisons and needs the separate
    // finiteness check.
    const std::pair<NewPosition, const char*> cases[] = {{NewPosition::beyondCache, "18"},
                                                         {NewPosition::notANumber, "nan"}};
    for (const auto& [variant, shown] : cases) {
        const auto engine = this->engine(Precision::fp16Fused, {.newPosition = variant});
        engine->resetToZero();
        EXPECT_EQ(messageOf([&] { engine->prefill(rows(2), 2); }),
                  std::string("Processing failed: PocketTTS small: prefill returned new_position ") + shown +
                      " outside 0 ... 16");
        // The prediction has run by now, but the refused value was not stored.
        EXPECT_EQ(engine->position(), 0.0f);
    }
}

TEST_F(PocketTtsSmallEngineFrameTest, AFrameAddsTheVisibleKeysToTheNoiseAndReadsTheEosTable) {
    // The table is looked up by cache position: the first frame runs at 3, right after the three
    // rows, and finds 2.5.
    const auto engine = this->engine(Precision::fp16Fused, {.eosLogits = {{3, 2.5f}}});
    engine->resetToZero();
    engine->prefill(rows(3), 3);
    // Resets the Mimi side alone, so the three prefilled rows stay visible to the frame.
    engine->beginUtterance();
    const std::vector<float> sequence{1, 2, 3, 4}, noise{0.25f, 0.5f, 0.75f, 1};
    const auto frame = engine->generateDecodeFrame(sequence, noise);
    // sequence + noise + the keys of slots 0 … 3 in layer 0: rows 1, 2, 3 and the sequence itself.
    std::vector<float> expected(4);
    // The sequence counts twice, as the input and as the key it writes at slot 3. For k = 1: 2 × 2
    // + 0.5 + 6 + 1.5 = 12.
    for (int k = 0; k < 4; ++k)
        expected[k] = 2 * sequence[k] + noise[k] + (1 + 2 + 3) + 3 * 0.5f * static_cast<float>(k);
    EXPECT_EQ(frame.latent, expected);
    EXPECT_EQ(frame.eosLogit, 2.5f);
    EXPECT_EQ(engine->position(), 4.0f);
    EXPECT_EQ(engine->mimiFrame(), 1);
    ASSERT_EQ(frame.audio.size(), static_cast<std::size_t>(kFrame));
    EXPECT_EQ(frame.audio[0], 0.0f);  // phase
    EXPECT_EQ(frame.audio[1], 0.0f);  // convolution counter
    EXPECT_EQ(frame.audio[2], 0.0f);  // Mimi state counter
    // From sample 3 on, the audio repeats the four latent values.
    for (std::size_t k = 3; k < frame.audio.size(); ++k) ASSERT_EQ(frame.audio[k], expected[(k - 3) % 4]);
    // Value 2 of the sequence is 3, stored doubled in layer 1.
    EXPECT_EQ(engine->captureSnapshot().kBuffers[1][3 * kRowWidth + 2],
              tp::halfBits(6));  // the key row at 3, × 2

    // This frame runs at position 4, which has no entry in the table, so the default logit comes
    // back.
    EXPECT_EQ(engine->generateDecodeFrame(sequence, noise).eosLogit, tp::smallQuietEosLogit);
}

TEST_F(PocketTtsSmallEngineFrameTest, InputsAreZeroPaddedOrCut) {
    // Five samples more than a frame, to see the audio cut to 16.
    const auto engine = this->engine(Precision::fp16Fused, {.fusedAudioCount = kFrame + 5});
    engine->resetToZero();
    // Nothing cached and no sequence: the latent is the noise, of which only ldim values count.
    const auto frame = engine->generateDecodeFrame({}, std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_EQ(frame.latent, (std::vector<float>{1, 2, 3, 4}));
    EXPECT_EQ(frame.audio.size(), static_cast<std::size_t>(kFrame));
    EXPECT_EQ(frame.audio.back(), 1.0f);  // sample 15: latent[(15 - 3) mod 4]
}

TEST_F(PocketTtsSmallEngineFrameTest, TheLastSlotRunsAndTheNextFrameIsRefused) {
    const auto engine = this->engine(Precision::fp32);
    // One slot is left. The fp32 form also takes the test through the separate generate and
    // decoder models.
    engine->reset(filled(0, kSlots - 1));
    engine->generateDecodeFrame({}, {});
    EXPECT_EQ(engine->position(), 16.0f);
    EXPECT_EQ(messageOf([&] { engine->generateDecodeFrame({}, {}); }),
              "Processing failed: PocketTTS small: KV cache exhausted at position 16");
    // The refused call did not count as a frame.
    EXPECT_EQ(engine->mimiFrame(), 1);
}

TEST_F(PocketTtsSmallEngineFrameTest, PhaseConvolutionsAndMimiStateFollowTheUtterance) {
    const auto engine = this->engine(Precision::fp16Fused);
    engine->resetToZero();
    engine->beginUtterance();
    // The phase runs through 0 and 1 once and then alternates between 2 and 3, so frame 6 has
    // phase 2.
    const std::vector<float> phases{0, 1, 2, 3, 2, 3, 2};
    for (std::size_t k = 0; k < phases.size(); ++k) {
        const auto frame = engine->generateDecodeFrame({}, {});
        EXPECT_EQ(frame.audio[0], phases[k]) << "frame " << k;
        // This counter travels through the convolution tensors and the next one through the Mimi
        // buffers in the model state. Both grow by one per frame, so a frame fed stale state would
        // repeat a number.
        EXPECT_EQ(frame.audio[1], static_cast<float>(k));
        EXPECT_EQ(frame.audio[2], static_cast<float>(k));
    }
    // The next frame's convolution inputs are this frame's output arrays themselves.
    const auto tensors = engine->convState();
    // convState() returns a map of shared pointers, so this write reaches the very array the next
    // frame feeds, and the 100 turns up in its audio.
    tensors.at("conv_in")->setValue(0, 100);
    EXPECT_EQ(engine->generateDecodeFrame({}, {}).audio[1], 100.0f);

    const auto cache = engine->captureSnapshot();
    // Eight frames have run: seven in the loop and the one after the write. The cache and position
    // 8 have to survive, while the phase and both counters start again at 0.
    engine->beginUtterance();
    EXPECT_EQ(engine->mimiFrame(), 0);
    EXPECT_EQ(engine->captureSnapshot(), cache);
    EXPECT_EQ(engine->position(), 8.0f);
    const auto frame = engine->generateDecodeFrame({}, {});
    EXPECT_EQ(frame.audio[0], 0.0f);
    EXPECT_EQ(frame.audio[1], 0.0f);
    EXPECT_EQ(frame.audio[2], 0.0f);
}

TEST_F(PocketTtsSmallEngineFrameTest, BothFormsOfOneScriptGiveTheSameFrames) {
    const auto fused = this->engine(Precision::fp16Fused);
    const auto plain = this->engine(Precision::fp32);
    for (Engine* engine : {fused.get(), plain.get()}) {
        engine->resetToZero();
        // The forms differ in how they decode, not in the cache they build, so the same rows and
        // noise have to lead to equal results.
        engine->prefill(rows(4), 4);
        engine->beginUtterance();
    }
    // The fp32 form keeps no Mimi state in the model: beginUtterance writes none.
    const auto before = plain->captureSnapshot();
    plain->beginUtterance();
    EXPECT_EQ(plain->captureSnapshot(), before);

    std::vector<float> sequence{0.5f, -1, 2, 0};
    for (int k = 0; k < 5; ++k) {
        const std::vector<float> noise{0.125f * static_cast<float>(k), 1, -1, 0.5f};
        const auto a = fused->generateDecodeFrame(sequence, noise);
        const auto b = plain->generateDecodeFrame(sequence, noise);
        ASSERT_EQ(a.latent, b.latent) << "frame " << k;
        ASSERT_EQ(a.audio, b.audio) << "frame " << k;
        ASSERT_EQ(a.eosLogit, b.eosLogit);
        // Feeding the latent back makes each frame depend on the one before, so a small difference
        // would carry on into later frames.
        sequence = a.latent;
    }
    // Equal outputs could still hide different cache contents; the snapshots compare those after 4
    // rows and 5 frames.
    EXPECT_EQ(fused->captureSnapshot(), plain->captureSnapshot());
}

TEST_F(PocketTtsSmallEngineFrameTest, AudioFailuresLeaveTheStateTheyFind) {
    {
        // No "audio": the model has written its key, but position, frame and convolutions stay.
        const auto engine = this->engine(Precision::fp16Fused, {.fusedAudio = false});
        engine->resetToZero();
        // Holds the array pointers themselves, so the comparisons below ask whether the same
        // arrays are still in place, not whether their contents match.
        const auto tensors = engine->convState();
        try {
            engine->generateDecodeFrame(std::vector<float>{1, 1, 1, 1}, {});
            ADD_FAILURE() << "no failure";
        } catch (const EngineError& error) {
            EXPECT_EQ(error.kind(), EngineError::Kind::missingOutput);
            EXPECT_EQ(error.name(), "audio");
        }
        EXPECT_EQ(engine->position(), 0.0f);
        EXPECT_EQ(engine->mimiFrame(), 0);
        EXPECT_EQ(engine->convState(), tensors);
        // Slot 0 of layer 0 holds the sequence's 1, which shows that the model did run before the
        // failure.
        EXPECT_EQ(engine->captureSnapshot().kBuffers[0][0], tp::halfBits(1));
    }
    {
        // Too short an "audio" is found last, after everything moved on.
        const auto engine = this->engine(Precision::fp16Fused, {.fusedAudioCount = kFrame - 1});
        engine->resetToZero();
        const auto tensors = engine->convState();
        EXPECT_EQ(messageOf([&] { engine->generateDecodeFrame({}, {}); }),
                  "PocketTTS small: output 'audio' has 15 elements, expected 16");
        EXPECT_EQ(engine->position(), 1.0f);
        EXPECT_EQ(engine->mimiFrame(), 1);
        EXPECT_NE(engine->convState().at("conv_in"), tensors.at("conv_in"));
    }
}

TEST_F(PocketTtsSmallEngineFrameTest, HalfPrecisionOutputsReadAsTheirFloatValues) {
    // The same script with its latent, end-of-speech and audio outputs in fp16 (every value here is
    // exact in half precision) gives the frames of the fp32 outputs, in both forms.
    for (const Precision precision : {Precision::fp16Fused, Precision::fp32}) {
        SCOPED_TRACE(precision == Precision::fp32 ? "fp32" : "fp16Fused");
        // The logit of 2.5 sits at position 4. After 3 prefilled rows the loop runs at positions
        // 3, 4 and 5, so the middle frame reads the table entry through fp16 too.
        const auto half = this->engine(precision, {.eosLogits = {{4, 2.5f}}, .halfOutputs = true});
        const auto wide = this->engine(precision, {.eosLogits = {{4, 2.5f}}});
        for (Engine* engine : {half.get(), wide.get()}) {
            engine->resetToZero();
            engine->prefill(rows(3), 3);
            engine->beginUtterance();
        }
        std::vector<float> sequence{0.5f, -1, 2, 0.25f};
        for (int k = 0; k < 3; ++k) {
            const std::vector<float> noise{0.125f * static_cast<float>(k), 1, -1.5f, 0.5f};
            const auto a = half->generateDecodeFrame(sequence, noise);
            const auto b = wide->generateDecodeFrame(sequence, noise);
            ASSERT_EQ(a.latent, b.latent) << "frame " << k;
            ASSERT_EQ(a.audio, b.audio) << "frame " << k;
            ASSERT_EQ(a.eosLogit, b.eosLogit) << "frame " << k;
            sequence = a.latent;
        }
        // The fourth frame runs at position 6, past the table entry.
        EXPECT_EQ(half->generateDecodeFrame(sequence, {}).eosLogit, tp::smallQuietEosLogit);
    }
}

TEST(PocketTtsSmallEngineReadTest, OutputsOfEveryTypeAndLayoutReadInLogicalOrder) {
    using platform::coreml::MLMultiArray;
    using Type = platform::coreml::MLMultiArrayDataType;
    // [2, 3] holding 0.5, 1.5, ... 5.5 in logical order; the padded layouts leave a gap after each row,
    // the column-major one swaps the walk.
    const struct {
        const char* layout;
        Type type;
        // Strides count elements. With {4, 1} a row of three is followed by one unused element;
        // with {1, 2} logical element 1, at [0, 1], lies at storage offset 2.
        std::vector<std::int64_t> strides;
    } cases[] = {
        {"dense fp32", Type::float32, {3, 1}}, {"dense fp16", Type::float16, {3, 1}},
        {"padded fp32", Type::float32, {4, 1}}, {"padded fp16", Type::float16, {4, 1}},
        {"column-major fp16", Type::float16, {1, 2}}, {"dense int32", Type::int32, {3, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layout);
        const auto array = MLMultiArray::create({2, 3}, c.type, c.strides);
        // setValue takes the logical index, so each layout holds the same sequence although its
        // memory differs.
        for (std::int64_t k = 0; k < 6; ++k) array->setValue(k, static_cast<double>(k) + 0.5);
        // An int32 array keeps 0 of 0.5 and 1 of 1.5, so its expected values have no half.
        const float half = c.type == Type::int32 ? 0.0f : 0.5f;  // whole numbers only
        std::vector<float> expected;
        // Five of the six elements are asked for, which covers a read shorter than the array. The
        // request for seven below has to be refused for every layout.
        for (int k = 0; k < 5; ++k) expected.push_back(static_cast<float>(k) + half);
        EXPECT_EQ(Engine::readFloats(*array, 5, "audio"), expected);
        EXPECT_EQ(messageOf([&] { Engine::readFloats(*array, 7, "audio"); }),
                  "PocketTTS small: output 'audio' has 6 elements, expected 7");
    }
}

}  // namespace
}  // namespace aurelon
