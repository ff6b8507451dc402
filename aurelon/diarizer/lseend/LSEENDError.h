#pragma once

#include <string>

#include "aurelon/shared/Error.h"

namespace aurelon {

// The error of the LS-EEND diarizer family. The cases with a payload carry their whole message:
// what() is that text, as it was given.
class LSEENDError : public Error {
public:
    enum class Kind { initializationFailed, inferenceFailed, invalidInputSize, notInitialized };

    static LSEENDError initializationFailed(std::string message) {
        return {Kind::initializationFailed, std::move(message)};
    }
    static LSEENDError inferenceFailed(std::string message) {
        return {Kind::inferenceFailed, std::move(message)};
    }
    static LSEENDError invalidInputSize(std::string message) {
        return {Kind::invalidInputSize, std::move(message)};
    }
    static LSEENDError notInitialized() { return {Kind::notInitialized, {}}; }

    Kind kind() const noexcept { return kind_; }
    // The payload; empty for notInitialized.
    const std::string& message() const noexcept { return message_; }

private:
    LSEENDError(Kind kind, std::string message);

    Kind kind_;
    std::string message_;
};

}  // namespace aurelon
