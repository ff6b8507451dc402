#include "platform/events/WaylandKeyboard.h"

#include <gtest/gtest.h>

#include "platform/events/TypedTextCases.h"
#include "platform/events/WaylandSession.h"
#include "testing/desktop/HeadlessSway.h"
#include "testing/desktop/MainContext.h"
#include "testing/desktop/WaylandTestWindow.h"

namespace platform::events {
namespace {

using testing::desktop::pumpUntil;

class WaylandKeyboardTest : public testing::desktop::HeadlessSwayTest {};

// Typed text arrives in the focused window character for character, whatever the user's layout:
// letters of any script, line feeds and tabs, and more distinct characters than one keymap holds.
TEST_F(WaylandKeyboardTest, TypedTextArrivesInTheFocusedWindow) {
    auto keyboard = WaylandKeyboard::create(WaylandSession::connect(sway_->display()));
    ASSERT_TRUE(keyboard);
    testing::desktop::WaylandTestWindow window(sway_->display());
    ASSERT_TRUE(window.usable());
    ASSERT_TRUE(pumpUntil([&] { return window.focused(); }, std::chrono::seconds(10)));

    std::string many;
    for (char32_t c = 0x400; c < 0x400 + WaylandKeyboard::charactersPerKeymap + 30; ++c) {
        many += static_cast<char>(0xC0 | (c >> 6));
        many += static_cast<char>(0x80 | (c & 0x3F));
    }
    struct Case {
        std::string text;
        std::string arrives;
    };
    const Case cases[] = {
        {"Hello, world", "Hello, world"},
        {"Grüße 日本 € \xF0\x9F\x98\x80", "Grüße 日本 € \xF0\x9F\x98\x80"},
        {"two\nlines\tand a tab", "two\nlines\tand a tab"},
        {many + "a" + many, many + "a" + many},
    };
    std::string expected;
    for (const auto& c : cases) {
        ASSERT_TRUE(keyboard->typeText(c.text));
        expected += c.arrives;
        ASSERT_TRUE(pumpUntil([&] { return window.typed().size() >= expected.size(); }, std::chrono::seconds(10)))
            << c.arrives;
        EXPECT_EQ(window.typed(), expected);
    }
    // Any text, broken UTF-8 too, arrives as every other keyboard types it.
    for (const auto& c : testcases::typedTextCases()) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(keyboard->typeText(c.text));
        expected += testcases::utf8Of(c.typed);
        ASSERT_TRUE(
            pumpUntil([&] { return window.typed().size() >= expected.size(); }, std::chrono::seconds(10)));
        EXPECT_EQ(window.typed(), expected);
    }
    // The paste keystroke after typing comes with the fixed keys again: Control held, V pressed.
    ASSERT_TRUE(keyboard->postPaste());
    ASSERT_TRUE(pumpUntil([&] { return window.pastes() == 1; }, std::chrono::seconds(10)));
    EXPECT_EQ(window.typed(), expected);
}

// The compositor's toplevel list names the application whose window has the focus, as it moves.
TEST_F(WaylandKeyboardTest, TheFocusedWindowsApplicationIsNamed) {
    auto session = WaylandSession::connect(sway_->display());
    ASSERT_TRUE(session && session->listsToplevels());
    // The seat needs a keyboard for windows to take the keyboard focus.
    auto keyboard = WaylandKeyboard::create(session);
    ASSERT_TRUE(keyboard);
    auto notes = std::make_unique<testing::desktop::WaylandTestWindow>(sway_->display(), "org.example.Notes");
    ASSERT_TRUE(pumpUntil([&] { return notes->focused(); }, std::chrono::seconds(10)));
    EXPECT_EQ(session->activeAppId(), "org.example.Notes");
    {
        testing::desktop::WaylandTestWindow terminal(sway_->display(), "foot");
        ASSERT_TRUE(pumpUntil([&] { return terminal.focused(); }, std::chrono::seconds(10)));
        EXPECT_EQ(session->activeAppId(), "foot");
    }
    ASSERT_TRUE(pumpUntil([&] { return notes->focused(); }, std::chrono::seconds(10)));
    EXPECT_EQ(session->activeAppId(), "org.example.Notes");
    notes.reset();
    ASSERT_TRUE(pumpUntil([&] { return !session->activeAppId().has_value(); }, std::chrono::seconds(10)));
}

// Each character gets a key of its own, named by its code point, after the fixed keys.
TEST(WaylandKeymapTest, EachCharacterHasAKeyOfItsOwn) {
    const std::string keymap = WaylandKeyboard::keymapFor({U'a', U'é', U'日'});
    for (const char* line : {"<C000> = 136;", "key <C000> { [ U0061 ] };", "<C001> = 137;",
                             "key <C001> { [ U00E9 ] };", "key <C002> { [ U65E5 ] };", "key <AB04> { [ v, V ] };",
                             "modifier_map Control { <LCTL> };"}) {
        EXPECT_NE(keymap.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(WaylandKeyboard::keymapFor({}).find("<C000>"), std::string::npos);
}

}  // namespace
}  // namespace platform::events
