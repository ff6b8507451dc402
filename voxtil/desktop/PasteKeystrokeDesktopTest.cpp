#include "voxtil/desktop/PasteKeystroke.h"

#include <gtest/gtest.h>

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
                                    [&] { postPasteForActiveWindow(keyboard, defaults); });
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

}  // namespace
}  // namespace voxtil
