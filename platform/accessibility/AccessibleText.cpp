/*
 * Finds the focused element or the active application through AT-SPI and gives access to an
 * element's text, caret and selection. One long-lived thread makes the libatspi calls; public
 * functions hand it a closure and block until that closure has run, so results come back in
 * captured locals. A window search walks desktop, applications and active windows, and a focused
 * element found there is wrapped in an object that holds its reference and passes later queries to
 * the same thread. Searches first check that start-up found an accessibility bus. Switching
 * accessibility on goes over the session bus instead, from the calling thread.
 */
#include "platform/accessibility/AccessibleText.h"

#include <atspi/atspi.h>
#include <gio/gio.h>

#include <future>
#include <mutex>
#include <thread>

namespace platform::accessibility {
namespace {

// The thread that owns libatspi: its D-Bus traffic is dispatched on this thread's own main
// context, so nothing else needs to run for a reply to arrive (the application's main loop may be
// the one being asked, in the same process).
class AccessibilityThread {
public:
    static AccessibilityThread& shared() {
        // Never destroyed: callers may still be around at exit.
        static auto* instance = new AccessibilityThread();
        return *instance;
    }

    // Runs `work` on the accessibility thread and returns once it has finished, so closures may
    // capture the caller's locals by reference.
    void run(const std::function<void()>& work) {
        // A nested call, such as destroying an element inside work already on this thread, must
        // run in place: queued, it would wait for a loop that is itself waiting for it.
        if (std::this_thread::get_id() == id_) {
            work();
            return;
        }
        // The job lives on the caller's stack and only points at `work`; both stay valid because
        // the caller waits below until the promise is set.
        struct Job {
            const std::function<void()>* work;
            std::promise<void> done;
        } job{&work, {}};
        auto finished = job.done.get_future();
        g_main_context_invoke(
            context_,
            [](gpointer data) -> gboolean {
                auto* j = static_cast<Job*>(data);
                (*j->work)();
                j->done.set_value();
                // One dispatch per job: keeping the source would run the callback again on a job
                // whose stack frame is gone.
                return G_SOURCE_REMOVE;
            },
            &job);
        finished.wait();
    }

    // Settled once during construction and not checked again, so a bus that appears later does not
    // change the answer.
    bool ready() const { return ready_; }

private:
    // Returns only after the new thread has set `id_` and `ready_`, so `run` and `ready` can read
    // them without a lock. The wait also keeps `started`, captured by reference, alive until it is
    // used.
    AccessibilityThread() {
        context_ = g_main_context_new();
        std::promise<void> started;
        auto wait = started.get_future();
        thread_ = std::thread([this, &started] {
            g_main_context_push_thread_default(context_);
            id_ = std::this_thread::get_id();
            // atspi_init answers 1 when it was already initialised, 2 when it found no bus. Without
            // the accessibility bus (a session that never started it) nothing more may be set up:
            // libatspi would hand libdbus a null connection, which aborts the process.
            ready_ = atspi_init() != 2 && atspi_get_a11y_bus() != nullptr;
            if (ready_) {
                atspi_set_main_context(context_);
                // Milliseconds, for both an ordinary call and an application's start-up allowance;
                // `setTimeout` replaces both.
                atspi_set_timeout(120, 120);
            }
            GMainLoop* loop = g_main_loop_new(context_, FALSE);
            // Signalled before the loop runs, which is enough: work attached to the context in
            // between stays queued until the loop picks it up.
            started.set_value();
            g_main_loop_run(loop);
        });
        thread_.detach();
        wait.wait();
    }

    GMainContext* context_ = nullptr;
    std::thread thread_;
    std::thread::id id_;
    bool ready_ = false;
};

// An accessible whose state set cannot be had counts as not having the state.
bool hasState(AtspiAccessible* accessible, AtspiStateType state) {
    AtspiStateSet* states = atspi_accessible_get_state_set(accessible);
    if (!states) return false;
    const bool has = atspi_state_set_contains(states, state);
    g_object_unref(states);
    return has;
}

// A failed call and a null name both give nullopt, while an empty name is kept as an empty string.
std::optional<std::string> nameOf(AtspiAccessible* accessible) {
    GError* error = nullptr;
    gchar* name = atspi_accessible_get_name(accessible, &error);
    if (error) {
        g_clear_error(&error);
        return std::nullopt;
    }
    if (!name) return std::nullopt;
    std::string result = name;
    g_free(name);
    return result;
}

// The focused element inside `window`, or null.
AtspiAccessible* focusedIn(AtspiAccessible* window) {
    AtspiCollection* collection = atspi_accessible_get_collection_iface(window);
    if (!collection) return nullptr;
    AtspiStateSet* states = atspi_state_set_new(nullptr);
    // The states criterion is the only one filled in; attributes, roles and interfaces are left
    // null, so focus alone decides a match.
    atspi_state_set_add(states, ATSPI_STATE_FOCUSED);
    AtspiMatchRule* rule = atspi_match_rule_new(
        states, ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_NONE, nullptr,
        ATSPI_Collection_MATCH_NONE, nullptr, ATSPI_Collection_MATCH_NONE, FALSE);
    GError* error = nullptr;
    // Asks for one match at most, searching the whole subtree rather than just direct children.
    GArray* matches = atspi_collection_get_matches(collection, rule, ATSPI_Collection_SORT_ORDER_CANONICAL, 1,
                                                   TRUE, &error);
    g_clear_error(&error);
    AtspiAccessible* found = nullptr;
    if (matches) {
        // The extra reference is taken before the loop below drops the array's own, so the result
        // outlives the array and the caller must release it.
        if (matches->len > 0)
            found = static_cast<AtspiAccessible*>(g_object_ref(g_array_index(matches, AtspiAccessible*, 0)));
        for (guint i = 0; i < matches->len; ++i) g_object_unref(g_array_index(matches, AtspiAccessible*, i));
        g_array_free(matches, TRUE);
    }
    g_object_unref(rule);
    g_object_unref(states);
    g_object_unref(collection);
    return found;
}

// Takes over the caller's reference to `element` and releases it in the destructor. The title is a
// copy made at lookup, so it does not follow later changes to the window.
class AtspiAccessibleText final : public AccessibleText {
public:
    AtspiAccessibleText(AtspiAccessible* element, std::optional<std::string> title)
        : element_(element), title_(std::move(title)) {}

