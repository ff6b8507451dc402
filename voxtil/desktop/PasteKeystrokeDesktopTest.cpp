#include "voxtil/desktop/PasteKeystroke.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "platform/appkit/GtkPasteboard.h"
#include "platform/events/SyntheticKeyboard.h"
#include "platform/foundation/UserDefaults.h"
#include "testing/TemporaryDirectory.h"
#include "testing/desktop/Subprocess.h"
#include "testing/desktop/TestWindow.h"
#include "voxtil/desktop/PasteboardInserter.h"

namespace voxtil {
namespace {

using testing::desktop::pumpUntil;
using testing::desktop::runPumping;

// Which paste keystroke a test window reads; the other one is swallowed, as a terminal swallows
// Control+V (a character it sends to the program inside) and some editors ignore Control+Shift+V.
enum class Reads { controlV, controlShiftV };

gboolean onKey(GtkWidget* entry, GdkEventKey* event, gpointer data) {
    const auto reads = static_cast<Reads>(GPOINTER_TO_INT(data));
    const bool control = event->state & GDK_CONTROL_MASK;
    const bool shift = event->state & GDK_SHIFT_MASK;
    const guint key = gdk_keyval_to_lower(event->keyval);
    if (!control || key != GDK_KEY_v) return FALSE;
    const bool wanted = (reads == Reads::controlShiftV) == shift;
    if (wanted) g_signal_emit_by_name(entry, "paste-clipboard");
    return TRUE;
}

struct Case {
    const char* name;
    const char* instance;
    const char* className;
    Reads reads;
    nlohmann::json ownList;  // "terminalWindowClasses", null: unset
};

// A dictation into a window that reads only one of the two paste keystrokes lands there: terminals
// by their window class, other windows with Control+V, and a terminal the built-in list does not know
// once the user's list names it.
TEST(PasteKeystrokeDesktopTest, ThePasteLandsInWindowsThatReadOnlyOneKeystroke) {
    ASSERT_TRUE(testing::desktop::initGtk());
    const Case cases[] = {
        {"a terminal", "gnome-terminal-server", "Gnome-terminal", Reads::controlShiftV, nullptr},
        {"a terminal the user listed", "myterm", "MyTerm", Reads::controlShiftV,
         nlohmann::json::array({"MyTerm"})},
        {"an editor", "gedit", "Gedit", Reads::controlV, nullptr},
    };
    platform::dispatch::GLibMainLoop loop;
    platform::events::SyntheticKeyboard keyboard;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TemporaryDirectory dir;
        platform::foundation::UserDefaults defaults(dir / "defaults.json");
        ASSERT_TRUE(runPumping({"xclip", "-selection", "clipboard", "-i"}, "copied before", false));
        // xclip owns the clipboard from the process it leaves behind, possibly only after returning.
        ASSERT_TRUE(pumpUntil([] {
            return runPumping({"xclip", "-selection", "clipboard", "-o"}) == "copied before";
        }));
        if (!c.ownList.is_null()) defaults.set(terminalWindowClassesKey, c.ownList);

        // The class hint is set before the window is mapped, as a terminal sets its own.
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gtk_window_set_wmclass(GTK_WINDOW(window), c.instance, c.className);
        G_GNUC_END_IGNORE_DEPRECATIONS
        gtk_window_set_default_size(GTK_WINDOW(window), 400, 80);
        GtkWidget* entry = gtk_entry_new();
        g_signal_connect(entry, "key-press-event", G_CALLBACK(onKey),
                         GINT_TO_POINTER(static_cast<int>(c.reads)));
        gtk_container_add(GTK_CONTAINER(window), entry);
        gtk_widget_show_all(window);
        gtk_window_present(GTK_WINDOW(window));
        gtk_widget_grab_focus(entry);
        ASSERT_TRUE(pumpUntil([&] {
            const auto active = platform::appkit::Workspace::activeWindowClass();
            return gtk_window_is_active(GTK_WINDOW(window)) && gtk_widget_has_focus(entry) && active &&
                   active->className == c.className;
        }));

        PasteboardInserter inserter(loop, std::make_shared<platform::appkit::GtkPasteboard>(),
                                    [&](const std::string& text) {
                                        return pasteIntoActiveWindow(keyboard, defaults, text) ==
                                               PasteKeystroke::typeText;
                                    });
        inserter.insert("ls -la", true, {});
        EXPECT_TRUE(pumpUntil([&] { return std::string(gtk_entry_get_text(GTK_ENTRY(entry))) == "ls -la"; }))
            << gtk_entry_get_text(GTK_ENTRY(entry));
        EXPECT_TRUE(inserter.wasRead());
        // The restore finishes before the next case takes the clipboard.
        EXPECT_TRUE(pumpUntil([&] {
            return runPumping({"xclip", "-selection", "clipboard", "-o"}) == "copied before";
        }));
        gtk_widget_destroy(window);
    }
}

// A terminal emulator running a program that puts its terminal in raw mode and copies every byte the
// terminal sends it into a file, as a shell prompt would receive it.
class Terminal {
public:
    Terminal(std::vector<std::string> command, const std::filesystem::path& received) : received_(received) {
        command.insert(command.end(), {"-e", "sh", "-c",
                                       "stty raw -echo && exec dd bs=1 of='" + received.string() + "' 2>/dev/null"});
        std::vector<const gchar*> args;
        for (const auto& a : command) args.push_back(a.c_str());
        args.push_back(nullptr);
        GSubprocessLauncher* launcher = g_subprocess_launcher_new(
            static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_SILENCE | G_SUBPROCESS_FLAGS_STDERR_SILENCE));
        g_subprocess_launcher_setenv(launcher, "LC_ALL", "C.UTF-8", TRUE);
        process_ = g_subprocess_launcher_spawnv(launcher, args.data(), nullptr);
        g_object_unref(launcher);
    }
    ~Terminal() {
        if (!process_) return;
        g_subprocess_force_exit(process_);
        g_subprocess_wait(process_, nullptr, nullptr);
        g_object_unref(process_);
    }
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;

