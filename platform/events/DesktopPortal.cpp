#include "platform/events/DesktopPortal.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <utility>

#include "platform/events/TypedText.h"

namespace platform::events {
namespace {

constexpr const char* portalName = "org.freedesktop.portal.Desktop";
constexpr const char* portalPath = "/org/freedesktop/portal/desktop";
constexpr const char* requestInterface = "org.freedesktop.portal.Request";
constexpr const char* sessionInterface = "org.freedesktop.portal.Session";
constexpr const char* shortcutsInterface = "org.freedesktop.portal.GlobalShortcuts";
constexpr const char* remoteDesktopInterface = "org.freedesktop.portal.RemoteDesktop";
constexpr const char* clipboardInterface = "org.freedesktop.portal.Clipboard";
// A method call that only hands back a request's handle answers at once; the consent it may wait
// on comes later, as the request's Response.
constexpr int callLimitMs = 5000;

std::string takeMessage(GError*& error) {
    std::string message = error ? error->message : "unknown error";
    g_clear_error(&error);
    return message;
}

// A request's outcome: the response code (0 granted, 1 refused by the user, 2 anything else) and
// its results (a{sv}, borrowed), or the error that kept the request from being made.
using ResponseHandler = std::function<void(std::uint32_t code, GVariant* results, const std::string& error)>;

struct PendingRequest {
    ResponseHandler done;
    std::string path;  // the request's handle
    guint subscription = 0;
};

// Makes a portal request. Its Response is listened for before the call (the portal may answer at
// once), from every request path of the portal's: a portal older than handle tokens puts the
// request elsewhere than our token says, and its answer, dispatched only after the call has
// returned the real handle, is still recognised. `arguments` receives the token for the
// handle_token option. Returns the request's handle (to close it early) and the subscription to
// drop with it; on failure `done` has been told and nothing is left behind.
struct RequestHandle {
    std::string path;
    guint subscription = 0;
};

RequestHandle request(DesktopPortal& portal, const char* interface, const char* method,
                      const std::function<GVariant*(const std::string& token)>& arguments,
                      ResponseHandler done) {
    const std::string token = portal.nextToken();
    auto* pending = new PendingRequest{std::move(done), portal.handlePath("request", token), 0};
    pending->subscription = g_dbus_connection_signal_subscribe(
        portal.connection(), portalName, requestInterface, "Response", nullptr, nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection* connection, const gchar*, const gchar* path, const gchar*, const gchar*,
           GVariant* parameters, gpointer data) {
            auto* pending = static_cast<PendingRequest*>(data);
            if (pending->path != path || !g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ua{sv})")))
                return;
            guint32 code = 2;
            GVariant* results = nullptr;
            g_variant_get(parameters, "(u@a{sv})", &code, &results);
            // Answered once: the subscription (and `pending` with it) goes before the handler runs.
            auto handler = std::move(pending->done);
            g_dbus_connection_signal_unsubscribe(connection, pending->subscription);
            if (handler) handler(code, results, {});
            g_variant_unref(results);
        },
        pending, [](gpointer data) { delete static_cast<PendingRequest*>(data); });
    const guint subscription = pending->subscription;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(portal.connection(), portalName, portalPath, interface,
                                                  method, arguments(token), G_VARIANT_TYPE("(o)"),
                                                  G_DBUS_CALL_FLAGS_NONE, callLimitMs, nullptr, &error);
    if (!reply) {
        auto handler = std::move(pending->done);
        g_dbus_connection_signal_unsubscribe(portal.connection(), subscription);
        if (handler) handler(2, nullptr, std::string(method) + ": " + takeMessage(error));
        return {};
    }
    const gchar* handle = nullptr;
    g_variant_get(reply, "(&o)", &handle);
    // Signals are dispatched from the main context, which has not run since the subscription: the
    // Response cannot have been taken yet.
    pending->path = handle;
    RequestHandle result{handle, subscription};
    g_variant_unref(reply);
    return result;
}

// Drops a request still waiting (the session is going away): no handler runs, and the portal is
// asked to close its dialog.
void dropRequest(GDBusConnection* connection, RequestHandle& pending) {
    if (pending.subscription == 0) return;
    g_dbus_connection_signal_unsubscribe(connection, pending.subscription);
    pending.subscription = 0;
    g_dbus_connection_call(connection, portalName, pending.path.c_str(), requestInterface, "Close", nullptr,
                           nullptr, G_DBUS_CALL_FLAGS_NONE, callLimitMs, nullptr, nullptr, nullptr);
}

GVariant* tokenOptions(const std::string& token, const char* sessionToken = nullptr) {
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&options, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    if (sessionToken)
        g_variant_builder_add(&options, "{sv}", "session_handle_token", g_variant_new_string(sessionToken));
    return g_variant_builder_end(&options);
}

std::string refusal(std::uint32_t code, const char* what) {
    return code == 1 ? std::string(what) + " was refused" : std::string(what) + " failed in the portal";
}

std::optional<std::string> sessionHandle(GVariant* results) {
    const gchar* handle = nullptr;
    if (!results || !g_variant_lookup(results, "session_handle", "&s", &handle)) {
        // Some portals give the handle as an object path.
        if (!results || !g_variant_lookup(results, "session_handle", "&o", &handle)) return std::nullopt;
    }
    return std::string(handle);
}

// The part of a session both kinds share: its handle, the request on the way, the Closed signal,
// the state and who is told of it.
struct SessionCore {
    std::shared_ptr<DesktopPortal> portal;
    PortalStateHandler stateHandler;
    PortalState state = PortalState::starting;
    std::string session;  // the session's handle once created
    RequestHandle pending;
    guint closedSubscription = 0;

