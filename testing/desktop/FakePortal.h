/*
 * Runs a GLib main loop on a thread of its own, where one handler, call(), serves the methods of
 * the portal and session objects. The test thread sets answers and reads records through accessors
 * that share mutex_ with that handler. A request-style call gets its request path back at once,
 * and its outcome follows as a Response signal on that path, queued by respondLater(). Signals the
 * test asks for are handed to the portal's main context as Emission jobs. Construction returns
 * once the bus setup has succeeded, and destruction stops the loop and waits for the thread's
 * cleanup.
 */
#pragma once

// Test support only (included by test files): a desktop portal of the test's own on a private bus.
// It owns org.freedesktop.portal.Desktop, offers the GlobalShortcuts, RemoteDesktop and Clipboard
// interfaces the test asks for, answers each request with the response code the test chose, and
// records every call, so a test sees what the application asked the desktop for. Like a desktop, it
// keeps the shortcuts bound across sessions and hands out a restore token for a remote-desktop
// session that asks to persist, which starts a later session without asking the user.

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace testing::desktop {

// Neither copyable nor movable in effect: the thread's lambda, the registered D-Bus objects and
// queued Emission jobs hold the raw `this`, so the object has to stay at one address until the
// thread is joined.
class FakePortal {
public:
    // `interfaces`: the portal interfaces offered ("org.freedesktop.portal.GlobalShortcuts", ...).
    FakePortal(const std::string& busAddress, std::set<std::string> interfaces)
        : address_(busAddress), interfaces_(std::move(interfaces)) {
        // The thread starts after address_ and interfaces_ are set and the other members have
        // their default initializers applied, so run() finds them ready.
        thread_ = std::thread([this] { run(); });
        std::unique_lock lock(mutex_);
        // The predicate covers the case where run() signals before this wait begins, as well as
        // spurious wakeups. started_ is set on failure too, so a failed connection wakes the
        // constructor instead of hanging it.
        ready_.wait(lock, [this] { return started_; });
        if (!problem_.empty()) {
            lock.unlock();
            // A constructor that throws gets no destructor call, and destroying a std::thread that
            // is still joinable terminates the process, so the join has to come before the throw.
            thread_.join();
            throw std::runtime_error(problem_);
        }
    }

    ~FakePortal() {
        // The quit is handed to context_, which the portal's thread iterates, so it takes its turn
        // behind sources already being dispatched there.
        g_main_context_invoke(
            context_,
            [](gpointer data) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(data));
                return G_SOURCE_REMOVE;
            },
            loop_);
        // run() still unregisters objects and closes descriptors after its loop ends, using the
        // members of this object, so they must outlive the thread.
        thread_.join();
    }

    FakePortal(const FakePortal&) = delete;
    FakePortal& operator=(const FakePortal&) = delete;

    // The response code requests of `method` ("CreateSession", "Start", ...) get: 0 granted, 1
    // refused by the user, 2 failed. Granted unless set.
    void respond(const std::string& method, std::uint32_t code) {
        std::lock_guard lock(mutex_);
        // The key is the method name without its interface, so a code for "CreateSession" applies
        // to GlobalShortcuts and RemoteDesktop alike. It stays in force until set again. Start on
        // a session restored by a token is granted whatever is set here.
        responses_[method] = code;
    }
    // What Start grants: the device types (1: keyboard) and whether the clipboard is on.
    void grant(std::uint32_t devices, bool clipboard) {
        std::lock_guard lock(mutex_);
        // call() copies both values when a call arrives, so a change affects Start calls handled
        // after it and not a response already queued.
        devices_ = devices;
        clipboardGranted_ = clipboard;
    }
    // Requests are put at paths of the portal's own choosing, as portals older than handle tokens
    // do.
    void ignoreRequestTokens() {
        std::lock_guard lock(mutex_);
        // This affects request paths alone; session handles keep the caller's token. There is no
        // way back to honouring tokens for this instance.
        ignoreTokens_ = true;
    }
    // The data SelectionRead gives for a MIME type.
    void selectionData(const std::string& mimeType, const std::string& data) {
        std::lock_guard lock(mutex_);
        selection_[mimeType] = data;
    }

    // Every call so far, as "Interface.Method args" with the interface's last name part.
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    bool called(const std::string& prefix) const {
        std::lock_guard lock(mutex_);
        for (const auto& call : calls_) {
            // rfind with position 0 can match at the start alone, which makes it a prefix test:
            // "RemoteDesktop.Notify" finds both NotifyKeyboardKeycode and NotifyKeyboardKeysym
            // calls.
            if (call.rfind(prefix, 0) == 0) return true;
        }
        return false;
    }
    // The sessions created, by handle, and those closed.
    std::vector<std::string> sessions() const {
        std::lock_guard lock(mutex_);
        return sessions_;
    }
    // The last session created through `kind` ("GlobalShortcuts", "RemoteDesktop"); empty when none.
    std::string sessionOf(const std::string& kind) const {
        std::lock_guard lock(mutex_);
        std::string found;
        for (const auto& [session, of] : kinds_) {
            // kinds_ is in creation order and the loop does not stop at a match, so the latest
            // session wins. A closed session is still found, since closing removes nothing from
            // kinds_.
            if (of == kind) found = session;
        }
        return found;
    }
    // What each SelectDevices asked for: its persist_mode and the restore_token it offered (empty:
    // none), in order.
    std::vector<std::pair<std::uint32_t, std::string>> selected() const {
        std::lock_guard lock(mutex_);
        return selected_;
    }
    // How often the user was asked to consent to a remote-desktop start (a restored session asks
    // nothing).
    unsigned consents() const {
        std::lock_guard lock(mutex_);
        return consents_;
    }
    // The desktop forgets the grants it gave: their tokens are rejected from now on.
    void forgetGrants() {
        std::lock_guard lock(mutex_);
        // Sessions already in restored_ keep their grant; the loss shows when a later
        // SelectDevices offers an old token and gets code 2.
        tokens_.clear();
    }
    std::vector<std::string> closedSessions() const {
        std::lock_guard lock(mutex_);
        // Holds the sessions the application closed by calling Close. Those ended through
        // closeSession() are not added.
        return closed_;
    }
    // What readers got through SelectionWrite, by serial, once the writer said it was done.
    std::map<std::uint32_t, std::pair<bool, std::string>> written() const {
        std::lock_guard lock(mutex_);
        return written_;
    }

    // Emits a signal of `interface` from the portal object (on the portal's thread).
    void emit(const char* interface, const char* signal, GVariant* parameters) {
        // The job takes over a floating `parameters` by sinking it and copies both names into
        // strings, so the caller's pointers need not outlive this call. The signal may go out
        // after emit() has returned, so a test has to wait for its effect.
        auto* job = new Emission{this, interface, signal, g_variant_ref_sink(parameters), nullptr};
        g_main_context_invoke(context_, &Emission::run, job);
    }
    // The desktop ends a session.
    void closeSession(const std::string& session) {
        // The parsed text is a tuple holding one empty a{sv}, the signature the Closed signal
        // declares.
        auto* job = new Emission{this, "org.freedesktop.portal.Session", "Closed",
                                 g_variant_ref_sink(g_variant_new_parsed("(@a{sv} {},)")), nullptr};
        // Closed has to come from the session's own object path, not from the portal object that
        // Emission uses by default.
        job->path = session;
        g_main_context_invoke(context_, &Emission::run, job);
    }

