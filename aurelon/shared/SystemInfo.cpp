/*
 * Gathers facts about the host from /proc, /sys and ProcessInfo and joins them into one log line.
 * summary() hands the cpuinfo text and the DMI product name to chipName() and the memory size to
 * memoryText(); logOnce() logs the result and sets a flag that stops later calls. One mutex guards
 * that flag and the replaceable sysctl root, and is released before files are read or the logger
 * is called. The memory probes keep no state and read /proc/self/status on every call.
 */
#include "aurelon/shared/SystemInfo.h"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "aurelon/shared/DecimalText.h"
#include "platform/foundation/FileIO.h"
#include "platform/foundation/ProcessInfo.h"
#include "platform/foundation/Unicode.h"

namespace aurelon {
namespace {

using platform::foundation::ProcessInfo;

std::mutex stateMutex;
bool didLog = false;
std::optional<std::filesystem::path> sysctlRoot;

std::optional<std::string> firstLine(const std::filesystem::path& path) {
    auto text = platform::foundation::readFileIfPresent(path);
    if (!text) return std::nullopt;
    // The length 2 is needed to get the zero byte into the set; built from the bare literal, the
    // string would end at that byte and be empty. If neither character occurs, the whole text is
    // taken.
    const auto end = text->find_first_of(std::string("\0\n", 2));
    std::string value = text->substr(0, end);
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back()))) value.pop_back();
    // A file holding only white space counts as having no value, the same as a missing one.
    if (value.empty()) return std::nullopt;
    // Only text that fails the check goes through code points and back; valid text is returned
    // byte for byte.
    if (!platform::foundation::unicode::isValidUtf8(value))
        value = platform::foundation::unicode::fromCodePoints(platform::foundation::unicode::toCodePoints(value));
    return value;
}

}  // namespace

std::optional<std::string> SystemInfo::sysctlString(const std::string& name) {
    // Checked on the name as given, because after the replacement below a slash from the caller
    // could not be told from a former dot.
    if (name.empty() || name.find('/') != std::string::npos || name.find("..") != std::string::npos)
        return std::nullopt;
    std::filesystem::path root;
    {
        // Copies the root so that the file is read without holding the lock.
        std::lock_guard lock(stateMutex);
        root = sysctlRoot.value_or("/proc/sys");
    }
    std::string relative = name;
    std::replace(relative.begin(), relative.end(), '.', '/');
    return firstLine(root / relative);
}

// The keys form the outer loop, so their order outranks the order of the lines: a "model name"
// further down wins over a "Hardware" above it. With one entry per core, the first filled one is
// taken.
std::string SystemInfo::chipName(const std::string& cpuinfo, const std::optional<std::string>& productName) {
    // x86 names the processor "model name"; many ARM kernels only give "Hardware" or "Model".
    for (const char* key : {"model name", "Hardware", "Model"}) {
        std::size_t start = 0;
        while (start < cpuinfo.size()) {
            std::size_t end = cpuinfo.find('\n', start);
            // A last line without a line break runs to the end of the text; start then passes the
            // size and ends the loop.
            if (end == std::string::npos) end = cpuinfo.size();
            const std::string line = cpuinfo.substr(start, end - start);
            start = end + 1;
            if (line.rfind(key, 0) != 0) continue;
            const auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            std::string value = platform::foundation::unicode::trimmed(line.substr(colon + 1));
            // A key with an empty value does not end the search; later lines and then the next
            // keys still get their turn.
            if (!value.empty()) return value;
        }
    }
    if (productName && !platform::foundation::unicode::trimmed(*productName).empty())
        return platform::foundation::unicode::trimmed(*productName);
    return "UnknownChip";
}

std::string SystemInfo::memoryText(std::uint64_t bytes) {
    static const char* units[] = {"bytes", "KB", "MB", "GB", "TB", "PB"};
    double value = static_cast<double>(bytes);
    std::size_t unit = 0;
    // The second condition stops at PB, which keeps the index inside the table. For 3 * 2^29
    // bytes, three divisions leave 1.5 and the unit GB.
    while (value >= 1024.0 && unit + 1 < std::size(units)) {
        value /= 1024.0;
        ++unit;
    }
    if (unit == 0) return std::to_string(bytes) + " bytes";
    // A whole number of units loses its ".0".
    return fixedDecimal(value, std::fabs(value - std::round(value)) < 0.05 ? 0 : 1) + " " + units[unit];
}

std::string SystemInfo::summary() {
    // An unreadable cpuinfo becomes empty text, which makes chipName() fall back to the product
    // name.
    const std::string cpuinfo = platform::foundation::readFileIfPresent("/proc/cpuinfo").value_or("");
    const std::string chip = chipName(cpuinfo, firstLine("/sys/class/dmi/id/product_name"));
    std::string text = "Linux " + ProcessInfo::kernelRelease();
    text += ", arch=" + ProcessInfo::machine();
    text += ", chip=" + chip;
    text += ", cores=" + std::to_string(ProcessInfo::activeProcessorCount()) + "/" +
            std::to_string(ProcessInfo::processorCount());
    text += ", mem=" + memoryText(ProcessInfo::physicalMemory());
    // There is no translation layer to detect on Linux.
    text += ", rosetta=false";
    return text;
}

void SystemInfo::logOnce(const AppLogger& logger) {
    {
        std::lock_guard lock(stateMutex);
        if (didLog) return;
        // Set in the same locked section as the check, so of two threads arriving together only
        // one logs. The other returns at once, possibly before the line is written.
        didLog = true;
    }
    logger.info("Host environment: " + summary());
}

void SystemInfo::resetLogOnceForTesting() {
    std::lock_guard lock(stateMutex);
    didLog = false;
}

void SystemInfo::setSysctlRootForTesting(std::optional<std::filesystem::path> root) {
    std::lock_guard lock(stateMutex);
    sysctlRoot = std::move(root);
}

std::optional<std::uint64_t> SystemInfo::currentResidentMemoryBytes() {
    return platform::foundation::readProcField("/proc/self/status", "VmRSS");
}

std::optional<std::uint64_t> SystemInfo::peakResidentMemoryBytes() {
    return platform::foundation::readProcField("/proc/self/status", "VmHWM");
}

std::optional<std::uint64_t> SystemInfo::currentPhysicalFootprintBytes() {
    auto anonymous = platform::foundation::readProcField("/proc/self/status", "RssAnon");
    if (!anonymous) return std::nullopt;
    // A missing RssShmem counts as zero, while a missing RssAnon above leaves no answer at all.
    return *anonymous + platform::foundation::readProcField("/proc/self/status", "RssShmem").value_or(0);
}

std::optional<std::uint64_t> SystemInfo::peakPhysicalFootprintBytes() { return peakResidentMemoryBytes(); }

}  // namespace aurelon
