/*
 * Runs small decoder models, written to a temporary folder and loaded through MLModel, to check
 * state loading, stepping and error texts. Most tests follow the path a caller takes: load the
 * model, discover its keys, load the initial state, then decode. The fixture supplies the standard
 * decoder and the state files, while the last two tests write their own programs to get a decoder
 * without state and one that returns its state in another data type.
 */
#include "aurelon/tts/pockettts/pipeline/PocketTtsMimi.h"

#include <gtest/gtest.h>

#include <functional>

#include "aurelon/tts/pockettts/PocketTTSError.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsMimiKeys.h"
#include "platform/coreml/MLModel.h"
#include "testing/TemporaryDirectory.h"
#include "testing/coreml/BundleWriter.h"
#include "testing/hub/HubTestSupport.h"
#include "testing/lfm3/MilText.h"
#include "testing/pockettts/PocketTtsPack.h"

namespace aurelon::PocketTtsSynthesizer {
namespace {

namespace fs = std::filesystem;
namespace tp = testing::pockettts;
using platform::coreml::MLModel;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

// Checks the error's kind as well as returning its text. "succeeded" means nothing was thrown, and
// exceptions of other types pass through.
std::string failure(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const PocketTTSError& error) {
        EXPECT_EQ(error.kind(), PocketTTSError::Kind::processingFailed);
        return error.text();
    }
    return "succeeded";
}

// The values rise from 0 to 0.31 without repeats, so a sample's value shows which latent element
// it came from.
std::vector<float> latentRamp() {
    std::vector<float> latent(32);
    for (int k = 0; k < 32; ++k) latent[static_cast<std::size_t>(k)] = 0.01f * static_cast<float>(k);
    return latent;
}

class PocketTtsMimiTest : public ::testing::Test {
protected:
    std::shared_ptr<MLModel> decoder(bool halfAudio = false, int width = 1920) {
        // Both options are part of the folder name, so one test can hold several variants side by
        // side; the default one is "mimi01920.mlmodelc".
        const fs::path bundle =
            tmp / ("mimi" + std::to_string(halfAudio) + std::to_string(width) + ".mlmodelc");
        tp::writeMimiDecoder(bundle, halfAudio, width);
        return MLModel::load(bundle);
    }
    void writeState(const std::string& name, std::size_t bytes, float value) {
        // The size need not be a multiple of four: 23 bytes round up to (23 + 3) / 4 = 6 floats,
        // and the resulting 24 bytes are then cut to 23.
        tmp.write(fs::path("constants_bin") / "mimi_init_state" / (name + ".bin"),
                  tp::floatFileBytes(std::vector<float>((bytes + 3) / 4, value)).substr(0, bytes));
    }