    void become(PortalState next, const std::string& reason = {}) {
        if (state == next) return;
        state = next;
        if (stateHandler) stateHandler(next, reason);
    }

    void fail(std::uint32_t code, const std::string& reason) {
        become(code == 1 ? PortalState::refused : PortalState::failed, reason);
    }

    // Listens for the session's end, which the desktop may decide on (the user revoking it).
    template <class Owner>
    void watchClosed(const std::weak_ptr<Owner>& owner) {
        auto* weak = new std::weak_ptr<Owner>(owner);
        closedSubscription = g_dbus_connection_signal_subscribe(
            portal->connection(), portalName, sessionInterface, "Closed", session.c_str(), nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
               gpointer data) {
                if (auto shared = static_cast<std::weak_ptr<Owner>*>(data)->lock()) {
                    shared->core.session.clear();
                    shared->core.become(PortalState::closed, "the desktop ended the session");
                }
            },
            weak, [](gpointer data) { delete static_cast<std::weak_ptr<Owner>*>(data); });
    }

    // Ends what is left: a request still waiting, the session itself, the subscriptions.
    void end() {
        GDBusConnection* connection = portal->connection();
        dropRequest(connection, pending);
        if (closedSubscription) g_dbus_connection_signal_unsubscribe(connection, closedSubscription);
        closedSubscription = 0;
        if (!session.empty()) {
            GVariant* reply = g_dbus_connection_call_sync(
                connection, portalName, session.c_str(), sessionInterface, "Close", nullptr, nullptr,
                G_DBUS_CALL_FLAGS_NONE, callLimitMs, nullptr, nullptr);
            if (reply) g_variant_unref(reply);
            session.clear();
        }
    }
};

// Subscribes `callback` to a signal the portal object sends, with a weak reference to `owner` as
// its data (freed with the subscription).
template <class Owner>
guint subscribeSignal(GDBusConnection* connection, const char* interface, const char* signal,
                      GDBusSignalCallback callback, const std::weak_ptr<Owner>& owner) {
    return g_dbus_connection_signal_subscribe(
        connection, portalName, interface, signal, portalPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE, callback,
        new std::weak_ptr<Owner>(owner),
        [](gpointer data) { delete static_cast<std::weak_ptr<Owner>*>(data); });
}

