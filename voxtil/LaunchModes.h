#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace voxtil {

// One entry per mode of the executable; each returns the process exit status. Here the modes get
// their real pieces: the Parakeet recogniser, the keyring's API key, the stored provider settings,
// llama.cpp and the model hub (see SelfTest, DashboardWindow and MenuBarApp for the modes).
class LaunchModes {
public:
    static int selfTest(const std::vector<std::string>& paths);
    static int polishTest(const std::string& baseURL);
    static int polishCases(const std::string& path);
    static int localCases(const std::string& path, const std::filesystem::path& modelPath);
    static int downloadTest();
    static int polishBench();
    static int dashboardSnapshot(const std::string& path);
    static int menuBar();
    // Sends "press", "release" or "toggle" to the running application over the session bus: 0 when
    // it answered, 1 (with the reason on standard error) when none did.
    static int command(const std::string& name);

private:
    LaunchModes() = delete;
};

}  // namespace voxtil
