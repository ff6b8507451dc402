#include "platform/events/UinputKeyboard.h"

#include <X11/keysym.h>
#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

namespace platform::events {
namespace {

// A key of a keystroke: the symbol it types, and the key that types it on a US keyboard.
struct Key {
    std::uint32_t keysym;
    std::uint16_t usual;
};

constexpr Key control{XK_Control_L, KEY_LEFTCTRL};
constexpr Key shift{XK_Shift_L, KEY_LEFTSHIFT};
constexpr Key letterV{XK_v, KEY_V};
constexpr Key insert{XK_Insert, KEY_INSERT};
constexpr Key allKeys[] = {control, shift, letterV, insert};

// Where a layout may put the paste keys' symbols, beyond the ones the session has when the device
// is made: a layout added or an option set later (setxkbmap, a new input source) moves "v" within
// the typing block (Dvorak to ".") and Control to Caps Lock, Alt or the Windows key, and the kernel
// drops any key the device was not made with. Escape stays out, so the device is still not taken
// for a full keyboard; only the paste keystrokes are ever sent.
std::vector<std::uint16_t> placesOfAnyLayout() {
    std::vector<std::uint16_t> keys;
    for (std::uint16_t code = KEY_1; code <= KEY_SLASH; ++code) keys.push_back(code);
    for (const std::uint16_t code : {KEY_RIGHTSHIFT, KEY_LEFTALT, KEY_CAPSLOCK, KEY_102ND, KEY_RIGHTCTRL,
                                     KEY_RIGHTALT, KEY_INSERT, KEY_LEFTMETA, KEY_RIGHTMETA, KEY_COMPOSE}) {
        keys.push_back(code);
    }
    return keys;
}

// The key that types `key`'s symbol in `layout` where the device has it; the US key otherwise.
std::uint16_t codeFor(const Key& key, const std::optional<KeyboardLayout>& layout,
                      const std::vector<std::uint16_t>& keys) {
    const auto found = layout ? layout->keyFor(key.keysym, key.usual) : std::nullopt;
    return found && std::find(keys.begin(), keys.end(), *found) != keys.end() ? *found : key.usual;
}

}  // namespace

std::vector<std::uint16_t> UinputKeyboard::keysFor(const std::optional<KeyboardLayout>& layout) {
    std::vector<std::uint16_t> keys;
    const auto add = [&keys](std::uint16_t code) {
        if (std::find(keys.begin(), keys.end(), code) == keys.end()) keys.push_back(code);
    };
    for (const auto& key : allKeys) {
        add(key.usual);
        if (layout) {
            for (const auto code : layout->keysFor(key.keysym, key.usual)) add(code);
        }
    }
    return keys;
}

std::unique_ptr<UinputKeyboard> UinputKeyboard::create(std::string& problem,
                                                       const std::filesystem::path& device, Layout layout) {
    const int fd = open(device.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        problem = "cannot open " + device.string() + " (" + std::strerror(error) + ")" +
                  (error == EACCES || error == EPERM
                       ? ": give your login write access with a udev rule (KERNEL==\"uinput\", TAG+=\"uaccess\")"
                   : error == ENOENT ? ": load the uinput module (sudo modprobe uinput)"
                                     : "");
        return nullptr;
    }
    // The layout's keys are given now: the kernel drops a key the device was not made with.
    auto keyboard = std::make_unique<UinputKeyboard>(fd, false, std::move(layout));
    bool ok = ioctl(fd, UI_SET_EVBIT, EV_KEY) == 0 && ioctl(fd, UI_SET_EVBIT, EV_SYN) == 0;
    for (const auto code : keyboard->keys()) ok = ok && ioctl(fd, UI_SET_KEYBIT, code) == 0;
    uinput_setup setup{};
    setup.id.bustype = BUS_VIRTUAL;
    setup.id.vendor = 0x1;
    setup.id.product = 0x1;
    std::strncpy(setup.name, "Voxtil paste keyboard", UINPUT_MAX_NAME_SIZE - 1);
    ok = ok && ioctl(fd, UI_DEV_SETUP, &setup) == 0 && ioctl(fd, UI_DEV_CREATE) == 0;
    if (!ok) {
        problem = "the uinput device refused a keyboard (" + std::string(std::strerror(errno)) + ")";
        return nullptr;
    }
    keyboard->created_ = true;
    return keyboard;
}

UinputKeyboard::UinputKeyboard(int fd, bool created, Layout layout)
    : fd_(fd),
      created_(created),
      layout_(std::move(layout)),
      keys_(keysFor(layout_ ? layout_() : std::nullopt)) {
    for (const auto code : placesOfAnyLayout()) {
        if (std::find(keys_.begin(), keys_.end(), code) == keys_.end()) keys_.push_back(code);
    }
}

UinputKeyboard::~UinputKeyboard() {
    if (fd_ < 0) return;
    if (created_) ioctl(fd_, UI_DEV_DESTROY);
    close(fd_);
}

bool UinputKeyboard::emit(std::uint16_t type, std::uint16_t code, std::int32_t value) {
    input_event event{};
    event.type = type;
    event.code = code;
    event.value = value;
    while (true) {
        const ssize_t n = write(fd_, &event, sizeof event);
        if (n == static_cast<ssize_t>(sizeof event)) return true;
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

bool UinputKeyboard::key(std::uint16_t code, bool down) {
    // Each change is a report of its own, as a keyboard sends it.
    return emit(EV_KEY, code, down ? 1 : 0) && emit(EV_SYN, SYN_REPORT, 0);
}

bool UinputKeyboard::post(const std::vector<std::uint16_t>& modifiers, std::uint16_t code) {
    std::size_t pressed = 0;
    bool ok = true;
    for (; ok && pressed < modifiers.size(); ++pressed) ok = key(modifiers[pressed], true);
    ok = ok && key(code, true) && key(code, false);
    // The modifiers go up even after a failure, so no key stays held.
    while (pressed > 0) ok = key(modifiers[--pressed], false) && ok;
    return ok;
}

bool UinputKeyboard::postPaste(bool withShift) {
    const auto layout = layout_ ? layout_() : std::nullopt;
    std::vector<std::uint16_t> modifiers{codeFor(control, layout, keys_)};
    if (withShift) modifiers.push_back(codeFor(shift, layout, keys_));
    return post(modifiers, codeFor(letterV, layout, keys_));
}

bool UinputKeyboard::postShiftInsert() {
    const auto layout = layout_ ? layout_() : std::nullopt;
    return post({codeFor(shift, layout, keys_)}, codeFor(insert, layout, keys_));
}

bool UinputKeyboard::typeText(std::string_view) {
    return false;
}

}  // namespace platform::events
