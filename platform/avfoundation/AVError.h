#pragma once

#include <stdexcept>
#include <string>

namespace platform::avfoundation {

// An error reported by the audio stand-ins (opening, reading or writing a file, converting samples).
// what() is the localized description.
class AVError : public std::runtime_error {
public:
    enum class Code {
        fileOpenFailed,  // missing, unreadable or not a format the reader knows
        invalidFormat,   // zero channels, a zero or non-finite rate, an unsupported sample format
        readFailed,      // a read that failed part-way through the file
        writeFailed,
        formatMismatch,   // a buffer in another format than the operation needs
        nonFiniteSample,  // NaN or infinity where a filter would spread it over later samples
        converterFailed,
    };

    AVError(Code code, const std::string& description) : std::runtime_error(description), code_(code) {}
    Code code() const noexcept { return code_; }
    std::string localizedDescription() const { return what(); }

private:
    Code code_;
};

}  // namespace platform::avfoundation
