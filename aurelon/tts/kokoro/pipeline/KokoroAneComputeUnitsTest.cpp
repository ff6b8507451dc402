#include "aurelon/tts/kokoro/pipeline/KokoroAneComputeUnits.h"

#include <gtest/gtest.h>

#include "platform/foundation/ProcessInfo.h"

namespace aurelon {
namespace {

using CU = KokoroAneComputeUnits;
using Units = platform::coreml::MLComputeUnits;
using platform::foundation::OperatingSystemVersion;
using platform::foundation::ProcessInfo;

constexpr Units ane = Units::cpuAndNeuralEngine, cpu = Units::cpuOnly, gpu = Units::cpuAndGPU;

// Sets the system version for one test and restores the fixed one.
class ScopedSystemVersion {
public:
    explicit ScopedSystemVersion(int major) {
        ProcessInfo::setOperatingSystemVersion(OperatingSystemVersion{major, 0, 0});
    }
    ~ScopedSystemVersion() { ProcessInfo::setOperatingSystemVersion(std::nullopt); }
};

TEST(KokoroAneComputeUnitsTest, NamedValuesPutEachStageOnItsUnits) {
    EXPECT_EQ(CU::aneTailGpu(), CU(ane, cpu, ane, ane, gpu, ane, gpu));
    EXPECT_EQ(CU::aneTailCpu(), CU(ane, cpu, ane, ane, cpu, ane, cpu));
    EXPECT_EQ(CU::allAne(), CU(ane, ane, ane, ane, ane, ane, ane));
    EXPECT_EQ(CU::cpuAndGpu(), CU(gpu, gpu, gpu, gpu, gpu, gpu, gpu));
    EXPECT_EQ(CU::cpuOnly(), CU(cpu, cpu, cpu, cpu, cpu, cpu, cpu));
    // Equality compares every field, the last one included.
    CU units = CU::aneTailCpu();
    units.tail = gpu;
    EXPECT_NE(units, CU::aneTailCpu());
    const CU mixed(Units::all, cpu, gpu, ane, cpu, gpu, Units::all);
    const Units expected[] = {Units::all, cpu, gpu, ane, cpu, gpu, Units::all};
    for (const KokoroAneStage stage : KokoroAneStage::allCases())
        EXPECT_EQ(mixed.units(stage), expected[stage.value()]) << stage.rawValue();
}

// The default follows the system version at every read: noise and tail on the GPU before 27, on the
// CPU from 27 on (the fixed version of this platform).
TEST(KokoroAneComputeUnitsTest, DefaultFollowsTheSystemVersion) {
    EXPECT_EQ(CU::defaultUnits(), CU::aneTailCpu());
    {
        ScopedSystemVersion version(26);
        EXPECT_EQ(CU::defaultUnits(), CU::aneTailGpu());
        EXPECT_EQ(CU(TtsComputeUnitPreset::default_), CU::aneTailGpu());
    }
    {
        ScopedSystemVersion version(27);
        EXPECT_EQ(CU(TtsComputeUnitPreset::default_), CU::aneTailCpu());
    }
}

TEST(KokoroAneComputeUnitsTest, PresetsGiveTheirUnitsAndNoneGivesTheCpuTail) {
    ScopedSystemVersion version(26);
    EXPECT_EQ(CU(TtsComputeUnitPreset::allAne), CU::allAne());
    EXPECT_EQ(CU(TtsComputeUnitPreset::cpuAndGpu), CU::cpuAndGpu());
    EXPECT_EQ(CU(TtsComputeUnitPreset::cpuOnly), CU::cpuOnly());
    EXPECT_EQ(CU(TtsComputeUnitPreset::aneTailGpu), CU::aneTailGpu());
    for (const TtsComputeUnitPreset preset : TtsComputeUnitPreset::allCases()) {
        EXPECT_NE(CU(preset), CU::aneTailCpu()) << preset.rawValue();
        // The uniform presets agree with the preset's own account of its units.
        if (const auto uniform = preset.uniformUnits()) {
            for (const KokoroAneStage stage : KokoroAneStage::allCases()) {
                EXPECT_EQ(CU(preset).units(stage), *uniform);
            }
        }
    }
}

}  // namespace
}  // namespace aurelon
