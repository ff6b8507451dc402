/*
 * Turns the byte and file counts of a download into the fraction passed to a progress handler. The
 * live callbacks go through weightedFraction, which scales the result by the share downloading has
 * in the whole operation. ConcurrentProgress shares its counts among transfers under one mutex: a
 * live callback overwrites its file's in-flight bytes, fileFinished moves the file to the
 * completed totals, and both end in emitLocked.
 */
#include "aurelon/shared/download/ProgressReporter.h"

#include <algorithm>
#include <limits>

namespace aurelon {

std::int64_t addBytes(std::int64_t total, std::int64_t bytes) {
    bytes = std::max<std::int64_t>(bytes, 0);
    // Comparing with the maximum minus bytes keeps the test itself from overflowing, which is why
    // bytes is raised to 0 first.
    return total > std::numeric_limits<std::int64_t>::max() - bytes ? std::numeric_limits<std::int64_t>::max()
                                                                    : total + bytes;
}

double ProgressReporter::weightedFraction(std::int64_t completedBytes, std::int64_t totalBytes,
                                          int completedFiles, int totalFiles) const {
    double fraction;
    if (totalFiles <= 0) {
        fraction = 1;
    } else if (totalBytes >= 1) {
        // With weight 0.5, 50 of 200 bytes give 0.125; when the size is unknown, 1 of 4 files
        // gives the same.
        fraction = static_cast<double>(completedBytes) / static_cast<double>(totalBytes);
    } else {
        fraction = static_cast<double>(completedFiles) / static_cast<double>(totalFiles);
    }
    return downloadPhaseWeight * std::min(fraction, 1.0);
}

void ProgressReporter::report(double fraction, int completedFiles, int totalFiles) const {
    if (handler) handler({fraction, DownloadPhase::downloading(completedFiles, totalFiles)});
}

LiveBytesCallback ProgressReporter::liveBytesCallback(std::int64_t baseBytes, std::int64_t totalBytes,
                                                      int fileIndex, int totalFiles) const {
    if (!handler) return {};
    // The callback holds a copy, so it stays usable after this reporter is gone.
    ProgressReporter self = *this;
    return [self, baseBytes, totalBytes, fileIndex, totalFiles](std::int64_t written, std::int64_t) {
        if (totalBytes <= 0) return;
        self.report(self.weightedFraction(addBytes(baseBytes, written), totalBytes, fileIndex, totalFiles),
                    fileIndex, totalFiles);
    };
}

ConcurrentProgress::ConcurrentProgress(ProgressReporter reporter, std::int64_t totalBytes, int totalFiles)
    : reporter_(std::move(reporter)), totalBytes_(totalBytes), totalFiles_(totalFiles) {}

LiveBytesCallback ConcurrentProgress::liveBytesCallback(int fileIndex) {
    if (!reporter_.handler) return {};
    // Captures this, so the object must outlive the callbacks it hands out.
    return [this, fileIndex](std::int64_t written, std::int64_t) {
        if (totalBytes_ <= 0) return;
        std::lock_guard lock(mutex_);
        inFlightBytes_[fileIndex] = written;
        emitLocked(completedFiles_);
    };
}

int ConcurrentProgress::fileFinished(int fileIndex, std::int64_t bytes) {
    std::lock_guard lock(mutex_);
    // Dropped before the final size is added, or the file would count twice.
    inFlightBytes_.erase(fileIndex);
    completedBytes_ = addBytes(completedBytes_, bytes);
    ++completedFiles_;
    emitLocked(completedFiles_);
    return completedFiles_;
}

void ConcurrentProgress::emitLocked(int phaseFiles) {
    std::int64_t bytes = completedBytes_;
    for (const auto& [index, inFlight] : inFlightBytes_) bytes = addBytes(bytes, inFlight);
    const double value = reporter_.weightedFraction(bytes, totalBytes_, phaseFiles, totalFiles_);
    // A file that ends smaller than its in-flight count lowers the sum; the maximum then repeats
    // the earlier fraction. The handler runs with mutex_ held, so it must not call fileFinished on
    // this object.
    maxFraction_ = std::max(maxFraction_, value);
    // Reports of one download are serialised by the lock, so they arrive in the order computed.
    if (reporter_.handler)
        reporter_.handler({maxFraction_, DownloadPhase::downloading(phaseFiles, totalFiles_)});
}

}  // namespace aurelon
