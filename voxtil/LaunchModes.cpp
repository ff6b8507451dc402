#include "voxtil/LaunchModes.h"

#include <cstdio>

namespace voxtil {
namespace {

// Said plainly, with a failing status, so no script mistakes a missing mode for a passing one.
int unavailable(const char* what) {
    std::fprintf(stderr, "voxtil: %s is not available in this build\n", what);
    return 1;
}

}  // namespace

int LaunchModes::selfTest(const std::vector<std::string>&) {
    return unavailable("--selftest");
}
int LaunchModes::polishTest(const std::string&) {
    return unavailable("--polishtest");
}
int LaunchModes::polishCases(const std::string&) {
    return unavailable("--polishcases");
}
int LaunchModes::localCases(const std::string&, const std::filesystem::path&) {
    return unavailable("--localtest");
}
int LaunchModes::downloadTest() {
    return unavailable("--downloadtest");
}
int LaunchModes::polishBench() {
    return unavailable("--polishbench");
}
int LaunchModes::dashboardSnapshot(const std::string&) {
    return unavailable("--dashboard-snapshot");
}
int LaunchModes::menuBar() {
    return unavailable("the menu-bar application");
}

}  // namespace voxtil
