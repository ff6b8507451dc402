/*
 * Sorts Xlib's process-wide error callbacks by connection: a display found in a shared map has its
 * errors swallowed, and the error of another one goes on to the handler set before. watch() fills
 * the map and hooks the handlers in, forget() empties the entry, and close() forgets before it
 * closes or sets aside. A mutex guards the map, since handlers may run on whichever thread uses a
 * display.
 */
#include "platform/events/X11Errors.h"

#include <X11/Xlib.h>

#include <map>
#include <mutex>
#include <vector>

namespace platform::events::x11errors {
namespace {

std::mutex& mutex() {
    static std::mutex m;
    return m;
}

std::map<Display*, std::atomic<bool>*>& watched() {
    static std::map<Display*, std::atomic<bool>*> map;
    return map;
}

XIOErrorHandler previousIOHandler = nullptr;
XErrorHandler previousErrorHandler = nullptr;
bool installed = false;

bool isWatched(Display* display) {
    // The lock ends with this call, so the previous handlers run without it.
    std::lock_guard lock(mutex());
    return watched().count(display) != 0;
}

int ioHandler(Display* display) {
    if (isWatched(display)) return 0;  // the exit handler of that display takes over
    return previousIOHandler ? previousIOHandler(display) : 0;
}

int errorHandler(Display* display, XErrorEvent* event) {
    if (isWatched(display)) return 0;
    return previousErrorHandler ? previousErrorHandler(display, event) : 0;
}

void exitHandler(Display* display, void*) {
    std::lock_guard lock(mutex());
    const auto found = watched().find(display);
    if (found != watched().end() && found->second) found->second->store(true);
}

}  // namespace

void watch(Display* display, std::atomic<bool>* lost) {
    {
        std::lock_guard lock(mutex());
        watched()[display] = lost;
        // Done once: a second round would store our own handlers as the previous ones, and
        // forwarding would then recurse without end.
        if (!installed) {
            installed = true;
            previousIOHandler = XSetIOErrorHandler(ioHandler);
            previousErrorHandler = XSetErrorHandler(errorHandler);
        }
    }
    XSetIOErrorExitHandler(display, exitHandler, nullptr);
}

void forget(Display* display) {
    std::lock_guard lock(mutex());
    watched().erase(display);
}

void close(Display* display, bool lost) {
    if (!display) return;
    forget(display);
    if (!lost) {
        XCloseDisplay(display);
        return;
    }
    static std::mutex abandonedMutex;
    static std::vector<Display*> abandoned;
    std::lock_guard lock(abandonedMutex);
    abandoned.push_back(display);
}

}  // namespace platform::events::x11errors
