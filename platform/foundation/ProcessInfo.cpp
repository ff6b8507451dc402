/*
 * Answers questions about the process and the machine by asking the system afresh on each call.
 * The memory figures all go through readProcField, which scans a /proc file for one key. The
 * operating system version is the exception: it is a fixed value that a process-wide,
 * mutex-guarded override can replace.
 */
#include "platform/foundation/ProcessInfo.h"

#include <sys/utsname.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <locale>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/dispatch/ThreadPool.h"

namespace platform::foundation {

std::optional<std::uint64_t> readProcField(const char* file, const char* key) {
    std::ifstream in(file);
    std::string line;
    const std::size_t keyLength = std::strlen(key);
    while (std::getline(in, line)) {
        // The colon must follow the key directly, so "Mem" does not match "MemTotal:"; the size
        // test comes first to keep the index inside the line.
        if (line.compare(0, keyLength, key) != 0 || line.size() <= keyLength || line[keyLength] != ':')
            continue;
        std::istringstream fields(line.substr(keyLength + 1));
        // Keeps digit grouping of a changed global locale out of the number parsing.
        fields.imbue(std::locale::classic());
        std::uint64_t value = 0;
        std::string unit;
        if (!(fields >> value)) return std::nullopt;
        fields >> unit;
        // "VmRSS:  2048 kB" gives 2048 * 1024 = 2097152; a line with no unit leaves the string
        // empty and returns its number unchanged.
        return unit == "kB" ? value * 1024 : value;
    }
    return std::nullopt;
}

namespace {

struct VersionOverride {
    std::mutex mutex;
    std::optional<OperatingSystemVersion> version;
};

// Built on first use, so it is ready even for a caller that runs during static initialization.
VersionOverride& versionOverride() {
    static VersionOverride instance;
    return instance;
}

}  // namespace

OperatingSystemVersion ProcessInfo::operatingSystemVersion() {
    auto& state = versionOverride();
    std::lock_guard lock(state.mutex);
    return state.version.value_or(OperatingSystemVersion{27, 0, 0});
}

void ProcessInfo::setOperatingSystemVersion(std::optional<OperatingSystemVersion> version) {
    auto& state = versionOverride();
    std::lock_guard lock(state.mutex);
    state.version = version;
}

std::optional<std::string> ProcessInfo::environment(const char* name) {
    const char* value = std::getenv(name);
    // An unset variable gives nothing, while one set to an empty value gives an empty string.
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

int ProcessInfo::processIdentifier() {
    return static_cast<int>(getpid());
}

std::string ProcessInfo::processName() {
    std::ifstream in("/proc/self/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

std::string ProcessInfo::hostName() {
    // Zero-filled and passed one byte short, so the name stays terminated even if gethostname cuts
    // it without a terminator.
    char buffer[256] = {};
    if (gethostname(buffer, sizeof buffer - 1) != 0) return "localhost";
    return buffer;
}

unsigned ProcessInfo::processorCount() {
    const long count = sysconf(_SC_NPROCESSORS_CONF);
    // sysconf reports failure as -1, which becomes 1, so callers can divide by the result.
    return count > 0 ? static_cast<unsigned>(count) : 1;
}

unsigned ProcessInfo::activeProcessorCount() {
    return static_cast<unsigned>(dispatch::ThreadPool::usableProcessorCount());
}

std::uint64_t ProcessInfo::physicalMemory() {
    // Zero stands for a file or field that could not be read, here and in the four readers below.
    return readProcField("/proc/meminfo", "MemTotal").value_or(0);
}
std::uint64_t ProcessInfo::availableMemory() {
    return readProcField("/proc/meminfo", "MemAvailable").value_or(0);
}
std::uint64_t ProcessInfo::residentMemory() {
    return readProcField("/proc/self/status", "VmRSS").value_or(0);
}
std::uint64_t ProcessInfo::peakResidentMemory() {
    return readProcField("/proc/self/status", "VmHWM").value_or(0);
}
std::uint64_t ProcessInfo::anonymousMemory() {
    return readProcField("/proc/self/status", "RssAnon").value_or(0);
}

std::string ProcessInfo::kernelRelease() {
    utsname names{};
    if (uname(&names) != 0) return "unknown";
    return names.release;
}

std::string ProcessInfo::machine() {
    utsname names{};
    if (uname(&names) != 0) return "unknown";
    return names.machine;
}

}  // namespace platform::foundation