    testing::LogCapture logs;
    testing::TemporaryDirectory tmp{"pockettts-mimi"};
};

TEST_F(PocketTtsMimiTest, InitialStatesComeFromFilesOfTheExactSize) {
    PocketTtsMimiKeys keys;
    // [2, 3] holds six floats, or 24 bytes, so "exact" fits and "short" lacks one byte.
    keys.stateShapes = {{"exact", {2, 3}}, {"short", {2, 3}}, {"absent", {4}}, {"empty", {0, 5}}};
    writeState("exact", 24, 1.5f);
    writeState("short", 23, 2.5f);
    // A folder where the empty state's file would be: reading it would fail, so no read happens.
    fs::create_directories(tmp / "constants_bin" / "mimi_init_state" / "empty.bin");

    const MimiState state = loadMimiInitialState(tmp.path(), keys);
    // Each shape gets a tensor, whether or not a usable file was found.
    ASSERT_EQ(state.tensors.size(), 4u);
    // Index 5 is the last of the six values, so the copy reached the end of the tensor.
    EXPECT_EQ(state.tensors.at("exact")->value(5), 1.5);
    for (const char* zero : {"short", "absent"})
        for (std::int64_t k = 0; k < state.tensors.at(zero)->count(); ++k)
            EXPECT_EQ(state.tensors.at(zero)->value(k), 0.0) << zero;
    EXPECT_EQ(state.tensors.at("empty")->shape(), (std::vector<std::int64_t>{0, 5}));
    EXPECT_EQ(state.tensors.at("empty")->count(), 0);
    EXPECT_EQ(logs.count("WARN PocketTtsSynthesizer: Mimi initial state short.bin has 23 bytes, expected 24; "
                         "starting it from zeros"),
              1u);
}

// The pack's decoder: sample j = latent[j mod 32] + upsample_partial[0], and the state moves on by its
// per-state steps.
TEST_F(PocketTtsMimiTest, AStepDecodesTheLatentAndMovesTheStateOn) {
    const auto model = decoder();
    const PocketTtsMimiKeys keys = PocketTtsMimiKeys::discover(*model);
    // No state files were written in this test, so the tensors start at zero.
    MimiState state = loadMimiInitialState(tmp.path(), keys);
    // This pointer keeps the first array alive after the state has dropped it, so its contents can
    // still be checked below.
    const auto before = state.tensors.at("upsample_partial");
    const std::vector<float> latent = latentRamp();
    for (int step = 0; step < 2; ++step) {
        const std::vector<float> samples = runMimiDecoder(latent, state, *model, keys);
        ASSERT_EQ(samples.size(), 1920u);
        // latent[0] is 0, so this sample is upsample_partial[0] alone: 0 in the first step and 1
        // in the second, which proves that the state was carried over.
        EXPECT_EQ(samples[0], static_cast<float>(step));
        // 1919 mod 32 is 31, so the last sample repeats the last latent value.
        EXPECT_EQ(samples[1919], latent[31] + static_cast<float>(step));
    }
    // The state holds the decoder's own new arrays; the array the first step was fed is untouched.
    EXPECT_NE(state.tensors.at("upsample_partial"), before);
    EXPECT_EQ(before->value(0), 0.0);
    EXPECT_EQ(state.tensors.at("upsample_partial")->value(0), 2.0);
    // Two steps have brought this state to 10 and upsample_partial to 2, so a mix-up between the
    // two would show.
    EXPECT_EQ(state.tensors.at("conv_final_prev")->value(0), 10.0);
}

TEST_F(PocketTtsMimiTest, HalfPrecisionAudioIsConvertedAndShortAudioRefused) {
    const auto half = decoder(true);
    const PocketTtsMimiKeys keys = PocketTtsMimiKeys::discover(*half);
    MimiState state = loadMimiInitialState(tmp.path(), keys);
    // The samples come back as float although the model's audio is half precision; the conversion
    // happens in readFloatArray.
    const std::vector<float> samples = runMimiDecoder(latentRamp(), state, *half, keys);
    EXPECT_EQ(samples[1919], 0.31005859375f);  // 0.31 as the nearest half-precision value

    // The keys of the full-width decoder are reused on purpose: discover would refuse the
    // 960-sample model for lack of a [1, 1, 1920] output, and the length check in runMimiDecoder
    // would never be reached.
    PocketTtsMimiKeys shortKeys = keys;
    const auto cut = decoder(false, 960);
    MimiState fresh = loadMimiInitialState(tmp.path(), shortKeys);
    EXPECT_EQ(failure([&] { runMimiDecoder(latentRamp(), fresh, *cut, shortKeys); }),
              "mimi_decoder output var_1941 has 960 values, expected at least 1920");
}

TEST_F(PocketTtsMimiTest, MissingTensorsAndOutputsAreNamed) {
    const auto model = decoder();
    const PocketTtsMimiKeys keys = PocketTtsMimiKeys::discover(*model);
    MimiState state = loadMimiInitialState(tmp.path(), keys);
    // The copy has its own map, so erasing an entry leaves `state` whole for the cases below.
    MimiState lacking = state;
    lacking.tensors.erase("conv0_first");
    EXPECT_EQ(failure([&] { runMimiDecoder(latentRamp(), lacking, *model, keys); }),
              "Mimi state missing tensor 'conv0_first'");

    PocketTtsMimiKeys noAudio = keys;
    // A name the model does not return, so the prediction succeeds and the lookup of the audio
    // fails.
    noAudio.audioOutput = "audio";
    MimiState kept = state;
    EXPECT_EQ(failure([&] { runMimiDecoder(latentRamp(), kept, *model, noAudio); }),
              "Missing Mimi audio output");
    // The maps hold shared pointers, so equality means the very same arrays: the failed call
    // replaced none of them.
    EXPECT_EQ(kept.tensors, state.tensors);

    PocketTtsMimiKeys noState = keys;
    noState.stateMapping.back().output = "var_9999";
    // The expected input name is read from the mapping, so the test does not depend on which state
    // the decoder lists last.
    const std::string last = noState.stateMapping.back().input;
    EXPECT_EQ(failure([&] { runMimiDecoder(latentRamp(), kept, *model, noState); }),
              "Missing Mimi state output: var_9999 (for " + last + ")");
    // The latent's length is checked before the state is looked at, so it does not matter what the
    // earlier calls left in `kept`.
    EXPECT_EQ(failure([&] { runMimiDecoder(std::vector<float>(31), kept, *model, keys); }),
              "Mimi decoder latent has 31 values, expected 32");
}

// A decoder without streaming state gets "latent" only, and the state stays empty.
TEST_F(PocketTtsMimiTest, ADecoderWithoutStateGetsTheLatentOnly) {
    namespace mil = testing::lfm3::mil;
    testing::BundleWriter writer(tmp / "stateless.mlmodelc");
    // The program reshapes the latent to [1, 1, 32] and repeats it 60 times along the last axis,
    // which gives the 1920 samples of a frame.
    std::string body = mil::statement(mil::f32("1, 1, 32"), "l3",
                                      "reshape(x = latent, shape = " + mil::ints({1, 1, 32}) + ")");
    body +=
        mil::statement(mil::f32("1, 1, 1920"), "audio", "tile(x = l3, reps = " + mil::ints({1, 1, 60}) + ")");
    writer.program("program(1.3)\n{\n    func main<ios18>(" + mil::f32("1, 32") + " latent) {\n" + body +
                   "    } -> (audio);\n}\n");
    writer.write();
    const auto model = MLModel::load(writer.path());
    // The keys are filled in by hand; without state shapes the loader has nothing to create and
    // looks for no files.
    PocketTtsMimiKeys keys;
    keys.audioOutput = "audio";
    MimiState state = loadMimiInitialState(tmp.path(), keys);
    EXPECT_TRUE(state.tensors.empty());
    // Sample 33 falls in the second repeat, at 33 mod 32 = 1, and latent[1] is 0.01.
    EXPECT_EQ(runMimiDecoder(latentRamp(), state, *model, keys)[33], 0.01f);
    EXPECT_TRUE(state.tensors.empty());
}

// The state keeps the array the decoder returned, whatever its data type: here a half-precision
// successor of a single-precision state, which a copy into the input's type would have turned back.
TEST_F(PocketTtsMimiTest, TheStateHoldsTheDecodersOwnArrays) {
    namespace mil = testing::lfm3::mil;
    testing::BundleWriter writer(tmp / "halfstate.mlmodelc");
    std::string body = mil::statement(mil::f32("1, 1, 32"), "l3",
                                      "reshape(x = latent, shape = " + mil::ints({1, 1, 32}) + ")");
    body +=
        mil::statement(mil::f32("1, 1, 1920"), "audio", "tile(x = l3, reps = " + mil::ints({1, 1, 60}) + ")");
    // The successor is the old state plus one, computed in single precision and then cast, so the
    // output differs from the input in data type but not in shape.
    body += mil::statement(mil::f32("1, 4"), "next", "add(x = conv0_prev, y = fp32(1))");
    body += mil::statement(mil::f16("1, 4"), "var_5", "cast(x = next, dtype = string(\"fp16\"))");
    writer.program("program(1.3)\n{\n    func main<ios18>(" + mil::f32("1, 32") + " latent, " +
                   mil::f32("1, 4") + " conv0_prev) {\n" + body + "    } -> (audio, var_5);\n}\n");
    writer.write();
    const auto model = MLModel::load(writer.path());
    const PocketTtsMimiKeys keys = PocketTtsMimiKeys::discover(*model);
    // The output's name matches no input, so the pair is made by the shape [1, 4].
    ASSERT_EQ(keys.stateMapping, (std::vector<PocketTtsMimiKeys::StatePair>{{"conv0_prev", "var_5"}}));
    // The loader creates float32 tensors, so a float16 array found after the step can only have
    // come from the model.
    MimiState state = loadMimiInitialState(tmp.path(), keys);
    runMimiDecoder(latentRamp(), state, *model, keys);
    const auto& next = state.tensors.at("conv0_prev");
    EXPECT_EQ(next->dataType(), MLMultiArrayDataType::float16);
    // The state started at zero, so one step gives 1 in each element; index 3 is the last of the
    // four.
    EXPECT_EQ(next->value(3), 1.0);
}

}  // namespace
}  // namespace aurelon::PocketTtsSynthesizer
