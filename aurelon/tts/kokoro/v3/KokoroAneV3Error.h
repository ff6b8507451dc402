#pragma once

#include <string>

#include "aurelon/shared/Error.h"

namespace aurelon {

// The error of the Kokoro version-3 runtime and the helpers it shares with the legacy chain (which
// passes it through unchanged). what() is the message the case carries.
class KokoroAneV3Error : public Error {
public:
    enum class Kind { invalidInput, missingOutput, missingModel };

    // A complete sentence, such as "Invalid audio output".
    static KokoroAneV3Error invalidInput(std::string message);
    // The name of a model output, or a package name followed by the output name.
    static KokoroAneV3Error missingOutput(std::string name);
    // A model or package name, or "Static buckets".
    static KokoroAneV3Error missingModel(std::string name);

    Kind kind() const noexcept { return kind_; }
    const std::string& message() const noexcept { return message_; }

private:
    KokoroAneV3Error(Kind kind, std::string message);

    Kind kind_;
    std::string message_;
};

}  // namespace aurelon
