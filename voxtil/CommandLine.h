#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace voxtil {

// The one mode a process runs in, chosen from its command line.
struct LaunchMode {
    enum class Kind {
        selfTest,           // "--selftest" <audio paths...>
        polishTest,         // "--polishtest" <base address>
        polishCases,        // "--polishcases" <cases file>
        localTest,          // "--localtest" <cases file> [<model file>]
        downloadTest,       // "--downloadtest"
        polishBench,        // "--polishbench"
        dashboardSnapshot,  // "--dashboard-snapshot" <image path>
        command,            // "--press", "--release" or "--toggle" (`value` without the dashes)
        help,               // "--help" or "-h"
        version,            // "--version"
        usageError,         // an unknown option, a stray argument or a value missing (`value` says which)
        menuBar,            // no option
    };

    Kind kind = Kind::menuBar;
    std::vector<std::string> paths;   // selfTest
    std::string value;  // polishTest address, polishCases/localTest cases file, snapshot path, usageError text
    std::filesystem::path modelPath;  // localTest

    bool operator==(const LaunchMode&) const = default;
};

// "--help", "-h" and "--version" anywhere before "--selftest" (whose later arguments are all paths)
// win over every mode. Then every argument before "--selftest" must be an option, or the value of
// the option before it: an unknown option, a stray argument or an option that needs a value and is
// the last argument is a usage error (the process says so on standard error with the usage and
// exits with status 2, as command-line tools do), never a start of the menu-bar application. The
// modes' options are then tested in a fixed order and the first match wins; an option is the first
// argument equal to it (the executable path at index 0 included).
class CommandLine {
public:
    static LaunchMode chooseMode(const std::vector<std::string>& arguments);
    // What --help prints: the modes and their arguments.
    static std::string usage();
    // What --version prints: "voxtil " and the version, with a line feed.
    static std::string versionText();
    // The exit status of a usage error.
    static constexpr int usageErrorStatus = 2;
    // Chooses and runs the mode; returns the process exit status.
    static int run(std::vector<std::string> arguments);
    // The arguments the process was started with, kept for the life of the process.
    static const std::vector<std::string>& arguments();

private:
    CommandLine() = delete;
};

}  // namespace voxtil
