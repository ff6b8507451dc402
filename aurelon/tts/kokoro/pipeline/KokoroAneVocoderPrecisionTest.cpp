/*
 * Pins the precision policy from the outside: which passes run float32, which units allow it at
 * all, how names and raw values map, and the exact log sentences. The expected values are written
 * out as literals, so a change to the threshold, a bundle name or the wording fails here. Compute
 * units outside the enum are covered along with the four named ones.
 */
#include "aurelon/tts/kokoro/pipeline/KokoroAneVocoderPrecision.h"

#include <gtest/gtest.h>

#include "platform/coreml/MLModelConfiguration.h"

namespace aurelon {
namespace {

using Precision = KokoroAneVocoderPrecision;
using Units = platform::coreml::MLComputeUnits;

// Spelled out instead of read from ModelNames, so a renamed bundle shows up as a failure.
const std::string kFp16 = "KokoroVocoder.mlmodelc";
const std::string kFp32 = "KokoroVocoder_v2.mlmodelc";

// The bundle each pass runs, by precision, vocoder units and length: fixed precisions ignore both,
// automatic keeps float16 on GPU routes and switches at 640 frames elsewhere.
TEST(KokoroAneVocoderPrecisionTest, PassChoiceFollowsThePolicyTable) {
    // The enum has int as its fixed underlying type, so casting 7 gives a valid value that equals
    // none of the enumerators.
    const Units unknown = static_cast<Units>(7);
    struct Case {
        Precision precision;
        Units units;
        int frames;
        bool float32;
    };
    // The fixed rows use units and lengths that would give the opposite answer under automatic,
    // such as float16 on cpuOnly at 2000 frames. The automatic rows sit on both sides of the
    // limit, 639 and 640.
    const Case cases[] = {
        {Precision::float16, Units::cpuOnly, 2000, false},
        {Precision::float16, Units::cpuAndNeuralEngine, 640, false},
        {Precision::float32, Units::cpuAndGPU, 1, true},
        {Precision::float32, Units::all, 639, true},
        {Precision::automatic, Units::cpuAndGPU, 2000, false},
        {Precision::automatic, Units::all, 640, false},
        {Precision::automatic, Units::cpuOnly, 639, false},
        {Precision::automatic, Units::cpuOnly, 640, true},
        {Precision::automatic, Units::cpuAndNeuralEngine, 639, false},
        {Precision::automatic, Units::cpuAndNeuralEngine, 640, true},
        {Precision::automatic, unknown, 639, false},
        {Precision::automatic, unknown, 1999, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.precision.rawValue()) + " " + std::to_string(static_cast<int>(c.units)) +
                     " " + std::to_string(c.frames));
        EXPECT_EQ(c.precision.usesFloat32(c.units, c.frames), c.float32);
        // A pass that runs float32 is one the precision may run float32 for.
        if (c.float32) {
            // Ties the two queries together: if mayRunFloat32 said no for a pass that usesFloat32
            // picks, a caller relying on the first would be unprepared for the second.
            EXPECT_TRUE(c.precision.mayRunFloat32(c.units));
        }
    }
    // The table's 639 and 640 rows probe the edge only while the constant has this value.
    EXPECT_EQ(Precision::float32Frames, 640);
}

TEST(KokoroAneVocoderPrecisionTest, MayRunFloat32OnlyOffTheGpuRoutesOrWhenAsked) {
    for (const Units units : {Units::cpuOnly, Units::cpuAndGPU, Units::all, Units::cpuAndNeuralEngine}) {
        SCOPED_TRACE(static_cast<int>(units));
        EXPECT_TRUE(Precision(Precision::float32).mayRunFloat32(units));
        EXPECT_FALSE(Precision(Precision::float16).mayRunFloat32(units));
        // The expectation is computed from the units, so automatic must say yes for cpuOnly and
        // cpuAndNeuralEngine and no for the other two.
        EXPECT_EQ(Precision(Precision::automatic).mayRunFloat32(units),
                  units != Units::cpuAndGPU && units != Units::all);
    }
    // An unknown route is treated as one that does not reach the GPU.
    EXPECT_TRUE(Precision(Precision::automatic).mayRunFloat32(static_cast<Units>(7)));
}

TEST(KokoroAneVocoderPrecisionTest, NamesBundlesAndRawValues) {
    EXPECT_EQ(Precision(Precision::automatic).bundleName(), kFp16);
    EXPECT_EQ(Precision(Precision::float16).bundleName(), kFp16);
    EXPECT_EQ(Precision(Precision::float32).bundleName(), kFp32);
    // Round trip of each case; a failed parse gives nullopt, which compares unequal to the
    // precision and is reported as a mismatch.
    for (const Precision precision : Precision::allCases())
        EXPECT_EQ(Precision::fromRawValue(precision.rawValue()), precision);
    EXPECT_EQ(Precision::allCases().size(), 3u);
    // Matching is case sensitive, and abbreviations are not accepted.
    EXPECT_EQ(Precision::fromRawValue("Float32"), std::nullopt);
    EXPECT_EQ(Precision::fromRawValue("fp32"), std::nullopt);
}

TEST(KokoroAneVocoderPrecisionTest, LoadDescriptionsExplainTheChoice) {
    EXPECT_EQ(Precision(Precision::float16).loadDescription(Units::cpuOnly),
              "Vocoder precision float16 (KokoroVocoder.mlmodelc): requested by the caller");
    EXPECT_EQ(Precision(Precision::float32).loadDescription(Units::cpuAndGPU),
              "Vocoder precision float32 (KokoroVocoder_v2.mlmodelc): requested by the caller");
    EXPECT_EQ(Precision(Precision::automatic).loadDescription(Units::all),
              "Vocoder precision automatic -> float16 (KokoroVocoder.mlmodelc): the Vocoder's all route "
              "reaches the GPU");
    EXPECT_EQ(
        Precision(Precision::automatic).loadDescription(Units::cpuAndGPU),
        "Vocoder precision automatic -> float16 (KokoroVocoder.mlmodelc): the Vocoder's cpuAndGPU route "
        "reaches the GPU");
    // Builds the expected sentence for routes off the GPU, where the label is the one part that
    // varies.
    const auto perPass = [](const std::string& label) {
        return "Vocoder precision automatic: float16 (KokoroVocoder.mlmodelc) below 640 acoustic frames, "
               "float32 (KokoroVocoder_v2.mlmodelc) from there on, per pass: the Vocoder's " +
               label +
               " route runs the flexible fp16 graph on the Core ML CPU path, which corrupts the opening "
               "of long passes";
    };
    EXPECT_EQ(Precision(Precision::automatic).loadDescription(Units::cpuAndNeuralEngine),
              perPass("cpuAndNeuralEngine"));
    EXPECT_EQ(Precision(Precision::automatic).loadDescription(Units::cpuOnly), perPass("cpuOnly"));
    // A raw value without a name still gets the per-pass sentence, with its number in the label.
    EXPECT_EQ(Precision(Precision::automatic).loadDescription(static_cast<Units>(7)), perPass("unknown(7)"));
}

}  // namespace
}  // namespace aurelon
