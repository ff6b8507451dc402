#include "voxtil/desktop/DesktopServices.h"

#include <gdk/gdk.h>
#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "platform/accessibility/AccessibleText.h"
#include "platform/appkit/GtkPasteboard.h"
#include "platform/appkit/PortalPasteboard.h"
#include "platform/appkit/StatusItem.h"
#include "platform/appkit/Workspace.h"
#include "platform/avfoundation/AudioEngine.h"
#include "platform/events/DesktopPortal.h"
#include "platform/events/EvdevKeyboards.h"
#include "platform/events/SyntheticKeyboard.h"
#include "platform/events/UinputKeyboard.h"
#include "platform/events/WaylandKeyboard.h"
#include "platform/events/WaylandSession.h"
#include "platform/appkit/WaylandLayerOverlay.h"
#include "platform/appkit/WaylandPasteboard.h"
#include "platform/foundation/Directories.h"
#include "platform/foundation/SystemLog.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/servicemanagement/LoginItem.h"
#include "voxtil/desktop/AtspiFields.h"
#include "voxtil/desktop/DesktopWorkspace.h"
#include "voxtil/desktop/DictationCommands.h"
#include "voxtil/desktop/EvdevHotkeyTap.h"
#include "voxtil/desktop/FieldContextReader.h"
#include "voxtil/desktop/GtkOverlayPanel.h"
#include "voxtil/desktop/HoldKeyAvailability.h"
#include "voxtil/desktop/MicrophoneCapture.h"
#include "voxtil/desktop/PasteKeystroke.h"
#include "voxtil/desktop/PasteboardInserter.h"
#include "voxtil/desktop/PortalHotkeyTap.h"
#include "voxtil/desktop/RoutedHotkeyTap.h"
#include "voxtil/desktop/StatusIcons.h"
#include "voxtil/desktop/X11HotkeyTap.h"

