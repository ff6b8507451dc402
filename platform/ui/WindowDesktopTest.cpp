#include "platform/ui/Window.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "platform/ui/Button.h"
#include "platform/ui/Stack.h"
#include "platform/ui/Text.h"
#include "platform/ui/TextInput.h"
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

}  // namespace
}  // namespace platform::ui
