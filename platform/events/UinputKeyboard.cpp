#include "platform/events/UinputKeyboard.h"

#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace platform::events {

const std::uint16_t* UinputKeyboard::keys(std::size_t& count) {
    static const std::uint16_t codes[] = {KEY_LEFTCTRL, KEY_LEFTSHIFT, KEY_V, KEY_INSERT};
    count = sizeof codes / sizeof codes[0];
    return codes;
}

std::unique_ptr<UinputKeyboard> UinputKeyboard::create(std::string& problem, const std::filesystem::path& device) {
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
    bool ok = ioctl(fd, UI_SET_EVBIT, EV_KEY) == 0 && ioctl(fd, UI_SET_EVBIT, EV_SYN) == 0;
    std::size_t count = 0;
    const std::uint16_t* codes = keys(count);
    for (std::size_t i = 0; ok && i < count; ++i) ok = ioctl(fd, UI_SET_KEYBIT, codes[i]) == 0;
    uinput_setup setup{};
    setup.id.bustype = BUS_VIRTUAL;
    setup.id.vendor = 0x1;
    setup.id.product = 0x1;
    std::strncpy(setup.name, "Voxtil paste keyboard", UINPUT_MAX_NAME_SIZE - 1);
    ok = ok && ioctl(fd, UI_DEV_SETUP, &setup) == 0 && ioctl(fd, UI_DEV_CREATE) == 0;
    if (!ok) {
        problem = "the uinput device refused a keyboard (" + std::string(std::strerror(errno)) + ")";
        close(fd);
        return nullptr;
    }
    return std::make_unique<UinputKeyboard>(fd, true);
}

UinputKeyboard::UinputKeyboard(int fd, bool created) : fd_(fd), created_(created) {}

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

bool UinputKeyboard::postPaste(bool withShift) {
    bool ok = key(KEY_LEFTCTRL, true);
    if (withShift) ok = ok && key(KEY_LEFTSHIFT, true);
    ok = ok && key(KEY_V, true) && key(KEY_V, false);
    // The modifiers go up even after a failure, so no key stays held.
    if (withShift) ok = key(KEY_LEFTSHIFT, false) && ok;
    return key(KEY_LEFTCTRL, false) && ok;
}

bool UinputKeyboard::postShiftInsert() {
    bool ok = key(KEY_LEFTSHIFT, true) && key(KEY_INSERT, true) && key(KEY_INSERT, false);
    return key(KEY_LEFTSHIFT, false) && ok;
}

bool UinputKeyboard::typeText(std::string_view) {
    return false;
}

}  // namespace platform::events
