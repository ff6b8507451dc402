/*
 * Checks the preset table from both sides: which words and raw values parse, and what each preset
 * reports back. The parsing tests cover case, stray spaces and values of the wrong kind; the last
 * test walks all presets in order, so a row out of step with the enum shows up there.
 */
#include "aurelon/tts/shared/TtsComputeUnitPreset.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

#include "platform/coreml/MLModelConfiguration.h"

namespace aurelon {
namespace {

using platform::coreml::MLComputeUnits;
using Preset = TtsComputeUnitPreset;

TEST(TtsComputeUnitPresetTest, CommandLineWordsAreMatchedAfterLowerCasingOnly) {
    struct Case {
        std::string word;
        std::optional<Preset> preset;
    };
    // "AneTailGpu" lowers to "anetailgpu", which is an accepted word, but "allAne" lowers to
    // "allane", which is not: a raw value is not automatically a command-line word.
    const Case cases[] = {
        {"ANE", Preset::allAne},
        {"neural-engine", Preset::allAne},
        {"M5", Preset::aneTailGpu},
        {"m5", Preset::aneTailGpu},
        {"AneTailGpu", Preset::aneTailGpu},
        {"GPU", Preset::cpuAndGpu},
        {"CpuAndGpu", Preset::cpuAndGpu},
        {"cpu", Preset::cpuOnly},
        {"Default", Preset::default_},
        {"cpu_only", std::nullopt},
        {" cpu", std::nullopt},
        {"cpu ", std::nullopt},
        {"", std::nullopt},
        {"allAne", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("'" + c.word + "'");
        EXPECT_EQ(Preset::fromCliValue(c.word), c.preset);
    }
}

TEST(TtsComputeUnitPresetTest, RawValuesAreCaseSensitive) {
    EXPECT_EQ(Preset::fromRawValue("allAne"), Preset(Preset::allAne));
    EXPECT_EQ(Preset::fromRawValue("default"), Preset(Preset::default_));
    EXPECT_EQ(Preset::fromRawValue("allane"), std::nullopt);
    EXPECT_EQ(Preset::fromRawValue("all-ane"), std::nullopt);
}

TEST(TtsComputeUnitPresetTest, EveryPresetRoundTripsAndSaysWhereItsStagesRun) {
    struct Case {
        Preset preset;
        std::string rawValue;
        std::string cliValue;
        std::optional<MLComputeUnits> units;
    };
    const Case cases[] = {
        {Preset::default_, "default", "default", std::nullopt},
        {Preset::allAne, "allAne", "all-ane", MLComputeUnits::cpuAndNeuralEngine},
        {Preset::cpuAndGpu, "cpuAndGpu", "cpu-and-gpu", MLComputeUnits::cpuAndGPU},
        {Preset::cpuOnly, "cpuOnly", "cpu-only", MLComputeUnits::cpuOnly},
        {Preset::aneTailGpu, "aneTailGpu", "ane-tail-gpu", std::nullopt},
    };
    // A fatal check, because the loop below indexes allCases() with the positions of this table
    // and would read past its end if it were shorter.
    ASSERT_EQ(Preset::allCases().size(), std::size(cases));
    // Uses the std::hash specialisation from the header; five distinct presets must leave five
    // elements.
    std::unordered_set<Preset> seen;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.rawValue);
        EXPECT_EQ(Preset::allCases()[i], c.preset);
        EXPECT_EQ(c.preset.rawValue(), c.rawValue);
        EXPECT_EQ(c.preset.cliValue(), c.cliValue);
        // Parsing a preset's own word must lead back to that preset, so no earlier row may accept
        // the same word.
        EXPECT_EQ(Preset::fromCliValue(c.preset.cliValue()), c.preset);
        EXPECT_EQ(Preset::fromRawValue(c.preset.rawValue()), c.preset);
        EXPECT_EQ(c.preset.uniformUnits(), c.units);
        seen.insert(c.preset);
    }
    EXPECT_EQ(seen.size(), std::size(cases));
}

}  // namespace
}  // namespace aurelon
