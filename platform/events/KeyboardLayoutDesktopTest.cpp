#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/events/KeyboardLayout.h"
#include "platform/events/UinputKeyboard.h"

// Xlib last: its macros (None, Bool, ...) clash with the test framework.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

extern char** environ;

namespace platform::events {
namespace {

// Runs a program to its end; its exit status, or -1.
int run(std::vector<std::string> arguments) {
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The X server's keyboard map is read with the layout in use: switching layouts (a locked group, as
// desktops switch input sources) moves the paste key with it, also on a keyboard made before the
// switch. The display goes before what the environment names.
TEST(KeyboardLayoutDesktopTest, TheDisplaysLayoutInUseIsFollowed) {
    ASSERT_EQ(run({"setxkbmap", "-layout", "us,us", "-variant", ",dvorak"}), 0);
    const auto first = KeyboardLayout::fromDisplay();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->layoutInUse(), 0u);
    EXPECT_EQ(first->keyFor(XK_v, KEY_V), KEY_V);

    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    LayoutSources sources;
    sources.environment = [](const char* name) {
        return std::strcmp(name, "XKB_DEFAULT_LAYOUT") == 0 ? "us" : nullptr;
    };
    UinputKeyboard keyboard(ends[1], false, [sources] { return sessionKeyboardLayout(sources); });
    EXPECT_NE(std::find(keyboard.keys().begin(), keyboard.keys().end(), KEY_DOT), keyboard.keys().end());

    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    ASSERT_TRUE(XkbLockGroup(display, XkbUseCoreKbd, 1));
    XSync(display, False);
    XCloseDisplay(display);
    const auto second = KeyboardLayout::fromDisplay();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->layoutInUse(), 1u);
    EXPECT_EQ(second->keyFor(XK_v, KEY_V), KEY_DOT);

    ASSERT_TRUE(keyboard.postPaste());
    std::vector<std::uint16_t> pressed;
    input_event event{};
    while (read(ends[0], &event, sizeof event) == static_cast<ssize_t>(sizeof event)) {
        if (event.type == EV_KEY && event.value == 1) pressed.push_back(event.code);
    }
    EXPECT_EQ(pressed, (std::vector<std::uint16_t>{KEY_LEFTCTRL, KEY_DOT}));
    close(ends[0]);
}

}  // namespace
}  // namespace platform::events
