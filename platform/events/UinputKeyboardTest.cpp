#include "platform/events/UinputKeyboard.h"

#include <csignal>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "testing/TemporaryDirectory.h"

namespace platform::events {
namespace {

struct Event {
    std::uint16_t type, code;
    std::int32_t value;
    bool operator==(const Event&) const = default;
    friend void PrintTo(const Event& event, std::ostream* out) {
        *out << "{" << event.type << ", " << event.code << ", " << event.value << "}";
    }
};

std::vector<Event> readAll(int fd) {
    std::vector<Event> events;
    input_event event{};
    while (read(fd, &event, sizeof event) == static_cast<ssize_t>(sizeof event)) {
        events.push_back({event.type, event.code, event.value});
    }
    return events;
}

std::vector<Event> keys(std::initializer_list<std::pair<std::uint16_t, int>> changes) {
    std::vector<Event> events;
    for (const auto& [code, value] : changes) {
        events.push_back({EV_KEY, code, value});
        events.push_back({EV_SYN, SYN_REPORT, 0});
    }
    return events;
}

// The paste keys go out as a keyboard sends them: each change its own report, the modifiers
// pressed first and released last.
TEST(UinputKeyboardTest, PasteKeysAreSentAsAKeyboardSendsThem) {
    struct Case {
        const char* name;
        bool (*post)(UinputKeyboard&);
        std::vector<Event> expected;
    };
    const Case cases[] = {
        {"Control+V", [](UinputKeyboard& k) { return k.postPaste(); },
         keys({{KEY_LEFTCTRL, 1}, {KEY_V, 1}, {KEY_V, 0}, {KEY_LEFTCTRL, 0}})},
        {"Control+Shift+V", [](UinputKeyboard& k) { return k.postPaste(true); },
         keys({{KEY_LEFTCTRL, 1}, {KEY_LEFTSHIFT, 1}, {KEY_V, 1}, {KEY_V, 0}, {KEY_LEFTSHIFT, 0}, {KEY_LEFTCTRL, 0}})},
        {"Shift+Insert", [](UinputKeyboard& k) { return k.postShiftInsert(); },
         keys({{KEY_LEFTSHIFT, 1}, {KEY_INSERT, 1}, {KEY_INSERT, 0}, {KEY_LEFTSHIFT, 0}})},
        // No layout to type with: nothing is sent.
        {"typing", [](UinputKeyboard& k) { return !k.typeText("text"); }, {}},
    };
    for (const auto& c : cases) {
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
        {
            UinputKeyboard keyboard(ends[1]);
            EXPECT_TRUE(c.post(keyboard)) << c.name;
        }
        EXPECT_EQ(readAll(ends[0]), c.expected) << c.name;
        close(ends[0]);
    }
    // A device that takes no more events: a failure, reported. The stand-in is a pipe whose reader
    // has gone, whose write raises SIGPIPE (a real device node never does), so the test ignores it
    // as the app does.
    struct sigaction ignore {}, previous {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGPIPE, &ignore, &previous), 0);
    int ends[2];
    ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
    close(ends[0]);
    {
        UinputKeyboard gone(ends[1]);
        EXPECT_FALSE(gone.postPaste());
    }
    sigaction(SIGPIPE, &previous, nullptr);
}

// Each key of a keystroke is the one that types its symbol in the session's layout, as the
// compositor reads the device's keys through it; the US keys where no layout is learned. The
// device is made with every layout's keys, since the kernel drops any other.
TEST(UinputKeyboardTest, PasteKeysAreTheOnesTheLayoutTypesThemWith) {
    const auto named = [](std::string layout, std::string variant = {}, std::string options = {}) {
        return KeyboardLayout::fromNames(
            {"evdev", "pc105", std::move(layout), std::move(variant), std::move(options)});
    };
    struct Case {
        const char* name;
        std::optional<KeyboardLayout> layout;
        bool withShift;
        std::vector<Event> expected;
    };
    const Case cases[] = {
        {"us", named("us"), false, keys({{KEY_LEFTCTRL, 1}, {KEY_V, 1}, {KEY_V, 0}, {KEY_LEFTCTRL, 0}})},
        {"dvorak", named("us", "dvorak"), false,
         keys({{KEY_LEFTCTRL, 1}, {KEY_DOT, 1}, {KEY_DOT, 0}, {KEY_LEFTCTRL, 0}})},
        {"dvorak with shift", named("us", "dvorak"), true,
         keys({{KEY_LEFTCTRL, 1},
               {KEY_LEFTSHIFT, 1},
               {KEY_DOT, 1},
               {KEY_DOT, 0},
               {KEY_LEFTSHIFT, 0},
               {KEY_LEFTCTRL, 0}})},
        {"control on caps lock", named("us", "", "ctrl:swapcaps"), false,
         keys({{KEY_CAPSLOCK, 1}, {KEY_V, 1}, {KEY_V, 0}, {KEY_CAPSLOCK, 0}})},
        {"no layout learned", std::nullopt, false,
         keys({{KEY_LEFTCTRL, 1}, {KEY_V, 1}, {KEY_V, 0}, {KEY_LEFTCTRL, 0}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
        {
            UinputKeyboard keyboard(ends[1], false, [&c] { return c.layout; });
            EXPECT_TRUE(keyboard.postPaste(c.withShift));
        }
        EXPECT_EQ(readAll(ends[0]), c.expected);
        close(ends[0]);
    }

    EXPECT_EQ(UinputKeyboard::keysFor(named("us,us", ",dvorak")),
              (std::vector<std::uint16_t>{KEY_LEFTCTRL, KEY_LEFTSHIFT, KEY_V, KEY_DOT, KEY_INSERT}));
    EXPECT_EQ(UinputKeyboard::keysFor(std::nullopt),
              (std::vector<std::uint16_t>{KEY_LEFTCTRL, KEY_LEFTSHIFT, KEY_V, KEY_INSERT}));
}

// A layout set after the device was made (setxkbmap, an input source added later) still gets its
// keys: the device was made with every key a layout may put them on, not only the session's then.
TEST(UinputKeyboardTest, ALayoutSetAfterTheDeviceWasMadeIsFollowed) {
    const auto named = [](std::string layout, std::string variant = {}, std::string options = {}) {
        return KeyboardLayout::fromNames(
            {"evdev", "pc105", std::move(layout), std::move(variant), std::move(options)});
    };
    struct Case {
        const char* name;
        std::optional<KeyboardLayout> later;
        std::vector<Event> expected;
    };
    const Case cases[] = {
        {"dvorak", named("us", "dvorak"),
         keys({{KEY_LEFTCTRL, 1}, {KEY_DOT, 1}, {KEY_DOT, 0}, {KEY_LEFTCTRL, 0}})},
        {"control on caps lock", named("us", "", "ctrl:swapcaps"),
         keys({{KEY_CAPSLOCK, 1}, {KEY_V, 1}, {KEY_V, 0}, {KEY_CAPSLOCK, 0}})},
        {"control on alt", named("us", "", "ctrl:swap_lalt_lctl"),
         keys({{KEY_LEFTALT, 1}, {KEY_V, 1}, {KEY_V, 0}, {KEY_LEFTALT, 0}})},
        {"bepo", named("fr", "bepo"), keys({{KEY_LEFTCTRL, 1}, {KEY_U, 1}, {KEY_U, 0}, {KEY_LEFTCTRL, 0}})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.later);
        int ends[2];
        ASSERT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
        {
            bool made = false;
            UinputKeyboard keyboard(ends[1], false, [&] {
                if (made) return c.later;
                made = true;
                return named("us");
            });
            EXPECT_TRUE(keyboard.postPaste());
        }
        EXPECT_EQ(readAll(ends[0]), c.expected);
        close(ends[0]);
    }
}

// A node the user may not write names the fix; one that is not there says so.
TEST(UinputKeyboardTest, AnUnwritableDeviceSaysWhy) {
    std::string problem;
    EXPECT_FALSE(UinputKeyboard::create(problem, "/nonexistent/uinput"));
    EXPECT_NE(problem.find("cannot open /nonexistent/uinput"), std::string::npos) << problem;
    EXPECT_NE(problem.find("modprobe uinput"), std::string::npos) << problem;
    testing::TemporaryDirectory dir;
    const auto node = dir / "uinput";
    close(open(node.c_str(), O_CREAT | O_WRONLY, 0400));
    if (geteuid() != 0) {
        problem.clear();
        EXPECT_FALSE(UinputKeyboard::create(problem, node));
        EXPECT_NE(problem.find("uaccess"), std::string::npos) << problem;
    }
    // A plain file takes no device set-up.
    chmod(node.c_str(), 0600);
    problem.clear();
    EXPECT_FALSE(UinputKeyboard::create(problem, node));
    EXPECT_NE(problem.find("refused"), std::string::npos) << problem;
}

}  // namespace
}  // namespace platform::events
