#include "platform/accelerate/Isa.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/accelerate/PackedGemm.h"

namespace platform::accelerate {
namespace {

constexpr KernelFamily kFamilies[] = {KernelFamily::plain, KernelFamily::avx2, KernelFamily::avx512,
                                      KernelFamily::avx512fp16, KernelFamily::tileUnit};

TEST(IsaTest, FamiliesAreNamedBothWays) {
    for (const KernelFamily f : kFamilies) {
        SCOPED_TRACE(kernelFamilyName(f));
        EXPECT_EQ(kernelFamilyNamed(kernelFamilyName(f)), f);
    }
    for (const char* other : {"", "AVX2", "avx512f", "amx", "avx2 "}) EXPECT_FALSE(kernelFamilyNamed(other));
}

// The family in force is the widest the processor runs, capped by the one VOXTIL_KERNELS names (this
// program runs once per family under ctest), and everything that dispatches follows it.
TEST(IsaTest, KernelsFollowTheFamilyInForce) {
    EXPECT_TRUE(processorRuns(KernelFamily::plain));
    for (const KernelFamily f : kFamilies) {
        // A processor that runs a family runs the narrower vector families too.
        if (!processorRuns(f)) continue;
        EXPECT_TRUE(f <= KernelFamily::avx2 || processorRuns(KernelFamily::avx2)) << kernelFamilyName(f);
        EXPECT_TRUE(f <= KernelFamily::avx512 || processorRuns(KernelFamily::avx512)) << kernelFamilyName(f);
    }
    KernelFamily cap = KernelFamily::tileUnit;
    if (const char* named = std::getenv("VOXTIL_KERNELS"); named != nullptr && *named != '\0')
        cap = kernelFamilyNamed(named).value_or(KernelFamily::tileUnit);
    KernelFamily expected = KernelFamily::plain;
    for (const KernelFamily f : kFamilies)
        if (f <= cap && processorRuns(f)) expected = f;
    EXPECT_EQ(kernelFamily(), expected);
    EXPECT_LE(kernelFamily(), widestKernelFamily());
    for (const KernelFamily f : kFamilies) {
        SCOPED_TRACE(kernelFamilyName(f));
        EXPECT_EQ(kernelsUse(f), f <= expected && processorRuns(f));
    }
    // Worked out from the family in force, not from what dispatches, so a dispatch fault shows.
    const Isa isa = expected >= KernelFamily::avx512 ? Isa::avx512
                    : expected >= KernelFamily::avx2 ? Isa::avx2
                                                     : Isa::none;
    EXPECT_EQ(vectorIsa(), isa);
    EXPECT_EQ(PackedMatrix::available(), isa != Isa::none);
    EXPECT_EQ(PackedMatrix::tileUnitAvailable(), expected == KernelFamily::tileUnit);
    const float one = 1.0f;
    const auto packed = PackedMatrix::pack(&one, 1, 1, 1, false, PackedMatrix::Precision::float32);
    ASSERT_EQ(packed != nullptr, isa != Isa::none);
    if (packed) {
        EXPECT_EQ(packed->panelWidth(), isa == Isa::avx512 ? 32 : 16);
    }
}

}  // namespace
}  // namespace platform::accelerate