    ~AtspiAccessibleText() override {
        // The last unreference may touch libatspi, so it happens on the accessibility thread
        // whichever thread destroys the object.
        AccessibilityThread::shared().run([this] {
            if (text_) g_object_unref(text_);
            g_object_unref(element_);
        });
    }

    // A role that cannot be read answers false, the same as an ordinary field.
    bool isPasswordText() override {
        bool result = false;
        run([&] {
            GError* error = nullptr;
            result = atspi_accessible_get_role(element_, &error) == ATSPI_ROLE_PASSWORD_TEXT;
            if (error) {
                result = false;
                g_clear_error(&error);
            }
        });
        return result;
    }

    std::optional<std::string> windowTitle() override { return title_; }

    // Nullopt means the element has no text interface, the call failed or the count was negative;
    // an empty text gives 0.
    std::optional<long> characterCount() override {
        std::optional<long> result;
        run([&] {
            if (!textInterface()) return;
            GError* error = nullptr;
            const gint count = atspi_text_get_character_count(text_, &error);
            if (!error && count >= 0) result = count;
            g_clear_error(&error);
        });
        return result;
    }

    std::optional<std::string> text(long start, long end) override {
        std::optional<std::string> result;
        run([&] {
            if (!textInterface()) return;
            GError* error = nullptr;
            gchar* t = atspi_text_get_text(text_, static_cast<gint>(start), static_cast<gint>(end), &error);
            if (!error && t) result = std::string(t);
            // Freed on both paths, since `g_free` accepts null; `result` already holds its own
            // copy.
            g_free(t);
            g_clear_error(&error);
        });
        return result;
    }

    std::optional<long> caretOffset() override {
        std::optional<long> result;
        run([&] {
            if (!textInterface()) return;
            GError* error = nullptr;
            const gint caret = atspi_text_get_caret_offset(text_, &error);
            if (!error) result = caret;
            g_clear_error(&error);
        });
        return result;
    }

    // Reports the first selection only, and only when it covers something: offsets 4 to 9 give {4,
    // 9}, while 4 to 4 gives nullopt, as does having no selection.
    std::optional<CodePointRange> selection() override {
        std::optional<CodePointRange> result;
        run([&] {
            if (!textInterface()) return;
            GError* error = nullptr;
            const gint count = atspi_text_get_n_selections(text_, &error);
            if (error || count <= 0) {
                g_clear_error(&error);
                return;
            }
            AtspiRange* range = atspi_text_get_selection(text_, 0, &error);
            if (!error && range && range->end_offset > range->start_offset) {
                result = CodePointRange{range->start_offset, range->end_offset};
            }
            g_free(range);
            g_clear_error(&error);
        });
        return result;
    }

    // An empty or reversed range moves the caret to its start instead of selecting: {5, 5} and {5,
    // 3} both put the caret at 5.
    bool setSelection(CodePointRange range) override {
        bool ok = false;
        run([&] {
            if (!textInterface()) return;
            GError* error = nullptr;
            if (range.end <= range.start) {
                ok = atspi_text_set_caret_offset(text_, static_cast<gint>(range.start), &error);
            } else {
                const gint count = atspi_text_get_n_selections(text_, &error);
                // GLib expects an unset error on entry to the next call, so a failed count is
                // cleared here and the code goes on to add or replace.
                g_clear_error(&error);
                // Replacing selection 0 needs one to exist; with none, a new one is added.
                ok = count > 0 ? atspi_text_set_selection(text_, 0, static_cast<gint>(range.start),
                                                          static_cast<gint>(range.end), &error)
                               : atspi_text_add_selection(text_, static_cast<gint>(range.start),
                                                          static_cast<gint>(range.end), &error);
            }
            // A reported error overrides whatever the call returned.
            if (error) ok = false;
            g_clear_error(&error);
        });
        return ok;
    }

private:
    static void run(const std::function<void()>& work) { AccessibilityThread::shared().run(work); }

