/*
 * Writes the body of one transfer to disk while watching for stalls, write errors and oversize
 * answers. perform blocks in the task's run while didReceiveResponse opens the file and
 * didReceiveData stores the chunks; a watchdog thread calls checkStall meanwhile. These paths meet
 * in fields guarded by mutex_: callbacks and watchdog record a failure there and have the task
 * cancelled, and perform turns the record into the exception it throws. The flags are not reset,
 * so an object serves one transfer.
 */
#include "aurelon/shared/download/StreamingDownloadDelegate.h"

#include <fcntl.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <system_error>

#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/download/DownloadError.h"
#include "aurelon/shared/download/PathSafety.h"
#include "platform/dispatch/TaskGroup.h"

namespace aurelon {

namespace {

const AppLogger& logger() {
    static const AppLogger instance("DownloadUtils");
    return instance;
}

// Reads errno, so it has to be called right after the failed system call, before another one can
// overwrite it.
std::exception_ptr fileError(const std::string& what, const std::filesystem::path& path) {
    return std::make_exception_ptr(
        std::system_error(errno, std::generic_category(), what + " " + path.string()));
}

// Accepts digits only, so a sign, a space or the `*` of an unknown length gives nullopt. At most
// 18 digits keeps the value below the 64-bit limit of about 9.2e18, so strtoll cannot overflow.
std::optional<std::int64_t> parseDecimal(const std::string& text) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos || text.size() > 18)
        return std::nullopt;
    return std::strtoll(text.c_str(), nullptr, 10);
}

}  // namespace

StreamingDownloadDelegate::StreamingDownloadDelegate(std::filesystem::path destination,
                                                     std::int64_t resumeOffset, std::string path,
                                                     std::int64_t minStallBytes, double stallWindow,
                                                     LiveBytesCallback onProgress,
                                                     ResponseCallback onResponse,
                                                     platform::dispatch::Clock& clock, std::int64_t sizeLimit)
    : destination_(std::move(destination)),
      resumeOffset_(resumeOffset),
      path_(std::move(path)),
      minStallBytes_(minStallBytes),
      stallWindow_(stallWindow),
      onProgress_(std::move(onProgress)),
      onResponse_(std::move(onResponse)),
      clock_(clock),
      sizeLimit_(sizeLimit) {}

// A size of at least 0 is an announced total and -1 means the body itself ran over; this only
// picks the message. An earlier write error is kept, while oversized_ makes perform delete the
// file in either case.
void StreamingDownloadDelegate::refuseOversize(std::int64_t size) {
    oversized_ = true;
    cancelled_ = true;
    if (!writeError_) {
        const std::string limit = std::to_string(sizeLimit_);
        writeError_ = std::make_exception_ptr(DownloadError::invalidArtifact(
            path_, size >= 0 ? "server announced " + std::to_string(size) + " bytes, more than the " + limit +
                                   " allowed"
                             : "server sent more than the " + limit + " bytes allowed"));
    }
}

StreamingDownloadDelegate::~StreamingDownloadDelegate() {
    stopWatchdog();
    if (fd_ >= 0) ::close(fd_);
}

void StreamingDownloadDelegate::stopWatchdog() {
    if (watchdog_.joinable()) {
        watchdog_.request_stop();
        watchdog_.join();
    }
}

void StreamingDownloadDelegate::cancel() {
    std::shared_ptr<platform::net::DataTask> task;
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
        task = task_;
    }
    if (task) task->cancel();
}

platform::net::HTTPURLResponse StreamingDownloadDelegate::perform(
    const std::shared_ptr<platform::net::DataTask>& task) {
    {
        std::unique_lock lock(mutex_);
        // A cancel() that came first found no task to cancel, so it is honoured here; one that
        // comes after task_ is set reaches the task itself.
        if (cancelled_) {
            finished_ = true;
            lock.unlock();
            task->cancel();
            throw platform::dispatch::CancellationError();
        }
        task_ = task;
    }
    if (minStallBytes_ >= 1 && stallWindow_ > 0) {
        const auto window = std::chrono::duration_cast<platform::dispatch::Clock::Duration>(
            std::chrono::duration<double>(stallWindow_));
        const auto start = clock_.now();
        watchdog_ = std::jthread([this, window, start](std::stop_token stop) {
            for (auto deadline = start + window; clock_.sleepUntil(deadline, stop); deadline += window)
                checkStall();
        });
    }

    std::optional<platform::net::HTTPURLResponse> response;
    std::exception_ptr transportError;
    try {
        response = task->run();
    } catch (...) {
        transportError = std::current_exception();
    }

    // Joined before the lock is taken, since checkStall needs mutex_ and the join could otherwise
    // wait forever. After it, the watchdog can no longer change stalled_.
    stopWatchdog();
    bool stalled;
    std::exception_ptr writeError;
    {
        std::lock_guard lock(mutex_);
        finished_ = true;
        task_.reset();
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
        stalled = stalled_;
        writeError = writeError_;
        // What an oversized answer left is not the start of the file: the next attempt starts over.
        if (oversized_) ::unlink(destination_.c_str());
    }
    // The order matters: a stall or a write error cancels the task, and a transport error that
    // follows from this must not hide the cause.
    if (stalled) throw DownloadError::stalled(path_, stallWindow_);
    if (writeError) std::rethrow_exception(writeError);
    if (transportError) std::rethrow_exception(transportError);
    if (!response) throw DownloadError::invalidResponse();
    return *response;
}

