#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace platform::dispatch {
class Clock;
}

namespace aurelon {

// Settings of every model download.
struct DownloadConfig {
    double timeout = 1800;                   // seconds, per file request
    std::int64_t minStallBytes = 1'048'576;  // fewest bytes per stall window
    double stallWindow = 120;                // seconds
    int maxConcurrentFiles = 4;              // transfers of a sub-folder download at once
    // Seconds the listing of a repository may take in all: a hub that trickles its listing would
    // otherwise hold the download without ever tripping the stall limit of a file transfer.
    double listingDeadline = 60;
    // The clock of back-off waits and the stall watchdog; nothing means the system clock.
    platform::dispatch::Clock* clock = nullptr;

    DownloadConfig() = default;
    DownloadConfig(double timeout, std::int64_t minStallBytes, double stallWindow, int maxConcurrentFiles)
        : timeout(timeout),
          minStallBytes(minStallBytes),
          stallWindow(stallWindow),
          maxConcurrentFiles(maxConcurrentFiles) {}

    static DownloadConfig defaultConfig() { return {}; }
    platform::dispatch::Clock& effectiveClock() const;
};

struct DownloadPhase {
    enum class Kind { listing, downloading, compiling };
    Kind kind = Kind::listing;
    int completedFiles = 0;
    int totalFiles = 0;
    std::string modelName;

    static DownloadPhase listing() { return {}; }
    static DownloadPhase downloading(int completedFiles, int totalFiles) {
        return {Kind::downloading, completedFiles, totalFiles, {}};
    }
    static DownloadPhase compiling(std::string modelName) {
        return {Kind::compiling, 0, 0, std::move(modelName)};
    }
    bool operator==(const DownloadPhase&) const = default;
};

struct DownloadProgress {
    double fractionCompleted = 0;
    DownloadPhase phase;
    bool operator==(const DownloadProgress&) const = default;
};

// May be called from any thread; an empty function means no reports.
using DownloadProgressHandler = std::function<void(const DownloadProgress&)>;

}  // namespace aurelon
