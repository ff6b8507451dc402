/*
 * Turns the process arguments into one launch mode, runs it and returns the exit status. run
 * stores the arguments, chooseMode goes over them in passes (help and version, the usage check,
 * then the modes in a fixed order), and runMode calls the matching LaunchModes function or prints
 * the text itself. The table in option() decides what the usage check accepts, so a new option
 * needs an entry there as well as a test in chooseMode and a case in runMode.
 */
#include "voxtil/CommandLine.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "voxtil/LaunchModes.h"
#include "voxtil/dictation/Settings.h"

namespace voxtil {
namespace {

std::mutex argumentsMutex;
// A function-local static is built on first use, so it does not depend on the order in which
// globals are initialized. Callers hold argumentsMutex while they call this.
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
    // Needed even after usageProblem has passed: in `voxtil --polishcases --polishtest` the last
    // word counts there as the cases file, but position still finds it, at 2 of 3 arguments.
    // Nothing follows it, so the result is nullopt and chooseMode goes on to --polishcases.
    if (!at || *at + 1 >= arguments.size()) return std::nullopt;
    return *at + 1;
}

// The options and what each takes after it.
enum class Takes { nothing, value, valueAndOptionalModel };
// An empty result means that the argument is not an option; usageProblem and chooseMode also use
// that to tell a model path from the next option.
std::optional<Takes> option(const std::string& argument) {
    if (argument == "--polishtest" || argument == "--polishcases" || argument == "--dashboard-snapshot")
        return Takes::value;
    if (argument == "--localtest") return Takes::valueAndOptionalModel;
    if (argument == "--downloadtest" || argument == "--polishbench" || argument == "--help" || argument == "-h" ||
        argument == "--version" || argument == "--selftest" || argument == "--press" || argument == "--release" ||
        argument == "--toggle")
        return Takes::nothing;
    return std::nullopt;
}

const char* valueName(const std::string& argument) {
    if (argument == "--polishtest") return "<base address>";
    if (argument == "--dashboard-snapshot") return "<image path>";
    // Covers both --polishcases and --localtest; only options that take a value are passed in.
    return "<cases file>";
}

// What is wrong with the arguments before `end` (index 0, the executable, is not looked at); empty
// when nothing is.
std::string usageProblem(const std::vector<std::string>& arguments, std::size_t end) {
    // Each round starts at an argument that has to be an option and steps over what belongs to it.
    // For `voxtil --localtest cases.json model.gguf extra`, i goes from 1 to 2 for the cases file
    // and to 3 for the model; the next round finds "extra" at 4 and reports it as unexpected.
    for (std::size_t i = 1; i < end; ++i) {
        const std::string& argument = arguments[i];
        const auto takes = option(argument);
        if (!takes) {
            // A lone "-" is too short to be an option and is reported as an unexpected argument.
            if (argument.size() > 1 && argument[0] == '-') return "unknown option '" + argument + "'";
            return "unexpected argument '" + argument + "'";
        }
        if (*takes == Takes::nothing) continue;
        // The bound is `end`, not the size of the vector: in `voxtil --polishtest --selftest
        // a.wav` end is 2, so --selftest is not taken as the address and the value counts as
        // missing.
        if (i + 1 >= end) return "option '" + argument + "' needs a value: " + valueName(argument);
        // The value is skipped without a look at it, so a path that begins with a dash is
        // accepted.
        ++i;
        // The clean-up model's path may follow the cases file.
        if (*takes == Takes::valueAndOptionalModel && i + 1 < end && !option(arguments[i + 1])) ++i;
    }
    return {};
}

}  // namespace

