#include "platform/events/EvdevKeyboards.h"

#include <X11/keysym.h>
#include <fcntl.h>
#include <libevdev/libevdev.h>
#include <linux/input.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <iterator>
#include <mutex>
#include <string_view>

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

// A keyboard read through libevdev.
class EvdevDevice final : public KeyboardDevice {
public:
    EvdevDevice(int fd, libevdev* evdev) : fd_(fd), evdev_(evdev) {}
    ~EvdevDevice() override {
        libevdev_free(evdev_);
        close(fd_);
    }
    EvdevDevice(const EvdevDevice&) = delete;
    EvdevDevice& operator=(const EvdevDevice&) = delete;

    int descriptor() const override { return fd_; }

    Read next(InputEvent& event) override {
        input_event raw{};
        if (syncing_) {
            // Events were dropped: libevdev hands out the changes that catch its state up with
            // the device's, and answers -EAGAIN once it is caught up.
            if (libevdev_next_event(evdev_, LIBEVDEV_READ_FLAG_SYNC, &raw) == LIBEVDEV_READ_STATUS_SYNC) {
                event = {raw.type, raw.code, raw.value};
                return Read::caughtUp;
            }
            syncing_ = false;
        }
        const int rc = libevdev_next_event(evdev_, LIBEVDEV_READ_FLAG_NORMAL, &raw);
        event = {raw.type, raw.code, raw.value};
        if (rc == LIBEVDEV_READ_STATUS_SUCCESS) return Read::event;
        if (rc == LIBEVDEV_READ_STATUS_SYNC) {
            syncing_ = true;
            return Read::caughtUp;  // the SYN_DROPPED itself, which changes no key
        }
        return rc == -EAGAIN ? Read::none : Read::gone;
    }

    bool hasKey(std::uint16_t code) const override {
        return libevdev_has_event_code(evdev_, EV_KEY, code) == 1;
    }

private:
    int fd_;
    libevdev* evdev_;
    bool syncing_ = false;
};

bool isEventNode(std::string_view name) {
    return name.starts_with("event");
}

