#pragma once

// Test support only: ending a helper process a test started (a compositor, a message bus).

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace testing {

// Ends `pid`, a child of this process: asks it to stop (SIGTERM), kills it if it has not ended within
// `graceMs`, then reaps it. Its end is awaited on a process descriptor, not by polling the clock. A
// child can miss the request (sway has been seen to keep running after a SIGTERM that came as it
// started), and waiting for it unbounded would hang the whole test run.
inline void endChild(pid_t pid, int graceMs = 5000) {
    if (pid <= 0) return;
    const int exited = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    kill(pid, SIGTERM);
    if (exited >= 0) {
        pollfd waiting{exited, POLLIN, 0};
        int ready;
        do {
            ready = poll(&waiting, 1, graceMs);
        } while (ready < 0 && errno == EINTR);
        if (ready == 0) kill(pid, SIGKILL);
        close(exited);
    }
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace testing
