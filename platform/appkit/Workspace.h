#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace platform::appkit {

// An application with a window on the desktop.
struct RunningApplication {
    std::optional<std::string> localizedName;     // the window's class name ("Firefox", "Gedit")
    std::optional<std::string> bundleIdentifier;  // the window's instance name ("firefox", "gedit")
    int processIdentifier = 0;
    bool operator==(const RunningApplication&) const = default;
};

// The class hint (WM_CLASS) of a window: its instance and class names.
struct WindowClass {
    std::string instance;   // "gnome-terminal-server", "xterm"
    std::string className;  // "Gnome-terminal", "XTerm"
    bool operator==(const WindowClass&) const = default;
};

// The desktop around the application, on X11 (XWayland windows included): the application whose
// window is active (_NET_ACTIVE_WINDOW of the window manager), notices when that changes and when
// the machine wakes from sleep (logind), and opening files with their default application.
// Main thread only; needs GTK for the notices.
class Workspace {
public:
    Workspace();
    ~Workspace();
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;

    // Nothing when no window is active or its process is unknown.
    static std::optional<RunningApplication> frontmostApplication();
    // The class hint of the active window, whatever process it belongs to (a terminal on another
    // machine included); nothing when no window is active or it has no hint. Any thread.
    static std::optional<WindowClass> activeWindowClass();
    // Opens a file with the user's default application for it; false when that failed.
    static bool openFile(const std::string& path);

    // Called on the main thread whenever another window becomes active.
    void onApplicationActivated(std::function<void(std::optional<RunningApplication>)> handler);
    // Called on the main thread after the machine woke from sleep.
    void onWake(std::function<void()> handler);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::appkit
