#include "platform/events/EvdevKeyboards.h"

#include <gtest/gtest.h>
#include <linux/input.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <map>
#include <set>

#include "testing/TemporaryDirectory.h"

namespace platform::events {

void PrintTo(const InputEvent& event, std::ostream* out) {
    *out << "{" << event.type << ", " << event.code << ", " << event.value << "}";
}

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

// Keyboards that the test plugs in and out of a real folder, watched through the kernel like
// /dev/input: each node is a plain file, and the device behind it a pipe the test writes the
// kernel's events into.
class Keyboards {
public:
    struct Plugged {
        int read = -1, write = -1;
        std::set<std::uint16_t> keys;
        int denials = 0;  // openings refused before one succeeds, as until udev sets the permissions
        int tries = 0;
        std::shared_ptr<bool> closed = std::make_shared<bool>(false);
    };

    // The nodes go into `subfolder` of a fresh folder (into the folder itself when empty).
    explicit Keyboards(const std::string& subfolder = {}) : nodes_(folder_.path() / subfolder) {
        std::filesystem::create_directories(nodes_);
    }
    ~Keyboards() {
        for (auto& [name, keyboard] : plugged_) {
            if (keyboard.read >= 0) close(keyboard.read);
            if (keyboard.write >= 0) close(keyboard.write);
        }
    }

    const std::filesystem::path& path() const { return nodes_; }

    // Queues `events` on a new keyboard, then makes its node.
    Plugged& plug(const std::string& name, std::set<std::uint16_t> keys,
                  const std::vector<InputEvent>& events, int denials = 0) {
        int ends[2];
        EXPECT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
        auto& keyboard = plugged_[name];
        keyboard.read = ends[0];
        keyboard.write = ends[1];
        keyboard.keys = std::move(keys);
        keyboard.denials = denials;
        send(name, events);
        std::ofstream(path() / name) << "";
        return keyboard;
    }

    void send(const std::string& name, const std::vector<InputEvent>& events) {
        for (const auto& event : events) {
            EXPECT_EQ(write(plugged_.at(name).write, &event, sizeof event),
                      static_cast<ssize_t>(sizeof event));
        }
    }

    // The keyboard's end: the pipe closes as a device read fails once it is unplugged.
    void hangUp(const std::string& name) {
        auto& keyboard = plugged_.at(name);
        close(keyboard.write);
        keyboard.write = -1;
    }

    OpenKeyboard opener() {
        return [this](const std::filesystem::path& node) -> DeviceOpening {
            const auto found = plugged_.find(node.filename().string());
            if (found == plugged_.end()) return {};  // a node that is no keyboard
            auto& keyboard = found->second;
            if (++keyboard.tries <= keyboard.denials) return {nullptr, EACCES};
            EXPECT_GE(keyboard.read, 0) << node << " opened twice";
            auto device = std::make_unique<PipeDevice>(keyboard.read, keyboard.keys, keyboard.closed);
            keyboard.read = -1;
            return {std::move(device), 0};
        };
    }

private:
    class PipeDevice final : public KeyboardDevice {
    public:
        PipeDevice(int fd, std::set<std::uint16_t> keys, std::shared_ptr<bool> closed)
            : fd_(fd), keys_(std::move(keys)), closed_(std::move(closed)) {}
        ~PipeDevice() override {
            close(fd_);
            *closed_ = true;
        }
        int descriptor() const override { return fd_; }
        // As libevdev reads after the kernel dropped events: the SYN_DROPPED and the changes that
        // catch the state up, through their SYN_REPORT, come as caught up.
        Read next(InputEvent& event) override {
            const ssize_t n = read(fd_, &event, sizeof event);
            if (n != static_cast<ssize_t>(sizeof event)) return n == 0 ? Read::gone : Read::none;
            if (event.type == EV_SYN && event.code == SYN_DROPPED) catchingUp_ = true;
            if (!catchingUp_) return Read::event;
            if (event.type == EV_SYN && event.code == SYN_REPORT) catchingUp_ = false;
            return Read::caughtUp;
        }
        bool hasKey(std::uint16_t code) const override { return keys_.count(code) > 0; }