// Creates a session through `interface`; once the portal has made it, `next` runs with the owner
// (still alive), else the owner's state says why not (`what` names the session for that).
template <class Owner>
void createSession(const std::shared_ptr<Owner>& owner, const char* interface, const char* what,
                   std::function<void(const std::shared_ptr<Owner>&)> next) {
    std::weak_ptr<Owner> weak = owner;
    const std::string sessionToken = owner->core.portal->nextToken();
    owner->core.pending = request(
        *owner->core.portal, interface, "CreateSession",
        [&](const std::string& token) {
            return g_variant_new("(@a{sv})", tokenOptions(token, sessionToken.c_str()));
        },
        [weak, what, next = std::move(next)](std::uint32_t code, GVariant* results,
                                             const std::string& error) {
            auto shared = weak.lock();
            if (!shared) return;
            shared->core.pending = {};
            const auto session = code == 0 ? sessionHandle(results) : std::nullopt;
            if (!session) {
                shared->core.fail(code, error.empty() ? refusal(code, what) : error);
                return;
            }
            shared->core.session = *session;
            shared->core.watchClosed(weak);
            next(shared);
        });
}

}  // namespace

// -- the portal ----------------------------------------------------------------------------------

GDBusConnection* openSessionBus(const std::string& address, std::string& problem) {
    GError* error = nullptr;
    GDBusConnection* connection = nullptr;
    if (address.empty()) {
        connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    } else {
        connection = g_dbus_connection_new_for_address_sync(
            address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
    }
    if (!connection) problem = "no session bus: " + takeMessage(error);
    return connection;
}

std::shared_ptr<DesktopPortal> DesktopPortal::connect(const std::string& address, std::string& problem) {
    GDBusConnection* connection = openSessionBus(address, problem);
    if (!connection) return nullptr;
    return std::shared_ptr<DesktopPortal>(new DesktopPortal(connection));
}

DesktopPortal::DesktopPortal(GDBusConnection* connection) : connection_(connection) {}

DesktopPortal::~DesktopPortal() {
    g_dbus_connection_flush_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
}

std::optional<std::uint32_t> DesktopPortal::version(const char* interface, std::chrono::milliseconds limit) {
    GError* error = nullptr;
    GVariant* reply =
        g_dbus_connection_call_sync(connection_, portalName, portalPath, "org.freedesktop.DBus.Properties",
                                    "Get", g_variant_new("(ss)", interface, "version"), G_VARIANT_TYPE("(v)"),
                                    G_DBUS_CALL_FLAGS_NONE, static_cast<int>(limit.count()), nullptr, &error);
    g_clear_error(&error);
    if (!reply) return std::nullopt;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::optional<std::uint32_t> result;
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_UINT32)) result = g_variant_get_uint32(value);
    g_variant_unref(value);
    g_variant_unref(reply);
    return result;
}

std::string DesktopPortal::nextToken() {
    return "voxtil" + std::to_string(getpid()) + "_" + std::to_string(++counter_);
}

std::string DesktopPortal::handlePath(const char* kind, const std::string& token) const {
    // The caller's unique name without its colon, dots made underscores.
    std::string sender = g_dbus_connection_get_unique_name(connection_);
    if (!sender.empty() && sender.front() == ':') sender.erase(0, 1);
    for (char& c : sender) {
        if (c == '.') c = '_';
    }
    return std::string(portalPath) + "/" + kind + "/" + sender + "/" + token;
}

// -- global shortcuts ----------------------------------------------------------------------------

struct PortalShortcut::Shared {
    SessionCore core;
    Binding binding;
    std::function<void(bool)> handler;
    guint activated = 0;
    guint deactivated = 0;
};

