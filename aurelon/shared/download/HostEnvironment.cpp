/*
 * Builds a one-line description of the Linux machine from /proc/cpuinfo and ProcessInfo, and logs
 * it at most once per process.
 */
#include "aurelon/shared/download/HostEnvironment.h"

#include <atomic>
#include <cstdio>
#include <fstream>

#include "aurelon/shared/AppLogger.h"
#include "platform/foundation/ProcessInfo.h"

namespace aurelon {

namespace {

std::string cpuModel() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("model name", 0) == 0) {
            const auto colon = line.find(':');
            if (colon != std::string::npos) {
                std::string value = line.substr(colon + 1);
                // A value made only of blanks is erased whole, because the search then returns
                // npos, and the scan moves on to the next matching line.
                value.erase(0, value.find_first_not_of(" \t"));
                if (!value.empty()) return value;
            }
        }
    }
    return "UnknownChip";
}

// Divides by powers of ten and rounds to a whole number: 16,768,000,000 bytes gives "17 GB".
std::string memoryText(std::uint64_t bytes) {
    char text[32];
    std::snprintf(text, sizeof text, "%.0f GB", static_cast<double>(bytes) / 1e9);
    return text;
}

}  // namespace

std::string HostEnvironment::summary() {
    using platform::foundation::ProcessInfo;
    return "Linux " + ProcessInfo::kernelRelease() + ", arch=" + ProcessInfo::machine() + ", chip=" + cpuModel() +
           ", cores=" + std::to_string(ProcessInfo::activeProcessorCount()) + "/" +
           std::to_string(ProcessInfo::processorCount()) + ", mem=" + memoryText(ProcessInfo::physicalMemory()) +
           ", rosetta=false";
}

void HostEnvironment::logOnce(const AppLogger& logger) {
    static std::atomic<bool> logged{false};
    // The exchange sets the flag and returns its old value in one step, so of several threads
    // arriving together only one logs.
    if (logged.exchange(true)) return;
    logger.info("Host environment: " + summary());
}

}  // namespace aurelon
