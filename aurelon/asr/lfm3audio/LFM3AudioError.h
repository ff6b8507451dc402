#pragma once

#include <cstdint>
#include <string>

#include "aurelon/shared/Error.h"
#include "aurelon/shared/download/ModelCachePreservingError.h"

namespace aurelon {

// The one error of the LFM3 audio model. Each case has a fixed English text; cases with a value put
// it into the text in plain decimal.
class LFM3AudioError : public Error, public ModelCachePreservingError {
public:
    enum class Kind {
        unsupportedPlatform,
        modelNotFound,
        invalidModel,
        contextFull,
        processingFailed,
        lowDiskSpace,
        speechNotLoaded,
        liveSessionActive,
        noLiveSession,
    };

    // The message is the whole text.
    static LFM3AudioError unsupportedPlatform(std::string message) {
        return LFM3AudioError(Kind::unsupportedPlatform, std::move(message));
    }
    static LFM3AudioError modelNotFound(std::string detail) {
        return LFM3AudioError(Kind::modelNotFound, std::move(detail));
    }
    static LFM3AudioError invalidModel(std::string detail) {
        return LFM3AudioError(Kind::invalidModel, std::move(detail));
    }
    static LFM3AudioError contextFull(std::int64_t needed, std::int64_t available);
    static LFM3AudioError processingFailed(std::string detail) {
        return LFM3AudioError(Kind::processingFailed, std::move(detail));
    }
    // `underlying` is the description of the load failure it replaces.
    static LFM3AudioError lowDiskSpace(std::int64_t freeBytes, std::string underlying);
    static LFM3AudioError speechNotLoaded() { return LFM3AudioError(Kind::speechNotLoaded, {}); }
    static LFM3AudioError liveSessionActive() { return LFM3AudioError(Kind::liveSessionActive, {}); }
    static LFM3AudioError noLiveSession() { return LFM3AudioError(Kind::noLiveSession, {}); }

    Kind kind() const noexcept { return kind_; }
    // The text of the cases that carry one (the underlying description for lowDiskSpace).
    const std::string& detail() const noexcept { return detail_; }
    std::int64_t needed() const noexcept { return needed_; }
    std::int64_t available() const noexcept { return available_; }
    std::int64_t freeBytes() const noexcept { return freeBytes_; }

    // Only a load that failed for lack of disk space keeps the downloaded files: they are not at
    // fault, and downloading them again would fill the disk further.
    bool preservesModelCache() const override { return kind_ == Kind::lowDiskSpace; }

private:
    LFM3AudioError(Kind kind, std::string detail, std::int64_t a = 0, std::int64_t b = 0);
    static std::string describe(Kind kind, const std::string& detail, std::int64_t a, std::int64_t b);

    Kind kind_;
    std::string detail_;
    std::int64_t needed_ = 0;
    std::int64_t available_ = 0;
    std::int64_t freeBytes_ = 0;
};

// A JSON file of the model pack that is malformed or lacks a key of the required type. The text
// names the file and what is wrong with it.
class LFM3AudioDecodingError : public Error {
public:
    LFM3AudioDecodingError(const std::string& file, const std::string& reason);
};

}  // namespace aurelon
