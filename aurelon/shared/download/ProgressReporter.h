#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

#include "aurelon/shared/download/DownloadTypes.h"

namespace aurelon {

// (bytes of the current file so far, expected bytes of the file or -1)
using LiveBytesCallback = std::function<void(std::int64_t, std::int64_t)>;

// `total` and `bytes` summed, a negative `bytes` counting as none. Sizes come from the hub's
// listing, so a sum that would pass the largest count stays at it instead of overflowing.
std::int64_t addBytes(std::int64_t total, std::int64_t bytes);

// Weights download progress into the overall fraction of an operation.
struct ProgressReporter {
    DownloadProgressHandler handler;
    double downloadPhaseWeight = 1.0;

    double weightedFraction(std::int64_t completedBytes, std::int64_t totalBytes, int completedFiles,
                            int totalFiles) const;
    void report(double fraction, int completedFiles, int totalFiles) const;
    // Progress of file `fileIndex` while its bytes arrive; empty when there is no handler.
    LiveBytesCallback liveBytesCallback(std::int64_t baseBytes, std::int64_t totalBytes, int fileIndex,
                                        int totalFiles) const;
};

// The byte-weighted progress of several concurrent transfers. Reports never go down.
class ConcurrentProgress {
public:
    ConcurrentProgress(ProgressReporter reporter, std::int64_t totalBytes, int totalFiles);

    LiveBytesCallback liveBytesCallback(int fileIndex);
    // Records a finished file of `bytes` (negative counts as 0); returns the files finished so far.
    int fileFinished(int fileIndex, std::int64_t bytes);

private:
    void emitLocked(int phaseFiles);

    std::mutex mutex_;
    std::map<int, std::int64_t> inFlightBytes_;
    std::int64_t completedBytes_ = 0;
    int completedFiles_ = 0;
    double maxFraction_ = 0;
    ProgressReporter reporter_;
    std::int64_t totalBytes_;
    int totalFiles_;
};

}  // namespace aurelon