namespace voxtil {
namespace {

// The settings keeping the desktop portal's grants between starts.
constexpr const char* remoteDesktopTokenKey = "remoteDesktopRestoreToken";
constexpr const char* shortcutTriggerKey = "portalShortcutTrigger";

std::optional<platform::accessibility::AccessibleApplication> accessibleActiveApplication() {
    return platform::accessibility::Accessibility::activeApplication();
}

// Says in the log and on standard error how a portal route came out once the desktop answered,
// and keeps it for the menu.
// `otherwise` is added to a line saying the route is unavailable: what stands in for it.
platform::events::PortalStateHandler portalTold(std::string route,
                                                std::shared_ptr<std::map<std::string, std::string>> outcomes,
                                                std::string otherwise = {}) {
    return [route = std::move(route), outcomes, otherwise = std::move(otherwise)](
               platform::events::PortalState state, const std::string& reason) {
        auto line = portalOutcomeLine(route, state, reason);
        if (!line) return;
        if (state != platform::events::PortalState::running) *line += otherwise;
        (*outcomes)[route] = *line;
        platform::foundation::SystemLog::write(platform::foundation::SystemLog::Level::info, "Voxtil", "App", *line);
        std::fprintf(stderr, "voxtil: %s\n", line->c_str());
    };
}

// Whether the toolkit draws on a Wayland compositor (no X display to fall back on).
bool toolkitOnWayland() {
    GdkDisplay* display = gdk_display_get_default();
    return display && std::string_view(G_OBJECT_TYPE_NAME(display)) == "GdkWaylandDisplay";
}

// What shows the overlay: where the toolkit draws on a Wayland compositor, a layer surface of its
// own where the compositor has the layer shell, else nothing (said once in the start-up lines).
GtkOverlayPanel::SurfaceFactory overlaySurface(DesktopRouting& routing) {
    if (!toolkitOnWayland()) return GtkOverlayPanel::toolkitWindow();
    const bool layerShell = routing.wayland && routing.wayland->layerShell();
    routing.routes.overlay = layerShell ? OverlayRoute::waylandLayerShell : OverlayRoute::none;
    if (!layerShell) return nullptr;
    return [session = routing.wayland](std::function<void(cairo_t*, int, int)> draw)
               -> std::unique_ptr<platform::appkit::OverlaySurface> {
        auto said = std::make_shared<bool>(false);
        auto overlay = platform::appkit::WaylandLayerOverlay::create(
            session, static_cast<int>(OverlayMeter::width), static_cast<int>(OverlayMeter::height), std::move(draw),
            [said] {
                if (*said) return;
                *said = true;
                const char* line = "Overlay: the compositor shows it (layer surface, no keyboard)";
                platform::foundation::SystemLog::write(platform::foundation::SystemLog::Level::info, "Voxtil",
                                                       "App", line);
                std::fprintf(stderr, "voxtil: %s\n", line);
            });
        return overlay;
    };
}

}  // namespace

std::optional<std::string> portalOutcomeLine(const std::string& route, platform::events::PortalState state,
                                             const std::string& reason) {
    using platform::events::PortalState;
    switch (state) {
        case PortalState::starting:
            return std::nullopt;
        case PortalState::running:
            return route + ": the desktop granted it";
        case PortalState::refused:
        case PortalState::failed:
        case PortalState::closed:
            return route + ": unavailable (" + reason + ")";
    }
    return std::nullopt;
}

DesktopRouting::DesktopRouting() = default;
DesktopRouting::~DesktopRouting() = default;

std::unique_ptr<DesktopRouting> fillDesktopServices(DictationController::Services& services,
                                                    platform::dispatch::MainLoop& loop) {
    auto routing = std::make_unique<DesktopRouting>();
    const SessionType session = detectSession([](const char* name) { return std::getenv(name); });
    WaylandOffers offers;
    std::shared_ptr<platform::events::UinputKeyboard> uinputKeyboard;
    std::string uinputProblem;
    bool evdevReadable = false;
    std::string evdevProblem;
    if (session == SessionType::wayland) {
        routing->wayland = platform::events::WaylandSession::connect();
        if (routing->wayland) {
            offers.dataControl = routing->wayland->dataControl() != nullptr;
            offers.virtualKeyboard = routing->wayland->virtualKeyboards() != nullptr;
        }
        // Without the compositor's keyboard, one of our own through the kernel, kept for the
        // session: a compositor picks a new device up in its own time. Only where a compositor
        // answers: the keys of such a device reach whatever has the focus on the seat.
        if (routing->wayland && !offers.virtualKeyboard) {
            uinputKeyboard = platform::events::UinputKeyboard::create(uinputProblem);
            offers.uinput = uinputKeyboard != nullptr;
        }
        // Opened once to learn whether the keyboards may be read; the key tap opens them again.
        auto opening = platform::events::openEvdevKeyboards();
        evdevReadable = opening.source != nullptr;
        evdevProblem = std::move(opening.problem);
    }
    // The desktop portal, asked only where a direct route is missing (uinput is only the paste
    // keys' last resort, after the portal's keyboard).
    PortalOffers portalOffers;
    if (session == SessionType::wayland &&
        (!evdevReadable || !offers.virtualKeyboard || !offers.dataControl)) {
        std::string problem;
        routing->portal = platform::events::DesktopPortal::connect({}, problem);
        if (routing->portal) {
            portalOffers.globalShortcuts = routing->portal->version("org.freedesktop.portal.GlobalShortcuts").has_value();
            portalOffers.remoteDesktop = routing->portal->version("org.freedesktop.portal.RemoteDesktop").has_value();
            portalOffers.clipboard = routing->portal->version("org.freedesktop.portal.Clipboard").has_value();
        }
    }
    const bool x11Usable = x11DisplayUsable();
    routing->routes = chooseRoutes(session, x11Usable, evdevReadable, offers, portalOffers);
    const bool portalKeys = routing->routes.paste == PasteRoute::portalRemoteDesktop;
    const bool portalClipboard = routing->routes.clipboard == ClipboardRoute::portalClipboard;
    if (portalKeys || portalClipboard) {
        // One session for both; the desktop asks the user once.
        auto told = portalTold(
            portalKeys ? "Paste" : "Clipboard", routing->portalOutcomes,
            portalKeys && routing->routes.uinputFallback ? "; pasting through /dev/uinput instead" : "");
        // The desktop's grant is kept between starts by its restore token (a credential: kept in
        // the settings, never logged).
        platform::events::PortalRemoteDesktop::Options options{portalKeys, portalClipboard};
        auto& defaults = platform::foundation::UserDefaults::standard();
        options.restoreToken = defaults.string(remoteDesktopTokenKey).value_or("");
        options.keepToken = [&defaults](const std::string& token) {
            if (token.empty()) {
                defaults.remove(remoteDesktopTokenKey);
            } else {
                defaults.set(remoteDesktopTokenKey, token);
            }
        };
        routing->remoteDesktop = std::make_shared<platform::events::PortalRemoteDesktop>(
            routing->portal, std::move(options), std::move(told));
    }
    routing->routes.evdevProblem = evdevProblem;
    routing->routes.uinputProblem = uinputProblem;
    routing->commands = std::make_shared<HoldCommands>();
    routing->server = std::make_unique<DictationCommandServer>(
        [commands = routing->commands](DictationCommand command) { commands->deliver(command); });
    routing->routes.commands = routing->server->start();
    routing->routes.commandProblem = routing->server->problem();
    using platform::appkit::GtkPasteboard;
    using platform::appkit::WaylandPasteboard;
    std::shared_ptr<platform::appkit::Pasteboard> clipboard, primary;
    if (routing->routes.clipboard == ClipboardRoute::waylandDataControl) {
        clipboard = WaylandPasteboard::create(routing->wayland);
        primary = WaylandPasteboard::create(routing->wayland, WaylandPasteboard::Selection::primary);
    }
    if (portalClipboard) {
        clipboard = std::make_shared<platform::appkit::PortalPasteboard>(routing->remoteDesktop);
        // The portal has no primary selection; Xwayland's stands in for the terminals that paste it.
        primary = std::make_shared<GtkPasteboard>(std::chrono::milliseconds(2000), GtkPasteboard::Selection::primary);
    }
    if (!clipboard) {
        routing->routes.clipboard = ClipboardRoute::toolkit;
        clipboard = std::make_shared<GtkPasteboard>();
        primary = std::make_shared<GtkPasteboard>(std::chrono::milliseconds(2000), GtkPasteboard::Selection::primary);
    }
    PasteboardInserter::PostPaste postPaste;
    // Where the clipboard does not take the text, the keyboard types it, if it can type.
    PasteboardInserter::TypeText typeText;
    std::shared_ptr<platform::events::WaylandKeyboard> waylandKeyboard;
    if (routing->routes.paste == PasteRoute::waylandVirtualKeyboard) {
        waylandKeyboard = platform::events::WaylandKeyboard::create(routing->wayland);
    }
    if (waylandKeyboard) {
        // The keystroke follows the focused window's application where the compositor (its
        // toplevel list) or the accessibility registry names it, else Control+V or the keystroke
        // the defaults name; the text is typed where no clipboard can be offered.
        const bool offered = routing->routes.clipboard == ClipboardRoute::waylandDataControl;
        postPaste = [waylandKeyboard, offered, session = routing->wayland](const std::string& text) {
            const auto window = waylandFocusedWindow(session->activeAppId(), accessibleActiveApplication);
            return pasteThroughWaylandKeyboard(*waylandKeyboard, window,
                                               platform::foundation::UserDefaults::standard(), offered,
                                               text) == PasteKeystroke::typeText;
        };
        typeText = [waylandKeyboard](const std::string& text) { return waylandKeyboard->typeText(text); };
    } else if (routing->routes.paste == PasteRoute::uinput) {
        // Compositors without a virtual keyboard (GNOME) keep no toplevel list a client may read:
        // the accessibility registry names the focused window's application, else Control+V or the
        // keystroke the defaults name. This keyboard cannot type, so the text stays offered on the
        // clipboard (which the compositor shares between Xwayland and its own windows).
        postPaste = [uinputKeyboard](const std::string& text) {
            return pasteThroughKeyboard(*uinputKeyboard, waylandFocusedWindow(std::nullopt, accessibleActiveApplication),
                                        platform::foundation::UserDefaults::standard(),
                                        text) == PasteKeystroke::typeText;
        };
    } else if (portalKeys) {
        // As through uinput: the registry names the focused window's application; the text stays
        // offered on the clipboard the paste reads. Until the desktop grants the keyboard (the user
        // not yet asked, refusing, the session ended) the uinput keyboard, where there is one,
        // sends the key instead.
        auto keyboard = std::make_shared<platform::events::PortalKeyboard>(routing->remoteDesktop);
        postPaste = [keyboard, session = routing->remoteDesktop, uinputKeyboard](const std::string& text) {
            const auto window = waylandFocusedWindow(std::nullopt, accessibleActiveApplication);
            auto& defaults = platform::foundation::UserDefaults::standard();
            if (uinputKeyboard && !session->hasKeyboard()) {
                return pasteThroughKeyboard(*uinputKeyboard, window, defaults, text) ==
                       PasteKeystroke::typeText;
            }
            return pasteThroughKeyboard(*keyboard, window, defaults, text) == PasteKeystroke::typeText;
        };
        typeText = [keyboard](const std::string& text) { return keyboard->typeText(text); };
    } else {
        if (routing->routes.paste == PasteRoute::waylandVirtualKeyboard) {
            routing->routes.paste = x11Usable ? PasteRoute::xwaylandXTest : PasteRoute::none;
        }
        auto keyboard = std::make_shared<platform::events::SyntheticKeyboard>();
        // The keystroke follows the window that is active when the paste goes out: Control+V, or in
        // terminals Control+Shift+V, Shift+Insert (which pastes PRIMARY, so the text is offered there
        // too) or typing.
        postPaste = [keyboard](const std::string& text) {
            return pasteIntoActiveWindow(*keyboard, platform::foundation::UserDefaults::standard(), text) ==
                   PasteKeystroke::typeText;
        };
        typeText = [keyboard](const std::string& text) { return keyboard->typeText(text); };
    }
    services.inserter = std::make_shared<PasteboardInserter>(loop, clipboard, std::move(postPaste), primary,
                                                             std::move(typeText));
    auto engine = std::make_unique<platform::avfoundation::PortAudioEngine>();
    // The device list is read now, beside the model load, rather than on the first press.
    std::thread([] { platform::avfoundation::PortAudioEngine::prepare(); }).detach();
    services.audio = std::make_shared<MicrophoneCapture>(std::move(engine), loop, services.clock);
    services.overlay = std::make_shared<GtkOverlayPanel>(loop, overlaySurface(*routing));
    HotkeyTapFactory keys;
    switch (routing->routes.holdKey) {
        case HoldKeyRoute::xinput2:
        case HoldKeyRoute::xwaylandXInput2:
            keys = X11HotkeyTap::factory(loop);
            break;
        case HoldKeyRoute::evdev:
            keys = EvdevHotkeyTap::factory(loop, [] { return platform::events::openEvdevKeyboards(); });
            break;
        case HoldKeyRoute::portalGlobalShortcuts:
            keys = PortalHotkeyTap::factory(
                routing->portal, portalTold("Hold key", routing->portalOutcomes),
                PortalHotkeyTap::BoundTrigger{
                    [] { return platform::foundation::UserDefaults::standard().string(shortcutTriggerKey); },
                    [](const std::string& trigger) {
                        platform::foundation::UserDefaults::standard().set(shortcutTriggerKey, trigger);
                    }});
            break;
        case HoldKeyRoute::commandsOnly:
            break;
    }
    services.makeTap = [keys, commands = routing->commands,
                        answer = routing->routes.commands](HoldKey key) -> std::unique_ptr<HotkeyTap> {
        return std::make_unique<RoutedHotkeyTap>(keys ? keys(key) : nullptr, commands, answer);
    };
    // Secure keyboard input has no Linux counterpart to ask about; password fields are still
    // recognised by their role.
    services.contextReader = std::make_shared<FieldContextReader>(&AtspiReadableField::focused);
    services.accessibilityEnabler = std::make_shared<AtspiAccessibilityEnabler>();
    services.focusedElements = std::make_shared<AtspiFocusedElements>();
    services.workspace = std::make_shared<DesktopWorkspace>(session == SessionType::wayland);
    services.permissions = std::make_shared<DesktopPermissions>();
    return routing;
}

std::function<std::vector<HoldKey>()> holdKeyList(const DesktopRouting* routing) {
    return holdKeyListFor(routing ? routing->routes.holdKey : HoldKeyRoute::xinput2,
                          [] { return platform::events::openEvdevKeyboards(); });
}

std::filesystem::path installedExecutable() {
    return VOXTIL_INSTALLED_EXECUTABLE;
}

std::filesystem::path statusIconDirectory() {
    return platform::foundation::Directories::cacheHome() / "voxtil" / "icons";
}

AppDelegate::Desktop gtkDesktop(platform::appkit::StatusItem& statusItem,
                                std::function<void(const platform::appkit::MenuItem&)> activate,
                                std::function<void()> quit, const DesktopRouting* routing) {
    AppDelegate::Desktop desktop;
    if (routing) {
        desktop.routeNotes = [routes = routing->routes, outcomes = routing->portalOutcomes] {
            auto lines = routeLines(routes);
            for (const auto& [route, line] : *outcomes) lines.push_back(line);
            for (auto& line : routeAdvice(routes)) lines.push_back(std::move(line));
            return lines;
        };
    }
    // Lives as long as the desktop's menu hook: a rendering still queued when the desktop (and then
    // the status item it draws into) is gone finds it expired and does nothing.
    auto alive = std::make_shared<char>();
    desktop.showMenu = [&statusItem, activate = std::move(activate), alive](const platform::appkit::Menu& menu) {
        // Rendering replaces the items while a menu item's own handler may still be running, so it
        // happens from the main loop's next turn.
        using Job = std::function<void()>;
        auto copy = std::make_shared<platform::appkit::Menu>(menu);
        g_idle_add_full(
            G_PRIORITY_DEFAULT_IDLE,
            [](gpointer data) -> gboolean {
                (*static_cast<Job*>(data))();
                return G_SOURCE_REMOVE;
            },
            new Job([&statusItem, copy, activate, weak = std::weak_ptr<char>(alive)] {
                if (weak.lock()) statusItem.setMenu(*copy, activate);
            }),
            [](gpointer data) { delete static_cast<Job*>(data); });
    };
    desktop.showIcon = [&statusItem](const std::string& name, const std::string& description) {
        statusItem.setIcon(StatusIcons::fileName(name), description);
    };
    desktop.askForAPIKey = [] {
        return platform::appkit::Dialogs::askForSecret("API key for grammar polish",
                                                       "Paste the key from your provider. It is kept in your "
                                                       "keyring and sent only to the address in "
                                                       "Provider Settings.",
                                                       "API key", "Save", "Cancel");
    };
    desktop.alert = [](const std::string& message, const std::string& informative) {
        platform::appkit::Dialogs::alert(message, informative);
    };
    desktop.openFile = [](const std::filesystem::path& file) {
        platform::appkit::Workspace::openFile(file.string());
    };
    desktop.quit = std::move(quit);
    desktop.holdKeysOnKeyboard = holdKeyList(routing);
    desktop.loginItemEnabled = [] {
        return platform::servicemanagement::LoginItem::mainApp(installedExecutable()).status() ==
               platform::servicemanagement::LoginItem::Status::enabled;
    };
    desktop.setLoginItem = [](bool enabled) {
        auto item = platform::servicemanagement::LoginItem::mainApp(installedExecutable());
        if (enabled) {
            item.registerItem();
        } else {
            item.unregisterItem();
        }
    };
    return desktop;
}

}  // namespace voxtil
