#pragma once

// Test support only (included by test files): a D-Bus message bus of the test's own, so tests that
// own names or call methods touch no session of the machine's.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

extern char** environ;

namespace testing::desktop {

// Starts dbus-daemon with the session configuration and reads the address it prints; the bus ends
// with the object.
class PrivateBus {
public:
    PrivateBus() {
        int pipeEnds[2];
        if (pipe(pipeEnds) != 0) throw std::runtime_error("no pipe for dbus-daemon");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
        posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
        // Its complaints about resource limits a test cannot raise are of no interest.
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        char program[] = "/usr/bin/dbus-daemon";
        char session[] = "--session";
        char nofork[] = "--nofork";
        char print[] = "--print-address=1";
        char* argv[] = {program, session, nofork, print, nullptr};
        const int spawned = posix_spawn(&pid_, program, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(pipeEnds[1]);
        if (spawned != 0) {
            close(pipeEnds[0]);
            throw std::runtime_error("could not start dbus-daemon");
        }
        // The daemon prints its address once it listens; the line's end is the signal.
        char c = 0;
        while (true) {
            const ssize_t got = read(pipeEnds[0], &c, 1);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0 || c == '\n') break;
            address_ += c;
        }
        close(pipeEnds[0]);
        if (address_.empty()) throw std::runtime_error("dbus-daemon printed no address");
    }

    ~PrivateBus() {
        kill(pid_, SIGTERM);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }

    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const { return address_; }

private:
    pid_t pid_ = 0;
    std::string address_;
};

}  // namespace testing::desktop
