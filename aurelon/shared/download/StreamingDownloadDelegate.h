#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "aurelon/shared/download/ProgressReporter.h"
#include "platform/dispatch/Clock.h"
#include "platform/net/URLSession.h"

namespace aurelon {

// Carries one streamed transfer of the file downloader: opens the partial file in the right mode for
// the answer (append after 206, rewrite after any other success), writes each chunk straight to
// disk, reports progress, and cancels the transfer when a watchdog window passes with fewer than
// `minStallBytes` new bytes. Bytes already on disk from an earlier attempt never count as progress.
// A file never grows past `sizeLimit` bytes (when at least 0): an answer that announces or sends more
// is cancelled, the partial file removed, and the transfer ends with DownloadError::invalidArtifact,
// so a hostile server cannot fill the disk.
class StreamingDownloadDelegate final : public platform::net::DataTaskDelegate {
public:
    using ResponseCallback = std::function<void(const platform::net::HTTPURLResponse&)>;

    StreamingDownloadDelegate(std::filesystem::path destination, std::int64_t resumeOffset, std::string path,
                              std::int64_t minStallBytes, double stallWindow, LiveBytesCallback onProgress,
                              ResponseCallback onResponse, platform::dispatch::Clock& clock,
                              std::int64_t sizeLimit = -1);
    ~StreamingDownloadDelegate() override;

    // Attaches the task, arms the watchdog, runs the transfer on this thread and delivers the outcome:
    // the response, or DownloadError::stalled, the file error, the transport error (a
    // CancellationError when cancel() came before the task was attached).
    platform::net::HTTPURLResponse perform(const std::shared_ptr<platform::net::DataTask>& task);
    // Cancels the transfer (any thread, any time).
    void cancel();

    ResponseDisposition didReceiveResponse(const platform::net::HTTPURLResponse& response) override;
    void didReceiveData(std::span<const std::uint8_t> bytes) override;

    // One watchdog tick: the window that just ended.
    void checkStall();

private:
    void stopWatchdog();
    // Under the lock: records the oversize error and hands back the task to cancel.
    void refuseOversize(std::int64_t size);

    const std::filesystem::path destination_;
    const std::int64_t resumeOffset_;
    const std::string path_;
    const std::int64_t minStallBytes_;
    const double stallWindow_;
    const LiveBytesCallback onProgress_;
    const ResponseCallback onResponse_;
    platform::dispatch::Clock& clock_;
    const std::int64_t sizeLimit_;

    std::mutex mutex_;
    bool oversized_ = false;
    std::shared_ptr<platform::net::DataTask> task_;
    int fd_ = -1;
    std::int64_t bytesWritten_ = 0;
    std::int64_t expectedTotal_ = -1;
    std::exception_ptr writeError_;
    bool finished_ = false;
    std::int64_t bytesAtWindowStart_ = 0;
    bool stalled_ = false;
    bool cancelled_ = false;
    std::jthread watchdog_;
};

}  // namespace aurelon