// The folder's nodes coming, going and changing their permissions, through inotify; -1 when the
// kernel gives no watch. udev makes a node readable for the user only after it appeared, so a
// change of its attributes is a second chance to open it.
int watchDirectory(const std::filesystem::path& directory) {
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return -1;
    if (inotify_add_watch(fd, directory.c_str(),
                          IN_CREATE | IN_ATTRIB | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_ONLYDIR) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

class KeyboardSource final : public InputEventSource {
public:
    struct Keyboard {
        std::string name;
        std::unique_ptr<KeyboardDevice> device;
        std::vector<std::uint16_t> held;  // the keys down, as this keyboard said last
    };

    KeyboardSource(std::filesystem::path directory, OpenKeyboard open, int watch,
                   std::vector<Keyboard> keyboards)
        : directory_(std::move(directory)),
          open_(std::move(open)),
          watch_(watch),
          keyboards_(std::move(keyboards)) {
        wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    }
    ~KeyboardSource() override {
        if (watch_ >= 0) close(watch_);
        if (wake_ >= 0) close(wake_);
    }
    KeyboardSource(const KeyboardSource&) = delete;
    KeyboardSource& operator=(const KeyboardSource&) = delete;

    std::optional<InputEvent> next() override {
        while (!interrupted_.load()) {
            if (!pending_.empty()) {
                const auto event = pending_.front();
                pending_.pop_front();
                return event;
            }
            // Events already read from a device come first.
            if (auto event = readKeyboards()) return event;
            if (!pending_.empty()) continue;
            if (keyboards_.empty() && watch_ < 0) return std::nullopt;
            std::vector<pollfd> fds;
            for (const auto& keyboard : keyboards_) fds.push_back({keyboard.device->descriptor(), POLLIN, 0});
            const std::size_t watched = fds.size();
            fds.push_back({watch_, POLLIN, 0});
            fds.push_back({wake_, POLLIN, 0});
            if (poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                return std::nullopt;
            }
            if (fds[watched].revents & POLLIN) readWatch();
        }
        return std::nullopt;
    }

    void interrupt() override {
        interrupted_ = true;
        const std::uint64_t one = 1;
        if (wake_ >= 0) [[maybe_unused]] auto written = write(wake_, &one, sizeof one);
    }

    bool hasKey(std::uint16_t code) const override {
        std::lock_guard lock(mutex_);
        return std::any_of(keyboards_.begin(), keyboards_.end(),
                           [code](const Keyboard& keyboard) { return keyboard.device->hasKey(code); });
    }

private:
    // The next event some keyboard has ready. A keyboard that is gone is dropped; its releases
    // wait in pending_. The keyboards act as one: a key held on several goes down with the first
    // and up with the last, so letting go of Shift on one leaves the Shift held on another held.
    std::optional<InputEvent> readKeyboards() {
        for (std::size_t i = 0; i < keyboards_.size(); ++i) {
            auto& keyboard = keyboards_[i];
            InputEvent event;
            KeyboardDevice::Read read;
            while ((read = keyboard.device->next(event)) != KeyboardDevice::Read::none) {
                if (read == KeyboardDevice::Read::gone) {
                    drop(i);
                    return std::nullopt;
                }
                track(keyboard, event);
                // A change caught up with after the kernel dropped events is one the user made: a
                // hold key let go of then must end the hold (the translator takes a second press of
                // a held modifier for nothing, so it would last until pressed and let go again).
                // The drop marker itself changes no key.
                if (event.type == EV_SYN && event.code == SYN_DROPPED) continue;
                if (!(event.type == EV_KEY && heldElsewhere(i, event.code))) return event;
            }
        }
        return std::nullopt;
    }

    // Whether a keyboard other than the one at `index` holds the key.
    bool heldElsewhere(std::size_t index, std::uint16_t code) const {
        for (std::size_t i = 0; i < keyboards_.size(); ++i) {
            const auto& held = keyboards_[i].held;
            if (i != index && std::find(held.begin(), held.end(), code) != held.end()) return true;
        }
        return false;
    }

    static void track(Keyboard& keyboard, const InputEvent& event) {
        if (event.type != EV_KEY) return;
        auto& held = keyboard.held;
        const auto at = std::find(held.begin(), held.end(), event.code);
        if (event.value == 1 && at == held.end()) held.push_back(event.code);
        if (event.value == 0 && at != held.end()) held.erase(at);
    }

    // A keyboard that goes lets go of its keys, so a hold on it ends; what the other keyboards
    // hold stays held.
    void drop(std::size_t index) {
        bool released = false;
        for (const auto code : keyboards_[index].held) {
            if (heldElsewhere(index, code)) continue;
            pending_.push_back({EV_KEY, code, 0});
            released = true;
        }
        if (released) pending_.push_back({EV_SYN, SYN_REPORT, 0});
        std::lock_guard lock(mutex_);
        keyboards_.erase(keyboards_.begin() + static_cast<std::ptrdiff_t>(index));
    }

    void add(const std::string& name) {
        for (const auto& keyboard : keyboards_) {
            if (keyboard.name == name) return;
        }
        auto opening = open_(directory_ / name);
        if (!opening.keyboard) return;
        std::lock_guard lock(mutex_);
        keyboards_.push_back({name, std::move(opening.keyboard), {}});
    }

    void remove(const std::string& name) {
        for (std::size_t i = 0; i < keyboards_.size(); ++i) {
            if (keyboards_[i].name == name) return drop(i);
        }
    }

    void readWatch() {
        alignas(inotify_event) char buffer[4096];
        while (watch_ >= 0) {
            const ssize_t length = read(watch_, buffer, sizeof buffer);
            if (length < 0 && errno == EINTR) continue;
            if (length <= 0) return;  // EAGAIN: everything read
            for (ssize_t at = 0; at < length;) {
                const auto* change = reinterpret_cast<const inotify_event*>(buffer + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + change->len);
                if (change->mask & IN_Q_OVERFLOW) {
                    // Changes were lost: every node is looked at again (a lost removal shows when
                    // reading the device fails).
                    std::error_code error;
                    for (const auto& entry : std::filesystem::directory_iterator(directory_, error)) {
                        const auto name = entry.path().filename().string();
                        if (isEventNode(name)) add(name);
                    }
                }
                if (change->mask & IN_IGNORED) {
                    // The folder itself went: the keyboards open are read to their end.
                    close(watch_);
                    watch_ = -1;
                    return;
                }
                const std::string name = change->len > 0 ? change->name : "";
                if (!isEventNode(name)) continue;
                if (change->mask & (IN_DELETE | IN_MOVED_FROM)) remove(name);
                if (change->mask & (IN_CREATE | IN_MOVED_TO | IN_ATTRIB)) add(name);
            }
        }
    }

    std::filesystem::path directory_;
    OpenKeyboard open_;
    int watch_ = -1;
    int wake_ = -1;
    // Changed only on the reader's thread, under the mutex, so hasKey() may read it from another.
    std::vector<Keyboard> keyboards_;
    mutable std::mutex mutex_;
    std::deque<InputEvent> pending_;
    std::atomic<bool> interrupted_{false};
};

}  // namespace

std::string evdevPermissionAdvice() {
    return "add yourself to the input group (sudo usermod -aG input $USER, then log in again) or install "
           "the udev rule the README shows";
}

OpenKeyboard evdevKeyboardOpener(OpenDevice open) {
    if (!open) {
        open = [](const std::filesystem::path& path) { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); };
    }
    return [open = std::move(open)](const std::filesystem::path& path) -> DeviceOpening {
        const int fd = open(path);
        if (fd < 0) return {nullptr, errno};
        libevdev* evdev = nullptr;
        if (libevdev_new_from_fd(fd, &evdev) != 0) {
            close(fd);
            return {};
        }
        // A keyboard has letter keys; mice, power buttons and lid switches have none.
        if (libevdev_has_event_code(evdev, EV_KEY, KEY_A) != 1 || libevdev_has_event_code(evdev, EV_KEY, KEY_Z) != 1) {
            libevdev_free(evdev);
            close(fd);
            return {};
        }
        return {std::make_unique<EvdevDevice>(fd, evdev), 0};
    };
}

