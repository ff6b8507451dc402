#pragma once

#include <stdexcept>
#include <string>

namespace aurelon {

// The base of every error family of the library (ASRError, TTSError, ...). what() is the case's
// fixed message; each family adds its case enum and associated values.
class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message) : std::runtime_error(message) {}
};

}  // namespace aurelon
