#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform::foundation {

// The version of the operating system, as code that adapts to the system reads it.
struct OperatingSystemVersion {
    int majorVersion = 0;
    int minorVersion = 0;
    int patchVersion = 0;
    bool operator==(const OperatingSystemVersion&) const = default;
};

// Facts about this process and machine, from /proc, sysconf and uname.
class ProcessInfo {
public:
    // The system version that choices made for the Apple systems read (compute units, version
    // floors). On Linux it is the fixed 27.0.0: the models run on the CPU runtime here, which
    // behaves as the newest systems do (no GPU tail, every runtime feature present). Tests set
    // another value with setOperatingSystemVersion and restore the fixed one with nothing.
    static OperatingSystemVersion operatingSystemVersion();
    static void setOperatingSystemVersion(std::optional<OperatingSystemVersion> version);

    static std::optional<std::string> environment(const char* name);
    static int processIdentifier();
    static std::string processName();
    static std::string hostName();
    static unsigned processorCount();           // configured processors
    static unsigned activeProcessorCount();     // processors this process may run on
    static std::uint64_t physicalMemory();      // bytes (MemTotal)
    static std::uint64_t availableMemory();     // bytes (MemAvailable)
    static std::uint64_t residentMemory();      // bytes of this process now (VmRSS)
    static std::uint64_t peakResidentMemory();  // bytes, high-water mark (VmHWM)
    static std::uint64_t anonymousMemory();     // bytes of anonymous resident memory (RssAnon)
    static std::string kernelRelease();         // uname -r, "6.1.0-18-amd64"
    static std::string machine();               // uname -m, "x86_64"
};

// Reads "Key:   value kB" style files (/proc/meminfo, /proc/self/status); the value in bytes when
// it carries "kB", as written otherwise.
std::optional<std::uint64_t> readProcField(const char* file, const char* key);

}  // namespace platform::foundation
