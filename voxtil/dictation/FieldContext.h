#pragma once

#include <optional>
#include <string>

namespace voxtil {

// What a dictation knows about the field that will receive its words, read at the key press.
struct FieldContext {
    std::optional<std::string> appName;   // display name of the focused application, as passed in
    std::optional<std::string> bundleID;  // its application identifier, as passed in
    // At most the last 80 UTF-16 units before the cursor. Absent when unreadable; empty at the start
    // of the field.
    std::optional<std::string> textBefore;
    // The window title and a line feed, then the text around the cursor. Absent when both are empty.
    std::optional<std::string> surroundingText;
    // Secure input is on or the field is a password field; then no text was read.
    bool isSecureField = false;

    bool operator==(const FieldContext&) const = default;
};

}  // namespace voxtil