namespace {

void onShortcutSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                      GVariant* parameters, gpointer data) {
    auto shared = static_cast<std::weak_ptr<PortalShortcut::Shared>*>(data)->lock();
    if (!shared || shared->core.state != PortalState::running) return;
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osta{sv})"))) return;
    const gchar* session = nullptr;
    const gchar* id = nullptr;
    g_variant_get(parameters, "(&o&sta{sv})", &session, &id, nullptr, nullptr);
    if (shared->core.session != session || shared->binding.id != id) return;
    if (shared->handler) shared->handler(std::string_view(signal) == "Activated");
}

bool listsShortcut(GVariant* results, const std::string& id);
void bindShortcut(const std::shared_ptr<PortalShortcut::Shared>& shared);

}  // namespace

PortalShortcut::PortalShortcut(std::shared_ptr<DesktopPortal> portal, Binding binding,
                               std::function<void(bool)> handler, PortalStateHandler stateHandler)
    : shared_(std::make_shared<Shared>()) {
    shared_->core.portal = std::move(portal);
    shared_->core.stateHandler = std::move(stateHandler);
    shared_->binding = std::move(binding);
    shared_->handler = std::move(handler);
    std::weak_ptr<Shared> weak = shared_;
    GDBusConnection* connection = shared_->core.portal->connection();
    shared_->activated =
        subscribeSignal(connection, shortcutsInterface, "Activated", &onShortcutSignal, weak);
    shared_->deactivated =
        subscribeSignal(connection, shortcutsInterface, "Deactivated", &onShortcutSignal, weak);
    createSession<Shared>(
        shared_, shortcutsInterface, "the shortcut session", [weak](const std::shared_ptr<Shared>& shared) {
            // The desktop keeps what an earlier session bound: binding again would ask the user again.
            shared->core.pending = request(
                *shared->core.portal, shortcutsInterface, "ListShortcuts",
                [&](const std::string& token) {
                    return g_variant_new("(o@a{sv})", shared->core.session.c_str(), tokenOptions(token));
                },
                [weak](std::uint32_t code, GVariant* results, const std::string&) {
                    auto shared = weak.lock();
                    if (!shared) return;
                    shared->core.pending = {};
                    // A portal without the list (or failing it) is asked to bind.
                    if (code == 0 && !shared->binding.rebind && listsShortcut(results, shared->binding.id)) {
                        shared->core.become(PortalState::running);
                        return;
                    }
                    bindShortcut(shared);
                });
        });
}

namespace {

bool listsShortcut(GVariant* results, const std::string& id) {
    GVariant* shortcuts =
        results ? g_variant_lookup_value(results, "shortcuts", G_VARIANT_TYPE("a(sa{sv})")) : nullptr;
    if (!shortcuts) return false;
    bool found = false;
    GVariantIter iter;
    g_variant_iter_init(&iter, shortcuts);
    const gchar* name = nullptr;
    GVariant* properties = nullptr;
    while (!found && g_variant_iter_loop(&iter, "(&s@a{sv})", &name, &properties)) found = id == name;
    if (found && properties) g_variant_unref(properties);
    g_variant_unref(shortcuts);
    return found;
}

void bindShortcut(const std::shared_ptr<PortalShortcut::Shared>& shared) {
    std::weak_ptr<PortalShortcut::Shared> weak = shared;
    shared->core.pending = request(
        *shared->core.portal, shortcutsInterface, "BindShortcuts",
        [&](const std::string& token) {
            GVariantBuilder properties;
            g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
            g_variant_builder_add(&properties, "{sv}", "description",
                                  g_variant_new_string(shared->binding.description.c_str()));
            if (!shared->binding.preferredTrigger.empty()) {
                g_variant_builder_add(&properties, "{sv}", "preferred_trigger",
                                      g_variant_new_string(shared->binding.preferredTrigger.c_str()));
            }
            GVariantBuilder shortcuts;
            g_variant_builder_init(&shortcuts, G_VARIANT_TYPE("a(sa{sv})"));
            g_variant_builder_add(&shortcuts, "(s@a{sv})", shared->binding.id.c_str(),
                                  g_variant_builder_end(&properties));
            return g_variant_new("(o@a(sa{sv})s@a{sv})", shared->core.session.c_str(),
                                 g_variant_builder_end(&shortcuts), "", tokenOptions(token));
        },
        [weak](std::uint32_t code, GVariant*, const std::string& error) {
            auto shared = weak.lock();
            if (!shared) return;
            shared->core.pending = {};
            if (code != 0) {
                shared->core.fail(code, error.empty() ? refusal(code, "binding the shortcut") : error);
                return;
            }
            shared->core.become(PortalState::running);
        });
}

}  // namespace

