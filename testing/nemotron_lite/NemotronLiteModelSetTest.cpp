/*
 * Writes scripted model sets into temporary folders, loads them through the Core ML wrapper and
 * compares their outputs with numbers worked out by hand, so that tests built on these sets can
 * rely on them. Each test owns its folder and writes the models it loads. The first test follows
 * values through the encoder and the CTC head, the second shows that added cost leaves the
 * encoder's states alone, and the third checks the sizes, byte order and names of the written
 * files.
 */
#include "testing/nemotron_lite/NemotronLiteModelSet.h"

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "platform/coreml/MLModel.h"
#include "testing/TemporaryDirectory.h"
#include "testing/coreml/ProgramRunner.h"

namespace testing::nemotron_lite {
namespace {

using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLModel;

// The numbers the recogniser's tests rely on, read straight from the scripted models.
TEST(NemotronLiteModelSetTest, StatesCarryTheWindowAndTheCtcHeadItsSteps) {
    TemporaryDirectory tmp{"voxtil-lite-set"};
    // The fp32 set written in this loop is loaded again below for the CTC head, so the folder is
    // made outside the loop.
    for (const bool fp16 : {false, true}) {
        SCOPED_TRACE(fp16);
        const auto set = tmp / (fp16 ? "fp16" : "fp32");
        // With 616 frames the channel stride differs from the 600 frames in use: channel 1 starts
        // at value 616, and a reader that assumed 600 would still be in channel 0.
        writeModelSet(set, {.fp16States = fp16, .statesFrames = 616});
        // Band b of frame f holds f for the first 24 frames (frame 8 therefore 8 in every band).
        std::vector<float> mel(128 * 4800, 0.0f);
        for (std::size_t b = 0; b < 128; ++b)
            for (std::size_t f = 0; f < 24; ++f) mel[b * 4800 + f] = static_cast<float>(f);
        const auto encoder = MLModel::load(set / "coreml" / "lite_encoder_w48.mlmodelc");
        const auto out = encoder->prediction(
            MLDictionaryFeatureProvider({{"mel", MLFeatureValue(makeArray({1, 128, 4800}, mel))},
                                         {"enc_len", MLFeatureValue(makeIntArray({1}, {3}))}}));
        EXPECT_EQ(ProgramRunner::shape(*out, "states"), (std::vector<std::int64_t>{1, 1280, 616}));
        const auto states = ProgramRunner::values(*out, "states");
        auto at = [&](std::size_t c, std::size_t t) { return states[c * 616 + t]; };
        // Frames 0 to 2 lie below the enc_len of 3 and hold t + c; whole numbers up to 1280 are
        // exact in half precision too, so no tolerance is needed.
        EXPECT_EQ(at(0, 2), 2.0f);
        EXPECT_EQ(at(1279, 1), 1280.0f);
        // The mean is 0.0575, where half-precision values lie about 3e-5 apart, hence the wider
        // tolerance for fp16.
        EXPECT_NEAR(at(1, 0), 276.0 / 4800.0, fp16 ? 1e-4 : 1e-7);  // (0 + ... + 23) / 4800
        EXPECT_EQ(at(2, 0), 3.0f);
        EXPECT_EQ(at(3, 1), 8.0f);
        EXPECT_EQ(at(3, 2), 16.0f);
        EXPECT_EQ(at(0, 3), 0.0f);  // from enc_len on
        EXPECT_EQ(at(1279, 3), 0.0f);
        EXPECT_EQ(at(5, 600), 0.0f);  // padding frames
    }

    // CTC head: probe ids from the last channel; script ids by window frame; blanks from enc_len on.
    std::vector<float> states(1280 * 600, 0.0f);
    // The shift by 7 keeps the window frame index apart from the place in the tensor: t = 0
    // carries v = 7 and t = 593 wraps to v = 0, so a head that used t itself would fail.
    for (std::size_t t = 0; t < 600; ++t) states[1279 * 600 + t] = static_cast<float>(1279 + (t + 7) % 600);
    const auto probe = MLModel::load(tmp / "fp32" / "coreml" / "lite_ctc_head_w48.mlmodelc");
    const auto ids = ProgramRunner::values(*probe->prediction(MLDictionaryFeatureProvider(
                                               {{"states", MLFeatureValue(makeArray({1, 1280, 600}, states))},
                                                {"enc_len", MLFeatureValue(makeIntArray({1}, {100}))}})),
                                           "token_ids");
    ASSERT_EQ(ids.size(), 1200u);
    EXPECT_EQ(ids[0], 7.0f);
    // Step 199 is t = 99, q = 1, with v = 106, so the id is 199 x 1024 + 106 = 203,882, which a
    // float holds exactly. Step 200 belongs to frame 100, the first at enc_len.
    EXPECT_EQ(ids[199], 199.0f * kProbeStep + 106.0f);
    EXPECT_EQ(ids[200], static_cast<float>(kBlank));

    // The filler 5 tells entries 14 and 15, the two steps of v = 7, from all others.
    std::vector<std::int32_t> script(1200, 5);
    script[14] = 300;
    script[15] = 301;
    writeCtcHead(tmp / "script", {.ctc = CtcMode::script, .script = script});
    const auto scripted = MLModel::load(tmp / "script" / "coreml" / "lite_ctc_head_w48.mlmodelc");
    const auto scriptIds = ProgramRunner::values(
        *scripted->prediction(
            MLDictionaryFeatureProvider({{"states", MLFeatureValue(makeArray({1, 1280, 600}, states))},
                                         {"enc_len", MLFeatureValue(makeIntArray({1}, {600}))}})),
        "token_ids");
    EXPECT_EQ(scriptIds[0], 300.0f);  // frame 0 reads window frame 7
    EXPECT_EQ(scriptIds[1], 301.0f);
    // Frame 1 has v = 8 and so reads script[16], a filler.
    EXPECT_EQ(scriptIds[2], 5.0f);
}

// A deep costly encoder reuses its twelve weights (the file stays small) and still gives the light
// encoder's states.
TEST(NemotronLiteModelSetTest, DeepCostlyEncoderReusesItsWeightsAndKeepsTheStates) {
    TemporaryDirectory tmp{"voxtil-lite-costly"};
    writeEncoder(tmp / "light");
    // Fourteen layers are two more than the twelve weights, so some weights have to serve twice.
    writeEncoder(tmp / "deep", {.realisticCost = true, .encoderCostLayers = 14});
    const auto deepBundle = tmp / "deep" / "coreml" / "lite_encoder_w48.mlmodelc";
    std::ifstream programFile(deepBundle / "model.mil");
    const std::string program((std::istreambuf_iterator<char>(programFile)),
                              std::istreambuf_iterator<char>());
    std::size_t linears = 0;
    for (auto at = program.find("linear("); at != std::string::npos; at = program.find("linear(", at + 1))
        ++linears;
    // Stored once each, the twelve weights take 78,643,200 bytes and the projection 5,242,880. A
    // thirteenth layer weight would bring that to 90,439,680 bytes, past the limit of 85,262,336
    // below.
    EXPECT_EQ(linears, 15u);  // the projection and 14 layers
    // 12 weights of 1280 x 1280 and the 1280 x 1024 projection, as 32-bit floats, plus headers.
    EXPECT_LT(std::filesystem::file_size(deepBundle / "weights" / "weight.bin"),
              13u * 1280u * 1280u * 4u + 65536u);

    std::vector<float> mel(128 * 4800);
    for (std::size_t i = 0; i < mel.size(); ++i) mel[i] = static_cast<float>(i % 97) * 0.01f;
    const auto run = [&](const std::string& name) {
        const auto model = MLModel::load(tmp / name / "coreml" / "lite_encoder_w48.mlmodelc");
        return ProgramRunner::values(*model->prediction(MLDictionaryFeatureProvider(
                                         {{"mel", MLFeatureValue(makeArray({1, 128, 4800}, mel))},
                                          {"enc_len", MLFeatureValue(makeIntArray({1}, {600}))}})),
                                     "states");
    };
    // The comparison is exact on purpose: the cost enters times zero, and an infinity or NaN in it
    // would make the product NaN, which equals nothing.
    EXPECT_EQ(run("deep"), run("light"));
}

TEST(NemotronLiteModelSetTest, AssetsHaveTheirSizesAndByteOrder) {
    TemporaryDirectory tmp{"voxtil-lite-assets"};
    writeModelSet(tmp / "set", {.packages = {"lite_ctc_head_w48"}});
    // 400 floats of 4 bytes each; the filter bank is 128 x 257 x 4.
    EXPECT_EQ(std::filesystem::file_size(tmp / "set" / "assets" / "mel_window.bin"), 1600u);
    EXPECT_EQ(std::filesystem::file_size(tmp / "set" / "assets" / "mel_filterbank.bin"), 131584u);
    EXPECT_TRUE(std::filesystem::exists(tmp / "set" / "coreml" / "lite_ctc_head_w48.mlpackage"));
    EXPECT_FALSE(std::filesystem::exists(tmp / "set" / "coreml" / "lite_ctc_head_w48.mlmodelc"));
    // 1.0f is 0x3F800000, stored low byte first. The length 4 is spelled out because the leading
    // zero byte would otherwise end the string at once.
    EXPECT_EQ(floatTableBytes({1.0f}), std::string("\x00\x00\x80\x3f", 4));
    const auto vocabulary = defaultVocabulary();
    ASSERT_EQ(vocabulary.size(), 23862u);
    EXPECT_EQ(vocabulary[300], "\xE2\x96\x81w300");
}

}  // namespace
}  // namespace testing::nemotron_lite