void StreamingDownloadDelegate::checkStall() {
    std::shared_ptr<platform::net::DataTask> task;
    {
        std::lock_guard lock(mutex_);
        if (finished_ || stalled_ || !task_) return;
        // With minStallBytes_ at 1000, going from 5000 to 5600 bytes in a window gives 600 and
        // counts as a stall. Waiting for the response counts too: until it arrives both fields are
        // 0, so progress is 0.
        const std::int64_t progress = bytesWritten_ - bytesAtWindowStart_;
        bytesAtWindowStart_ = bytesWritten_;
        if (progress >= minStallBytes_) return;
        stalled_ = true;
        task = task_;
    }
    logger().warning("Download of " + printableName(path_) + " stalled (<" + std::to_string(minStallBytes_) +
                     " bytes in " + std::to_string(static_cast<long long>(stallWindow_)) +
                     "s); cancelling for retry.");
    task->cancel();
}

platform::net::DataTaskDelegate::ResponseDisposition StreamingDownloadDelegate::didReceiveResponse(
    const platform::net::HTTPURLResponse& response) {
    if (onResponse_) onResponse_(response);
    // The body of such an answer is let through, but fd_ stays -1, so didReceiveData drops it and
    // the partial file is untouched.
    if (response.statusCode < 200 || response.statusCode > 299) return ResponseDisposition::allow;

    // No O_TRUNC, because a 206 has to keep the bytes already there; other successes empty the
    // file below.
    const int fd = ::open(destination_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    std::int64_t base = 0;
    std::exception_ptr error;
    if (fd < 0) {
        error = fileError("cannot open", destination_);
    } else if (response.statusCode == 206) {
        if (::lseek(fd, 0, SEEK_END) < 0) error = fileError("cannot seek in", destination_);
        base = resumeOffset_;
    } else if (::ftruncate(fd, 0) != 0) {
        error = fileError("cannot truncate", destination_);
    }
    if (error) {
        if (fd >= 0) ::close(fd);
        std::lock_guard lock(mutex_);
        if (!writeError_) writeError_ = error;
        return ResponseDisposition::cancel;
    }

    std::int64_t total = -1;
    // The number after the slash is the size of the whole file: `bytes 100-149/150` gives 150.
    // Without it the total is base plus body length, as a 206 announces only the rest: 100 + 50 =
    // 150.
    if (auto range = response.value("Content-Range")) {
        const auto slash = range->rfind('/');
        if (slash != std::string::npos) {
            if (auto parsed = parseDecimal(range->substr(slash + 1))) total = *parsed;
        }
    }
    if (total < 0 && response.expectedContentLength >= 0) {
        // The server's length may be any integer: the sum is held at the largest, which no limit passes.
        const std::int64_t length = response.expectedContentLength;
        total = length > std::numeric_limits<std::int64_t>::max() - base
                    ? std::numeric_limits<std::int64_t>::max()
                    : base + length;
    }

    std::lock_guard lock(mutex_);
    // An unknown total of -1 passes, and didReceiveData then enforces the limit chunk by chunk.
    // The descriptor is not in fd_ yet, so perform could not close it.
    if (sizeLimit_ >= 0 && total > sizeLimit_) {
        ::close(fd);
        refuseOversize(total);
        return ResponseDisposition::cancel;
    }
    fd_ = fd;
    bytesWritten_ = base;
    expectedTotal_ = total;
    // The watchdog measures what arrives in this transfer, not what an earlier attempt left on disk.
    bytesAtWindowStart_ = base;
    return ResponseDisposition::allow;
}

void StreamingDownloadDelegate::didReceiveData(std::span<const std::uint8_t> bytes) {
    std::int64_t written = 0, expected = -1;
    bool wrote = false;
    std::shared_ptr<platform::net::DataTask> cancelTask;
    {
        std::lock_guard lock(mutex_);
        // Compared by subtraction, so no sum can overflow. With a limit of 100 and 90 bytes
        // written, a chunk of 10 fits and one of 11 is refused whole, before a byte of it reaches
        // the disk.
        if (fd_ >= 0 && !writeError_ && sizeLimit_ >= 0 &&
            static_cast<std::int64_t>(bytes.size()) > sizeLimit_ - bytesWritten_) {
            refuseOversize(-1);
        }
        if (fd_ >= 0 && !writeError_) {
            std::size_t offset = 0;
            // write may take only part of the chunk or be interrupted by a signal, so the loop
            // goes on from offset.
            while (offset < bytes.size()) {
                const ssize_t n = ::write(fd_, bytes.data() + offset, bytes.size() - offset);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    writeError_ = fileError("cannot write", destination_);
                    break;
                }
                offset += static_cast<std::size_t>(n);
            }
            if (!writeError_) {
                bytesWritten_ += static_cast<std::int64_t>(bytes.size());
                written = bytesWritten_;
                expected = expectedTotal_;
                wrote = true;
            }
        }
        if (writeError_) {
            cancelled_ = true;
            cancelTask = task_;
        }
    }
    // Both calls run without the lock, so the progress callback may call cancel(), which takes
    // mutex_.
    if (wrote && onProgress_) onProgress_(written, expected);
    if (cancelTask) cancelTask->cancel();
}

}  // namespace aurelon
