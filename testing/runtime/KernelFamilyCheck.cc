// A test program run with VOXTIL_KERNELS set (the kernel family its kernels may use at most, see
// platform/accelerate/Isa.h) fails at once when the name is no family's, and skips every test when
// this processor does not run that family. The reruns ctest makes of the kernel tests once per family
// (VOXTIL_KERNELS_RERUN set) also skip the processor's widest family, which the ordinary run covers.
// gtest reports a program whose global set-up skipped as passed, so the message carries gtest's own
// skip marker, by which ctest counts it as skipped. Kept out of the *.cpp glob, like
// SanitizerDefaults.cc, so it is linked into test programs only.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/accelerate/Isa.h"

namespace {

constexpr const char* kSkipped = "[  SKIPPED ] ";

class KernelFamilyCheck : public ::testing::Environment {
public:
    void SetUp() override {
        using namespace platform::accelerate;
        const char* named = std::getenv("VOXTIL_KERNELS");
        if (named == nullptr || *named == '\0') return;
        const auto family = kernelFamilyNamed(named);
        ASSERT_TRUE(family.has_value()) << "VOXTIL_KERNELS names no kernel family: " << named;
        if (!processorRuns(*family))
            GTEST_SKIP() << kSkipped << "this processor does not run the " << named << " kernels";
        const char* rerun = std::getenv("VOXTIL_KERNELS_RERUN");
        if (rerun != nullptr && *rerun != '\0' && *family == widestKernelFamily())
            GTEST_SKIP() << kSkipped << "the " << named
                         << " kernels are this processor's widest: the ordinary run covers them";
    }
};

[[maybe_unused]] ::testing::Environment* const check =
    ::testing::AddGlobalTestEnvironment(new KernelFamilyCheck);

}  // namespace
