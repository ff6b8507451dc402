/*
 * Checks the host line and the parts it is built from. The chip and memory text tests use fixed
 * input; the summary and the memory probes read the real machine, so they check only form and
 * rough bounds. The sysctl and logging tests replace process-wide state, the root and the log
 * sinks, and put the defaults back for the tests after them.
 */
#include "aurelon/shared/SystemInfo.h"

#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "platform/foundation/Regex.h"
#include "testing/TemporaryDirectory.h"

namespace aurelon {
namespace {

TEST(SystemInfoTest, ChipComesFromCpuinfoThenProductNameThenUnknown) {
    const std::string x86 = "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) CPU @ 2.20GHz\n";
    EXPECT_EQ(SystemInfo::chipName(x86, "Standard PC"), "Intel(R) Xeon(R) CPU @ 2.20GHz");
    // Neither line starts with a known key, so the product name is used.
    EXPECT_EQ(SystemInfo::chipName("processor : 0\nBogoMIPS : 50.00\n", "ThinkPad X13s"), "ThinkPad X13s");
    EXPECT_EQ(SystemInfo::chipName("", std::nullopt), "UnknownChip");
    EXPECT_EQ(SystemInfo::chipName("", "   "), "UnknownChip");
}

TEST(SystemInfoTest, SummaryLineHasEveryField) {
    // Only the chip may contain spaces, since the other fields come from single words or numbers.
    const platform::foundation::Regex format(
        "^Linux \\S+, arch=\\S+, chip=.+, cores=\\d+/\\d+, mem=[0-9.]+ (KB|MB|GB|TB), rosetta=false$");
    const std::string summary = SystemInfo::summary();
    EXPECT_TRUE(format.fullMatch(summary)) << summary;
}

TEST(SystemInfoTest, MemoryTextUsesBinaryUnits) {
    EXPECT_EQ(SystemInfo::memoryText(16ull << 30), "16 GB");
    EXPECT_EQ(SystemInfo::memoryText(3ull << 29), "1.5 GB");
    EXPECT_EQ(SystemInfo::memoryText(512ull << 20), "512 MB");
    EXPECT_EQ(SystemInfo::memoryText(100), "100 bytes");
}

TEST(SystemInfoTest, SysctlReadsDottedNamesAndRejectsTheRest) {
    testing::TemporaryDirectory tmp;
    tmp.write("kernel/osrelease", "6.1.0-test\n");
    tmp.write("kernel/empty", "");
    SystemInfo::setSysctlRootForTesting(tmp.path());
    EXPECT_EQ(SystemInfo::sysctlString("kernel.osrelease"), "6.1.0-test");
    // This file exists but is empty, the next one does not exist, and the third name is refused
    // before any read; all three look the same to the caller.
    EXPECT_EQ(SystemInfo::sysctlString("kernel.empty"), std::nullopt);
    EXPECT_EQ(SystemInfo::sysctlString("no.such.value"), std::nullopt);
    EXPECT_EQ(SystemInfo::sysctlString("../../etc/passwd"), std::nullopt);
    // Goes back to /proc/sys, so the next line asks the running kernel.
    SystemInfo::setSysctlRootForTesting(std::nullopt);
    EXPECT_TRUE(SystemInfo::sysctlString("kernel.ostype").has_value());
}

// At namespace scope because the sink that fills the list captures nothing.
std::mutex infoMutex;
std::vector<std::string> infoLines;

TEST(SystemInfoTest, HostLineIsLoggedOnceThroughTheFirstCaller) {
    AppLogger::Sinks sinks;
    sinks.writeSystemLog = [](AppLogger::Level level, std::string_view, std::string_view category,
                              std::string_view message) {
        std::lock_guard lock(infoMutex);
        if (level == AppLogger::Level::info) infoLines.push_back(std::string(category) + ": " + std::string(message));
    };
    sinks.systemLogEnabled = [](AppLogger::Level) { return true; };
    AppLogger::setSinks(sinks);
    // Something earlier in the process may have logged the line already; without this the list
    // could stay empty.
    SystemInfo::resetLogOnceForTesting();
    SystemInfo::logOnce(AppLogger("AsrManager"));
    SystemInfo::logOnce(AppLogger("CtcModels"));
    SystemInfo::logOnce(AppLogger("VadManager"));
    // Done before the assertions, because a failing ASSERT_EQ leaves the test at once and would
    // skip it.
    AppLogger::setSinks(AppLogger::defaultSinks());
    ASSERT_EQ(infoLines.size(), 1u);
    EXPECT_EQ(infoLines[0].rfind("AsrManager: Host environment: Linux ", 0), 0u);
}

TEST(SystemInfoTest, MemoryProbesAnswerOnLinux) {
    EXPECT_GT(SystemInfo::currentResidentMemoryBytes().value_or(0), 0u);
    // The values come from separate reads and can drift apart, so the peak only has to reach half
    // the current size.
    EXPECT_GE(SystemInfo::peakResidentMemoryBytes().value_or(0), SystemInfo::currentResidentMemoryBytes().value_or(0) / 2);
    EXPECT_TRUE(SystemInfo::currentPhysicalFootprintBytes().has_value());
}

}  // namespace
}  // namespace aurelon
