/*
 * Checks the generated Silero models by running predictions on them. The scripted model is
 * compared with exact hand-computed numbers, once written as a bundle and once compiled from its
 * package, so both writers must agree. The random-weight model has no known answer, so its test
 * checks the output range, the state's size and that the state changed.
 */
#include "testing/vad/VadModels.h"

#include <gtest/gtest.h>

#include "platform/coreml/MLModel.h"
#include "testing/TemporaryDirectory.h"
#include "testing/coreml/ProgramRunner.h"

namespace testing::vad {
namespace {

using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureValue;

// Fills each state with a single value, so a test can tell hidden from cell in the outputs. The
// input must hold 64 context values followed by 4,096 samples.
std::shared_ptr<platform::coreml::MLFeatureProvider> runSilero(const platform::coreml::MLModel& model,
                                                               const std::vector<float>& input, float hidden,
                                                               float cell) {
    return model.prediction(MLDictionaryFeatureProvider(
        {{"audio_input", MLFeatureValue(makeArray({1, 4160}, input))},
         {"hidden_state", MLFeatureValue(makeArray({1, 128}, std::vector<float>(128, hidden)))},
         {"cell_state", MLFeatureValue(makeArray({1, 128}, std::vector<float>(128, cell)))}}));
}

TEST(VadModelsTest, TheScriptedSileroModelScoresTheChunkMeanAndEchoesItsState) {
    TemporaryDirectory tmp{"voxtil-vad-models"};
    writeSileroBundle(tmp / "silero.mlmodelc");
    writeSileroPackage(tmp / "packaged.mlpackage");
    const auto compiled = platform::coreml::MLModel::compileModel(tmp / "packaged.mlpackage");
    for (const auto& path : {tmp / "silero.mlmodelc", compiled}) {
        SCOPED_TRACE(path.string());
        const auto model = platform::coreml::MLModel::load(path);
        // Context of 7s (ignored by the score), a chunk of 0.25 and 0.75 halves.
        std::vector<float> input(64, 7.0f);
        // The score is (2048 * 0.25 + 2048 * 0.75) / 4096 = 0.5; counting the 64 sevens too would
        // give 2496 / 4160 = 0.6.
        input.insert(input.end(), 2048, 0.25f);
        input.insert(input.end(), 2048, 0.75f);
        const auto out = runSilero(*model, input, 2.0f, 5.0f);
        EXPECT_EQ(ProgramRunner::values(*out, "vad_output"), std::vector<float>{0.5f});
        const auto hidden = ProgramRunner::values(*out, "new_hidden_state");
        EXPECT_EQ(std::vector<float>(hidden.begin(), hidden.begin() + 64), std::vector<float>(64, 7.0f));
        EXPECT_EQ(std::vector<float>(hidden.begin() + 64, hidden.end()), std::vector<float>(64, 3.0f));
        EXPECT_EQ(ProgramRunner::values(*out, "new_cell_state"), std::vector<float>(128, 6.0f));
    }
    // Must come after the loop, which loads from this folder; a failed EXPECT doesn't end the
    // test, so it is still reached then.
    std::filesystem::remove_all(compiled.parent_path());
}

TEST(VadModelsTest, TheRealisticSileroModelRunsWithTheDetectorsInterface) {
    TemporaryDirectory tmp{"voxtil-vad-models"};
    writeRealisticSileroBundle(tmp / "silero.mlmodelc");
    const auto model = platform::coreml::MLModel::load(tmp / "silero.mlmodelc");
    const auto out = runSilero(*model, randomValues(4160, 3, -0.3f, 0.3f), 0.0f, 0.0f);
    const float p = ProgramRunner::values(*out, "vad_output").front();
    // In float the sigmoid of a large input rounds to exactly 1, so the strict bounds also reject
    // a saturated output.
    EXPECT_GT(p, 0.0f);
    EXPECT_LT(p, 1.0f);
    const auto hidden = ProgramRunner::values(*out, "new_hidden_state");
    ASSERT_EQ(hidden.size(), 128u);
    // The states went in as zeros, so a model that merely passed them through would fail here.
    EXPECT_NE(hidden, std::vector<float>(128, 0.0f));
}

}  // namespace
}  // namespace testing::vad
