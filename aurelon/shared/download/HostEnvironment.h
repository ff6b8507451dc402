#pragma once

#include <string>

namespace aurelon {

class AppLogger;

// One line describing the machine, put at the head of model logs and load timings.
struct HostEnvironment {
    // "Linux 6.1.0-18-amd64, arch=x86_64, chip=<cpu model>, cores=4/4, mem=16 GB, rosetta=false"
    static std::string summary();
    // Logs "Host environment: " + summary() once per process.
    static void logOnce(const AppLogger& logger);
};

}  // namespace aurelon