EvdevOpening openKeyboards(const std::filesystem::path& directory, const OpenKeyboard& open) {
    // The watch comes first, so that a device appearing while the folder is read is not missed.
    const int watch = watchDirectory(directory);
    EvdevOpening opening;
    std::vector<std::filesystem::path> paths;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
        if (isEventNode(entry.path().filename().string())) paths.push_back(entry.path());
    }
    std::sort(paths.begin(), paths.end());
    std::vector<KeyboardSource::Keyboard> keyboards;
    std::vector<std::string> denied;
    for (const auto& path : paths) {
        auto device = open(path);
        if (device.keyboard) {
            keyboards.push_back({path.filename().string(), std::move(device.keyboard), {}});
        } else if (device.error == EACCES || device.error == EPERM) {
            denied.push_back(path.string());
        }
    }
    if (!keyboards.empty()) {
        opening.source = std::make_unique<KeyboardSource>(directory, open, watch, std::move(keyboards));
        return opening;
    }
    if (watch >= 0) close(watch);
    if (!denied.empty()) {
        opening.problem = "no permission to read the keyboards (" + denied.front() +
                          (denied.size() > 1 ? " and " + std::to_string(denied.size() - 1) + " more" : "") +
                          "): " + evdevPermissionAdvice();
    } else {
        opening.problem = "no keyboard found in " + directory.string();
    }
    return opening;
}

EvdevOpening openEvdevKeyboards(const std::filesystem::path& directory, OpenDevice open) {
    return openKeyboards(directory, evdevKeyboardOpener(std::move(open)));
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