PortalShortcut::~PortalShortcut() {
    GDBusConnection* connection = shared_->core.portal->connection();
    g_dbus_connection_signal_unsubscribe(connection, shared_->activated);
    g_dbus_connection_signal_unsubscribe(connection, shared_->deactivated);
    shared_->core.stateHandler = nullptr;
    shared_->core.end();
}

PortalState PortalShortcut::state() const {
    return shared_->core.state;
}

// -- remote desktop and its clipboard ------------------------------------------------------------

struct PortalRemoteDesktop::Shared {
    SessionCore core;
    Options options;
    bool keyboard = false;
    bool clipboard = false;
    Transfer transfer;
    std::function<void(const std::vector<std::string>&, bool)> ownerChanged;
    std::vector<std::string> selectionTypes;
    guint transferSubscription = 0;
    guint ownerSubscription = 0;

    bool call(const char* interface, const char* method, GVariant* parameters, GVariant** out = nullptr,
              GUnixFDList** fds = nullptr, int limitMs = callLimitMs) {
        if (core.state != PortalState::running) {
            g_variant_unref(g_variant_ref_sink(parameters));
            return false;
        }
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
            core.portal->connection(), portalName, portalPath, interface, method, parameters, nullptr,
            G_DBUS_CALL_FLAGS_NONE, limitMs, nullptr, fds, nullptr, &error);
        g_clear_error(&error);
        if (!reply) return false;
        if (out) {
            *out = reply;
        } else {
            g_variant_unref(reply);
        }
        return true;
    }
};

namespace {

GVariant* emptyOptions() {
    return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0);
}

// The pipe a SelectionRead or SelectionWrite reply hands over (ours to close), or -1. The reply is
// the portal's word: one of another shape, or naming an fd it did not send, is no pipe (rather than
// GLib reading an fd list out of its bounds). Takes both the reply and the list.
int takeFd(GVariant* reply, GUnixFDList* fds) {
    int fd = -1;
    if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(h)")) && fds) {
        gint32 index = -1;
        g_variant_get(reply, "(h)", &index);
        if (index >= 0 && index < g_unix_fd_list_get_length(fds))
            fd = g_unix_fd_list_get(fds, index, nullptr);
    }
    g_variant_unref(reply);
    if (fds) g_object_unref(fds);
    return fd;
}

