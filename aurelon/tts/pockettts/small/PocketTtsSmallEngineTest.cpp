/*
 * Builds tiny packs in a temporary directory, opens engines over them and compares what comes back
 * with hand-made expectations. The fixture writes a pack and loads its constants, then makes an
 * engine from the folder's models and those constants in a chosen precision. State is checked
 * through snapshots: half-precision key and value buffers per layer plus a position, compared bit
 * for bit. Refusals are checked by their full message text, and several tests capture the state
 * afterwards to show that a refused call changed nothing.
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

constexpr std::int64_t kSlots = 16;
constexpr std::int64_t kRowWidth = 4;  // 2 heads × 2
// Elements in one layer's key or value buffer: 16 × 4 = 64. Row r starts at element r × 4.
constexpr std::int64_t kBuffer = kSlots * kRowWidth;

class PocketTtsSmallEngineTest : public ::testing::Test {
protected:
    // The folder and the constants are kept apart so that a test can pair one pack's constants
    // with another folder's models.
    struct Pack {
        fs::path folder;
        std::shared_ptr<const PocketTtsSmallConstants> constants;
    };
    // The name becomes a subfolder, so a test that writes two packs has to give the second its own
    // name. The constants are loaded back from disk, which means a pack the loader refuses throws
    // here, before an engine exists.
    Pack write(const tp::SmallModelOptions& options = {}, const std::string& name = "pack",
               const tp::SmallPackDims& dims = tp::tinySmallPackDims()) {
        tp::SmallPack pack(dims);
        const fs::path path = tp::writeSmallPackWithModels(pack, folder / name, options);
        return {path, std::make_shared<const PocketTtsSmallConstants>(PocketTtsSmallConstants::load(path))};
    }
    static std::unique_ptr<Engine> engine(const Pack& pack, Precision precision) {
        return std::make_unique<Engine>(PocketTtsSmallModels(pack.folder, MLComputeUnits::all, precision),
                                        pack.constants);
    }

    testing::TemporaryDirectory folder{"voxtil-small-engine"};
};

// Pins the whole text of the errors. Note the argument order: the expected count is passed before
// the actual one, while the message prints them the other way round, so (64, 63) reads "has 63
// elements, expected 64". Phase 24 of 24 is reported because the upper bound is excluded.
TEST_F(PocketTtsSmallEngineTest, ErrorTexts) {
    const struct {
        EngineError error;
        const char* text;
    } cases[] = {
        {EngineError::missingOutput("audio"), "PocketTTS small: model output 'audio' missing"},
        {EngineError::stateBufferMismatch("k_cache1", 64, 63),
         "PocketTTS small: state buffer 'k_cache1' has 63 elements, expected 64"},
        {EngineError::unsupportedStateLayout("v_cache0"),
         "PocketTTS small: state buffer 'v_cache0' is not fp16"},
        {EngineError::perFrameModelMissing(Precision::fp32),
         "PocketTTS small: the per-frame models for mimiPrecision .fp32 are not loaded"},
        {EngineError::perFrameModelMissing(Precision::fp16Fused),
         "PocketTTS small: the per-frame models for mimiPrecision .fp16Fused are not loaded"},
        {EngineError::unexpectedInput("conv_in_out"),
         "PocketTTS small: mimi_decoder input 'conv_in_out' is not a multi-array"},
        {EngineError::outputShapeMismatch("audio", 1920, 1919),
         "PocketTTS small: output 'audio' has 1919 elements, expected 1920"},
        {EngineError::phaseOutOfRange(24, 24), "PocketTTS small: Mimi phase 24 outside [0, 24)"},
        {EngineError::fusedFunctionMissing(),
         "PocketTTS small: pocket_state.mlmodelc has no generate_decode function"},
    };
    for (const auto& c : cases) EXPECT_EQ(std::string(c.error.what()), c.text);
}

TEST_F(PocketTtsSmallEngineTest, TheFp32DecoderIsCheckedAtConstruction) {
    const Pack good = write();
    const auto fp32 = engine(good, Precision::fp32);
    // Convolution tensors from the decoder's own inputs, zeros, in name order.
    const auto tensors = fp32->convState();
    ASSERT_EQ(tensors.size(), 2u);
    EXPECT_EQ(tensors.at("conv_in")->shape(), (std::vector<std::int64_t>{1, 32, 2}));
    EXPECT_EQ(tensors.at("conv_out")->shape(), (std::vector<std::int64_t>{1, 16, 6}));
    // ASSERT ends the test at the first value that is not zero, rather than reporting up to 96 of
    // them.
    for (const float value : tensors.at("conv_out")->toFloatVector()) ASSERT_EQ(value, 0.0f);

    // latent, then phase, then audio: the first that differs is named.
    const tp::SmallPack pack(tp::tinySmallPackDims());
    // Each row repairs one more size than the row before. With all three wrong the latent is
    // named; with 4 latent elements the phase is named; with both right only the audio count of 17
    // is left to report.
    const struct {
        std::int64_t ldim, phases, audio;
        const char* text;
    } cases[] = {
        {3, 5, 17, "PocketTTS small: output 'latent' has 3 elements, expected 4"},
        {4, 5, 17, "PocketTTS small: output 'phase' has 5 elements, expected 4"},
        {4, 4, 17, "PocketTTS small: output 'audio' has 17 elements, expected 16"},
    };
    int index = 0;
    for (const auto& c : cases) {
        const fs::path path = folder / ("shape" + std::to_string(index++));
        // The pack is written first and its models are then written again with the altered shape,
        // each case in a numbered folder of its own.
        pack.write(path);
        tp::SmallModelShape shape = tp::smallModelShape(pack);
        shape.ldim = c.ldim;
        shape.mimiPhases = c.phases;
        tp::writeSmallModels(path, shape, {.decoderAudioCount = c.audio});
        // The constants come from the good pack, so the engine goes on expecting 4, 4 and 16 while
        // the models in this folder declare something else.
        EXPECT_EQ(messageOf([&] { engine({path, good.constants}, Precision::fp32); }), c.text);
    }

    // Here the error's kind and tensor name are checked instead of its text, hence the explicit
    // try. ADD_FAILURE covers the case where construction succeeds and nothing is thrown.
    const Pack noOut = write({.decoderConvOutputs = false}, "no-out");
    try {
        engine(noOut, Precision::fp32);
        ADD_FAILURE() << "constructed";
    } catch (const EngineError& error) {
        EXPECT_EQ(error.kind(), EngineError::Kind::unexpectedInput);
        EXPECT_EQ(error.name(), "conv_in_out");
    }
}

// The models load normally and one is then set to null, so the refusal comes from the engine's
// constructor and not from loading. The fused form depends on generateDecode, the fp32 form on
// mimiDecoder.
TEST_F(PocketTtsSmallEngineTest, AFrameFormWithoutItsModelsIsRefused) {
    const Pack pack = write();
    PocketTtsSmallModels fused(pack.folder, MLComputeUnits::all, Precision::fp16Fused);
    fused.generateDecode = nullptr;
    EXPECT_EQ(messageOf([&] { Engine(fused, pack.constants); }),
              "PocketTTS small: the per-frame models for mimiPrecision .fp16Fused are not loaded");
    PocketTtsSmallModels plain(pack.folder, MLComputeUnits::all, Precision::fp32);
    plain.mimiDecoder = nullptr;
    EXPECT_EQ(messageOf([&] { Engine(plain, pack.constants); }),
              "PocketTTS small: the per-frame models for mimiPrecision .fp32 are not loaded");
}

// Construction accepts such a pack; the element type is only reported once the state is touched.
// Capturing reports it as well as zeroing, both naming the first key buffer, and the position
// stays at 0.
TEST_F(PocketTtsSmallEngineTest, ASingleFloatStateIsRefusedAtItsFirstWrite) {
    const Pack pack = write({.halfStates = false});
    // The this-> is needed: the new variable is already in scope in its own initializer and hides
    // the fixture method of the same name.
    const auto engine = this->engine(pack, Precision::fp16Fused);
    EXPECT_EQ(messageOf([&] { engine->resetToZero(); }),
              "PocketTTS small: state buffer 'k_cache0' is not fp16");
    EXPECT_EQ(messageOf([&] { engine->captureSnapshot(); }),
              "PocketTTS small: state buffer 'k_cache0' is not fp16");
    EXPECT_EQ(engine->position(), 0.0f);
}

TEST_F(PocketTtsSmallEngineTest, VoiceSnapshotsArePaddedCutAndChecked) {
    const Pack pack = write();
    const auto engine = this->engine(pack, Precision::fp16Fused);
    EXPECT_EQ(engine->kvBufferElementCount(), kBuffer);

    // Layer 0 has three keys and must be padded with zeros to 64; layer 1 has 69 and must be cut
    // to 64. The values cover a single number and an empty list, which becomes a buffer of zeros.
    // The prompt length of 2 is independent of these sizes.
    PocketTtsSmallVoice voice{"v", {{1, 2, 3}, std::vector<float>(kBuffer + 5, 0.5f)}, {{-1}, {}}, 2};
    const auto snapshot = engine->fp16Snapshot(voice);
    ASSERT_EQ(snapshot.kBuffers.size(), 2u);
    ASSERT_EQ(snapshot.vBuffers.size(), 2u);
    std::vector<std::uint16_t> padded(kBuffer, 0);
    padded[0] = tp::halfBits(1), padded[1] = tp::halfBits(2), padded[2] = tp::halfBits(3);
    EXPECT_EQ(snapshot.kBuffers[0], padded);
    EXPECT_EQ(snapshot.kBuffers[1], std::vector<std::uint16_t>(kBuffer, tp::halfBits(0.5f)));
    EXPECT_EQ(snapshot.vBuffers[0][0], tp::halfBits(-1));
    EXPECT_EQ(snapshot.vBuffers[1], std::vector<std::uint16_t>(kBuffer, 0));
    // The position is the voice's prompt length, not something worked out from how many values
    // were supplied.
    EXPECT_EQ(snapshot.position, 2.0f);

    // A prompt may fill the cache exactly: 16 is accepted for 16 slots, 17 is refused.
    voice.promptLength = kSlots;
    EXPECT_EQ(engine->fp16Snapshot(voice).position, 16.0f);
    voice.promptLength = kSlots + 1;
    EXPECT_EQ(messageOf([&] { engine->fp16Snapshot(voice); }),
              "Processing failed: voice v prompt length 17 exceeds the KV cache");
    // The length is made valid again so that the third key layer is the only thing left to refuse.
    voice.promptLength = 2;
    voice.kLayers.push_back({});
    EXPECT_EQ(messageOf([&] { engine->fp16Snapshot(voice); }),
              "Processing failed: voice v has 3 layers, model has 2");
}

// Restores a voice, reads it back, then tries two bad snapshots and checks that the first one is
// still in place.
TEST_F(PocketTtsSmallEngineTest, RestoreThenCaptureGivesTheSameBits) {
    const Pack pack = write();
    const auto engine = this->engine(pack, Precision::fp16Fused);
    const auto snapshot = engine->fp16Snapshot(pack.constants->loadVoice("alba"));
    engine->reset(snapshot);
    EXPECT_EQ(engine->position(), 3.0f);
    EXPECT_EQ(engine->captureSnapshot(), snapshot);

    // A snapshot short of layers, or with a position no cache has, writes nothing.
    auto shortOne = snapshot;
    shortOne.kBuffers.pop_back();
    // The remaining buffer is filled with nines so that a copy made before the layer check would
    // show up in the capture further down.
    shortOne.kBuffers[0].assign(kBuffer, tp::halfBits(9));
    EXPECT_EQ(
        messageOf([&] { engine->reset(shortOne); }),
        "Processing failed: PocketTTS small: snapshot has 1 key and 2 value buffers, model has 2 layers");
    auto beyond = snapshot;
    beyond.kBuffers[0].assign(kBuffer, tp::halfBits(9));
    // Position 17 is one past the 16 slots. The buffers are complete this time, so only the
    // position can be the cause.
    beyond.position = kSlots + 1;
    EXPECT_THROW(engine->reset(beyond), PocketTTSError);
    // One capture covers both refusals, and since the position is part of the comparison it must
    // still be 3 as well.
    EXPECT_EQ(engine->captureSnapshot(), snapshot);

    engine->resetToZero();
    const auto zero = engine->captureSnapshot();
    EXPECT_EQ(zero.position, 0.0f);
    EXPECT_EQ(zero.kBuffers[1], std::vector<std::uint16_t>(kBuffer, 0));
}

TEST_F(PocketTtsSmallEngineTest, AConditioningVoiceBecomesTheSnapshotTheModelWrites) {
    const Pack pack = write();
    const auto engine = this->engine(pack, Precision::fp32);
    // Five rows: two prefill calls of 3 and 2. The model writes each row's first 4 values, times the
    // layer number + 1, as keys and minus that as values.
    constexpr std::int64_t rows = 5, width = 8;
    // Column c of row r holds c × 0.5 + r, so row 2, column 3 is 1.5 + 2 = 3.5. Layer 1 doubles it
    // to a key of 7 and a value of -7. Such small multiples of a half are exact in half precision,
    // so the bit comparison does not hang on rounding.
    std::vector<float> conditioning(rows * width);
    for (std::int64_t k = 0; k < rows * width; ++k)
        conditioning[k] = static_cast<float>(k % width) * 0.5f + static_cast<float>(k / width);
    engine->resetToZero();
    engine->prefill(conditioning, rows);
    const auto captured = engine->captureSnapshot();

    Engine::Fp16Snapshot expected;
    for (int layer = 0; layer < 2; ++layer) {
        // Both buffers start as zeros, and the loops fill rows 0 to 4 only. Elements 20 to 63
        // therefore have to match what resetToZero left behind.
        std::vector<std::uint16_t> keys(kBuffer, 0), values(kBuffer, 0);
        for (std::int64_t row = 0; row < rows; ++row)
            for (std::int64_t k = 0; k < kRowWidth; ++k) {
                const float value = conditioning[row * width + k] * static_cast<float>(layer + 1);
                keys[row * kRowWidth + k] = tp::halfBits(value);
                // Row 0, column 0 is zero, so its negation is minus zero, which has a different
                // bit pattern from the zero the buffer was filled with.
                values[row * kRowWidth + k] = tp::halfBits(-value);
            }
        expected.kBuffers.push_back(keys);
        expected.vBuffers.push_back(values);
    }
    // The position counts rows over both prefill calls: 3 + 2 = 5.
    expected.position = rows;
    EXPECT_EQ(captured, expected);
}

// With no layers there are no buffers to compare, and the position is the whole state. Both
// precisions run over the same pack, each with a new engine that starts at position 0.
TEST_F(PocketTtsSmallEngineTest, APackWithoutLayersKeepsOnlyThePosition) {
    tp::SmallPackDims dims = tp::tinySmallPackDims();
    dims.numLayers = 0;
    const Pack pack = write({}, "no-layers", dims);
    const Engine::Fp16Snapshot none{{}, {}, 0};
    for (const Precision precision : {Precision::fp16Fused, Precision::fp32}) {
        SCOPED_TRACE(precision == Precision::fp32 ? "fp32" : "fp16Fused");
        const auto engine = this->engine(pack, precision);
        EXPECT_EQ(engine->captureSnapshot(), none);
        // A snapshot of no buffers only moves the position; so does the zeroing.
        engine->reset({{}, {}, 5});
        EXPECT_EQ(engine->captureSnapshot(), (Engine::Fp16Snapshot{{}, {}, 5}));
        engine->resetToZero();
        EXPECT_EQ(engine->captureSnapshot(), none);

        // A voice without layers fits this model and yields only its prompt length; a voice with
        // one layer is still refused by the count check.
        EXPECT_EQ(engine->fp16Snapshot({"v", {}, {}, 4}), (Engine::Fp16Snapshot{{}, {}, 4}));
        EXPECT_EQ(messageOf([&] { engine->fp16Snapshot({"v", {{1}}, {{1}}, 4}); }),
                  "Processing failed: voice v has 1 layers, model has 0");

        // Prefill still runs the model (two slices) and takes its position; a frame sees no keys.
        engine->prefill(std::vector<float>(4 * 8, 1.0f), 4);
        EXPECT_EQ(engine->position(), 4.0f);
        engine->beginUtterance();
        // The model's latent is the sum of the two inputs, element by element: 1 + 0.5 = 1.5 and
        // so on. One frame moves the position from 4 to 5 and the Mimi frame count from 0 to 1.
        const auto frame = engine->generateDecodeFrame(std::vector<float>{1, 2, 3, 4},
                                                       std::vector<float>{0.5f, 0.5f, 0.5f, 0.5f});
        EXPECT_EQ(frame.latent, (std::vector<float>{1.5f, 2.5f, 3.5f, 4.5f}));
        EXPECT_EQ(frame.eosLogit, tp::smallQuietEosLogit);
        ASSERT_EQ(frame.audio.size(), 16u);
        EXPECT_EQ(frame.audio[3], 1.5f);
        EXPECT_EQ(engine->position(), 5.0f);
        EXPECT_EQ(engine->mimiFrame(), 1);
        EXPECT_EQ(engine->captureSnapshot(), (Engine::Fp16Snapshot{{}, {}, 5}));
    }
}

}  // namespace
}  // namespace aurelon
