#pragma once

#include <atomic>

typedef struct _XDisplay Display;

namespace platform::events::x11errors {

// Xlib reports a broken connection and protocol errors through process-wide handlers whose
// defaults (and GTK's) end the process. For our own connections neither is fatal: a lost
// connection sets `lost` (Xlib then refuses further use of the display, which the owner closes),
// and protocol errors are ignored. Connections of anyone else keep their previous handlers.
void watch(Display* display, std::atomic<bool>* lost);
void forget(Display* display);
// Closes a connection we own; one that was lost is only set aside, since closing it would wait on
// a lock that Xlib never releases after a fatal error. Set-aside connections stay reachable.
void close(Display* display, bool lost);

}  // namespace platform::events::x11errors
