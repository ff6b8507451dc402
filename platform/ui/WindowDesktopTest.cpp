#include "platform/ui/Window.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "platform/ui/Button.h"
#include "platform/ui/Stack.h"
#include "platform/ui/Text.h"
#include "platform/ui/TextInput.h"
#include "testing/desktop/KeyboardLayouts.h"
#include "testing/ui/DesktopPointer.h"

namespace platform::ui {
namespace {

TEST(WindowDesktopTest, AWindowShowsItsSceneAndTakesClicksAndKeys) {
    ASSERT_TRUE(Window::initialize());
    int clicks = 0;
    std::string typed;
    Window window("Test", {400, 300}, [&](Appearance) {
        auto button =
            Button::make(Text::make("Press", Font::rounded(13, FontWeight::semibold))->padding(20), [&] {
                ++clicks;
            })->id("press");
        auto field =
            TextInput::secureField("field", {[&] { return typed; }, [&](std::string s) { typed = s; }},
                                   "Type", Font::rounded(12, FontWeight::semibold), nullptr)
                ->frame(200, std::nullopt);
        return VStack({button, field}, HorizontalAlignment::leading, 20)->padding(30);
    });
    EXPECT_FALSE(window.isVisible());
    window.present();
    // Shown, placed and given the focus by the window manager, at its size.
    ASSERT_TRUE(testing::ui::pumpUntil([&] {
        return gtk_widget_get_mapped(window.widget()) && gtk_window_is_active(GTK_WINDOW(window.widget())) &&
               window.scene().size() == Size{400, 300};
    }));

    const Point origin = window.contentOriginOnScreen();
    const Rect button = findView(window.scene().root(), "press")->frame();
    ASSERT_TRUE(testing::ui::clickOnScreen({origin.x + button.midX(), origin.y + button.midY()}));
    ASSERT_TRUE(testing::ui::pumpUntil([&] { return clicks == 1; }));

    const Rect field = findView(window.scene().root(), "field")->frame();
    ASSERT_TRUE(testing::ui::clickOnScreen({origin.x + field.midX(), origin.y + field.midY()}));
    ASSERT_TRUE(testing::ui::pumpUntil([&] { return window.scene().focused().has_value(); }));
    ASSERT_TRUE(testing::ui::typeOnScreen("ab1"));
    EXPECT_TRUE(testing::ui::pumpUntil([&] { return typed == "ab1"; }));

    // A paste comes from the desktop's clipboard as it was copied, line breaks and all: the owner of
    // a one-line field (a key that must be one line) sees a break inside and can refuse it.
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "x\ny", -1);
    ASSERT_TRUE(testing::ui::pressOnScreen("ctrl+v"));
    EXPECT_TRUE(testing::ui::pumpUntil([&] { return typed.size() > 3; }));
    EXPECT_EQ(typed, "ab1x\ny");

    window.hide();
    EXPECT_FALSE(window.isVisible());
}

// Control and the key of V paste also while a layout without Latin letters is in use (Russian beside
// US, the second layout locked as desktops switch input sources): that key then types "м", and the
// shortcut goes by the letter the other layout puts on it, as in the toolkit's own fields.
TEST(WindowDesktopTest, ControlVPastesWhileALayoutWithoutLatinLettersIsInUse) {
    ASSERT_TRUE(Window::initialize());
    const testing::desktop::SecondLayoutInUse russian("us,ru");
    ASSERT_TRUE(russian.inUse());

    std::string typed;
    Window window("Test", {400, 300}, [&](Appearance) {
        return TextInput::secureField("field", {[&] { return typed; }, [&](std::string s) { typed = s; }},
                                      "Key", Font::rounded(12, FontWeight::semibold), nullptr)
            ->frame(200, std::nullopt)
            ->padding(30);
    });
    window.present();
    ASSERT_TRUE(testing::ui::pumpUntil([&] {
        return gtk_widget_get_mapped(window.widget()) && gtk_window_is_active(GTK_WINDOW(window.widget())) &&
               window.scene().size() == Size{400, 300};
    }));
    const Point origin = window.contentOriginOnScreen();
    const Rect field = findView(window.scene().root(), "field")->frame();
    ASSERT_TRUE(testing::ui::clickOnScreen({origin.x + field.midX(), origin.y + field.midY()}));
    ASSERT_TRUE(testing::ui::pumpUntil([&] { return window.scene().focused().has_value(); }));

    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "sk-1", -1);
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    const KeyCode control = XKeysymToKeycode(display, XK_Control_L);
    const KeyCode v = XKeysymToKeycode(display, XK_v);
    for (const auto& [key, down] : {std::pair{control, True}, {v, True}, {v, False}, {control, False}})
        XTestFakeKeyEvent(display, key, down, CurrentTime);
    XSync(display, False);
    XCloseDisplay(display);
    EXPECT_TRUE(testing::ui::pumpUntil([&] { return !typed.empty(); }, 5));
    EXPECT_EQ(typed, "sk-1");
}

}  // namespace
}  // namespace platform::ui
