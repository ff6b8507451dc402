#pragma once

#include <memory>

#include "voxtil/dictation/Workspace.h"

namespace platform::appkit {
class Workspace;
}

namespace voxtil {

// The desktop around the application on Linux (X11): the frontmost application is the one whose
// window is active; activation and wake notices come from the window manager and logind. In a
// Wayland session, where the X server knows only Xwayland's windows, the accessibility registry
// names the application with the active window when the X server names none.
class DesktopWorkspace final : public Workspace {
public:
    explicit DesktopWorkspace(bool askAccessibility = false);
    ~DesktopWorkspace() override;

    std::optional<RunningApplication> frontmostApplication() const override;
    std::int32_t currentProcessIdentifier() const override;
    void onApplicationActivated(std::function<void(std::optional<RunningApplication>)> handler) override;
    void onWake(std::function<void()> handler) override;

private:
    std::unique_ptr<platform::appkit::Workspace> workspace_;
    bool askAccessibility_ = false;
};

// Linux desktops ask no permission for the microphone, for watching keys, reading fields or posting
// keystrokes: both answers are yes and no prompt is ever shown.
class DesktopPermissions final : public Permissions {
public:
    void requestMicrophoneAccess(std::function<void(bool granted)> completion) override { completion(true); }
    bool isAccessibilityTrusted(bool) override { return true; }
};

}  // namespace voxtil
