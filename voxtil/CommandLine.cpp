#include "voxtil/CommandLine.h"

#include <algorithm>
#include <mutex>

#include "voxtil/LaunchModes.h"
#include "voxtil/dictation/Settings.h"

namespace voxtil {
namespace {

std::mutex argumentsMutex;
std::vector<std::string>& storedArguments() {
    static std::vector<std::string> arguments;
    return arguments;
}

std::optional<std::size_t> position(const std::vector<std::string>& arguments, const char* option) {
    auto found = std::find(arguments.begin(), arguments.end(), option);
    if (found == arguments.end()) return std::nullopt;
    return static_cast<std::size_t>(found - arguments.begin());
}

// The position of the option's value, when the option occurs and an argument follows it.
std::optional<std::size_t> valuePosition(const std::vector<std::string>& arguments, const char* option) {
    auto at = position(arguments, option);
    if (!at || *at + 1 >= arguments.size()) return std::nullopt;
    return *at + 1;
}

}  // namespace

LaunchMode CommandLine::chooseMode(const std::vector<std::string>& arguments) {
    LaunchMode mode;
    if (auto at = position(arguments, "--selftest")) {
        mode.kind = LaunchMode::Kind::selfTest;
        mode.paths.assign(arguments.begin() + static_cast<std::ptrdiff_t>(*at) + 1, arguments.end());
        return mode;
    }
    if (auto at = valuePosition(arguments, "--polishtest")) {
        mode.kind = LaunchMode::Kind::polishTest;
        mode.value = arguments[*at];
        return mode;
    }
    if (auto at = valuePosition(arguments, "--polishcases")) {
        mode.kind = LaunchMode::Kind::polishCases;
        mode.value = arguments[*at];
        return mode;
    }
    if (auto at = valuePosition(arguments, "--localtest")) {
        mode.kind = LaunchMode::Kind::localTest;
        mode.value = arguments[*at];
        // The default is built only when needed: asking for the support folder creates it.
        mode.modelPath = *at + 1 < arguments.size()
                             ? std::filesystem::path(arguments[*at + 1])
                             : Settings::supportDirectory() / "Models" / "cleanup-1-q8_0.gguf";
        return mode;
    }
    if (position(arguments, "--downloadtest")) {
        mode.kind = LaunchMode::Kind::downloadTest;
        return mode;
    }
    if (position(arguments, "--polishbench")) {
        mode.kind = LaunchMode::Kind::polishBench;
        return mode;
    }
    if (auto at = valuePosition(arguments, "--dashboard-snapshot")) {
        mode.kind = LaunchMode::Kind::dashboardSnapshot;
        mode.value = arguments[*at];
        return mode;
    }
    return mode;
}

const std::vector<std::string>& CommandLine::arguments() {
    std::lock_guard lock(argumentsMutex);
    return storedArguments();
}

int CommandLine::run(std::vector<std::string> arguments) {
    {
        std::lock_guard lock(argumentsMutex);
        storedArguments() = std::move(arguments);
    }
    const LaunchMode mode = chooseMode(CommandLine::arguments());
    switch (mode.kind) {
        case LaunchMode::Kind::selfTest:
            return LaunchModes::selfTest(mode.paths);
        case LaunchMode::Kind::polishTest:
            return LaunchModes::polishTest(mode.value);
        case LaunchMode::Kind::polishCases:
            return LaunchModes::polishCases(mode.value);
        case LaunchMode::Kind::localTest:
            return LaunchModes::localCases(mode.value, mode.modelPath);
        case LaunchMode::Kind::downloadTest:
            return LaunchModes::downloadTest();
        case LaunchMode::Kind::polishBench:
            return LaunchModes::polishBench();
        case LaunchMode::Kind::dashboardSnapshot:
            return LaunchModes::dashboardSnapshot(mode.value);
        case LaunchMode::Kind::menuBar:
            return LaunchModes::menuBar();
    }
    return LaunchModes::menuBar();
}

}  // namespace voxtil
