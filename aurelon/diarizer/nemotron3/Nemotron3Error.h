#pragma once

#include <string>

#include "aurelon/shared/Error.h"

namespace aurelon {

// The error of the Nemotron 3 diarizer: what() is the case's fixed prefix followed by its message.
class Nemotron3Error : public Error {
public:
    enum class Kind { modelLoadFailed, inferenceFailed, invalidState };

    static Nemotron3Error modelLoadFailed(std::string message) {
        return {Kind::modelLoadFailed, std::move(message)};
    }
    static Nemotron3Error inferenceFailed(std::string message) {
        return {Kind::inferenceFailed, std::move(message)};
    }
    static Nemotron3Error invalidState(std::string message) {
        return {Kind::invalidState, std::move(message)};
    }

    Kind kind() const noexcept { return kind_; }
    const std::string& message() const noexcept { return message_; }

private:
    Nemotron3Error(Kind kind, std::string message);
    static std::string describe(Kind kind, const std::string& message);

    Kind kind_;
    std::string message_;
};

}  // namespace aurelon
