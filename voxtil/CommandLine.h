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
        help,               // "--help" or "-h"
        version,            // "--version"
        menuBar,            // anything else
    };

    Kind kind = Kind::menuBar;
    std::vector<std::string> paths;   // selfTest
    std::string value;                // polishTest address, polishCases/localTest cases file, snapshot path
    std::filesystem::path modelPath;  // localTest

    bool operator==(const LaunchMode&) const = default;
};

// "--help", "-h" and "--version" anywhere before "--selftest" (whose later arguments are all paths)
// win over every mode. Then the modes' options are tested in a fixed order and the first match wins;
// an option is the first argument equal to it (the executable path at index 0 included); an option
// that needs a value and has none does not match. Arguments that match nothing are ignored.
class CommandLine {
public:
    static LaunchMode chooseMode(const std::vector<std::string>& arguments);
    // What --help prints: the modes and their arguments.
    static std::string usage();
    // What --version prints: "voxtil " and the version, with a line feed.
    static std::string versionText();
    // Chooses and runs the mode; returns the process exit status.
    static int run(std::vector<std::string> arguments);
    // The arguments the process was started with, kept for the life of the process.
    static const std::vector<std::string>& arguments();

private:
    CommandLine() = delete;
};

}  // namespace voxtil
