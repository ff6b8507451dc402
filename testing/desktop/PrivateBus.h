#pragma once

// Test support only (included by test files): a D-Bus message bus of the test's own, so tests that
// own names or call methods touch no session of the machine's.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "testing/ChildProcess.h"

extern char** environ;

namespace testing::desktop {

// Starts dbus-daemon with a configuration of its own, listening on a socket in a temporary folder,
// and reads the address it prints; the bus and the folder end with the object. Nothing of the
// machine's session configuration (its services, its policy) comes in.
class PrivateBus {
public:
    PrivateBus() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/voxtil-bus-XXXXXX";
        if (!mkdtemp(pattern.data())) throw std::runtime_error("no folder for the test bus");
        folder_ = pattern;
        const std::string config = folder_ + "/bus.conf";
        {
            std::ofstream out(config);
            out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                   " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                   "<busconfig>\n"
                   "  <type>session</type>\n"
                   "  <listen>unix:path="
                << folder_
                << "/socket</listen>\n"
                   "  <auth>EXTERNAL</auth>\n"
                   "  <policy context=\"default\">\n"
                   "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                   "    <allow eavesdrop=\"true\"/>\n"
                   "    <allow own=\"*\"/>\n"
                   "  </policy>\n"
                   "</busconfig>\n";
        }
        const std::string configOption = "--config-file=" + config;
        int pipeEnds[2];
        if (pipe(pipeEnds) != 0) throw std::runtime_error("no pipe for dbus-daemon");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], 1);
        posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
        // Its complaints about resource limits a test cannot raise are of no interest.
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        char program[] = "/usr/bin/dbus-daemon";
        std::string configArgument = configOption;
        char nofork[] = "--nofork";
        char print[] = "--print-address=1";
        char* argv[] = {program, configArgument.data(), nofork, print, nullptr};
        const int spawned = posix_spawn(&pid_, program, &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(pipeEnds[1]);
        if (spawned != 0) {
            close(pipeEnds[0]);
            std::filesystem::remove_all(folder_);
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
        if (address_.empty()) {
            stop();
            throw std::runtime_error("dbus-daemon printed no address");
        }
    }

    ~PrivateBus() { stop(); }

    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    const std::string& address() const { return address_; }

private:
    void stop() {
        ::testing::endChild(pid_);
        std::error_code ignored;
        std::filesystem::remove_all(folder_, ignored);
    }

    std::string folder_;
    pid_t pid_ = 0;
    std::string address_;
};

}  // namespace testing::desktop
