#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace voxtil {

struct RunningApplication {
    std::optional<std::string> localizedName;
    std::optional<std::string> bundleIdentifier;
    std::int32_t processIdentifier = 0;
    bool operator==(const RunningApplication&) const = default;
};

// The desktop around the application: which application is in front, and the notices of an
// application becoming active and of the machine waking. Handlers run on the main thread.
class Workspace {
public:
    virtual ~Workspace() = default;
    virtual std::optional<RunningApplication> frontmostApplication() const = 0;
    virtual std::int32_t currentProcessIdentifier() const = 0;
    virtual void onApplicationActivated(std::function<void(std::optional<RunningApplication>)> handler) = 0;
    virtual void onWake(std::function<void()> handler) = 0;
};

// The two permissions a dictation needs.
class Permissions {
public:
    virtual ~Permissions() = default;
    // Asks for microphone access; `completion` may run on any thread.
    virtual void requestMicrophoneAccess(std::function<void(bool granted)> completion) = 0;
    // Whether the process may observe keys, read fields and post keystrokes; `prompt` lets the system
    // ask the user.
    virtual bool isAccessibilityTrusted(bool prompt) = 0;
};

}  // namespace voxtil
