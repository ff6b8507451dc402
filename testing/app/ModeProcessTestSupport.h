#pragma once

// Test support only (included by test files): runs the built `voxtil` executable as a real process
// in a private home, and splits what it printed into lines.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/TemporaryDirectory.h"

extern char** environ;

namespace voxtil::modetest {

struct Outcome {
    int status = -1;  // exit status; -1 when the process did not exit normally, 124 when it hung
    std::string out;
    std::string err;

    // The printed lines (a line may hold inner line feeds only where a mode's format says so, so
    // this splits at every line feed).
    std::vector<std::string> lines() const {
        std::vector<std::string> result;
        std::size_t start = 0;
        while (start < out.size()) {
            const std::size_t end = out.find('\n', start);
            if (end == std::string::npos) {
                result.push_back(out.substr(start));
                break;
            }
            result.push_back(out.substr(start, end - start));
            start = end + 1;
        }
        return result;
    }
};

// Replaces the measured numbers by "#", so lines compare exactly apart from them: the value of every
// key ending in "ms" (at the start, after a space or after "_") and of "median", "min" and "max".
inline std::string withoutTimes(const std::string& text) {
    std::string out;
    std::size_t i = 0;
    const auto keyEndsHere = [&](const std::string& key) {
        if (out.size() < key.size() || out.compare(out.size() - key.size(), key.size(), key) != 0) return false;
        const std::size_t before = out.size() - key.size();
        if (key == "ms=") return before == 0 || out[before - 1] == ' ' || out[before - 1] == '_';
        return before == 0 || out[before - 1] == ' ';
    };
    while (i < text.size()) {
        out += text[i++];
        if (out.back() != '=') continue;
        if (!(keyEndsHere("ms=") || keyEndsHere("median=") || keyEndsHere("min=") || keyEndsHere("max="))) continue;
        std::size_t end = i;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
        if (end > i) {
            out += '#';
            i = end;
        }
    }
    return out;
}

inline std::vector<std::string> withoutTimes(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& line : lines) out.push_back(withoutTimes(line));
    return out;
}

// A home of its own for each run: data, configuration and cache folders in a temporary folder.
class ModeProcess {
public:
    ModeProcess() {
        // What the desktop libraries keep to the end is not a leak of ours (the executable is built
        // with the sanitizers in the test build).
        suppressions_ = home_.write("lsan.supp",
                                    "leak:libfontconfig.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\n"
                                    "leak:libglib-2.0.so\nleak:libdbus-1.so\nleak:libsecret-1.so\n"
                                    "leak:libgtk-3.so\nleak:libgdk-3.so\n");
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string entry(*e);
            const auto eq = entry.find('=');
            if (eq != std::string::npos) environment_[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        set("HOME", (home_ / "home").string());
        set("XDG_DATA_HOME", (home_ / "data").string());
        set("XDG_CONFIG_HOME", (home_ / "config").string());
        set("XDG_CACHE_HOME", (home_ / "cache").string());
        set("LSAN_OPTIONS", "suppressions=" + suppressions_.string());
        // Model downloads go nowhere unless a test points them at its own local hub.
        set("REGISTRY_URL", "http://127.0.0.1:9");
        unset("MODEL_REGISTRY_URL");
        // Nothing of the developer's own setup may leak into a run.
        for (const char* name : {"VOXTIL_TERMS", "VOXTIL_TEST_MODEL_URL", "VOXTIL_TEST_MODEL_DIR", "http_proxy",
                                 "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy", "HF_TOKEN",
                                 "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"})
            unset(name);
    }

    static std::filesystem::path executable() { return std::filesystem::path(VOXTIL_BINARY_DIR) / "voxtil" / "voxtil"; }

    const testing::TemporaryDirectory& home() const { return home_; }
    // The application's support folder of this home.
    std::filesystem::path supportDirectory() const { return home_ / "data" / "Voxtil"; }

    void set(const std::string& name, const std::string& value) { environment_[name] = value; }
    void unset(const std::string& name) { environment_.erase(name); }
    // No keyring: the session bus points nowhere, so nothing stored on this machine is found.
    void withoutKeyring() { set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (home_ / "no-bus").string()); }

    Outcome run(const std::vector<std::string>& arguments) const { return wait(start(arguments)); }

    // Starts the executable without waiting for it (an application that runs until told to stop);
    // wait() collects it.
    pid_t start(const std::vector<std::string>& arguments) const {
        const std::filesystem::path outFile = home_ / "stdout.txt";
        const std::filesystem::path errFile = home_ / "stderr.txt";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);

        // A mode that never ends fails its test after five minutes instead of holding the suite.
        std::vector<std::string> argv{"/usr/bin/timeout", "300", executable().string()};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<char*> argvPointers;
        for (auto& a : argv) argvPointers.push_back(a.data());
        argvPointers.push_back(nullptr);
        std::vector<std::string> env;
        for (const auto& [name, value] : environment_) env.push_back(name + "=" + value);
        std::vector<char*> envPointers;
        for (auto& e : env) envPointers.push_back(e.data());
        envPointers.push_back(nullptr);

        pid_t pid = 0;
        const int spawned =
            posix_spawn(&pid, argvPointers[0], &actions, nullptr, argvPointers.data(), envPointers.data());
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) throw std::runtime_error("could not start " + argv[0]);
        return pid;
    }

    Outcome wait(pid_t pid) const {
        int wstatus = 0;
        while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
        }
        Outcome outcome;
        outcome.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
        outcome.out = read(home_ / "stdout.txt");
        outcome.err = read(home_ / "stderr.txt");
        return outcome;
    }

private:
    static std::string read(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

    testing::TemporaryDirectory home_{"voxtil-mode"};
    std::filesystem::path suppressions_;
    std::map<std::string, std::string> environment_;
};

}  // namespace voxtil::modetest