    // Fetched on first use and kept until destruction; a null answer is not remembered, so the
    // next query asks again. Call only from inside `run`.
    AtspiText* textInterface() {
        if (!text_) text_ = atspi_accessible_get_text_iface(element_);
        return text_;
    }

    AtspiAccessible* element_;
    AtspiText* text_ = nullptr;
    std::optional<std::string> title_;
};

}  // namespace

void Accessibility::setTimeout(std::chrono::milliseconds timeout) {
    AccessibilityThread::shared().run(
        [&] { atspi_set_timeout(static_cast<gint>(timeout.count()), static_cast<gint>(timeout.count())); });
}

void Accessibility::runOnAccessibilityThread(const std::function<void()>& work) {
    AccessibilityThread::shared().run(work);
}

namespace {

// Calls `visit` with the active windows of every application (of the one with process `pid` only,
// when given), with the application and its process, until it answers true. On the accessibility
// thread.
void visitActiveWindows(std::optional<int> pid,
                        const std::function<bool(AtspiAccessible* app, int appPid, AtspiAccessible* window)>& visit) {
    AtspiAccessible* desktop = atspi_get_desktop(0);
    if (!desktop) return;
    GError* error = nullptr;
    const gint apps = atspi_accessible_get_child_count(desktop, &error);
    g_clear_error(&error);
    // Ends both loops once the visitor is satisfied, while the references held at each level are
    // still released on the way out.
    bool done = false;
    for (gint a = 0; a < apps && !done; ++a) {
        AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, a, &error);
        g_clear_error(&error);
        if (!app) continue;
        const int appPid = static_cast<int>(atspi_accessible_get_process_id(app, &error));
        // An application whose process id cannot be read is skipped, even when no particular
        // process was asked for.
        const bool wanted = !error && (!pid || appPid == *pid);
        g_clear_error(&error);
        if (wanted) {
            const gint windows = atspi_accessible_get_child_count(app, &error);
            g_clear_error(&error);
            for (gint w = 0; w < windows && !done; ++w) {
                AtspiAccessible* window = atspi_accessible_get_child_at_index(app, w, &error);
                g_clear_error(&error);
                if (!window) continue;
                // The visitor only borrows `app` and `window`: both are released after it returns,
                // so anything it keeps needs a reference of its own.
                if (hasState(window, ATSPI_STATE_ACTIVE)) done = visit(app, appPid, window);
                g_object_unref(window);
            }
        }
        g_object_unref(app);
    }
    g_object_unref(desktop);
}

}  // namespace

// Null when there is no accessibility bus or no active window yields a focused element.
std::unique_ptr<AccessibleText> Accessibility::focusedElement(std::optional<int> pid) {
    auto& thread = AccessibilityThread::shared();
    if (!thread.ready()) return nullptr;
    std::unique_ptr<AccessibleText> result;
    thread.run([&] {
        visitActiveWindows(pid, [&](AtspiAccessible*, int, AtspiAccessible* window) {
            if (AtspiAccessible* focused = focusedIn(window)) {
                result = std::make_unique<AtspiAccessibleText>(focused, nameOf(window));
            }
            // An active window without a focused element answers false, so the search moves on to
            // the next one.
            return result != nullptr;
        });
    });
    return result;
}

// The first active window found decides the answer, and a name that cannot be read becomes an
// empty string.
std::optional<AccessibleApplication> Accessibility::activeApplication() {
    auto& thread = AccessibilityThread::shared();
    if (!thread.ready()) return std::nullopt;
    std::optional<AccessibleApplication> result;
    thread.run([&] {
        visitActiveWindows(std::nullopt, [&](AtspiAccessible* app, int appPid, AtspiAccessible*) {
            GError* error = nullptr;
            gchar* name = atspi_accessible_get_name(app, &error);
            g_clear_error(&error);
            result = AccessibleApplication{appPid, name ? name : ""};
            g_free(name);
            return true;
        });
    });
    return result;
}

void Accessibility::enableAccessibility() {
    GError* error = nullptr;
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!session) {
        g_clear_error(&error);
        return;
    }
    // Sets the `IsEnabled` property and blocks for at most 250 ms. The call takes over the
    // floating argument variant, so only the reply needs releasing. Failure is dropped silently,
    // and callers get no sign of it.
    GVariant* reply = g_dbus_connection_call_sync(
        session, "org.a11y.Bus", "/org/a11y/bus", "org.freedesktop.DBus.Properties", "Set",
        g_variant_new("(ssv)", "org.a11y.Status", "IsEnabled", g_variant_new_boolean(TRUE)), nullptr,
        G_DBUS_CALL_FLAGS_NONE, 250, nullptr, &error);
    if (reply) g_variant_unref(reply);
    g_clear_error(&error);
    g_object_unref(session);
}

}  // namespace platform::accessibility