    private:
        int fd_;
        std::set<std::uint16_t> keys_;
        std::shared_ptr<bool> closed_;
        bool catchingUp_ = false;
    };

    testing::TemporaryDirectory folder_{"evdev-hotplug"};
    std::filesystem::path nodes_;
    std::map<std::string, Plugged> plugged_;
};

std::vector<InputEvent> keyChange(std::uint16_t code, int value) {
    return {{EV_KEY, code, value}, {EV_SYN, SYN_REPORT, 0}};
}

std::vector<InputEvent> take(InputEventSource& source, std::size_t count) {
    std::vector<InputEvent> events;
    while (events.size() < count) {
        const auto event = source.next();
        if (!event) break;
        events.push_back(*event);
    }
    return events;
}

// A keyboard that comes after the start (a Bluetooth keyboard waking up) is read at once, also
// after the only one went; one that goes lets go of its keys and is closed, while what another
// holds stays held. A node whose permissions udev sets only after making it is opened then.
TEST(EvdevKeyboardsTest, KeyboardsPluggedInLaterAreReadAndUnpluggedOnesDropped) {
    Keyboards keyboards;
    auto& first = keyboards.plug("event0", {KEY_A, KEY_RIGHTALT}, keyChange(KEY_RIGHTALT, 1));
    std::ofstream(keyboards.path() / "mouse0") << "";
    auto opening = openKeyboards(keyboards.path(), keyboards.opener());
    ASSERT_NE(opening.source, nullptr) << opening.problem;
    auto& source = *opening.source;
    EXPECT_EQ(take(source, 2), keyChange(KEY_RIGHTALT, 1));

    // The only keyboard goes to sleep with the key held: the hold ends, and the source waits.
    std::filesystem::remove(keyboards.path() / "event0");
    keyboards.hangUp("event0");
    EXPECT_EQ(take(source, 2), keyChange(KEY_RIGHTALT, 0));
    EXPECT_TRUE(*first.closed);
    EXPECT_FALSE(source.hasKey(KEY_RIGHTALT));

    // It comes back under another node, and a second keyboard joins it.
    keyboards.plug("event1", {KEY_A, KEY_RIGHTALT}, keyChange(KEY_RIGHTALT, 1));
    EXPECT_EQ(take(source, 2), keyChange(KEY_RIGHTALT, 1));
    auto& second = keyboards.plug("event2", {KEY_A, KEY_RIGHTMETA}, keyChange(KEY_RIGHTMETA, 1));
    EXPECT_EQ(take(source, 2), keyChange(KEY_RIGHTMETA, 1));
    EXPECT_TRUE(source.hasKey(KEY_RIGHTALT));
    EXPECT_TRUE(source.hasKey(KEY_RIGHTMETA));

    // The second one's node goes while its device still reads: it is dropped all the same,
    // releasing only its own key.
    std::filesystem::remove(keyboards.path() / "event2");
    EXPECT_EQ(take(source, 2), keyChange(KEY_RIGHTMETA, 0));
    EXPECT_TRUE(*second.closed);
    EXPECT_FALSE(source.hasKey(KEY_RIGHTMETA));
    keyboards.send("event1", keyChange(KEY_RIGHTALT, 0));
    EXPECT_EQ(take(source, 2), keyChange(KEY_RIGHTALT, 0));

    // Refused while udev has not yet set the node's permissions, opened once it has.
    auto& late = keyboards.plug("event3", {KEY_A, KEY_FN}, keyChange(KEY_FN, 1), 1);
    using std::filesystem::perms;
    std::filesystem::permissions(keyboards.path() / "event3", perms::owner_read | perms::owner_write |
                                                                  perms::group_read | perms::group_write);
    EXPECT_EQ(take(source, 2), keyChange(KEY_FN, 1));
    EXPECT_EQ(late.tries, 2);

    source.interrupt();
    EXPECT_EQ(source.next(), std::nullopt);
}

// A key held on two keyboards at once stays down until both let go, also when one of them goes:
// letting go of Shift on one keyboard keeps the Shift held on the other. The changes only the
// second keyboard makes leave their report markers alone.
TEST(EvdevKeyboardsTest, AKeyHeldOnTwoKeyboardsStaysDownUntilBothLetGo) {
    const InputEvent syn{EV_SYN, SYN_REPORT, 0};
    const auto changes = [](std::initializer_list<std::pair<std::uint16_t, int>> keys) {
        std::vector<InputEvent> events;
        for (const auto& [code, value] : keys) {
            const auto change = keyChange(code, value);
            events.insert(events.end(), change.begin(), change.end());
        }
        return events;
    };
    Keyboards keyboards;
    const std::set<std::uint16_t> keys{KEY_A, KEY_LEFTSHIFT, KEY_RIGHTALT};
    keyboards.plug("event0", keys, changes({{KEY_LEFTSHIFT, 1}, {KEY_RIGHTALT, 1}}));
    keyboards.plug("event1", keys, {});
    auto opening = openKeyboards(keyboards.path(), keyboards.opener());
    ASSERT_NE(opening.source, nullptr) << opening.problem;
    auto& source = *opening.source;
    EXPECT_EQ(take(source, 4), changes({{KEY_LEFTSHIFT, 1}, {KEY_RIGHTALT, 1}}));

    keyboards.send("event1", changes({{KEY_LEFTSHIFT, 1}, {KEY_LEFTSHIFT, 0}, {KEY_RIGHTALT, 1}}));
    EXPECT_EQ(take(source, 3), (std::vector<InputEvent>{syn, syn, syn}));
    keyboards.send("event0", changes({{KEY_A, 1}, {KEY_A, 0}}));
    EXPECT_EQ(take(source, 4), changes({{KEY_A, 1}, {KEY_A, 0}}));

    // The first keyboard goes: its Shift comes up, the Right Alt the other holds stays down.
    keyboards.hangUp("event0");
    keyboards.send("event1", changes({{KEY_RIGHTALT, 0}}));
    EXPECT_EQ(take(source, 4), changes({{KEY_LEFTSHIFT, 0}, {KEY_RIGHTALT, 0}}));
}

// A hold key let go of while the kernel dropped the keyboard's events comes up when the state is
// caught up with, rather than staying down until it is pressed and let go of again; the drop marker
// itself is no change.
TEST(EvdevKeyboardsTest, AKeyLetGoOfWhileEventsWereDroppedComesUp) {
    Keyboards keyboards;
    keyboards.plug("event0", {KEY_A, KEY_RIGHTALT}, keyChange(KEY_RIGHTALT, 1));
    auto opening = openKeyboards(keyboards.path(), keyboards.opener());
    ASSERT_NE(opening.source, nullptr) << opening.problem;
    auto& source = *opening.source;
    EXPECT_EQ(take(source, 2), keyChange(KEY_RIGHTALT, 1));

    keyboards.send("event0", {{EV_SYN, SYN_DROPPED, 0}});
    keyboards.send("event0", keyChange(KEY_RIGHTALT, 0));  // the caught-up state
    // Typing follows, so the source has events to give also when it skipped the caught-up ones.
    keyboards.send("event0", keyChange(KEY_A, 1));
    keyboards.send("event0", keyChange(KEY_A, 0));
    auto expected = keyChange(KEY_RIGHTALT, 0);
    const auto typed = keyChange(KEY_A, 1);
    expected.insert(expected.end(), typed.begin(), typed.end());
    EXPECT_EQ(take(source, 4), expected);
}

// When the watched folder itself goes, no keyboard can come back through it: the source ends with
// its last keyboard, so the tap reports the loss and opens the keyboards anew.
TEST(EvdevKeyboardsTest, TheSourceEndsWithItsLastKeyboardWhenTheFolderGoes) {
    Keyboards keyboards("input");
    keyboards.plug("event0", {KEY_A}, keyChange(KEY_FN, 1));
    auto opening = openKeyboards(keyboards.path(), keyboards.opener());
    ASSERT_NE(opening.source, nullptr) << opening.problem;
    EXPECT_EQ(take(*opening.source, 2), keyChange(KEY_FN, 1));
    std::filesystem::remove_all(keyboards.path());
    EXPECT_EQ(take(*opening.source, 3), keyChange(KEY_FN, 0));
}

}  // namespace
}  // namespace platform::events