void onClipboardSignal(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* signal,
                       GVariant* parameters, gpointer data) {
    auto shared = static_cast<std::weak_ptr<PortalRemoteDesktop::Shared>*>(data)->lock();
    if (!shared || !shared->clipboard) return;
    if (std::string_view(signal) == "SelectionTransfer") {
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(osu)"))) return;
        const gchar* session = nullptr;
        const gchar* type = nullptr;
        guint32 serial = 0;
        g_variant_get(parameters, "(&o&su)", &session, &type, &serial);
        if (shared->core.session != session) return;
        const std::string sessionPath = session;
        auto finish = [weak = std::weak_ptr<PortalRemoteDesktop::Shared>(shared), sessionPath,
                       serial](bool success) {
            if (auto shared = weak.lock()) {
                shared->call(clipboardInterface, "SelectionWriteDone",
                             g_variant_new("(oub)", sessionPath.c_str(), serial, success));
            }
        };
        GVariant* reply = nullptr;
        GUnixFDList* fds = nullptr;
        if (!shared->transfer || !shared->call(clipboardInterface, "SelectionWrite",
                                               g_variant_new("(ou)", session, serial), &reply, &fds)) {
            finish(false);
            return;
        }
        const int fd = takeFd(reply, fds);
        if (fd < 0) {
            finish(false);
            return;
        }
        shared->transfer(type, fd, std::move(finish));
        return;
    }
    // SelectionOwnerChanged
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(oa{sv})"))) return;
    const gchar* session = nullptr;
    GVariant* options = nullptr;
    g_variant_get(parameters, "(&o@a{sv})", &session, &options);
    if (shared->core.session == session) {
        std::vector<std::string> types;
        const gchar** named = nullptr;
        if (g_variant_lookup(options, "mime_types", "^a&s", &named)) {
            for (const gchar** type = named; *type; ++type) types.emplace_back(*type);
            g_free(named);
        }
        gboolean ours = FALSE;
        g_variant_lookup(options, "session_is_owner", "b", &ours);
        shared->selectionTypes = types;
        if (shared->ownerChanged) shared->ownerChanged(types, ours);
    }
    g_variant_unref(options);
}

void startRemoteDesktop(const std::shared_ptr<PortalRemoteDesktop::Shared>& owner);

// The token a start gave is kept; one the desktop would not take is dropped and, where the
// desktop failed it rather than the user refusing, the session is asked for afresh (the user is
// asked once more).
bool droppedToken(const std::shared_ptr<PortalRemoteDesktop::Shared>& shared, std::uint32_t code) {
    if (shared->options.restoreToken.empty()) return false;
    shared->options.restoreToken.clear();
    if (shared->options.keepToken) shared->options.keepToken({});
    if (code != 2) return false;
    shared->core.end();
    startRemoteDesktop(shared);
    return true;
}

// Whether a remote-desktop step did not go through: the session's token is dropped (and the session
// asked for afresh where the desktop failed it), or the session fails with the step's refusal.
bool stepRefused(const std::shared_ptr<PortalRemoteDesktop::Shared>& shared, std::uint32_t code,
                 const std::string& error, const char* what) {
    if (code == 0) return false;
    if (!droppedToken(shared, code)) shared->core.fail(code, error.empty() ? refusal(code, what) : error);
    return true;
}

