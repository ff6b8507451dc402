#include "platform/events/EvdevKeyboards.h"

#include <X11/keysym.h>
#include <fcntl.h>
#include <libevdev/libevdev.h>
#include <linux/input.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>

namespace platform::events {
namespace {

// XF86XK_Fn (see KeyCodes.cpp).
constexpr unsigned long fnKeysym = 0x10081000 + 0x1D0;

struct LinuxModifier {
    std::uint16_t linuxKey;
    unsigned long keysym;
};

// The modifier keys by their place on the keyboard, named by the keysym a plain layout gives them;
// the key tap's table (KeyCodes.cpp) turns those into the hold keys' codes.
constexpr LinuxModifier modifiers[] = {
    {KEY_LEFTSHIFT, XK_Shift_L}, {KEY_RIGHTSHIFT, XK_Shift_R}, {KEY_LEFTCTRL, XK_Control_L},
    {KEY_RIGHTCTRL, XK_Control_R}, {KEY_LEFTALT, XK_Alt_L},     {KEY_RIGHTALT, XK_Alt_R},
    {KEY_LEFTMETA, XK_Super_L},   {KEY_RIGHTMETA, XK_Super_R},  {KEY_CAPSLOCK, XK_Caps_Lock},
    {KEY_FN, fnKeysym},
};

// X11 numbers a key by its Linux code plus 8; unmapped keys carry that number (KeyCodes.h).
constexpr unsigned x11Offset = 8;

struct Device {
    int fd = -1;
    libevdev* evdev = nullptr;
    bool gone = false;  // unplugged: left out from then on
};

class EvdevSource final : public InputEventSource {
public:
    explicit EvdevSource(std::vector<Device> devices) : devices_(std::move(devices)) {
        wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    ~EvdevSource() override {
        for (auto& device : devices_) {
            libevdev_free(device.evdev);
            close(device.fd);
        }
        if (wake_ >= 0) close(wake_);
    }

    std::optional<InputEvent> next() override {
        while (!interrupted_.load()) {
            // Events already read from a device come first.
            for (auto& device : devices_) {
                if (device.gone) continue;
                input_event event{};
                const int rc = libevdev_next_event(device.evdev, LIBEVDEV_READ_FLAG_NORMAL, &event);
                if (rc == LIBEVDEV_READ_STATUS_SUCCESS) return InputEvent{event.type, event.code, event.value};
                if (rc == LIBEVDEV_READ_STATUS_SYNC) {
                    // Events were dropped; the device's state is caught up silently and a release
                    // that was lost shows up as the next change.
                    while (libevdev_next_event(device.evdev, LIBEVDEV_READ_FLAG_SYNC, &event) ==
                           LIBEVDEV_READ_STATUS_SYNC) {
                    }
                    continue;
                }
                if (rc != -EAGAIN) device.gone = true;
            }
            std::vector<pollfd> fds;
            for (const auto& device : devices_) {
                if (!device.gone) fds.push_back({device.fd, POLLIN, 0});
            }
            if (fds.empty()) return std::nullopt;
            fds.push_back({wake_, POLLIN, 0});
            if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return std::nullopt;
        }
        return std::nullopt;
    }

    void interrupt() override {
        interrupted_ = true;
        const std::uint64_t one = 1;
        if (wake_ >= 0) [[maybe_unused]] auto written = write(wake_, &one, sizeof one);
    }

    bool hasKey(std::uint16_t code) const override {
        return std::any_of(devices_.begin(), devices_.end(), [code](const Device& device) {
            return libevdev_has_event_code(device.evdev, EV_KEY, code) == 1;
        });
    }

private:
    std::vector<Device> devices_;
    int wake_ = -1;
    std::atomic<bool> interrupted_{false};
};

}  // namespace

std::string evdevPermissionAdvice() {
    return "add yourself to the input group (sudo usermod -aG input $USER, then log in again) or install "
           "the udev rule the README shows";
}

EvdevOpening openEvdevKeyboards(const std::filesystem::path& directory, OpenDevice open) {
    if (!open) {
        open = [](const std::filesystem::path& path) { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); };
    }
    EvdevOpening opening;
    std::vector<std::filesystem::path> paths;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        if (entry.path().filename().string().rfind("event", 0) == 0) paths.push_back(entry.path());
    }
    std::sort(paths.begin(), paths.end());
    std::vector<Device> devices;
    std::vector<std::string> denied;
    for (const auto& path : paths) {
        const int fd = open(path);
        if (fd < 0) {
            if (errno == EACCES || errno == EPERM) denied.push_back(path.string());
            continue;
        }
        libevdev* evdev = nullptr;
        if (libevdev_new_from_fd(fd, &evdev) != 0) {
            close(fd);
            continue;
        }
        // A keyboard has letter keys; mice, power buttons and lid switches have none.
        if (libevdev_has_event_code(evdev, EV_KEY, KEY_A) != 1 || libevdev_has_event_code(evdev, EV_KEY, KEY_Z) != 1) {
            libevdev_free(evdev);
            close(fd);
            continue;
        }
        devices.push_back({fd, evdev, false});
    }
    if (!devices.empty()) {
        opening.source = std::make_unique<EvdevSource>(std::move(devices));
        return opening;
    }
    if (!denied.empty()) {
        opening.problem = "no permission to read the keyboards (" + denied.front() +
                          (denied.size() > 1 ? " and " + std::to_string(denied.size() - 1) + " more" : "") +
                          "): " + evdevPermissionAdvice();
    } else {
        opening.problem = "no keyboard found in " + directory.string();
    }
    return opening;
}

std::optional<KeyEvent> EvdevKeyTranslator::translate(const InputEvent& event) {
    // 0 up, 1 down, 2 auto-repeat (a held key says nothing new).
    if (event.type != EV_KEY || event.value > 1 || event.value < 0) return std::nullopt;
    unsigned long keysym = 0;
    for (const auto& modifier : modifiers) {
        if (modifier.linuxKey == event.code) keysym = modifier.keysym;
    }
    return translator_.translate(event.code + x11Offset, keysym, event.value == 1);
}

std::optional<std::uint16_t> linuxKeyForKeyCode(std::uint16_t keyCode) {
    switch (keyCode) {
        case keycode::rightOption:
            return KEY_RIGHTALT;
        case keycode::rightCommand:
            return KEY_RIGHTMETA;
        case keycode::function:
            return KEY_FN;
        default:
            return std::nullopt;
    }
}

}  // namespace platform::events
