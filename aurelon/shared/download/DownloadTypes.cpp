/*
 * Picks the clock for waits: the configured one, which is borrowed, or else the shared system
 * clock.
 */
#include "aurelon/shared/download/DownloadTypes.h"

#include "platform/dispatch/Clock.h"

namespace aurelon {

platform::dispatch::Clock& DownloadConfig::effectiveClock() const {
    return clock ? *clock : platform::dispatch::SystemClock::shared();
}

}  // namespace aurelon
