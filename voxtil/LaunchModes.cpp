#include "voxtil/LaunchModes.h"

#include <cstdio>

#include "voxtil/DashboardWindow.h"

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
int LaunchModes::dashboardSnapshot(const std::string& path) {
    // A run that wrote no image says so through its status, so scripts notice.
    return DashboardWindow::writeSnapshot(path) ? 0 : 1;
}
int LaunchModes::menuBar() {
    return unavailable("the menu-bar application");
}

}  // namespace voxtil
