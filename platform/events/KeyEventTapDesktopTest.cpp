#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/events/HoldKeyRecognizer.h"
#include "platform/events/KeyCodes.h"
#include "platform/events/KeyEventTap.h"
#include "platform/events/SyntheticKeyboard.h"

// Xlib last: its macros (None, Bool, ...) clash with the test framework.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace platform::events {
namespace {

using Moment = HoldKeyRecognizer::Moment;

// Collects what the tap's thread reports, and lets the test wait for it.
class Recorder {
public:
    explicit Recorder(WatchedKey key) : recognizer_(key) {}

    void operator()(const KeyEvent& event) {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
        if (auto moment = recognizer_.handle(event).moment) moments_.push_back(*moment);
        changed_.notify_all();
    }

    // Waits (on the condition, with a generous safety limit) until `count` moments arrived.
    std::vector<Moment> waitForMoments(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(20), [&] { return moments_.size() >= count; });
        return moments_;
    }

    bool waitForEvent(KeyEventType type) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(20), [&] {
            for (const auto& e : events_) {
                if (e.type == type) return true;
            }
            return false;
        });
    }

    // Waits until an event with `keyCode` arrived: everything posted before it has been seen.
    void waitForKey(std::uint16_t keyCode, KeyEventType type) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(20), [&] {
            for (const auto& e : events_) {
                if (e.keyCode == keyCode && e.type == type) return true;
            }
            return false;
        });
    }

    std::vector<Moment> moments() {
        std::lock_guard lock(mutex_);
        return moments_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    HoldKeyRecognizer recognizer_;
    std::vector<KeyEvent> events_;
    std::vector<Moment> moments_;
};

constexpr WatchedKey rightOption{keycode::rightOption, modifierflag::rightOption, false};
constexpr WatchedKey rightCommand{keycode::rightCommand, modifierflag::rightCommand, false};

TEST(KeyEventTapDesktopTest, ReportsPressAndReleaseOfTheHoldKey) {
    Recorder recorder(rightOption);
    KeyEventTap tap([&](const KeyEvent& e) { recorder(e); });
    ASSERT_TRUE(tap.start());
    EXPECT_TRUE(tap.isListening());

    SyntheticKeyboard keyboard;
    // The left Alt key is another key and changes nothing.
    ASSERT_TRUE(keyboard.postKey(XK_Alt_L, true));
    ASSERT_TRUE(keyboard.postKey(XK_Alt_L, false));
    ASSERT_TRUE(keyboard.postKey(XK_Alt_R, true));
    ASSERT_TRUE(keyboard.postKey(XK_Alt_R, false));

    EXPECT_EQ(recorder.waitForMoments(2), (std::vector<Moment>{Moment::pressed, Moment::released}));
    tap.stop();
    EXPECT_FALSE(tap.isListening());
    tap.stop();
}

TEST(KeyEventTapDesktopTest, TypingDuringTheHoldInterruptsIt) {
    Recorder recorder(rightCommand);
    KeyEventTap tap([&](const KeyEvent& e) { recorder(e); });
    ASSERT_TRUE(tap.start());

    SyntheticKeyboard keyboard;
    keyboard.postKey(XK_Super_R, true);
    keyboard.postKey(XK_c, true);
    keyboard.postKey(XK_c, false);
    keyboard.postKey(XK_Super_R, false);
    // A last marker key: once it is seen, everything before it was seen too.
    keyboard.postKey(XK_Shift_L, true);
    keyboard.postKey(XK_Shift_L, false);
    recorder.waitForKey(keycode::shift, KeyEventType::flagsChanged);

    EXPECT_EQ(recorder.moments(), (std::vector<Moment>{Moment::pressed, Moment::interrupted}));
}

TEST(KeyEventTapDesktopTest, NoticesALostConnectionAndConnectsAgain) {
    Recorder recorder(rightOption);
    KeyEventTap tap([&](const KeyEvent& e) { recorder(e); });
    ASSERT_TRUE(tap.start());
    SyntheticKeyboard keyboard;
    keyboard.postKey(XK_Alt_R, true);
    ASSERT_EQ(recorder.waitForMoments(1), std::vector<Moment>{Moment::pressed});

    // Another client cuts the tap's connection, as a vanished server would.
    Display* other = XOpenDisplay(nullptr);
    ASSERT_NE(other, nullptr);
    XKillClient(other, tap.connectionResource());
    XSync(other, False);

    ASSERT_TRUE(recorder.waitForEvent(KeyEventType::tapDisabled));
    // The hold in progress ends with a release.
    EXPECT_EQ(recorder.waitForMoments(2), (std::vector<Moment>{Moment::pressed, Moment::released}));
    EXPECT_FALSE(tap.isListening());
    keyboard.postKey(XK_Alt_R, false);

    ASSERT_TRUE(tap.start());
    EXPECT_TRUE(tap.isListening());
    keyboard.postKey(XK_Alt_R, true);
    keyboard.postKey(XK_Alt_R, false);
    EXPECT_EQ(recorder.waitForMoments(4),
              (std::vector<Moment>{Moment::pressed, Moment::released, Moment::pressed, Moment::released}));
    XCloseDisplay(other);
}

TEST(KeyEventTapDesktopTest, StartFailsWithoutADisplay) {
    KeyEventTap tap([](const KeyEvent&) {}, ":987");
    EXPECT_FALSE(tap.start());
    EXPECT_FALSE(tap.isListening());
    tap.stop();
    SyntheticKeyboard keyboard(":987");
    EXPECT_FALSE(keyboard.postPaste());
}

}  // namespace
}  // namespace platform::events
