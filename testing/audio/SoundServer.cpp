#include "testing/audio/SoundServer.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <vector>

extern char** environ;

namespace testing::audio {
namespace {

// Runs a program to its end; its exit status, or -1 when it could not start.
int run(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t child = 0;
    if (posix_spawnp(&child, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int status = 0;
    if (waitpid(child, &status, 0) != child) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string clientConfig(const std::filesystem::path& folder) {
    const auto file = folder / "client.conf";
    std::ofstream(file) << "autospawn = no\n";
    return file.string();
}

}  // namespace

SoundServer::SoundServer(Setup setup)
    : runtime_("PULSE_RUNTIME_PATH", dir_.path().c_str()),
      state_("PULSE_STATE_PATH", dir_.path().c_str()),
      server_("PULSE_SERVER", ("unix:" + (dir_ / "native").string()).c_str()),
      config_("PULSE_CLIENTCONFIG", clientConfig(dir_.path()).c_str()) {
    if (setup == Setup::noServer) return;
    // Daemonised, the command returns once the server is ready (or failed), so there is nothing to
    // wait for afterwards.
    std::vector<std::string> argv = {
        "pulseaudio",
        "--daemonize=yes",
        "-n",
        "--exit-idle-time=-1",
        "--use-pid-file=yes",
        "--log-target=stderr",
        "--log-level=error",
        "-L",
        "module-native-protocol-unix auth-anonymous=1 socket=" + (dir_ / "native").string()};
    if (setup == Setup::nullSinkMonitor) {
        argv.push_back("-L");
        argv.push_back(std::string("module-null-sink sink_name=") + sinkName + " rate=48000 channels=1");
    }
    if (setup == Setup::toneSource) {
        argv.push_back("-L");
        argv.push_back("module-sine-source source_name=voxtil_tone rate=48000 frequency=440");
    }
    if (run(argv) != 0) return;
    std::ifstream pidFile(dir_ / "pid");
    std::string text;
    pidFile >> text;
    int pid = 0;
    std::from_chars(text.data(), text.data() + text.size(), pid);
    pid_ = pid;
}

SoundServer::~SoundServer() {
    if (pid_ <= 0) return;
    // Not our child (the daemon forked away), so its end is awaited through a process descriptor.
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid_, 0));
    kill(pid_, SIGTERM);
    if (fd >= 0) {
        pollfd waiting{fd, POLLIN, 0};
        poll(&waiting, 1, 10'000);
        close(fd);
    }
}

std::string SoundServer::address() const {
    return "unix:" + (dir_ / "native").string();
}

}  // namespace testing::audio
