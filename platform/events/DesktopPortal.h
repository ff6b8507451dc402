#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;

namespace platform::events {

// A connection of its own to the bus at `address` (the shared session-bus connection when empty);
// null when there is none, with `problem` saying why ("no session bus: ..."). The caller unrefs it.
GDBusConnection* openSessionBus(const std::string& address, std::string& problem);

// The desktop portal (org.freedesktop.portal.Desktop on the session bus), which sandboxed and
// Wayland clients ask for what the compositor gives no client directly: global shortcuts, a
// keyboard of their own, the clipboard. Every request may wait on the user's consent, so replies
// come back on the GLib main context that was the thread's default when the call was made (the
// application's main loop); nothing here blocks but `connect` and `version`.
class DesktopPortal {
public:
    // The bus at `address`, the session bus when empty. Null when there is none; `problem` says why.
    static std::shared_ptr<DesktopPortal> connect(const std::string& address, std::string& problem);
    ~DesktopPortal();

    DesktopPortal(const DesktopPortal&) = delete;
    DesktopPortal& operator=(const DesktopPortal&) = delete;

    // The version of a portal interface ("org.freedesktop.portal.GlobalShortcuts"); nothing when
    // the portal does not offer it, or no portal answers within `limit`.
    std::optional<std::uint32_t> version(const char* interface,
                                         std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

    GDBusConnection* connection() const { return connection_; }

    // A token for a request or session handle, unique in this process.
    std::string nextToken();
    // The object path a request (kind "request") or session (kind "session") with `token` gets.
    std::string handlePath(const char* kind, const std::string& token) const;

private:
    explicit DesktopPortal(GDBusConnection* connection);
    GDBusConnection* connection_ = nullptr;
    unsigned counter_ = 0;
};

// How a portal session stands.
enum class PortalState {
    starting,  // waiting for the portal, or for the user's consent
    running,
    refused,  // the user said no (the request's response 1)
    failed,   // the portal could not do it (response 2, or an error)
    closed,   // the portal or the desktop ended the session
};

// Told of every change of state, with the reason when it is a refusal or failure.
using PortalStateHandler = std::function<void(PortalState state, const std::string& reason)>;

// One action bound through org.freedesktop.portal.GlobalShortcuts: a session is created, the
// desktop's shortcuts listed, the shortcut bound where the desktop does not have it yet (it may ask
// the user which keys), and its Activated/Deactivated signals become presses and releases. The
// session is closed with the object.
class PortalShortcut {
public:
    struct Binding {
        std::string id;                // "dictate"
        std::string description;       // shown to the user
        std::string preferredTrigger;  // in the shortcuts format ("Alt_R"); empty: none
        // Bind even when the desktop already has the shortcut (bound by an earlier session of
        // ours), as for a changed trigger; otherwise the desktop's binding is kept and the user is
        // not asked again.
        bool rebind = false;
    };

    PortalShortcut(std::shared_ptr<DesktopPortal> portal, Binding binding,
                   std::function<void(bool pressed)> handler, PortalStateHandler stateHandler);
    ~PortalShortcut();

    PortalShortcut(const PortalShortcut&) = delete;
    PortalShortcut& operator=(const PortalShortcut&) = delete;

    PortalState state() const;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

// A session of org.freedesktop.portal.RemoteDesktop with a keyboard (paste keys) and, where asked
// and offered, the portal's clipboard on it (org.freedesktop.portal.Clipboard). The user consents
// once: the session asks to persist, and a later one offers the token the start gave. It is closed
// with the object.
class PortalRemoteDesktop {
public:
    struct Options {
        bool keyboard = true;
        bool clipboard = false;
        // The token an earlier session's start gave: the desktop starts this one without asking
        // the user again. Empty: none.
        std::string restoreToken;
        // Told of the token to keep for the next start: each new one a start gives, or empty when
        // the desktop rejected the one offered (the session is then asked for afresh).
        std::function<void(const std::string& token)> keepToken;
    };

    PortalRemoteDesktop(std::shared_ptr<DesktopPortal> portal, Options options,
                        PortalStateHandler stateHandler);
    ~PortalRemoteDesktop();

    PortalRemoteDesktop(const PortalRemoteDesktop&) = delete;
    PortalRemoteDesktop& operator=(const PortalRemoteDesktop&) = delete;

    PortalState state() const;
    // The keyboard was granted (running, and the portal gave the keyboard device).
    bool hasKeyboard() const;
    // The clipboard was granted on the session.
    bool hasClipboard() const;

    // One key press or release by keysym, or by evdev key code. False when the session does not
    // run or has no keyboard.
    bool keysym(std::uint32_t keysym, bool pressed);
    bool keycode(int evdevCode, bool pressed);

    // The clipboard on the session. `offer` names the MIME types we own the selection with (none:
    // give it up); `transfer` is asked for a type's data when a reader wants it, and answers
    // through `write(fd)`: the caller writes the data and closes the fd, then calls `done`.
    using Transfer = std::function<void(const std::string& mimeType, int fd, std::function<void(bool)> done)>;
    bool setSelection(const std::vector<std::string>& mimeTypes);
    void onTransfer(Transfer transfer);
    // Told when the selection changes hands: its MIME types, and whether we own it.
    void onSelectionOwnerChanged(
        std::function<void(const std::vector<std::string>& mimeTypes, bool ours)> handler);
    // The selection's current MIME types as last announced.
    const std::vector<std::string>& selectionTypes() const;
    // An fd to read the current selection's data of `mimeType` from; -1 when it cannot be read.
    // Blocking on the portal's reply (bounded by `limit`).
    int readSelection(const std::string& mimeType,
                      std::chrono::milliseconds limit = std::chrono::milliseconds(2000));

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

// The paste keys and typing through a remote-desktop session's keyboard, by keysym (the desktop
// finds the keys for them in its own keymap).
class PortalKeyboard {
public:
    explicit PortalKeyboard(std::shared_ptr<PortalRemoteDesktop> session) : session_(std::move(session)) {}

    // Control+V (with Shift: Control+Shift+V).
    bool postPaste(bool withShift = false);
    bool postShiftInsert();
    // Each character typedCharacters() gives for `text` as its keysym: line ends as Return, tabs as
    // Tab. False when a key could not be sent.
    bool typeText(std::string_view text);

    // The keysym that types `codePoint`.
    static std::uint32_t keysymFor(char32_t codePoint);

private:
    bool chord(const std::vector<std::uint32_t>& keysyms);
    std::shared_ptr<PortalRemoteDesktop> session_;
};

}  // namespace platform::events