void startRemoteDesktop(const std::shared_ptr<PortalRemoteDesktop::Shared>& owner) {
    using Shared = PortalRemoteDesktop::Shared;
    createSession<Shared>(
        owner, remoteDesktopInterface, "the remote-desktop session",
        [](const std::shared_ptr<Shared>& shared) {
            std::weak_ptr<Shared> weak = shared;
            shared->core.pending = request(
                *shared->core.portal, remoteDesktopInterface, "SelectDevices",
                [&](const std::string& token) {
                    GVariantBuilder options;
                    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
                    g_variant_builder_add(&options, "{sv}", "handle_token",
                                          g_variant_new_string(token.c_str()));
                    // 1: the keyboard; no pointer, no touch.
                    g_variant_builder_add(&options, "{sv}", "types",
                                          g_variant_new_uint32(shared->options.keyboard ? 1u : 0u));
                    // 2: kept until revoked, so the user is asked once.
                    g_variant_builder_add(&options, "{sv}", "persist_mode", g_variant_new_uint32(2u));
                    if (!shared->options.restoreToken.empty()) {
                        g_variant_builder_add(&options, "{sv}", "restore_token",
                                              g_variant_new_string(shared->options.restoreToken.c_str()));
                    }
                    return g_variant_new("(o@a{sv})", shared->core.session.c_str(),
                                         g_variant_builder_end(&options));
                },
                [weak](std::uint32_t code, GVariant*, const std::string& error) {
                    auto shared = weak.lock();
                    if (!shared) return;
                    shared->core.pending = {};
                    if (stepRefused(shared, code, error, "choosing the keyboard")) return;
                    // The clipboard is asked for on the session before it starts.
                    bool clipboardAsked = false;
                    if (shared->options.clipboard) {
                        GVariant* reply = g_dbus_connection_call_sync(
                            shared->core.portal->connection(), portalName, portalPath, clipboardInterface,
                            "RequestClipboard",
                            g_variant_new("(o@a{sv})", shared->core.session.c_str(), emptyOptions()), nullptr,
                            G_DBUS_CALL_FLAGS_NONE, callLimitMs, nullptr, nullptr);
                        clipboardAsked = reply != nullptr;
                        if (reply) g_variant_unref(reply);
                    }
                    shared->core.pending = request(
                        *shared->core.portal, remoteDesktopInterface, "Start",
                        [&](const std::string& token) {
                            return g_variant_new("(os@a{sv})", shared->core.session.c_str(), "",
                                                 tokenOptions(token));
                        },
                        [weak, clipboardAsked](std::uint32_t code, GVariant* results,
                                               const std::string& error) {
                            auto shared = weak.lock();
                            if (!shared) return;
                            shared->core.pending = {};
                            if (stepRefused(shared, code, error, "the keyboard")) return;
                            // The token for the next start replaces the one used (each is good once).
                            const gchar* restoreToken = nullptr;
                            if (g_variant_lookup(results, "restore_token", "&s", &restoreToken) &&
                                *restoreToken) {
                                shared->options.restoreToken = restoreToken;
                                if (shared->options.keepToken) shared->options.keepToken(restoreToken);
                            }
                            guint32 devices = 0;
                            g_variant_lookup(results, "devices", "u", &devices);
                            gboolean clipboard = FALSE;
                            g_variant_lookup(results, "clipboard_enabled", "b", &clipboard);
                            shared->keyboard = (devices & 1u) != 0;
                            shared->clipboard = clipboardAsked && clipboard;
                            shared->core.become(PortalState::running);
                        });
                });
        });
}

}  // namespace

PortalRemoteDesktop::PortalRemoteDesktop(std::shared_ptr<DesktopPortal> portal, Options options,
                                         PortalStateHandler stateHandler)
    : shared_(std::make_shared<Shared>()) {
    shared_->core.portal = std::move(portal);
    shared_->core.stateHandler = std::move(stateHandler);
    shared_->options = options;
    std::weak_ptr<Shared> weak = shared_;
    if (options.clipboard) {
        GDBusConnection* connection = shared_->core.portal->connection();
        shared_->transferSubscription =
            subscribeSignal(connection, clipboardInterface, "SelectionTransfer", &onClipboardSignal, weak);
        shared_->ownerSubscription = subscribeSignal(connection, clipboardInterface, "SelectionOwnerChanged",
                                                     &onClipboardSignal, weak);
    }
    startRemoteDesktop(shared_);
}

PortalRemoteDesktop::~PortalRemoteDesktop() {
    GDBusConnection* connection = shared_->core.portal->connection();
    if (shared_->transferSubscription)
        g_dbus_connection_signal_unsubscribe(connection, shared_->transferSubscription);
    if (shared_->ownerSubscription)
        g_dbus_connection_signal_unsubscribe(connection, shared_->ownerSubscription);
    shared_->core.stateHandler = nullptr;
    shared_->core.end();
}

PortalState PortalRemoteDesktop::state() const {
    return shared_->core.state;
}

bool PortalRemoteDesktop::hasKeyboard() const {
    return shared_->core.state == PortalState::running && shared_->keyboard;
}

bool PortalRemoteDesktop::hasClipboard() const {
    return shared_->core.state == PortalState::running && shared_->clipboard;
}

bool PortalRemoteDesktop::keysym(std::uint32_t keysym, bool pressed) {
    if (!hasKeyboard()) return false;
    return shared_->call(remoteDesktopInterface, "NotifyKeyboardKeysym",
                         g_variant_new("(o@a{sv}iu)", shared_->core.session.c_str(), emptyOptions(),
                                       static_cast<gint32>(keysym), pressed ? 1u : 0u));
}

