#pragma once

#include <exception>
#include <string>
#include <vector>

#include "aurelon/shared/Error.h"

namespace aurelon {

// The errors of model download and cache checks, each with its fixed message.
class DownloadError : public Error {
public:
    enum class Kind {
        rateLimited,
        downloadFailed,
        modelNotFound,
        htmlErrorResponse,
        invalidArtifact,
        stalled,
        networkDisabled,
        modelMissing,
        invalidResponse,
    };

    static DownloadError rateLimited(int statusCode, std::string message);
    static DownloadError downloadFailed(std::string path, std::exception_ptr underlying);
    static DownloadError modelNotFound(std::string path);
    static DownloadError htmlErrorResponse(std::string path, std::string snippet);
    static DownloadError invalidArtifact(std::string path, std::string reason);
    static DownloadError stalled(std::string path, double window);
    static DownloadError networkDisabled(std::string operation);
    static DownloadError modelMissing(std::string repo, std::vector<std::string> missing);
    static DownloadError invalidResponse();

    Kind kind() const noexcept { return kind_; }
    int statusCode() const noexcept { return statusCode_; }
    // path, message, snippet, reason, operation or repo, depending on the case.
    const std::string& path() const noexcept { return text_; }
    const std::string& detail() const noexcept { return detail_; }
    double window() const noexcept { return window_; }
    const std::vector<std::string>& missing() const noexcept { return missing_; }
    // The error behind `downloadFailed`.
    const std::exception_ptr& underlying() const noexcept { return underlying_; }

private:
    DownloadError(Kind kind, const std::string& message);

    Kind kind_;
    int statusCode_ = 0;
    std::string text_;
    std::string detail_;
    double window_ = 0;
    std::vector<std::string> missing_;
    std::exception_ptr underlying_;
};

// A failed HTTP answer (any status outside 200 to 299) as an error value, for `downloadFailed`.
class HTTPStatusError : public Error {
public:
    explicit HTTPStatusError(int statusCode);
    int statusCode() const noexcept { return statusCode_; }

private:
    int statusCode_;
};

// A path given by the hub or by a caller that would leave the folder it is meant for (absolute,
// "..", ".", empty components, backslashes or NUL). Nothing is read, written or deleted for it.
class UnsafePathError : public Error {
public:
    explicit UnsafePathError(std::string path);
    const std::string& path() const noexcept { return path_; }

private:
    std::string path_;
};

// The description of any error: what() for exceptions, a fixed text otherwise.
std::string errorDescription(const std::exception_ptr& error);

}  // namespace aurelon
