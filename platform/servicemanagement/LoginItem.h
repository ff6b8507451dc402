#pragma once

#include <filesystem>
#include <string>

namespace platform::servicemanagement {

// Starting the application at login, the XDG way: a desktop entry in the user's autostart folder
// (~/.config/autostart, or $XDG_CONFIG_HOME/autostart).
class LoginItem {
public:
    enum class Status { notRegistered, enabled };

    // `name` is the entry's file name without ".desktop"; `executable` the program to start.
    LoginItem(std::string name, std::string displayName, std::filesystem::path executable);

    Status status() const;
    // Writes the entry (atomically). False when it could not be written.
    bool registerItem();
    // Removes the entry; false when it is there and could not be removed.
    bool unregisterItem();

    std::filesystem::path entryPath() const;

    // The application's own item: "voxtil.desktop" starting this executable.
    static LoginItem mainApp();

private:
    std::string name_;
    std::string displayName_;
    std::filesystem::path executable_;
};

}  // namespace platform::servicemanagement
