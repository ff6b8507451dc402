#pragma once

#include <stdexcept>
#include <string>

namespace platform::coreml {

// The one error type of the model runtime. The message names what is wrong and where: the file and
// line:column of a parse error, the op of an unsupported operation, the feature of a bad input.
class MLModelError : public std::runtime_error {
public:
    enum class Code {
        generic,      // an internal inconsistency
        featureType,  // an input, output backing or state of the wrong name, type or shape
        io,           // a bundle file missing, unreadable or truncated
        parameters,   // malformed model content: program text, weights, op arguments
        unsupported,  // an op or a model form the runtime does not implement
    };

    MLModelError(Code code, const std::string& message) : std::runtime_error(message), code_(code) {}

    Code code() const noexcept { return code_; }

private:
    Code code_;
};

}  // namespace platform::coreml