bool PortalRemoteDesktop::keycode(int evdevCode, bool pressed) {
    if (!hasKeyboard()) return false;
    return shared_->call(remoteDesktopInterface, "NotifyKeyboardKeycode",
                         g_variant_new("(o@a{sv}iu)", shared_->core.session.c_str(), emptyOptions(),
                                       static_cast<gint32>(evdevCode), pressed ? 1u : 0u));
}

bool PortalRemoteDesktop::setSelection(const std::vector<std::string>& mimeTypes) {
    if (!hasClipboard()) return false;
    GVariantBuilder types;
    g_variant_builder_init(&types, G_VARIANT_TYPE("as"));
    for (const auto& type : mimeTypes) g_variant_builder_add(&types, "s", type.c_str());
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&options, "{sv}", "mime_types", g_variant_builder_end(&types));
    return shared_->call(
        clipboardInterface, "SetSelection",
        g_variant_new("(o@a{sv})", shared_->core.session.c_str(), g_variant_builder_end(&options)));
}

void PortalRemoteDesktop::onTransfer(Transfer transfer) {
    shared_->transfer = std::move(transfer);
}

void PortalRemoteDesktop::onSelectionOwnerChanged(
    std::function<void(const std::vector<std::string>&, bool)> handler) {
    shared_->ownerChanged = std::move(handler);
}

const std::vector<std::string>& PortalRemoteDesktop::selectionTypes() const {
    return shared_->selectionTypes;
}

int PortalRemoteDesktop::readSelection(const std::string& mimeType, std::chrono::milliseconds limit) {
    if (!hasClipboard()) return -1;
    GVariant* reply = nullptr;
    GUnixFDList* fds = nullptr;
    if (!shared_->call(clipboardInterface, "SelectionRead",
                       g_variant_new("(os)", shared_->core.session.c_str(), mimeType.c_str()), &reply, &fds,
                       static_cast<int>(limit.count()))) {
        return -1;
    }
    return takeFd(reply, fds);
}

// -- keys through the session ---------------------------------------------------------------------

namespace {
constexpr std::uint32_t controlL = 0xffe3, shiftL = 0xffe1, insertKey = 0xff63, returnKey = 0xff0d,
                        tabKey = 0xff09;
}

std::uint32_t PortalKeyboard::keysymFor(char32_t codePoint) {
    if (codePoint == U'\n' || codePoint == U'\r') return returnKey;
    if (codePoint == U'\t') return tabKey;
    // Latin-1's printable characters are their own keysyms; the rest of Unicode is offset.
    if ((codePoint >= 0x20 && codePoint <= 0x7e) || (codePoint >= 0xa0 && codePoint <= 0xff))
        return codePoint;
    return 0x01000000u | static_cast<std::uint32_t>(codePoint);
}

bool PortalKeyboard::chord(const std::vector<std::uint32_t>& keysyms) {
    bool sent = true;
    std::size_t pressed = 0;
    for (; pressed < keysyms.size() && sent; ++pressed) sent = session_->keysym(keysyms[pressed], true);
    // Whatever went down comes up again, last first, so no modifier stays held.
    for (std::size_t i = pressed; i-- > 0;) sent = session_->keysym(keysyms[i], false) && sent;
    return sent;
}

bool PortalKeyboard::postPaste(bool withShift) {
    return withShift ? chord({controlL, shiftL, 'v'}) : chord({controlL, 'v'});
}

bool PortalKeyboard::postShiftInsert() {
    return chord({shiftL, insertKey});
}

bool PortalKeyboard::typeText(std::string_view text) {
    for (const std::uint32_t c : typedCharacters(text)) {
        if (!chord({keysymFor(c)})) return false;
    }
    return true;
}

}  // namespace platform::events
