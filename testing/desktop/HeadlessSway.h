#pragma once

// Test support only (included by test files): a Wayland compositor of the test's own, sway with its
// headless backend, so Wayland tests touch no session of the machine's and need no graphics device.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "testing/ChildProcess.h"

namespace testing::desktop {

// Starts sway on a private runtime directory and waits until it has run its configuration, which
// names the Wayland socket through a pipe. sway refuses to run as root, so a root test runs it as
// nobody. When sway cannot start here, `problem()` says why (with the end of its log) and the test
// skips; the compositor ends with the object.
class HeadlessSway {
public:
    explicit HeadlessSway(int startLimitMs = 20000) {
        const std::string program = "/usr/bin/sway";
        if (access(program.c_str(), X_OK) != 0) {
            problem_ = "sway is not installed (" + program + ")";
            return;
        }
        char pattern[] = "/tmp/voxtil-sway-XXXXXX";
        if (!mkdtemp(pattern)) {
            problem_ = "no directory for sway";
            return;
        }
        directory_ = pattern;
        const bool root = geteuid() == 0;
        const uid_t nobody = 65534;
        const std::string ready = directory_ + "/ready";
        const std::string log = directory_ + "/log";
        const std::string config = directory_ + "/config";
        {
            std::ofstream out(config);
            out << "xwayland disable\n"
                << "exec echo \"$WAYLAND_DISPLAY $SWAYSOCK\" > " << ready << "\n";
        }
        if (mkfifo(ready.c_str(), 0600) != 0) {
            problem_ = "no pipe for sway";
            return;
        }
        if (root) {
            for (const auto& path : {directory_, ready, config}) {
                if (chown(path.c_str(), nobody, nobody) != 0) {
                    problem_ = "cannot hand the runtime directory to nobody for sway";
                    return;
                }
            }
        }
        // Opened before sway starts so that its writer finds a reader; the read end never blocks.
        const int readyFd = open(ready.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        // Everything the child needs is made before fork: after it only system calls run.
        std::vector<std::string> environment = {
            "PATH=/usr/bin:/bin", "HOME=" + directory_, "XDG_RUNTIME_DIR=" + directory_,
            "XDG_CONFIG_HOME=" + directory_, "WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1",
            "WLR_RENDERER=pixman", "WLR_HEADLESS_OUTPUTS=1"};
        std::vector<char*> envp;
        for (auto& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        std::vector<std::string> arguments = {program, "-c", config};
        std::vector<char*> argv;
        for (auto& entry : arguments) argv.push_back(entry.data());
        argv.push_back(nullptr);
        const int logFd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        pid_ = fork();
        if (pid_ == 0) {
            if (logFd >= 0) {
                dup2(logFd, 1);
                dup2(logFd, 2);
            }
            const int null = open("/dev/null", O_RDONLY);
            if (null >= 0) dup2(null, 0);
            if (root && (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0)) _exit(126);
            execve(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        if (logFd >= 0) close(logFd);
        if (pid_ < 0 || readyFd < 0) {
            if (readyFd >= 0) close(readyFd);
            problem_ = "could not start sway";
            return;
        }
        // Its end shows on a process descriptor, so a sway that dies early is seen at once.
        const int exited = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
        std::string name;
        bool ended = false;
        while (true) {
            pollfd fds[2] = {{readyFd, POLLIN, 0}, {exited, POLLIN, 0}};
            const int n = poll(fds, exited >= 0 ? 2 : 1, startLimitMs);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            if (fds[0].revents != 0) {
                char buffer[256];
                const ssize_t got = read(readyFd, buffer, sizeof buffer);
                if (got > 0) name.append(buffer, static_cast<std::size_t>(got));
                if (name.find('\n') != std::string::npos) break;
                if (got > 0 || (got < 0 && errno == EAGAIN)) continue;
                break;  // the writer closed without a whole line
            }
            if (exited >= 0 && (fds[1].revents & POLLIN)) {
                ended = true;
                break;
            }
        }
        close(readyFd);
        if (exited >= 0) close(exited);
        if (const auto end = name.find('\n'); end != std::string::npos) name.resize(end);
        if (const auto space = name.find(' '); space != std::string::npos) {
            ipc_ = name.substr(space + 1);
            name.resize(space);
        }
        if (name.empty()) {
            problem_ = std::string(ended ? "sway ended at start-up" : "sway did not start in time") +
                       "; its log: " + tail(log);
            stop();
            return;
        }
        display_ = directory_ + "/" + name;
    }

    ~HeadlessSway() {
        stop();
        if (!directory_.empty()) {
            std::error_code ignored;
            std::filesystem::remove_all(directory_, ignored);
        }
    }

    HeadlessSway(const HeadlessSway&) = delete;
    HeadlessSway& operator=(const HeadlessSway&) = delete;

    // Why sway is not running; empty when it is.
    const std::string& problem() const { return problem_; }
    // The compositor's socket, an absolute path that WAYLAND_DISPLAY (and wl_display_connect) takes.
    const std::string& display() const { return display_; }
    // Its command socket, for swaymsg -s.
    const std::string& ipcSocket() const { return ipc_; }

    // Holds the compositor's process still, as a compositor that hangs, or lets it go on.
    void freeze(bool frozen) {
        if (pid_ > 0) kill(pid_, frozen ? SIGSTOP : SIGCONT);
    }

    void stop() {
        // A frozen process takes no signal to end until it runs again.
        if (pid_ > 0) kill(pid_, SIGCONT);
        ::testing::endChild(pid_);
        pid_ = 0;
    }

private:
    static std::string tail(const std::string& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        std::string all = text.str();
        return all.size() > 600 ? all.substr(all.size() - 600) : all;
    }

    pid_t pid_ = 0;
    std::string directory_;
    std::string display_;
    std::string ipc_;
    std::string problem_;
};

// A test suite against one compositor, started for the suite; each test is skipped, saying why,
// when it cannot start here.
class HeadlessSwayTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { sway_ = new HeadlessSway; }
    static void TearDownTestSuite() {
        delete sway_;
        sway_ = nullptr;
    }
    void SetUp() override {
        if (!sway_->problem().empty()) GTEST_SKIP() << "no headless Wayland compositor: " << sway_->problem();
    }
    static inline HeadlessSway* sway_ = nullptr;
};

}  // namespace testing::desktop