LaunchMode CommandLine::chooseMode(const std::vector<std::string>& arguments) {
    LaunchMode mode;
    const auto optionsEnd =
        arguments.begin() +
        static_cast<std::ptrdiff_t>(position(arguments, "--selftest").value_or(arguments.size()));
    // Runs before the usage check, so `voxtil --bogus --help` prints the help instead of an error.
    // Values are scanned too: the -h in `voxtil --polishcases -h` asks for help and does not name
    // a cases file.
    for (auto it = arguments.begin(); it != optionsEnd; ++it) {
        if (*it == "--help" || *it == "-h") {
            mode.kind = LaunchMode::Kind::help;
            return mode;
        }
        if (*it == "--version") {
            mode.kind = LaunchMode::Kind::version;
            return mode;
        }
    }
    const std::size_t selfTestAt = position(arguments, "--selftest").value_or(arguments.size());
    if (auto problem = usageProblem(arguments, selfTestAt); !problem.empty()) {
        mode.kind = LaunchMode::Kind::usageError;
        mode.value = std::move(problem);
        return mode;
    }
    if (auto at = position(arguments, "--selftest")) {
        mode.kind = LaunchMode::Kind::selfTest;
        // When --selftest is the last argument the range is empty and so is `paths`; that is not a
        // usage error here.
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
        // `at` is the index of the cases file, so only the argument right after it can be the
        // model. In `voxtil --localtest cases.json --polishbench` that argument is an option, and
        // the default path is used.
        mode.value = arguments[*at];
        // The default is built only when needed: asking for the support folder creates it.
        mode.modelPath = *at + 1 < arguments.size() && !option(arguments[*at + 1])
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
    // The order of this list decides, not the order on the command line: with both --toggle and
    // --press given, the result is "press".
    for (const char* command : {"--press", "--release", "--toggle"}) {
        if (position(arguments, command)) {
            mode.kind = LaunchMode::Kind::command;
            // Skips the two dashes, so "--press" becomes "press".
            mode.value = command + 2;
            return mode;
        }
    }
    return mode;
}

std::string CommandLine::usage() {
    return "Usage: voxtil [option]\n"
           "\n"
           "Push-to-talk dictation. Without an option voxtil runs as the desktop application with a status\n"
           "icon, which needs a graphical display: hold the hold key, speak, release, and the text is typed\n"
           "where the cursor is. The options run one diagnostic and exit; an unknown option is an error\n"
           "(exit status 2).\n"
           "\n"
           "  --selftest <audio file>...          load the chosen speech model and transcribe the files,\n"
           "                                      with timings\n"
           "  --polishtest <base address>         polish sample dictations through the cloud provider at\n"
           "                                      the address, with the stored key\n"
           "  --polishcases <cases file>          polish the cases of a JSON file with the stored provider\n"
           "                                      settings and report which ones pass\n"
           "  --localtest <cases file> [<model>]  clean the cases up with the on-device model (default:\n"
           "                                      Models/cleanup-1-q8_0.gguf in the data folder)\n"
           "  --downloadtest                      download the on-device clean-up model and report progress\n"
           "  --polishbench                       measure the cloud provider's speed with the stored\n"
           "                                      settings\n"
           "  --dashboard-snapshot <image path>   draw the dashboard window into a PNG file\n"
           "  --press, --release, --toggle        tell the running voxtil that the hold key went down, came\n"
           "                                      up, or either (for a desktop keyboard shortcut)\n"
           "  -h, --help                          show this help\n"
           "  --version                           show the version\n";
}

std::string CommandLine::versionText() {
    return std::string("voxtil ") + VOXTIL_VERSION + "\n";
}

// The lock covers only the taking of the reference. Callers read the vector after it is released,
// so the stored arguments must not be replaced while anyone still uses them.
const std::vector<std::string>& CommandLine::arguments() {
    std::lock_guard lock(argumentsMutex);
    return storedArguments();
}

namespace {

int runMode(const LaunchMode& mode) {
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
        case LaunchMode::Kind::command:
            return LaunchModes::command(mode.value);
        case LaunchMode::Kind::help:
            std::fputs(CommandLine::usage().c_str(), stdout);
            return 0;
        case LaunchMode::Kind::version:
            std::fputs(CommandLine::versionText().c_str(), stdout);
            return 0;
        case LaunchMode::Kind::usageError:
            // The message and the usage go to standard error, so a script that reads standard
            // output gets nothing from a mistyped call.
            std::fputs(("voxtil: " + mode.value + "\n\n" + CommandLine::usage()).c_str(), stderr);
            return CommandLine::usageErrorStatus;
        case LaunchMode::Kind::menuBar:
            return LaunchModes::menuBar();
    }
    // The switch has no default, which lets compilers warn about a Kind without a case; this
    // return serves only a value outside the enumerators.
    return LaunchModes::menuBar();
}

}  // namespace

int CommandLine::run(std::vector<std::string> arguments) {
    {
        // The inner block releases the lock before arguments() takes it again below; std::mutex is
        // not recursive, so holding it longer would block this thread on itself.
        std::lock_guard lock(argumentsMutex);
        storedArguments() = std::move(arguments);
    }
    const LaunchMode mode = chooseMode(CommandLine::arguments());
    const int status = runMode(mode);
    // The desktop application prints no result for scripts to read, so its status is returned
    // without the output check.
    if (mode.kind == LaunchMode::Kind::menuBar) return status;
    // What a mode prints is its result, and scripts read it: output that did not all reach standard
    // output (a full disk, say) makes the run a failure, never a success.
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fputs("voxtil: could not write to standard output\n", stderr);
        // A mode that failed keeps its own status, for example 2 for a usage error; only a 0 is
        // turned into 1.
        return status == 0 ? 1 : status;
    }
    return status;
}

}  // namespace voxtil
