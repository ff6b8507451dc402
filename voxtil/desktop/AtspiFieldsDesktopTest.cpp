#include "voxtil/desktop/AtspiFields.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <optional>
#include <string>
#include <thread>

#include "platform/accessibility/AccessibleText.h"
#include "platform/foundation/UserDefaults.h"
#include "testing/TemporaryDirectory.h"
#include "voxtil/desktop/PasteKeystroke.h"
#include "testing/desktop/TestWindow.h"

namespace voxtil {
namespace {

using testing::desktop::pumpUntil;

// Runs a blocking accessibility call on another thread while this (main) thread keeps the test
// window's main loop going, so the window can answer.
template <class F>
auto offMain(F f) {
    auto future = std::async(std::launch::async, f);
    pumpUntil([&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
    return future.get();
}

// The toolkit registers a new window with the accessibility registry in its own time; wait until
// the focused entry can be found before reading it.
bool waitUntilAccessible() {
    const auto pid = static_cast<std::int32_t>(getpid());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (offMain([&] { return AtspiReadableField::focused(pid) != nullptr; })) return true;
    }
    return false;
}

class AtspiFieldsDesktopTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(testing::desktop::initGtk()); }
};

TEST_F(AtspiFieldsDesktopTest, ReadsTheTextBeforeTheCaretOfARealEntry) {
    testing::desktop::TestWindow window("Notes");
    ASSERT_TRUE(window.waitForFocus());
    ASSERT_TRUE(waitUntilAccessible());
    window.setText("Dear Ms Åkesson, thanks for the notes", 16);

    FieldContextReader reader(&AtspiReadableField::focused);
    const auto pid = static_cast<std::int32_t>(getpid());
    const auto context = offMain([&] { return reader.read("Notes", "notes", pid); });
    EXPECT_FALSE(context.isSecureField);
    EXPECT_EQ(context.textBefore, "Dear Ms Åkesson,");
    EXPECT_EQ(context.surroundingText, "Notes\nDear Ms Åkesson, thanks for the notes");
}

// Where the display server names no active window (Wayland), the workspace asks the accessibility
// registry, which knows the application whose window is active: this one.
TEST_F(AtspiFieldsDesktopTest, TheActiveWindowsApplicationComesFromTheRegistry) {
    testing::desktop::TestWindow window("Notes");
    ASSERT_TRUE(window.waitForFocus());
    ASSERT_TRUE(waitUntilAccessible());
    const auto active = offMain([] { return platform::accessibility::Accessibility::activeApplication(); });
    ASSERT_TRUE(active);
    EXPECT_EQ(active->processIdentifier, static_cast<int>(getpid()));
    EXPECT_FALSE(active->name.empty());
}

// Without a toplevel list (KDE, GNOME) the paste keystroke follows the application the registry
// names: listed as a terminal, this one is pasted into with Control+Shift+V; unlisted, Control+V.
TEST_F(AtspiFieldsDesktopTest, ThePasteKeystrokeFollowsTheRegistrysActiveApplication) {
    testing::desktop::TestWindow window("Notes");
    ASSERT_TRUE(window.waitForFocus());
    ASSERT_TRUE(waitUntilAccessible());
    const ActiveApplicationLookup registry = [] {
        return offMain([] { return platform::accessibility::Accessibility::activeApplication(); });
    };
    const auto focused = waylandFocusedWindow(std::nullopt, registry);
    ASSERT_TRUE(focused);
    testing::TemporaryDirectory dir;
    platform::foundation::UserDefaults defaults(dir / "defaults.json");
    EXPECT_EQ(waylandPasteKeystroke(focused, defaults, true), PasteKeystroke::controlV) << focused->instance;
    defaults.set(terminalWindowClassesKey, nlohmann::json::array({focused->instance}));
    EXPECT_EQ(waylandPasteKeystroke(waylandFocusedWindow(std::nullopt, registry), defaults, true),
              PasteKeystroke::controlShiftV);
    EXPECT_EQ(waylandPasteKeystroke(waylandFocusedWindow("gedit", registry), defaults, true),
              PasteKeystroke::controlV);
}

TEST_F(AtspiFieldsDesktopTest, APasswordEntryGivesNoText) {
    testing::desktop::TestWindow window("Sign in", true);
    ASSERT_TRUE(window.waitForFocus());
    ASSERT_TRUE(waitUntilAccessible());
    window.setText("hunter2");

    FieldContextReader reader(&AtspiReadableField::focused);
    const auto context =
        offMain([&] { return reader.read("Sign in", std::nullopt, static_cast<std::int32_t>(getpid())); });
    EXPECT_TRUE(context.isSecureField);
    EXPECT_EQ(context.textBefore, std::nullopt);
    EXPECT_EQ(context.surroundingText, std::nullopt);
}

TEST_F(AtspiFieldsDesktopTest, SelectsTextInUtf16UnitsThroughTheFocusedElement) {
    testing::desktop::TestWindow window;
    ASSERT_TRUE(window.waitForFocus());
    ASSERT_TRUE(waitUntilAccessible());
    // The face takes two UTF-16 units but one code point.
    window.setText("a\xF0\x9F\x98\x80 pasted words");

    AtspiFocusedElements source;
    // The new text and caret reach the accessibility side in their own time: wait until the caret
    // after the last character (16 units) is visible there before selecting.
    ASSERT_TRUE(pumpUntil([&] {
        return offMain([&] {
            auto element = source.focusedElement();
            const auto caret = element ? element->selectedTextRange() : std::nullopt;
            return caret && caret->location == 16;
        });
    }));
    // A busy registry can drop one call's reply; selecting again is harmless, so ask until it holds.
    ASSERT_TRUE(pumpUntil([&] {
        return offMain([&] {
            auto element = source.focusedElement();
            return element && element->setSelectedTextRange({4, 6});
        });
    }));
    int start = 0, end = 0;
    ASSERT_TRUE(pumpUntil([&] {
        return gtk_editable_get_selection_bounds(GTK_EDITABLE(window.entry()), &start, &end) && start == 3;
    }));
    EXPECT_EQ(end, 9) << "units 4 to 10 are code points 3 to 9";
    // Reading the selection back takes calls of its own, whose replies a busy registry can drop as
    // well: ask until one answers, then judge that answer.
    std::optional<std::string> text;
    ASSERT_TRUE(pumpUntil([&] {
        text = offMain([&] {
            auto element = source.focusedElement();
            return element ? element->selectedText() : std::nullopt;
        });
        return text.has_value();
    }));
    EXPECT_EQ(text, "pasted");
}

}  // namespace
}  // namespace voxtil
