#pragma once

// Stops a download at a known point: the hub holds back the first file whose path contains a
// fragment, the caller's stop is requested while that transfer waits, and the held file is let go.
// No wall-clock waits: the hub's stall counter is the latch.

#include <exception>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>

#include "testing/hub/LocalHub.h"

namespace testing {

// Runs `run` with a stop token on a thread of its own, requests the stop once the hub holds the
// transfer of `stalledPath` and returns what `run` threw (nothing when it returned).
inline std::exception_ptr stopDuringTransfer(LocalHub& hub, const std::string& stalledPath,
                                             const std::function<void(std::stop_token)>& run) {
    hub.injectFault(stalledPath, LocalHub::Fault::stall());
    std::stop_source stop;
    std::exception_ptr thrown;
    std::thread worker([&] {
        try {
            run(stop.get_token());
        } catch (...) {
            thrown = std::current_exception();
        }
    });
    hub.waitForStalls(1);
    stop.request_stop();
    hub.releaseStalls();
    worker.join();
    hub.clearFaults();
    return thrown;
}

}  // namespace testing
