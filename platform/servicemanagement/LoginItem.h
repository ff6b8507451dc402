#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace platform::servicemanagement {

// Starting the application at login, the XDG way: a desktop entry in the user's autostart folder
// (~/.config/autostart, or $XDG_CONFIG_HOME/autostart).
class LoginItem {
public:
    enum class Status { notRegistered, enabled };

    using Environment = std::vector<std::pair<std::string, std::string>>;

    // `name` is the entry's file name without ".desktop"; `executable` the program to start, with
    // `environment` set for it (through env(1) in the entry's Exec line).
    LoginItem(std::string name, std::string displayName, std::filesystem::path executable,
              Environment environment = {});

    Status status() const;
    // Writes the entry (atomically). False when it could not be written.
    bool registerItem();
    // Removes the entry; false when it is there and could not be removed.
    bool unregisterItem();

    std::filesystem::path entryPath() const;

    // The application's own item: "voxtil.desktop" starting `installed` when that is an executable
    // file (an installed copy stays where it is, a build tree may move or go), this executable
    // otherwise, with OPENBLAS_NUM_THREADS=1 as the run script sets it.
    static LoginItem mainApp(const std::filesystem::path& installed);
    const std::filesystem::path& executable() const { return executable_; }

private:
    std::string name_;
    std::string displayName_;
    std::filesystem::path executable_;
    Environment environment_;
};

}  // namespace platform::servicemanagement
