/*
 * Reads raw key events from the X server on a background thread and hands them, translated by
 * KeyTranslator, to the callback. start() sets up the connection completely before the thread
 * exists; from then on the thread reads from the display, and stop() reaches it through an
 * eventfd. The loop in run() ends when stop() wakes it or when the connection is marked lost,
 * which it reports as tapDisabled.
 */
#include "platform/events/KeyEventTap.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <future>
#include <set>

#include "platform/events/KeyCodes.h"
#include "platform/events/X11Errors.h"

namespace platform::events {

struct KeyEventTap::Connection {
    Display* display = nullptr;
    int opcode = 0;
    int wake = -1;  // eventfd written by stop()
    Window window = 0;
    std::atomic<bool> lost{false};

    ~Connection() {
        x11errors::close(display, lost.load());
        if (wake >= 0) ::close(wake);
    }
};

KeyEventTap::KeyEventTap(Callback callback, std::string display)
    : callback_(std::move(callback)), display_(std::move(display)) {}

KeyEventTap::~KeyEventTap() {
    stop();
}

bool KeyEventTap::start() {
    std::lock_guard lock(mutex_);
    if (listening_.load()) return true;
    // A thread that ended after losing its connection is collected before a new one starts.
    if (thread_.joinable()) thread_.join();
    connection_.reset();

    // Kept in a local until the setup has succeeded: an early return destroys it and leaves
    // connection_ empty.
    auto connection = std::make_shared<Connection>();
    connection->display = XOpenDisplay(display_.empty() ? nullptr : display_.c_str());
    if (!connection->display) return false;
    x11errors::watch(connection->display, &connection->lost);

    int event = 0, error = 0;
    if (!XQueryExtension(connection->display, "XInputExtension", &connection->opcode, &event, &error))
        return false;
    int major = 2, minor = 2;
    if (XIQueryVersion(connection->display, &major, &minor) != Success || major < 2 ||
        (major == 2 && minor < 2)) {
        return false;
    }

    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyPress);
    XISetMask(bits, XI_RawKeyRelease);
    XIEventMask mask;
    mask.deviceid = XIAllMasterDevices;
    mask.mask_len = sizeof(bits);
    mask.mask = bits;
    const Window root = DefaultRootWindow(connection->display);
    XISelectEvents(connection->display, root, &mask, 1);
    // A resource of this connection, so that the connection can be named from outside.
    XSetWindowAttributes attributes{};
    connection->window = XCreateWindow(connection->display, root, -10, -10, 1, 1, 0, 0, InputOnly,
                                       CopyFromParent, 0, &attributes);
    // Requests are buffered. This round trip makes the server process the selection before start()
    // returns, so that keys pressed afterwards are seen, and it lets a broken connection show in
    // the check below.
    XSync(connection->display, False);
    if (connection->lost.load()) return false;

    connection->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (connection->wake < 0) return false;

    connection_ = connection;
    resource_.store(connection->window);
    // Set before the thread exists: the thread clears it on a loss, and a store after the launch
    // could overwrite that with true.
    listening_.store(true);
    thread_ = std::thread([this, connection] { run(connection); });
    return true;
}

void KeyEventTap::stop() {
    std::lock_guard lock(mutex_);
    if (connection_ && connection_->wake >= 0) {
        const std::uint64_t one = 1;
        // Nothing reads the counter back, so the eventfd stays readable and a stop written before
        // the thread reaches poll() still wakes it.
        [[maybe_unused]] const auto written = write(connection_->wake, &one, sizeof(one));
    }
    if (thread_.joinable()) thread_.join();
    connection_.reset();
    listening_.store(false);
    resource_.store(0);
}

void KeyEventTap::run(std::shared_ptr<Connection> connection) {
    Display* display = connection->display;
    const int fd = ConnectionNumber(display);
    KeyTranslator translator;
    bool stopping = false;
    while (!stopping && !connection->lost.load()) {
        // Xlib may already have read events into its own queue, where poll() on the socket cannot
        // see them, so the queue is emptied before waiting.
        while (!connection->lost.load() && XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.xcookie.type != GenericEvent || event.xcookie.extension != connection->opcode) continue;
            if (!XGetEventData(display, &event.xcookie)) continue;
            const int type = event.xcookie.evtype;
            if (type == XI_RawKeyPress || type == XI_RawKeyRelease) {
                const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
                const auto code = static_cast<unsigned>(raw->detail);
                // Group 0, level 0 leaves out Shift and the active layout group, so a change of
                // either between press and release does not change the keysym.
                const KeySym keysym = XkbKeycodeToKeysym(display, static_cast<KeyCode>(code), 0, 0);
                if (auto translated = translator.translate(code, keysym, type == XI_RawKeyPress)) {
                    if (callback_) callback_(*translated);
                }
            }
            XFreeEventData(display, &event.xcookie);
        }
        if (connection->lost.load()) break;
        pollfd fds[2] = {{fd, POLLIN, 0}, {connection->wake, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[1].revents & POLLIN) stopping = true;
        // A hang-up with nothing left to read: XPending above meets the end of the stream and the
        // connection's error handler marks it lost.
    }
    if (connection->lost.load()) {
        // Cleared before the callback, so that code reacting to tapDisabled already sees
        // isListening() as false. A stop() on a live connection skips this block and reports
        // nothing.
        listening_.store(false);
        resource_.store(0);
        if (callback_) callback_(KeyEvent{KeyEventType::tapDisabled, 0, 0});
    }
}

}  // namespace platform::events
