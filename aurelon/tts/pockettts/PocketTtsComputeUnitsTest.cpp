/*
 * Checks how compute-unit choices resolve, compare, hash and print. The `with` helper builds a
 * value with a single field set, which the resolution table and the equality test both use to
 * isolate one field. The tests need no models or devices, since they only handle plain values.
 */
#include "aurelon/tts/pockettts/PocketTtsComputeUnits.h"

#include <gtest/gtest.h>

#include <unordered_set>

namespace aurelon {
namespace {

using platform::coreml::MLComputeUnits;
using Resolved = PocketTtsComputeUnits::Resolved;

// The pointer to member picks the field at run time, so one helper serves all five optionals; the
// other four stay absent.
PocketTtsComputeUnits with(std::optional<MLComputeUnits> PocketTtsComputeUnits::*field,
                           MLComputeUnits units) {
    PocketTtsComputeUnits out;
    out.*field = units;
    return out;
}

TEST(PocketTtsComputeUnitsTest, PresetsResolvePerPlacement) {
    struct Case {
        const char* name;
        PocketTtsComputeUnits units;
        PocketTtsModelPlacement placement;
        Resolved resolved;
    };
    const auto all = MLComputeUnits::all, cpu = MLComputeUnits::cpuOnly, gpu = MLComputeUnits::cpuAndGPU,
               ne = MLComputeUnits::cpuAndNeuralEngine;
    // The expected values are in the order conditioner, flow LM, flow decoder, Mimi decoder. The
    // first three rows differ only in placement, and only `ane` moves the flow LM to the Neural
    // Engine. The last row sets the flow decoder alone and shows the other three still taking
    // their defaults.
    const Case cases[] = {
        {"default on ane",
         PocketTtsComputeUnits::default_(),
         PocketTtsModelPlacement::ane,
         {all, ne, all, cpu}},
        {"default on gpu",
         PocketTtsComputeUnits::default_(),
         PocketTtsModelPlacement::gpu,
         {all, all, all, cpu}},
        {"default on ane-state",
         PocketTtsComputeUnits::default_(),
         PocketTtsModelPlacement::aneState,
         {all, all, all, cpu}},
        {"avoid the Neural Engine",
         PocketTtsComputeUnits::avoidNeuralEngine(),
         PocketTtsModelPlacement::ane,
         {gpu, gpu, gpu, cpu}},
        {"uniform CPU",
         PocketTtsComputeUnits::uniform(cpu),
         PocketTtsModelPlacement::ane,
         {cpu, cpu, cpu, cpu}},
        {"one field set",
         with(&PocketTtsComputeUnits::flowDecoder, gpu),
         PocketTtsModelPlacement::ane,
         {all, ne, gpu, cpu}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.units.resolved(c.placement), c.resolved);
    }
    // `Resolved` leaves out the Mimi encoder, so the table cannot cover it and the presets are
    // read directly.
    EXPECT_EQ(PocketTtsComputeUnits::avoidNeuralEngine().mimiEncoder, gpu);
    EXPECT_EQ(PocketTtsComputeUnits::uniform(ne).mimiEncoder, ne);
    EXPECT_EQ(PocketTtsComputeUnits::default_().mimiEncoder, std::nullopt);
}

TEST(PocketTtsComputeUnitsTest, AnAbsentFieldDiffersFromEveryValueInEqualityAndHash) {
    const PocketTtsComputeUnits absent;
    // Raw value 0 is the case most easily confused with an absent field; the tag bit in the hash
    // keeps the two apart.
    for (int raw : {0, 1, 2, 3}) {
        const auto units = static_cast<MLComputeUnits>(raw);
        SCOPED_TRACE(raw);
        const PocketTtsComputeUnits set = with(&PocketTtsComputeUnits::flowLM, units);
        EXPECT_NE(absent, set);
        EXPECT_NE(absent.hashValue(), set.hashValue());
        EXPECT_EQ(set, with(&PocketTtsComputeUnits::flowLM, units));
        EXPECT_EQ(std::hash<PocketTtsComputeUnits>{}(set),
                  with(&PocketTtsComputeUnits::flowLM, units).hashValue());
    }
    // The field matters, not only the values.
    EXPECT_NE(with(&PocketTtsComputeUnits::conditioner, MLComputeUnits::cpuOnly),
              with(&PocketTtsComputeUnits::flowLM, MLComputeUnits::cpuOnly));
    // Building the set exercises the `std::hash` specialisation together with `operator==`. A size
    // of 4 means no two presets compare equal, as an equal one would have been dropped.
    const std::unordered_set<PocketTtsComputeUnits> presets{
        PocketTtsComputeUnits::default_(), PocketTtsComputeUnits::avoidNeuralEngine(),
        PocketTtsComputeUnits::uniform(MLComputeUnits::cpuOnly),
        PocketTtsComputeUnits::uniform(MLComputeUnits::all)};
    EXPECT_EQ(presets.size(), 4u);
}

TEST(PocketTtsComputeUnitsTest, LabelsNameKnownAndUnknownUnits) {
    EXPECT_EQ(pocketTtsLabel(MLComputeUnits::cpuOnly), "cpuOnly");
    EXPECT_EQ(pocketTtsLabel(MLComputeUnits::cpuAndGPU), "cpuAndGPU");
    EXPECT_EQ(pocketTtsLabel(MLComputeUnits::all), "all");
    EXPECT_EQ(pocketTtsLabel(MLComputeUnits::cpuAndNeuralEngine), "cpuAndNeuralEngine");
    // 7 lies outside the named range 0 to 3, so the number itself must appear in the label.
    EXPECT_EQ(pocketTtsLabel(static_cast<MLComputeUnits>(7)), "unknown(7)");
}

}  // namespace
}  // namespace aurelon
