#include "platform/events/EvdevKeyboards.h"

#include <gtest/gtest.h>
#include <linux/input.h>

#include <cerrno>
#include <fstream>

#include "testing/TemporaryDirectory.h"

namespace platform::events {
namespace {

namespace f = modifierflag;

// A recorded stream as a keyboard sends it (each change followed by its SYN_REPORT, auto-repeat
// while held) turns into the tap's key events: modifiers by their place on the keyboard, other keys
// as downs and ups carrying the flags held.
TEST(EvdevKeyboardsTest, RecordedKeyEventsBecomeTheTapsEvents) {
    const InputEvent syn{EV_SYN, SYN_REPORT, 0};
    const InputEvent stream[] = {
        {EV_MSC, MSC_SCAN, 0x700e6}, {EV_KEY, KEY_RIGHTALT, 1}, syn, {EV_KEY, KEY_RIGHTALT, 2}, syn,
        {EV_KEY, KEY_A, 1},          syn, {EV_KEY, KEY_A, 0},   syn, {EV_KEY, KEY_RIGHTALT, 0}, syn,
        {EV_KEY, KEY_RIGHTMETA, 1},  {EV_KEY, KEY_RIGHTMETA, 0}, {EV_KEY, KEY_FN, 1},           {EV_KEY, KEY_FN, 0},
        // A release of a modifier that went down before the reader started says nothing.
        {EV_KEY, KEY_LEFTCTRL, 0},
    };
    const auto a = static_cast<std::uint16_t>(keycode::unmappedBase + KEY_A + 8);
    const std::vector<KeyEvent> expected = {
        {KeyEventType::flagsChanged, keycode::rightOption, f::option | f::rightOption},
        {KeyEventType::keyDown, a, f::option | f::rightOption},
        {KeyEventType::keyUp, a, f::option | f::rightOption},
        {KeyEventType::flagsChanged, keycode::rightOption, 0},
        {KeyEventType::flagsChanged, keycode::rightCommand, f::command | f::rightCommand},
        {KeyEventType::flagsChanged, keycode::rightCommand, 0},
        {KeyEventType::flagsChanged, keycode::function, f::secondaryFn},
        {KeyEventType::flagsChanged, keycode::function, 0},
    };
    EvdevKeyTranslator translator;
    std::vector<KeyEvent> got;
    for (const auto& event : stream) {
        if (auto key = translator.translate(event)) got.push_back(*key);
    }
    EXPECT_EQ(got, expected);

    EXPECT_EQ(linuxKeyForKeyCode(keycode::rightOption), KEY_RIGHTALT);
    EXPECT_EQ(linuxKeyForKeyCode(keycode::rightCommand), KEY_RIGHTMETA);
    EXPECT_EQ(linuxKeyForKeyCode(keycode::function), KEY_FN);
    EXPECT_EQ(linuxKeyForKeyCode(keycode::shift), std::nullopt);
}

// Devices the user may not read are named with the fix; a folder without keyboards (no devices,
// or files that are no input devices) says that instead. Nothing is thrown or crashed on.
TEST(EvdevKeyboardsTest, NoReadableKeyboardIsSaidWithTheFix) {
    testing::TemporaryDirectory input("evdev");
    EXPECT_EQ(openEvdevKeyboards(input.path()).problem, "no keyboard found in " + input.path().string());

    for (const char* name : {"event0", "event3", "mouse0"}) std::ofstream(input.path() / name) << "x";
    std::vector<std::string> tried;
    const auto denied = openEvdevKeyboards(input.path(), [&](const std::filesystem::path& path) {
        tried.push_back(path.filename().string());
        errno = EACCES;
        return -1;
    });
    EXPECT_EQ(denied.source, nullptr);
    EXPECT_EQ(tried, (std::vector<std::string>{"event0", "event3"}));
    EXPECT_EQ(denied.problem, "no permission to read the keyboards (" + (input.path() / "event0").string() +
                                  " and 1 more): " + evdevPermissionAdvice());
    EXPECT_NE(evdevPermissionAdvice().find("input group"), std::string::npos);
    EXPECT_NE(evdevPermissionAdvice().find("udev rule"), std::string::npos);

    // Plain files open but are no evdev devices.
    const auto plain = openEvdevKeyboards(input.path());
    EXPECT_EQ(plain.source, nullptr);
    EXPECT_EQ(plain.problem, "no keyboard found in " + input.path().string());
}

}  // namespace
}  // namespace platform::events
