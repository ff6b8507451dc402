#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "aurelon/shared/AppLogger.h"

namespace aurelon {

// Describes the machine in one line and probes the process's memory, so every log of a model run
// starts with the environment it ran in.
class SystemInfo {
public:
    static constexpr bool isAppleSilicon = false;
    static constexpr bool isIntelMac = false;

    // "Linux 6.1.0-18-amd64, arch=x86_64, chip=<cpu model>, cores=8/8, mem=16 GB, rosetta=false"
    static std::string summary();
    // A kernel value by its dotted name ("kernel.osrelease" reads /proc/sys/kernel/osrelease), up to
    // the first zero byte or line break. Nothing for unknown names, empty values and failed reads.
    static std::optional<std::string> sysctlString(const std::string& name);
    // Logs "Host environment: " + summary() at info level, once per process, through the logger of
    // whichever component asks first.
    static void logOnce(const AppLogger& logger);

    static std::optional<std::uint64_t> currentResidentMemoryBytes();
    static std::optional<std::uint64_t> peakResidentMemoryBytes();
    // Memory that belongs to this process alone (anonymous and shared-memory pages).
    static std::optional<std::uint64_t> currentPhysicalFootprintBytes();
    // The kernel keeps no separate high-water mark of that; the resident peak is the closest bound.
    static std::optional<std::uint64_t> peakPhysicalFootprintBytes();

    // The chip line from /proc/cpuinfo-style text, else the DMI product name, else "UnknownChip".
    static std::string chipName(const std::string& cpuinfo, const std::optional<std::string>& productName);
    // "16 GB", "512 MB", "1.5 GB": binary units as a memory size is usually shown.
    static std::string memoryText(std::uint64_t bytes);
    // Root of the kernel value tree; tests point it elsewhere.
    static void setSysctlRootForTesting(std::optional<std::filesystem::path> root);
    // Lets a test see the host line again.
    static void resetLogOnceForTesting();
};

}  // namespace aurelon