    bool started() const { return process_ != nullptr; }
    // The program inside has set the terminal to raw mode and waits for input.
    bool ready() const { return std::filesystem::exists(received_); }
    std::string received() const {
        std::ifstream file(received_, std::ios::binary);
        return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    }

private:
    std::filesystem::path received_;
    GSubprocess* process_ = nullptr;
};

std::string selection(const char* which) {
    return runPumping({"xclip", "-selection", which, "-o"}).value_or("<none>");
}

// Real terminal emulators, each pasting with the key it binds: xterm and urxvt send a literal ^V for
// Control+Shift+V and paste the PRIMARY selection with Shift+Insert; st and the VTE terminals paste
// the clipboard with Control+Shift+V. The text arrives whole, with nothing before or after it (no ^V),
// and both selections hold what they held before. A window with no paste key gets the text typed,
// characters of no key of the layout included.
TEST(PasteKeystrokeDesktopTest, TheTextLandsInRealTerminals) {
    ASSERT_TRUE(testing::desktop::initGtk());
    struct Case {
        const char* name;
        std::vector<std::string> command;
        const char* className;
        const char* forced;  // "pasteKeystroke", or nullptr
        const char* text;
    };
    const Case cases[] = {
        {"xterm", {"xterm"}, "XTerm", nullptr, "git log --oneline | head -n 3"},
        {"urxvt", {"urxvt"}, "URxvt", nullptr, "ls -la ~/Projects && echo done"},
        {"st", {"st"}, "st-256color", nullptr, "grep -rn 'Grüße' notes/"},
        {"lxterminal", {"lxterminal", "--no-remote"}, "Lxterminal", nullptr, "cd /tmp; make -j4"},
        {"xterm, typed", {"xterm"}, "XTerm", "typeText", "Schöne Grüße, 3 € für Ωmega!"},
    };
    platform::dispatch::GLibMainLoop loop;
    platform::events::SyntheticKeyboard keyboard;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TemporaryDirectory dir;
        platform::foundation::UserDefaults defaults(dir / "defaults.json");
        if (c.forced) defaults.set(pasteKeystrokeKey, c.forced);
        for (const char* which : {"clipboard", "primary"}) {
            ASSERT_TRUE(runPumping({"xclip", "-selection", which, "-i"}, std::string("before in ") + which, false));
        }
        ASSERT_TRUE(pumpUntil([] {
            return selection("clipboard") == "before in clipboard" && selection("primary") == "before in primary";
        }));

        Terminal terminal(c.command, dir / "received");
        ASSERT_TRUE(terminal.started());
        ASSERT_TRUE(pumpUntil([&] {
            const auto active = platform::appkit::Workspace::activeWindowClass();
            return terminal.ready() && active && active->className == c.className;
        }));

        using platform::appkit::GtkPasteboard;
        PasteboardInserter inserter(
            loop, std::make_shared<GtkPasteboard>(),
            [&](const std::string& text) {
                return pasteIntoActiveWindow(keyboard, defaults, text) == PasteKeystroke::typeText;
            },
            std::make_shared<GtkPasteboard>(std::chrono::milliseconds(2000), GtkPasteboard::Selection::primary));
        inserter.insert(c.text, true, {});
        EXPECT_TRUE(pumpUntil([&] { return terminal.received() == c.text; })) << terminal.received();
        EXPECT_TRUE(pumpUntil([] {
            return selection("clipboard") == "before in clipboard" && selection("primary") == "before in primary";
        })) << selection("clipboard") << " / " << selection("primary");
        EXPECT_EQ(terminal.received(), c.text) << "nothing arrives after the text";
    }
}

}  // namespace
}  // namespace voxtil
