#pragma once

#include <string>

#include "aurelon/shared/Error.h"

namespace aurelon {

// The error of the Kokoro version-3 runtime and the helpers it shares with the legacy chain (which
// passes it through unchanged). what() is the message the case carries.
class KokoroAneV3Error : public Error {
public:
    enum class Kind { invalidInput };

    static KokoroAneV3Error invalidInput(std::string message);

    Kind kind() const noexcept { return kind_; }
    const std::string& message() const noexcept { return message_; }

private:
    KokoroAneV3Error(Kind kind, std::string message);

    Kind kind_;
    std::string message_;
};

}  // namespace aurelon