private:
    // One signal waiting to be sent. It owns a reference to `parameters` and is allocated with
    // new; run() releases both, so a job must be queued exactly once and not touched afterwards.
    struct Emission {
        FakePortal* portal;
        std::string interface;
        std::string signal;
        GVariant* parameters;
        const char* unused;
        std::string path = "/org/freedesktop/portal/desktop";

        static gboolean run(gpointer data) {
            auto* self = static_cast<Emission*>(data);
            // With no destination name the signal is a broadcast, which reaches the connections
            // whose match rules fit. No object needs to be registered at the path, which is why
            // Response can be sent for request paths that have none.
            g_dbus_connection_emit_signal(self->portal->connection_, nullptr, self->path.c_str(),
                                          self->interface.c_str(), self->signal.c_str(), self->parameters,
                                          nullptr);
            // Pushes the signal out before the job ends, rather than leaving it in the
            // connection's send queue.
            g_dbus_connection_flush_sync(self->portal->connection_, nullptr, nullptr);
            g_variant_unref(self->parameters);
            delete self;
            // Removing the source is required, because a second run would use the deleted job.
            return G_SOURCE_REMOVE;
        }
    };

    // GDBus checks incoming arguments against these signatures before calling the handler, which
    // is why call() unpacks them without checking types. A new method needs an entry here and, if
    // it returns a value, a branch in call(), since the fallthrough there replies with nothing.
    // The Session interface is looked up again for each created session.
    static constexpr const char* xml =
        "<node>"
        " <interface name='org.freedesktop.portal.GlobalShortcuts'>"
        "  <method name='CreateSession'><arg type='a{sv}' direction='in'/><arg type='o' "
        "direction='out'/></method>"
        "  <method name='BindShortcuts'><arg type='o' direction='in'/><arg type='a(sa{sv})' direction='in'/>"
        "   <arg type='s' direction='in'/><arg type='a{sv}' direction='in'/><arg type='o' "
        "direction='out'/></method>"
        "  <method name='ListShortcuts'><arg type='o' direction='in'/><arg type='a{sv}' direction='in'/>"
        "   <arg type='o' direction='out'/></method>"
        "  <signal name='Activated'><arg type='o'/><arg type='s'/><arg type='t'/><arg type='a{sv}'/></signal>"
        "  <signal name='Deactivated'><arg type='o'/><arg type='s'/><arg type='t'/><arg "
        "type='a{sv}'/></signal>"
        "  <property name='version' type='u' access='read'/>"
        " </interface>"
        " <interface name='org.freedesktop.portal.RemoteDesktop'>"
        "  <method name='CreateSession'><arg type='a{sv}' direction='in'/><arg type='o' "
        "direction='out'/></method>"
        "  <method name='SelectDevices'><arg type='o' direction='in'/><arg type='a{sv}' direction='in'/>"
        "   <arg type='o' direction='out'/></method>"
        "  <method name='Start'><arg type='o' direction='in'/><arg type='s' direction='in'/>"
        "   <arg type='a{sv}' direction='in'/><arg type='o' direction='out'/></method>"
        "  <method name='NotifyKeyboardKeycode'><arg type='o' direction='in'/><arg type='a{sv}' "
        "direction='in'/>"
        "   <arg type='i' direction='in'/><arg type='u' direction='in'/></method>"
        "  <method name='NotifyKeyboardKeysym'><arg type='o' direction='in'/><arg type='a{sv}' "
        "direction='in'/>"
        "   <arg type='i' direction='in'/><arg type='u' direction='in'/></method>"
        "  <property name='version' type='u' access='read'/>"
        " </interface>"
        " <interface name='org.freedesktop.portal.Clipboard'>"
        "  <method name='RequestClipboard'><arg type='o' direction='in'/><arg type='a{sv}' "
        "direction='in'/></method>"
        "  <method name='SetSelection'><arg type='o' direction='in'/><arg type='a{sv}' "
        "direction='in'/></method>"
        "  <method name='SelectionWrite'><arg type='o' direction='in'/><arg type='u' direction='in'/>"
        "   <arg type='h' direction='out'/></method>"
        "  <method name='SelectionWriteDone'><arg type='o' direction='in'/><arg type='u' direction='in'/>"
        "   <arg type='b' direction='in'/></method>"
        "  <method name='SelectionRead'><arg type='o' direction='in'/><arg type='s' direction='in'/>"
        "   <arg type='h' direction='out'/></method>"
        "  <signal name='SelectionOwnerChanged'><arg type='o'/><arg type='a{sv}'/></signal>"
        "  <signal name='SelectionTransfer'><arg type='o'/><arg type='s'/><arg type='u'/></signal>"
        "  <property name='version' type='u' access='read'/>"
        " </interface>"
        " <interface name='org.freedesktop.portal.Session'>"
        "  <method name='Close'/>"
        "  <signal name='Closed'><arg type='a{sv}'/></signal>"
        " </interface>"
        " <interface name='org.freedesktop.portal.Request'>"
        "  <method name='Close'/>"
        "  <signal name='Response'><arg type='u'/><arg type='a{sv}'/></signal>"
        " </interface>"
        "</node>";

    static std::string shortName(const char* interface) {
        const std::string name = interface;
        // "org.freedesktop.portal.RemoteDesktop" gives "RemoteDesktop". Without a dot, rfind gives
        // npos, and adding 1 wraps to 0, so the whole name is returned.
        return name.substr(name.rfind('.') + 1);
    }

    // The path a handle with the caller's token gets.
    std::string handle(const char* kind, const char* sender, GVariant* options) {
        // Skips the leading colon of the unique bus name and turns dots into underscores: sender
        // ":1.42" with handle_token "abc" gives /org/freedesktop/portal/desktop/request/1_42/abc.
        // A client can work out that path beforehand and subscribe to Response before it makes the
        // call.
        std::string who = sender + 1;
        for (char& c : who) {
            if (c == '.') c = '_';
        }
        const gchar* token = nullptr;
        const char* key = std::string_view(kind) == "request" ? "handle_token" : "session_handle_token";
        std::string tokenText = "t";
        // "&s" borrows the text from `options`, so it is copied here while the caller still holds
        // the variant. With no token in the options the last path part is "t".
        if (options && g_variant_lookup(options, key, "&s", &token)) tokenText = token;
        bool ignore = false;
        {
            // mutex_ is not recursive, so callers must not hold it when they call handle().
            std::lock_guard lock(mutex_);
            ignore = ignoreTokens_;
        }
        // The caller's token is replaced by a counter, giving "portal1", "portal2" and so on, so a
        // client has to follow the path in the method's reply instead of the one it predicted.
        if (ignore && std::string_view(kind) == "request") tokenText = "portal" + std::to_string(++requests_);
        return std::string("/org/freedesktop/portal/desktop/") + kind + "/" + who + "/" + tokenText;
    }

    // Consumes the floating `results`. g_idle_add_full uses the process's default main context,
    // not context_, so Response goes out when some thread iterates that default context.
    void respondLater(const std::string& request, std::uint32_t code, GVariant* results) {
        auto* job = new Emission{this, "org.freedesktop.portal.Request", "Response",
                                 g_variant_ref_sink(g_variant_new("(u@a{sv})", code, results)), nullptr};
        job->path = request;
        // After the method's reply, as a portal whose dialog the user answers.
        g_idle_add_full(G_PRIORITY_DEFAULT, &Emission::run, job, nullptr);
    }

    static void onCall(GDBusConnection*, const gchar* sender, const gchar* path, const gchar* interface,
                       const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                       gpointer data) {
        static_cast<FakePortal*>(data)->call(sender, path, interface, method, parameters, invocation);
    }

    // Handles one method call on the portal's thread: records it, picks up the test's settings
    // under the lock, then branches by interface and method. Each branch sends one reply to
    // `invocation` and returns. The lock is taken in short scopes so that handle(), which locks
    // too, can be called between them.
    void call(const gchar* sender, const gchar* path, const gchar* interface, const gchar* method,
              GVariant* parameters, GDBusMethodInvocation* invocation) {
        gchar* printed = g_variant_print(parameters, FALSE);
        const std::string name = shortName(interface) + "." + method;
        std::uint32_t code = 0;
        std::uint32_t devices = 1;
        bool clipboard = true;
        {
            std::lock_guard lock(mutex_);
            // A Session call takes no arguments, so its object path is recorded instead, as in
            // "Session.Close /org/freedesktop/portal/desktop/session/1_42/abc".
            calls_.push_back(
                name + " " +
                (std::string_view(interface) == "org.freedesktop.portal.Session" ? path : printed));
            if (auto found = responses_.find(method); found != responses_.end()) code = found->second;
            devices = devices_;
            clipboard = clipboardGranted_;
        }
        g_free(printed);
        const std::string_view m = method;
        if (std::string_view(interface) == "org.freedesktop.portal.Session") {
            {
                std::lock_guard lock(mutex_);
                closed_.push_back(path);
            }
            g_dbus_method_invocation_return_value(invocation, nullptr);
            // sessionObjects_ needs no lock here because call() and run() use it on the portal's
            // thread alone. Once unregistered, the path no longer answers a second Close.
            if (auto found = sessionObjects_.find(path); found != sessionObjects_.end()) {
                g_dbus_connection_unregister_object(connection_, found->second);
                sessionObjects_.erase(found);
            }
            return;
        }
        if (std::string_view(interface) == "org.freedesktop.portal.Request") {
            g_dbus_method_invocation_return_value(invocation, nullptr);
            return;
        }
        GVariantBuilder results;
        // Collects the results of the coming Response. It stays empty for a refused CreateSession,
        // and the non-request methods clear it unused.
        g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
        if (m == "CreateSession") {
            GVariant* options = g_variant_get_child_value(parameters, 0);
            const std::string request = handle("request", sender, options);
            const std::string session = handle("session", sender, options);
            g_variant_unref(options);
            // A refused or failed creation leaves no trace but the recorded call: no session is
            // listed and no object answers at its path.
            if (code == 0) {
                {
                    std::lock_guard lock(mutex_);
                    sessions_.push_back(session);
                    kinds_.emplace_back(session, shortName(interface));
                }
                // The session object answers Close.
                sessionObjects_[session] = g_dbus_connection_register_object(
                    connection_, session.c_str(),
                    g_dbus_node_info_lookup_interface(node_, "org.freedesktop.portal.Session"), &vtable, this,
                    nullptr, nullptr);
                g_variant_builder_add(&results, "{sv}", "session_handle",
                                      g_variant_new_string(session.c_str()));
            }
            // The reply carries the request path alone; the session handle travels in the Response
            // results.
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
            respondLater(request, code, g_variant_builder_end(&results));
            return;
        }
        if (m == "BindShortcuts" || m == "ListShortcuts" || m == "SelectDevices" || m == "Start") {
            // The options are the last argument of these four methods, though at different
            // positions: index 1 for ListShortcuts and SelectDevices, 2 for Start and 3 for
            // BindShortcuts.
            GVariant* options = g_variant_get_child_value(parameters, g_variant_n_children(parameters) - 1);
            const std::string request = handle("request", sender, options);
            const gchar* sessionPath = nullptr;
            g_variant_get_child(parameters, 0, "&o", &sessionPath);
            const std::string onSession = sessionPath;
            if (m == "SelectDevices") {
                // A token this desktop gave restores the session's grant (once); another it rejects.
                std::uint32_t persist = 0;
                const gchar* token = nullptr;
                g_variant_lookup(options, "persist_mode", "u", &persist);
                const std::string offered =
                    g_variant_lookup(options, "restore_token", "&s", &token) ? token : "";
                std::lock_guard lock(mutex_);
                selected_.emplace_back(persist, offered);
                // Only mode 2 makes a later Start hand out a token; with other modes, or none
                // given, the session is remembered as not persistent.
                persistent_[onSession] = persist == 2;
                if (!offered.empty()) {
                    // erase() returns 1 only for a token still outstanding and removes it in the
                    // same step, so each token works once. Say the first session's Start gave
                    // "restore1": a second session offering it is restored, and a third offering
                    // it again gets code 2.
                    if (tokens_.erase(offered) == 1) {
                        restored_.insert(onSession);
                    } else if (code == 0) {
                        // An unknown token fails the request unless the test already chose another
                        // failing code, which is kept.
                        code = 2;
                    }
                }
            }
            if (m == "Start") {
                std::lock_guard lock(mutex_);
                // A restored session skips the prompt, so a refusal set by respond("Start", 1)
                // does not apply to it and consents_ stays as it was. Other sessions count as one
                // prompt even when the answer is a refusal.
                if (restored_.count(onSession) == 1) {
                    code = 0;
                } else {
                    ++consents_;
                }
                // A restored session that again asks to persist gets a new token here, "restore2"
                // after "restore1", because the offered one was used up in SelectDevices.
                if (code == 0 && persistent_[onSession]) {
                    const std::string token = "restore" + std::to_string(++issued_);
                    tokens_.insert(token);
                    g_variant_builder_add(&results, "{sv}", "restore_token",
                                          g_variant_new_string(token.c_str()));
                }
            }
            if (m == "BindShortcuts" && code == 0) {
                // Kept by the desktop across sessions, as the user's binding is.
                GVariant* shortcuts = g_variant_get_child_value(parameters, 1);
                GVariantIter iter;
                g_variant_iter_init(&iter, shortcuts);
                const gchar* id = nullptr;
                GVariant* properties = nullptr;
                // g_variant_iter_loop releases the previous `properties` on each pass, so the body
                // must not unref it, and leaving the loop early would require doing so. `id` is
                // borrowed from the variant and copied by the insert.
                std::lock_guard lock(mutex_);
                while (g_variant_iter_loop(&iter, "(&s@a{sv})", &id, &properties)) bound_.insert(id);
                g_variant_unref(shortcuts);
            }
            if ((m == "BindShortcuts" || m == "ListShortcuts") && code == 0) {
                GVariantBuilder list;
                g_variant_builder_init(&list, G_VARIANT_TYPE("a(sa{sv})"));
                std::lock_guard lock(mutex_);
                // The answer lists what the desktop holds, not just what this call bound: after
                // binding "a" in one session and "b" in the next, both ids come back, sorted and
                // without duplicates. The trigger text is the same for each.
                for (const auto& id : bound_) {
                    GVariantBuilder properties;
                    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
                    g_variant_builder_add(&properties, "{sv}", "trigger_description",
                                          g_variant_new_string("Alt_R"));
                    g_variant_builder_add(&list, "(s@a{sv})", id.c_str(), g_variant_builder_end(&properties));
                }
                g_variant_builder_add(&results, "{sv}", "shortcuts", g_variant_builder_end(&list));
            }
            g_variant_unref(options);
            // These use the values copied at the top of the call, so they match the settings in
            // force when Start arrived.
            if (m == "Start" && code == 0) {
                g_variant_builder_add(&results, "{sv}", "devices", g_variant_new_uint32(devices));
                g_variant_builder_add(&results, "{sv}", "clipboard_enabled",
                                      g_variant_new_boolean(clipboard));
            }
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", request.c_str()));
            respondLater(request, code, g_variant_builder_end(&results));
            return;
        }
        // From here on the methods answer directly and send no Response, so the builder's memory
        // is released first.
        g_variant_builder_clear(&results);
        if (m == "SelectionWrite") {
            std::uint32_t serial = 0;
            g_variant_get(parameters, "(&ou)", nullptr, &serial);
            int ends[2];
            if (pipe2(ends, O_CLOEXEC) != 0) {
                g_dbus_method_invocation_return_error(invocation, G_IO_ERROR, G_IO_ERROR_FAILED, "no pipe");
                return;
            }
            {
                std::lock_guard lock(mutex_);
                // The read end stays here under the transfer's serial until SelectionWriteDone
                // collects it, or until run() closes it at shutdown.
                pendingWrites_[serial] = ends[0];
            }
            // The list takes over the write end, and the reply's 0 is the index into that list.
            // The descriptor closes on this side once the list is gone, so the reader can reach
            // end of file after the writer closes its copy.
            GUnixFDList* fds = g_unix_fd_list_new_from_array(&ends[1], 1);
            g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0), fds);
            g_object_unref(fds);
            return;
        }
        if (m == "SelectionWriteDone") {
            std::uint32_t serial = 0;
            gboolean success = FALSE;
            g_variant_get(parameters, "(&oub)", nullptr, &serial, &success);
            // A serial without a pending write leaves fd at -1; the reply is still given, and
            // written_ records the success flag with empty data.
            int fd = -1;
            {
                std::lock_guard lock(mutex_);
                if (auto found = pendingWrites_.find(serial); found != pendingWrites_.end()) {
                    fd = found->second;
                    pendingWrites_.erase(found);
                }
            }
            std::string data;
            if (fd >= 0) {
                // The writer has closed its end before saying it is done, so this ends.
                char buffer[4096];
                ssize_t n;
                // Nothing drains the pipe before this call, so a payload has to fit in the pipe's
                // buffer. The read blocks the portal's thread until end of file, hence it runs
                // outside the lock.
                while ((n = read(fd, buffer, sizeof buffer)) > 0)
                    data.append(buffer, static_cast<std::size_t>(n));
                close(fd);
            }
            {
                std::lock_guard lock(mutex_);
                written_[serial] = {success != FALSE, std::move(data)};
            }
            g_dbus_method_invocation_return_value(invocation, nullptr);
            return;
        }
        if (m == "SelectionRead") {
            const gchar* type = nullptr;
            g_variant_get(parameters, "(&o&s)", nullptr, &type);
            std::string data;
            {
                std::lock_guard lock(mutex_);
                // A MIME type the test did not set yields empty data, which the reader sees as an
                // immediate end of file rather than an error.
                if (auto found = selection_.find(type); found != selection_.end()) data = found->second;
            }
            int ends[2];
            if (pipe2(ends, O_CLOEXEC) != 0) {
                g_dbus_method_invocation_return_error(invocation, G_IO_ERROR, G_IO_ERROR_FAILED, "no pipe");
                return;
            }
            // Small test data fits the pipe's buffer.
            if (write(ends[1], data.data(), data.size()) != static_cast<ssize_t>(data.size())) data.clear();
            // Closing the write end before replying lets the reader find end of file after the
            // data instead of waiting for more.
            close(ends[1]);
            GUnixFDList* fds = g_unix_fd_list_new_from_array(&ends[0], 1);
            g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new("(h)", 0), fds);
            g_object_unref(fds);
            return;
        }
        // RequestClipboard, SetSelection and the keyboard calls are only recorded.
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    static GVariant* onProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                GError**, gpointer) {
        // The one readable property in the XML is `version`, so each interface reports version 1
        // without looking at the name.
        return g_variant_new_uint32(1);
    }

    // The null entry is the property setter, which is not needed as the properties are read-only.
    // The table is static because GDBus keeps using it for as long as objects are registered.
    static constexpr GDBusInterfaceVTable vtable{&onCall, &onProperty, nullptr, {}};

    void run() {
        context_ = g_main_context_new();
        // GDBus delivers method calls on the main context that is the thread default at
        // registration, so this must come before any object is registered for call() to run on
        // this thread.
        g_main_context_push_thread_default(context_);
        loop_ = g_main_loop_new(context_, FALSE);
        GError* error = nullptr;
        connection_ = g_dbus_connection_new_for_address_sync(
            address_.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
        node_ = connection_ ? g_dbus_node_info_new_for_xml(xml, &error) : nullptr;
        std::vector<guint> registrations;
        if (node_) {
            for (const auto& interface : interfaces_) {
                GDBusInterfaceInfo* info = g_dbus_node_info_lookup_interface(node_, interface.c_str());
                // A name the XML does not describe is skipped silently. An interface left out of
                // the set is not registered, so calls to it fail as on a desktop lacking it.
                if (!info) continue;
                registrations.push_back(g_dbus_connection_register_object(
                    connection_, "/org/freedesktop/portal/desktop", info, &vtable, this, nullptr, nullptr));
            }
            // The name is requested after the objects are registered, so a client that sees it
            // appear finds the interfaces already there.
            GVariant* reply = g_dbus_connection_call_sync(
                connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u),
                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
            if (reply) g_variant_unref(reply);
        }
        {
            std::lock_guard lock(mutex_);
            // Covers a failed connection, XML parse or name request call. The message reaches the
            // test as the constructor's exception.
            if (error) problem_ = std::string("fake portal: ") + error->message;
            started_ = true;
        }
        g_clear_error(&error);
        ready_.notify_all();
        // After a failed setup the loop is skipped and the cleanup below runs directly, which lets
        // the constructor's join finish.
        if (problem_.empty()) g_main_loop_run(loop_);
        if (connection_) {
            // Registrations are removed while the connection is still open and before node_ is
            // released, since they refer to its interface descriptions.
            for (guint id : registrations) g_dbus_connection_unregister_object(connection_, id);
            for (auto& [path, id] : sessionObjects_) g_dbus_connection_unregister_object(connection_, id);
            g_dbus_connection_close_sync(connection_, nullptr, nullptr);
            g_object_unref(connection_);
        }
        // Transfers whose writer never reported completion still own a read end here.
        for (auto& [serial, fd] : pendingWrites_) close(fd);
        if (node_) g_dbus_node_info_unref(node_);
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context_);
        g_main_context_unref(context_);
    }

    std::string address_;
    std::set<std::string> interfaces_;
    std::thread thread_;
    // run() sets these four before it sets started_ under mutex_, so after construction the test
    // thread can read them without the lock.
    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    GDBusConnection* connection_ = nullptr;
    GDBusNodeInfo* node_ = nullptr;

    // Guards the state shared by the test thread and the portal's thread. sessionObjects_ and
    // requests_ are left out, as the portal's thread alone uses them. pendingWrites_ is locked in
    // call() but not in run()'s final cleanup, when the loop has ended.
    mutable std::mutex mutex_;
    std::condition_variable ready_;
    bool started_ = false;
    std::string problem_;
    std::map<std::string, std::uint32_t> responses_;
    std::uint32_t devices_ = 1;
    bool clipboardGranted_ = true;
    std::map<std::string, std::string> selection_;
    std::vector<std::string> calls_;
    std::vector<std::string> sessions_;
    std::vector<std::pair<std::string, std::string>> kinds_;
    std::vector<std::string> closed_;
    // Read ends of the pipes by transfer serial; an entry owns its descriptor until it is taken
    // out or closed at shutdown.
    std::map<std::uint32_t, int> pendingWrites_;
    std::map<std::string, guint> sessionObjects_;
    bool ignoreTokens_ = false;
    unsigned requests_ = 0;  // the portal's thread only  // the portal's thread only
    std::map<std::uint32_t, std::pair<bool, std::string>> written_;
    // Restore tokens given and not yet used; sessions restored by one; sessions asking to persist.
    std::set<std::string> tokens_;
    // Filled by SelectDevices and read by Start, so a token helps only when SelectDevices comes
    // before Start on the same session.
    std::set<std::string> restored_;
    std::map<std::string, bool> persistent_;
    std::vector<std::pair<std::uint32_t, std::string>> selected_;
    unsigned consents_ = 0;
    unsigned issued_ = 0;
    // Shortcut ids bound, kept across sessions.
    std::set<std::string> bound_;
};

}  // namespace testing::desktop
