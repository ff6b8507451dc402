/*
 * Checks which paste keystroke is chosen for the focused window, given its class and the settings
 * kept in a defaults store. The three tables start from different knowledge of the window: a
 * window class, a Wayland application id, and an id backed by the accessibility registry. Each row
 * gets a fresh store in its own temporary directory, so a setting from one row cannot influence
 * the next. The rows also pin down precedence: which source wins when several could decide.
 */
#include "voxtil/desktop/PasteKeystroke.h"

#include <gtest/gtest.h>

#include "platform/accessibility/AccessibleText.h"
#include "platform/foundation/UserDefaults.h"
#include "testing/TemporaryDirectory.h"

namespace voxtil {
namespace {

using platform::appkit::WindowClass;

struct Case {
    const char* name;
    std::optional<WindowClass> window;
    // Null can mean "unset" here because the loop writes a key only when the value is not null; a
    // stored JSON null is therefore not something a row can express.
    nlohmann::json forced;   // "pasteKeystroke", null: unset
    nlohmann::json ownList;  // "terminalWindowClasses", null: unset
    PasteKeystroke expected;
};

TEST(PasteKeystrokeTest, TerminalsByWindowClassAndTheStoreOverrides) {
    // Names match whole and without regard to case, and either half of the class is enough:
    // "KONSOLE" matches by its first name, "URxvt" by its second, while "xterminator-notes" is no
    // xterm. The list rows fix an order: with ["myterm"], Alacritty drops to controlV because the
    // built-in list is replaced, yet xterm keeps shiftInsert; with ["XTerm"] the list is decisive
    // and xterm gets controlShiftV.
    const Case cases[] = {
        {"an editor", WindowClass{"gedit", "Gedit"}, nullptr, nullptr, PasteKeystroke::controlV},
        {"xterm by instance", WindowClass{"xterm", "XTerm"}, nullptr, nullptr, PasteKeystroke::shiftInsert},
        {"urxvt by class only", WindowClass{"", "URxvt"}, nullptr, nullptr, PasteKeystroke::shiftInsert},
        {"GNOME Terminal by class only", WindowClass{"", "Gnome-terminal"}, nullptr, nullptr,
         PasteKeystroke::controlShiftV},
        {"Konsole with odd case", WindowClass{"KONSOLE", "x"}, nullptr, nullptr,
         PasteKeystroke::controlShiftV},
        {"a GPU terminal", WindowClass{"Alacritty", "Alacritty"}, nullptr, nullptr,
         PasteKeystroke::controlShiftV},
        {"a terminal without a paste key", WindowClass{"9term", "9term"}, nullptr, nullptr,
         PasteKeystroke::typeText},
        {"a name that only starts like a terminal", WindowClass{"xterminator-notes", "Notes"}, nullptr,
         nullptr, PasteKeystroke::controlV},
        {"no active window", std::nullopt, nullptr, nullptr, PasteKeystroke::controlV},
        {"forced for every window", WindowClass{"gedit", "Gedit"}, "controlShiftV", nullptr,
         PasteKeystroke::controlShiftV},
        {"forced plain into a terminal", WindowClass{"kitty", "kitty"}, "controlV", nullptr,
         PasteKeystroke::controlV},
        {"forced Shift+Insert", WindowClass{"kitty", "kitty"}, "shiftInsert", nullptr,
         PasteKeystroke::shiftInsert},
        {"forced typing", WindowClass{"gedit", "Gedit"}, "typeText", nullptr, PasteKeystroke::typeText},
        {"an unknown forced value is ignored", WindowClass{"kitty", "kitty"}, "altInsert", nullptr,
         PasteKeystroke::controlShiftV},
        {"the user's list adds a terminal", WindowClass{"myterm", "MyTerm"}, nullptr,
         nlohmann::json::array({"myterm"}), PasteKeystroke::controlShiftV},
        {"the user's list replaces the built-in one", WindowClass{"Alacritty", "Alacritty"}, nullptr,
         nlohmann::json::array({"myterm"}), PasteKeystroke::controlV},
        {"the user's list leaves xterm's own key", WindowClass{"xterm", "XTerm"}, nullptr,
         nlohmann::json::array({"myterm"}), PasteKeystroke::shiftInsert},
        {"the user's list wins over xterm's own key", WindowClass{"xterm", "XTerm"}, nullptr,
         nlohmann::json::array({"XTerm"}), PasteKeystroke::controlShiftV},
        {"a list that is not an array is ignored", WindowClass{"Alacritty", "Alacritty"}, nullptr, "myterm",
         PasteKeystroke::controlShiftV},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared before the store so that it is destroyed after it: the directory outlives the
        // object that keeps its file there.
        testing::TemporaryDirectory dir;
        platform::foundation::UserDefaults defaults(dir / "defaults.json");
        // Values go in unchecked, so "altInsert" and the plain string "myterm" really are in the
        // store and the lookup itself has to pass over them.
        if (!c.forced.is_null()) defaults.set(pasteKeystrokeKey, c.forced);
        if (!c.ownList.is_null()) defaults.set(terminalWindowClassesKey, c.ownList);
        EXPECT_EQ(pasteKeystrokeFor(c.window, defaults), c.expected);
    }
    // Each keystroke must survive the trip to its stored form and back. The list is written out by
    // hand, so a new enumerator is covered only once it is added here.
    for (auto keystroke : {PasteKeystroke::controlV, PasteKeystroke::controlShiftV, PasteKeystroke::shiftInsert,
                           PasteKeystroke::typeText}) {
        EXPECT_EQ(pasteKeystrokeFromRawValue(rawValue(keystroke)), keystroke);
    }
}

// On Wayland the focused window's application id stands for its class, when the compositor names
// it; without a clipboard the window could paste from, the text is typed whatever the rest says.
TEST(PasteKeystrokeTest, WaylandPastesByApplicationIdAndTypesWithoutAClipboard) {
    struct WaylandCase {
        std::optional<std::string> appId;
        nlohmann::json forced;
        bool clipboardOffered;
        PasteKeystroke expected;
    };
    // A reverse-domain id can name a terminal: "org.wezfurlong.wezterm" gives controlShiftV, while
    // "org.gnome.TextEditor" stays with controlV. The two forced "foot" rows show the order: the
    // setting beats the terminal's own key, but a missing clipboard beats the setting.
    const WaylandCase cases[] = {
        {std::nullopt, nullptr, true, PasteKeystroke::controlV},
        {"org.gnome.TextEditor", nullptr, true, PasteKeystroke::controlV},
        {"foot", nullptr, true, PasteKeystroke::controlShiftV},
        {"org.wezfurlong.wezterm", nullptr, true, PasteKeystroke::controlShiftV},
        {"foot", "controlV", true, PasteKeystroke::controlV},
        {std::nullopt, "shiftInsert", true, PasteKeystroke::shiftInsert},
        {std::nullopt, nullptr, false, PasteKeystroke::typeText},
        {"foot", "controlShiftV", false, PasteKeystroke::typeText},
    };
    for (const auto& c : cases) {
        testing::TemporaryDirectory dir;
        platform::foundation::UserDefaults defaults(dir / "defaults.json");
        if (!c.forced.is_null()) defaults.set(pasteKeystrokeKey, c.forced);
        std::optional<WindowClass> window;
        // Wayland gives one name where a window class has two, so the id fills both; without an id
        // the window stays empty, as when none is active.
        if (c.appId) window = WindowClass{*c.appId, *c.appId};
        EXPECT_EQ(waylandPasteKeystroke(window, defaults, c.clipboardOffered), c.expected)
            << c.appId.value_or("(none)") << " " << c.forced.dump() << " offered " << c.clipboardOffered;
    }
}


// Where the compositor keeps no toplevel list (KDE, GNOME) the accessibility registry's active
// application chooses the keystroke; the registry is not asked when the compositor names the window.
TEST(PasteKeystrokeTest, WithoutAToplevelListTheRegistrysActiveApplicationChooses) {
    using platform::accessibility::AccessibleApplication;
    struct RegistryCase {
        const char* name;
        std::optional<std::string> toplevelAppId;
        std::optional<AccessibleApplication> registry;
        // Kept apart from the keystroke because a needless query whose answer is thrown away would
        // leave the keystroke correct.
        bool registryAsked;
        PasteKeystroke expected;
    };
    // An empty string counts as no name on both sides: an empty application id still leads to the
    // registry and its "konsole", and a registry entry with an empty name ends at controlV.
    const RegistryCase cases[] = {
        {"a terminal the registry names", std::nullopt, AccessibleApplication{41, "konsole"}, true,
         PasteKeystroke::controlShiftV},
        {"GNOME Terminal's server", std::nullopt, AccessibleApplication{42, "gnome-terminal-server"}, true,
         PasteKeystroke::controlShiftV},
        {"xterm's own key", std::nullopt, AccessibleApplication{43, "xterm"}, true, PasteKeystroke::shiftInsert},
        {"an editor", std::nullopt, AccessibleApplication{44, "gedit"}, true, PasteKeystroke::controlV},
        {"the registry names nothing", std::nullopt, std::nullopt, true, PasteKeystroke::controlV},
        {"an application without a name", std::nullopt, AccessibleApplication{45, ""}, true,
         PasteKeystroke::controlV},
        {"the toplevel list wins", "org.gnome.TextEditor", AccessibleApplication{46, "konsole"}, false,
         PasteKeystroke::controlV},
        {"an empty application id asks the registry", "", AccessibleApplication{47, "konsole"}, true,
         PasteKeystroke::controlShiftV},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TemporaryDirectory dir;
        platform::foundation::UserDefaults defaults(dir / "defaults.json");
        bool asked = false;
        // The lookup is passed as a function so that it runs only if needed; the flag records the
        // call even when the registry answers with nothing.
        const auto window = waylandFocusedWindow(c.toplevelAppId, [&] {
            asked = true;
            return c.registry;
        });
        EXPECT_EQ(asked, c.registryAsked);
        EXPECT_EQ(waylandPasteKeystroke(window, defaults, true), c.expected);
        // With a clipboard on offer, the Wayland choice and the general one must agree for the
        // same window.
        EXPECT_EQ(pasteKeystrokeFor(window, defaults), c.expected);
    }
    // With neither an id nor a registry to ask, the answer is no window, and the null function
    // must not be called.
    EXPECT_EQ(waylandFocusedWindow(std::nullopt, nullptr), std::nullopt);
}

}  // namespace
}  // namespace voxtil
