/*
 * Carries the press, release and toggle commands over the session bus, with both ends in one
 * place. The server exports an object, then takes a well-known name; an arriving call is matched
 * to a command, answered, and handed to the handler. The sender opens a connection, calls the
 * method on that name and turns the outcome into a text for the user. Both ends take the method
 * names from methodName, so they agree on the spelling.
 */
#include "voxtil/desktop/DictationCommands.h"

#include <gio/gio.h>

#include "platform/events/DesktopPortal.h"

namespace voxtil {

std::string_view methodName(DictationCommand command) {
    switch (command) {
        case DictationCommand::press:
            return "Press";
        case DictationCommand::release:
            return "Release";
        case DictationCommand::toggle:
            return "Toggle";
    }
    // Reached just by a value outside the enumerators; it keeps every path returning a name.
    return "Toggle";
}

namespace {

// GDBus rejects a call to a method this description does not list before onMethodCall sees it, so
// a new command must be added here as well as in methodName and in the candidates of onMethodCall.
constexpr const char* introspection =
    "<node>"
    "  <interface name='org.voxtil.Dictation'>"
    "    <method name='Press'/>"
    "    <method name='Release'/>"
    "    <method name='Toggle'/>"
    "  </interface>"
    "</node>";

// Takes over the error: the text is copied first, then the error is freed. The caller's own
// pointer is not reset, so it must not be used afterwards. A null error gives "unknown error".
std::string takeMessage(GError* error) {
    std::string message = error ? error->message : "unknown error";
    g_clear_error(&error);
    return message;
}

GDBusConnection* connect(const std::string& address, std::string& problem) {
    return platform::events::openSessionBus(address, problem);
}

}  // namespace

// Its address is handed to GDBus as the callback's data, so it must stay in place while the object
// is registered; the destructor ends that registration.
struct DictationCommandServer::State {
    Handler handler;
    GDBusConnection* connection = nullptr;
    GDBusNodeInfo* node = nullptr;
    guint registration = 0;
    bool ownsName = false;

    // Undoes start in reverse: first the name, so new callers stop finding it, then the object,
    // then the connection that both steps need. A start that failed halfway is covered, as each
    // step checks that its part exists.
    ~State() {
        if (connection) {
            if (ownsName) {
                // Waits at most 2000 ms, so an unresponsive bus cannot hold up shutdown for long.
                // A failure is ignored.
                GVariant* reply = g_dbus_connection_call_sync(
                    connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                    "ReleaseName", g_variant_new("(s)", dictationbus::name), nullptr, G_DBUS_CALL_FLAGS_NONE,
                    2000, nullptr, nullptr);
                if (reply) g_variant_unref(reply);
            }
            if (registration) g_dbus_connection_unregister_object(connection, registration);
            g_object_unref(connection);
        }
        if (node) g_dbus_node_info_unref(node);
    }
};

namespace {

// GDBus runs this in the main context that was the thread's default when the object was
// registered, so a loop must be running there for commands to arrive, and the handler runs on it.
void onMethodCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                  GDBusMethodInvocation* invocation, gpointer data) {
    auto* state = static_cast<DictationCommandServer::State*>(data);
    std::optional<DictationCommand> command;
    for (auto candidate : {DictationCommand::press, DictationCommand::release, DictationCommand::toggle}) {
        if (methodName(candidate) == method) command = candidate;
    }
    if (!command) {
        // Answering uses up the invocation, so each path answers exactly once and does not touch
        // it again.
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                              "no method %s", method);
        return;
    }
    // The caller is answered first: what the command starts (a recording, a paste) must not keep a
    // shortcut's process waiting.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (state->handler) state->handler(*command);
}

const GDBusInterfaceVTable vtable{onMethodCall, nullptr, nullptr, {}};

}  // namespace

DictationCommandServer::DictationCommandServer(Handler handler) : state_(std::make_shared<State>()) {
    state_->handler = std::move(handler);
}

DictationCommandServer::~DictationCommandServer() = default;

// May be called again after a failure: whatever an earlier try achieved is kept and skipped. If
// the name was taken, for example, the next call just requests the name again. The object is
// exported before the name is requested, so whoever finds the name finds the methods too.
bool DictationCommandServer::start(const std::string& address) {
    if (state_->ownsName) return true;
    problem_.clear();
    if (!state_->connection) state_->connection = connect(address, problem_);
    if (!state_->connection) return false;
    // Shared by the calls below, which need it null on entry; that holds because each failure
    // returns at once.
    GError* error = nullptr;
    if (!state_->node) state_->node = g_dbus_node_info_new_for_xml(introspection, &error);
    if (!state_->node) {
        problem_ = takeMessage(error);
        return false;
    }
    if (!state_->registration) {
        state_->registration = g_dbus_connection_register_object(
            state_->connection, dictationbus::objectPath, state_->node->interfaces[0], &vtable, state_.get(),
            nullptr, &error);
        if (!state_->registration) {
            problem_ = "could not export " + std::string(dictationbus::objectPath) + ": " + takeMessage(error);
            return false;
        }
    }
    // DBUS_NAME_FLAG_DO_NOT_QUEUE: a second instance gets "exists" instead of waiting in line.
    GVariant* reply = g_dbus_connection_call_sync(
        state_->connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", dictationbus::name, 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (!reply) {
        problem_ = "could not take the name " + std::string(dictationbus::name) + ": " + takeMessage(error);
        return false;
    }
    guint32 result = 0;
    g_variant_get(reply, "(u)", &result);
    g_variant_unref(reply);
    // 1: now the primary owner; 4: already it.
    if (result != 1 && result != 4) {
        // Without queueing, a name owned by another connection is answered with 3. The connection
        // and the exported object stay for a later try.
        problem_ = std::string("another Voxtil already answers on ") + dictationbus::name;
        return false;
    }
    state_->ownsName = true;
    return true;
}

// Returns nullopt when the command was answered, otherwise a sentence saying what went wrong. An
// answer means the command was received, not that its work is done, since the server replies
// before running its handler.
std::optional<std::string> sendDictationCommand(DictationCommand command, const std::string& address) {
    std::string problem;
    GDBusConnection* connection = connect(address, problem);
    if (!connection) return problem;
    GError* error = nullptr;
    // NO_AUTO_START: a command never launches the application; it reaches the one that runs.
    GVariant* reply = g_dbus_connection_call_sync(
        connection, dictationbus::name, dictationbus::objectPath, dictationbus::interface,
        std::string(methodName(command)).c_str(), nullptr, G_VARIANT_TYPE("()"),
        // The bus's own limit (25 s): a main loop busy loading a model answers late, not never.
        G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, &error);
    std::optional<std::string> outcome;
    if (reply) {
        g_variant_unref(reply);
    } else if (error && (g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER))) {
        // This branch words its own message, so it frees the error itself; in the last branch
        // takeMessage does that.
        g_clear_error(&error);
        outcome = "Voxtil is not running (nothing owns " + std::string(dictationbus::name) +
                  " on the session bus); start it first";
    } else {
        outcome = "Voxtil did not answer: " + takeMessage(error);
    }
    g_dbus_connection_flush_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    return outcome;
}

}  // namespace voxtil
