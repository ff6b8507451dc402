/*
 * Builds the download errors, fixing each message at construction and keeping the raw parts for
 * the accessors. The named factories go through one private constructor that sets the kind and
 * message, then fill in only the fields their kind uses; the rest keep their defaults. Since the
 * base class gets the finished text, later changes to the fields do not alter it. The arguments
 * are moved into the fields only after the message has been built from them.
 */
#include "aurelon/shared/download/DownloadError.h"

#include <cmath>
#include <limits>

namespace aurelon {

namespace {

// Whole seconds for the stall message, truncated toward zero: 120 gives "120" and 0.9 gives "0".
std::string windowText(double window) {
    // NaN fails both comparisons and so ends up as "nan".
    if (!std::isfinite(window)) return window > 0 ? "inf" : (window < 0 ? "-inf" : "nan");
    const double truncated = std::trunc(window);
    // Converting a double outside the range of long long is undefined, so such values are caught
    // first; 1e19 gives "inf". The test is >= because the largest long long rounds up to 2^63 as a
    // double, which is already out of range.
    if (truncated >= static_cast<double>(std::numeric_limits<long long>::max()) ||
        truncated <= static_cast<double>(std::numeric_limits<long long>::min()))
        return truncated > 0 ? "inf" : "-inf";
    return std::to_string(static_cast<long long>(truncated));
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    // The separator goes before each item but the first, so an empty list gives an empty string
    // and {"a", "b"} gives "a, b".
    for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
    return out;
}

}  // namespace

std::string errorDescription(const std::exception_ptr& error) {
    // Rethrowing a null exception_ptr is undefined, so null has to be answered before the try
    // block.
    if (!error) return "unknown error";
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

DownloadError::DownloadError(Kind kind, const std::string& message) : Error(message), kind_(kind) {}

DownloadError DownloadError::rateLimited(int statusCode, std::string message) {
    DownloadError error(Kind::rateLimited, "Hugging Face rate limit encountered: " + message);
    error.statusCode_ = statusCode;
    error.text_ = std::move(message);
    return error;
}

DownloadError DownloadError::downloadFailed(std::string path, std::exception_ptr underlying) {
    // The underlying error's text is flattened into the message here, while the pointer itself is
    // kept so that callers can still rethrow it and tell its type.
    DownloadError error(Kind::downloadFailed,
                        "Failed to download " + path + ": " + errorDescription(underlying));
    error.text_ = std::move(path);
    error.underlying_ = std::move(underlying);
    return error;
}

DownloadError DownloadError::modelNotFound(std::string path) {
    DownloadError error(Kind::modelNotFound, "Model file not found: " + path);
    error.text_ = std::move(path);
    return error;
}

DownloadError DownloadError::htmlErrorResponse(std::string path, std::string snippet) {
    DownloadError error(Kind::htmlErrorResponse, "HuggingFace returned HTML instead of JSON for " + path +
                                                     " (rate limit or server issue): " + snippet);
    error.text_ = std::move(path);
    error.detail_ = std::move(snippet);
    return error;
}

DownloadError DownloadError::invalidArtifact(std::string path, std::string reason) {
    DownloadError error(Kind::invalidArtifact, "Downloaded artifact for " + path + " is invalid (" + reason +
                                                   "); refusing to cache it.");
    error.text_ = std::move(path);
    error.detail_ = std::move(reason);
    return error;
}

DownloadError DownloadError::stalled(std::string path, double window) {
    DownloadError error(Kind::stalled, "Download of " + path + " stalled (no meaningful progress for " +
                                           windowText(window) + "s); cancelled for retry.");
    error.text_ = std::move(path);
    // Keeps the exact value: for 0.9 the message says 0s but window() returns 0.9.
    error.window_ = window;
    return error;
}

DownloadError DownloadError::networkDisabled(std::string operation) {
    DownloadError error(Kind::networkDisabled, "Aurelon offline mode: " + operation + " blocked");
    error.text_ = std::move(operation);
    return error;
}

DownloadError DownloadError::modelMissing(std::string repo, std::vector<std::string> missing) {
    DownloadError error(Kind::modelMissing,
                        "Aurelon offline mode: required models missing for " + repo + ": " + joined(missing));
    error.text_ = std::move(repo);
    error.missing_ = std::move(missing);
    return error;
}

DownloadError DownloadError::invalidResponse() {
    return DownloadError(Kind::invalidResponse, "Received an invalid response from Hugging Face.");
}

HTTPStatusError::HTTPStatusError(int statusCode)
    : Error("The operation couldn\u2019t be completed. (HTTP error " + std::to_string(statusCode) + ".)"),
      statusCode_(statusCode) {}

// The base is initialised before path_, so the message is built while path still holds its text.
UnsafePathError::UnsafePathError(std::string path)
    : Error("Refusing unsafe path: " + path), path_(std::move(path)) {}

}  // namespace aurelon
