#pragma once

// The process's resident memory from /proc/self/status, and its high-water mark, for benchmarks that
// report what a pass holds at its peak above what was held before it.

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>

#include "platform/coreml/MLMultiArray.h"

namespace residentmemory {

// A "VmRSS"-like field of /proc/self/status in bytes; 0 when it is missing.
inline std::int64_t statusBytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    const std::string prefix = field + ":";
    for (std::string line; std::getline(status, line);) {
        if (line.rfind(prefix, 0) != 0) continue;
        const auto digits = line.find_first_not_of(" \t", prefix.size());
        if (digits == std::string::npos) return 0;
        std::int64_t kilobytes = 0;
        std::from_chars(line.data() + digits, line.data() + line.size(), kilobytes);
        return kilobytes * 1024;
    }
    return 0;
}

// Anonymous resident memory (heap and mapped arrays, not file pages) in bytes.
inline std::int64_t anonymousBytes() { return statusBytes("RssAnon"); }

// Samples anonymous memory every millisecond while alive and keeps the peak, for memory the kernel's
// high-water mark cannot separate from file pages (mapped model files, written downloads).
class PeakSampler {
public:
    PeakSampler()
        : peak_(anonymousBytes()), thread_([this] {
              while (!stop_) {
                  peak_ = std::max<std::int64_t>(peak_, anonymousBytes());
                  std::this_thread::sleep_for(std::chrono::milliseconds(1));
              }
          }) {}
    ~PeakSampler() {
        stop_ = true;
        thread_.join();
    }
    std::int64_t peak() const { return std::max<std::int64_t>(peak_, anonymousBytes()); }

private:
    std::atomic<bool> stop_{false};
    std::atomic<std::int64_t> peak_;
    std::thread thread_;
};

// Resets the kernel's high-water mark of this process's resident memory; false where that is refused.
inline bool resetPeak() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

// The most `body` held resident at once above what the process held before it, in bytes. Blocks that
// earlier arrays left in the runtime's pool and freed heap go back to the system first, so what the
// body takes shows as growth. Negative when the reset is refused.
template <class F>
std::int64_t peakGrowth(F&& body) {
    platform::coreml::releaseUnusedMemory();
    if (!resetPeak()) return -1;
    const std::int64_t before = statusBytes("VmRSS");
    body();
    return statusBytes("VmHWM") - before;
}

}  // namespace residentmemory
