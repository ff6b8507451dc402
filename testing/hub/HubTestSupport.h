#pragma once

// Helpers for the model download tests: a captured log, and a fixture that points the registry at a
// local hub, clears the variables the download code reads, and runs on virtual time. Header-only,
// because only the speech library's tests use it.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/download/DownloadTypes.h"
#include "aurelon/shared/download/HFClient.h"
#include "aurelon/shared/download/ModelRegistry.h"
#include "aurelon/shared/download/Repo.h"
#include "platform/dispatch/Clock.h"
#include "testing/TemporaryDirectory.h"
#include "testing/hub/LocalHub.h"

namespace testing {

// Collects every log message ("LEVEL category: message") while it lives.
class LogCapture {
public:
    LogCapture() {
        {
            std::lock_guard lock(state().mutex);
            state().lines.clear();
        }
        aurelon::AppLogger::Sinks sinks;
        sinks.writeConsole = [](std::string_view) { return true; };
        sinks.systemLogEnabled = [](aurelon::AppLogger::Level) { return true; };
        sinks.writeSystemLog = [](aurelon::AppLogger::Level level, std::string_view,
                                  std::string_view category, std::string_view message) {
            std::lock_guard lock(state().mutex);
            state().lines.push_back(std::string(aurelon::AppLogger::consoleWord(level)) + " " +
                                    std::string(category) + ": " + std::string(message));
            state().changed.notify_all();
        };
        aurelon::AppLogger::setSinks(sinks);
        aurelon::AppLogger::setMinimumLevel(aurelon::AppLogger::Level::debug);
    }
    ~LogCapture() { aurelon::AppLogger::setSinks(aurelon::AppLogger::defaultSinks()); }

    std::vector<std::string> lines() const {
        std::lock_guard lock(state().mutex);
        return state().lines;
    }
    std::size_t count(std::string_view fragment) const {
        std::lock_guard lock(state().mutex);
        return static_cast<std::size_t>(
            std::count_if(state().lines.begin(), state().lines.end(),
                          [&](const std::string& line) { return line.find(fragment) != std::string::npos; }));
    }
    bool contains(std::string_view fragment) const { return count(fragment) > 0; }
    // Lines that are `prefix` followed by seconds with exactly two decimals and "s" ("... in 0.25s").
    std::size_t countTimed(std::string_view prefix) const {
        std::lock_guard lock(state().mutex);
        return static_cast<std::size_t>(
            std::count_if(state().lines.begin(), state().lines.end(), [&](const std::string& line) {
                if (line.rfind(prefix, 0) != 0 || line.back() != 's') return false;
                const std::string seconds = line.substr(prefix.size(), line.size() - prefix.size() - 1);
                const auto point = seconds.find('.');
                return point != std::string::npos && point > 0 && seconds.size() - point == 3 &&
                       seconds.find_first_not_of("0123456789.") == std::string::npos;
            }));
    }
    // Blocks until `times` messages containing `fragment` were logged (a condition wait).
    void waitFor(std::string_view fragment, std::size_t times = 1) const {
        std::unique_lock lock(state().mutex);
        state().changed.wait(lock, [&] {
            return static_cast<std::size_t>(std::count_if(state().lines.begin(), state().lines.end(),
                                                          [&](const std::string& line) {
                                                              return line.find(fragment) != std::string::npos;
                                                          })) >= times;
        });
    }
    void clear() {
        std::lock_guard lock(state().mutex);
        state().lines.clear();
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> lines;
    };
    static State& state() {
        static State instance;
        return instance;
    }
};

// Writes a compiled bundle in the layout the cache checks: coremldata.bin, metadata.json, model.mil
// (ending in "}" and naming weights/weight.bin) and a non-empty weight file.
inline void writeTestBundle(const std::filesystem::path& bundle, const std::string& marker = "sound") {
    std::filesystem::create_directories(bundle / "weights");
    std::ofstream(bundle / "coremldata.bin", std::ios::binary) << "coreml";
    std::ofstream(bundle / "metadata.json", std::ios::binary) << "[{\"modelType\":\"MLProgram\"}]";
    std::ofstream(bundle / "model.mil", std::ios::binary)
        << "program(1.3)\n{\n    func main<ios18>(tensor<fp32, [1]> x) {\n"
           "        tensor<fp32, [1]> w = const()[name = string(\"w\"), val = tensor<fp32, "
           "[1]>(BLOBFILE(path = "
           "string(\"@model_path/weights/weight.bin\"), offset = uint64(64)))];\n"
           "        // "
        << marker << "\n    } -> (x);\n}\n";
    std::ofstream(bundle / "weights" / "weight.bin", std::ios::binary) << std::string(128, '\x01');
}

// The whole content of a file ("" when it cannot be read).
inline std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Cuts a bundle's program after its first "}": still complete by the cache's rules, but not a program
// the runtime can read. Returns the text it had before.
inline std::string truncateProgram(const std::filesystem::path& program) {
    const std::string text = readText(program);
    std::ofstream(program, std::ios::trunc | std::ios::binary) << text.substr(0, text.find('}') + 1);
    return text;
}

// Publishes the folder `local` as the entry `name` of the repository (below its sub-path, at the
// revision the registry maps it to).
inline void publishEntry(LocalHub& hub, const aurelon::Repo& repo, const std::filesystem::path& local,
                         const std::string& name) {
    hub.addTree(repo.remotePath(), local, repo.subPath() ? *repo.subPath() + "/" + name : name, {},
                aurelon::ModelRegistry::mapRevision(repo.remotePath(), repo.revision()));
}

// Points the download code at a local hub, with no token, proxy or registry variables, offline mode
// off and a manual clock in the download settings.
class HubTest : public ::testing::Test {
protected:
    HubTest() {
        aurelon::ModelRegistry::setBaseURL(hub.baseURL());
        aurelon::ModelRegistry::setRepoOverrides({});
        aurelon::ModelRegistry::setRevisionOverrides({});
        aurelon::HFClient::setOfflineMode(false);
        config.clock = &clock;
        config.minStallBytes = 0;  // no watchdog unless a test asks for one
    }
    ~HubTest() override {
        hub.releaseStalls();
        aurelon::HFClient::setOfflineMode(false);
        aurelon::ModelRegistry::clearBaseURL();
    }

    ScopedEnvironment token1{"HF_TOKEN", nullptr};
    ScopedEnvironment token2{"HUGGING_FACE_HUB_TOKEN", nullptr};
    ScopedEnvironment token3{"HUGGINGFACEHUB_API_TOKEN", nullptr};
    ScopedEnvironment registry1{"REGISTRY_URL", nullptr};
    ScopedEnvironment registry2{"MODEL_REGISTRY_URL", nullptr};
    ScopedEnvironment proxy1{"http_proxy", nullptr};
    ScopedEnvironment proxy2{"https_proxy", nullptr};
    LogCapture logs;
    LocalHub hub;
    TemporaryDirectory models{"voxtil-models"};
    platform::dispatch::ManualClock clock;
    aurelon::DownloadConfig config;
};

}  // namespace testing
