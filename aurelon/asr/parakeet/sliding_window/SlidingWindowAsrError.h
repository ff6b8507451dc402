#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "aurelon/shared/AudioSampleSource.h"
#include "aurelon/shared/Error.h"

namespace aurelon {

// "microphone" or "system": how sources are written in messages and log lines.
std::string_view audioSourceName(AudioSource source);

// The error of the sliding-window recogniser and its session. Cases that wrap an error keep it
// (underlying()) and append its description to their fixed text.
class SlidingWindowAsrError : public Error {
public:
    enum class Kind {
        streamAlreadyExists,
        audioBufferProcessingFailed,
        audioConversionFailed,
        modelProcessingFailed,
        invalidConfiguration,
        modelsNotLoaded,
        bufferOverflow,
    };

    static SlidingWindowAsrError streamAlreadyExists(AudioSource source);
    static SlidingWindowAsrError audioBufferProcessingFailed(std::exception_ptr error);
    static SlidingWindowAsrError audioConversionFailed(std::exception_ptr error);
    static SlidingWindowAsrError modelProcessingFailed(std::exception_ptr error);
    static SlidingWindowAsrError invalidConfiguration(std::string message);
    static SlidingWindowAsrError modelsNotLoaded();
    static SlidingWindowAsrError bufferOverflow();

    // The description of any error: what() of a standard exception, else a fixed text.
    static std::string describe(const std::exception_ptr& error);

    Kind kind() const noexcept { return kind_; }
    std::optional<AudioSource> source() const noexcept { return source_; }
    // The wrapped error, for the cases that carry one.
    const std::exception_ptr& underlying() const noexcept { return underlying_; }
    // The configuration message, or the wrapped error's description.
    const std::string& detail() const noexcept { return detail_; }
    // The message (what()).
    std::string errorDescription() const { return what(); }

private:
    SlidingWindowAsrError(Kind kind, std::string detail, std::optional<AudioSource> source,
                          std::exception_ptr underlying);
    static std::string message(Kind kind, const std::string& detail, std::optional<AudioSource> source);

    Kind kind_;
    std::string detail_;
    std::optional<AudioSource> source_;
    std::exception_ptr underlying_;
};

}  // namespace aurelon
