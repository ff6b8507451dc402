#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "voxtil/dictation/FieldContext.h"

namespace voxtil {

// Reads the focused field through the accessibility interface. Blocking (bounded by short messaging
// time-outs), so the controller calls it off the main thread. Never fails: what cannot be read is
// left absent, and `appName` and `bundleID` always come back as passed.
class ContextReader {
public:
    virtual ~ContextReader() = default;
    virtual FieldContext read(const std::optional<std::string>& appName,
                              const std::optional<std::string>& bundleID,
                              std::optional<std::int32_t> pid) = 0;
};

// Asks an application to expose its full accessibility tree. Blocking; ignores every error.
class AccessibilityEnabler {
public:
    virtual ~AccessibilityEnabler() = default;
    virtual void prepare(std::int32_t pid, const std::optional<std::string>& bundleID) = 0;
};

}  // namespace voxtil
