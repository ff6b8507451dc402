/*
 * Loads tiny packs written to a temporary folder and checks which models each precision ends up
 * with and how a load fails. One fixture method writes a pack, with options that leave parts out,
 * and another loads a pack that must fail and hands back the message. The tests then cover the
 * complete pack in both forms, the order in which missing files are reported, and a stateful
 * bundle that lacks the fused function.
 */
#include <gtest/gtest.h>

#include "aurelon/tts/pockettts/PocketTTSError.h"
#include "aurelon/tts/pockettts/small/PocketTtsSmallModels.h"
#include "platform/coreml/MLModel.h"
#include "testing/TemporaryDirectory.h"
#include "testing/pockettts/SmallPackModels.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace tp = testing::pockettts;
using platform::coreml::MLComputeUnits;
using Precision = PocketTtsSmallMimiPrecision;

class PocketTtsSmallModelsTest : public ::testing::Test {
protected:
    fs::path write(const tp::SmallModelOptions& options = {}) {
        return tp::writeSmallPackWithModels(tp::SmallPack(tp::tinySmallPackDims()), folder / "pack", options);
    }
    // Returns the message of the expected modelNotFound error. A load that succeeds is recorded as
    // a failure and gives an empty string, and an error of another type is not caught here, so it
    // fails the test by itself.
    static std::string failureOf(const fs::path& pack, Precision precision) {
        try {
            PocketTtsSmallModels(pack, MLComputeUnits::all, precision);
        } catch (const PocketTTSError& error) {
            EXPECT_EQ(error.kind(), PocketTTSError::Kind::modelNotFound);
            return error.text();
        }
        ADD_FAILURE() << "loaded";
        return {};
    }

    testing::TemporaryDirectory folder{"voxtil-small-models"};
};

TEST_F(PocketTtsSmallModelsTest, EachFormLoadsItsFunctionsAndOnlyThose) {
    const fs::path pack = write();

    const PocketTtsSmallModels fused(pack, MLComputeUnits::cpuAndGPU, Precision::fp16Fused);
    EXPECT_EQ(fused.mimiPrecision, Precision::fp16Fused);
    EXPECT_EQ(fused.prefill->modelDescription().functionName, "prefill");
    EXPECT_EQ(fused.prefill->configuration().computeUnits, MLComputeUnits::cpuAndGPU);
    ASSERT_TRUE(fused.generateDecode);
    EXPECT_EQ(fused.generateDecode->modelDescription().functionName, "generate_decode");
    EXPECT_EQ(fused.generateDecode->configuration().computeUnits, MLComputeUnits::cpuAndGPU);
    EXPECT_FALSE(fused.generate);
    EXPECT_FALSE(fused.mimiDecoder);
    // This compares the pointers: the state has to come from the very model that generates frames,
    // not from a second load of the same function.
    EXPECT_EQ(fused.stateSource, fused.generateDecode);

    const PocketTtsSmallModels plain(pack, MLComputeUnits::all, Precision::fp32);
    EXPECT_EQ(plain.prefill->configuration().computeUnits, MLComputeUnits::all);
    ASSERT_TRUE(plain.generate);
    EXPECT_EQ(plain.generate->modelDescription().functionName, "generate");
    EXPECT_EQ(plain.generate->configuration().computeUnits, MLComputeUnits::all);
    ASSERT_TRUE(plain.mimiDecoder);
    // The decoder stays on the CPU whatever the caller asks for.
    EXPECT_EQ(plain.mimiDecoder->configuration().computeUnits, MLComputeUnits::cpuOnly);
    EXPECT_FALSE(plain.generateDecode);
    EXPECT_EQ(plain.stateSource, plain.generate);
}

TEST_F(PocketTtsSmallModelsTest, MissingFilesFailBeforeAnythingLoads) {
    // Without its decoder the pack still serves fp16Fused, which does not look for that file; only
    // fp32 must refuse it.
    const fs::path pack = write({.mimiDecoder = false});
    EXPECT_NO_THROW(PocketTtsSmallModels(pack, MLComputeUnits::all, Precision::fp16Fused));
    EXPECT_EQ(failureOf(pack, Precision::fp32),
              "mimi_decoder.mlmodelc missing in " + pack.string() +
                  " (needed for mimiPrecision .fp32; re-download the pack or use .fp16Fused)");

    // Without the stateful model the first message wins in both forms, decoder or not.
    const fs::path whole = write();
    // The decoder is still there at this point, so the message can only come from the check of the
    // stateful bundle.
    fs::remove_all(whole / "pocket_state.mlmodelc");
    for (const Precision precision : {Precision::fp16Fused, Precision::fp32})
        EXPECT_EQ(failureOf(whole, precision), "pocket_state.mlmodelc missing in " + whole.string());
    // With both bundles gone, fp32 would have two things to report, and the stateful one is
    // checked first.
    fs::remove_all(whole / "mimi_decoder.mlmodelc");
    EXPECT_EQ(failureOf(whole, Precision::fp32), "pocket_state.mlmodelc missing in " + whole.string());
}

TEST_F(PocketTtsSmallModelsTest, APackWithoutTheFusedFunctionFailsWithTheRuntimesError) {
    const fs::path pack = write({.generateDecode = false});
    // The fp32 form asks for "generate" alone, so it does not notice that the fused function is
    // absent.
    EXPECT_NO_THROW(PocketTtsSmallModels(pack, MLComputeUnits::all, Precision::fp32));
    try {
        PocketTtsSmallModels(pack, MLComputeUnits::all, Precision::fp16Fused);
        ADD_FAILURE() << "loaded";
    } catch (const PocketTTSError& error) {
        // The bundle exists, so the file checks pass and the error must be the runtime's own; a
        // PocketTTSError here would mean it had been replaced on the way out.
        ADD_FAILURE() << error.what();
    } catch (const platform::coreml::MLModelError& error) {
        EXPECT_NE(std::string(error.what()).find("generate_decode"), std::string::npos) << error.what();
    }
}

}  // namespace
}  // namespace aurelon
