#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "voxtil/dictation/Settings.h"

namespace voxtil {

// What the dashboard and settings pages ask of the desktop and of the clean-up stages, beyond the
// dictation controller. The menu-bar shell fills these in with the real login item, key store and
// provider settings; tests fill them with fakes. An empty hook takes the fallback named here.
struct DashboardServices {
    // The provider settings the settings page describes.
    struct Provider {
        std::string model;
        std::string baseURL;
    };

    // Puts plain text on the clipboard. Fallback: the desktop clipboard.
    std::function<void(const std::string&)> copyText;
    // Opens a file with the desktop's default application for it. Fallback: the desktop's launcher.
    std::function<void(const std::filesystem::path&)> openFile;
    // Whether the application starts at login. Fallback: not enabled.
    std::function<bool()> loginItemEnabled;
    // Turns starting at login on or off; false when the desktop refused. Fallback: refused.
    std::function<bool(bool)> setLoginItem;
    // Stores the provider's API key; false when the key store refused it. Fallback: refused.
    std::function<bool(const std::string&)> saveKey;
    // Deletes the stored API key. Fallback: nothing.
    std::function<void()> deleteKey;
    // The provider settings as stored. Fallback: "polish.json" read for its model and base address.
    std::function<Provider()> provider;
    // Writes the default provider settings file when there is none. Fallback: nothing.
    std::function<void()> writeDefaultProvider;

    // Ends the application. Set only where the window stands in for the status menu (a desktop
    // without a status area): the header then shows the status line on every page and a "Quit
    // Voxtil" button. Fallback: none, and no such button.
    std::function<void()> quit;

    // The hold keys that some key of the keyboard sends. Fallback: all of them.
    std::function<std::vector<HoldKey>()> holdKeysOnKeyboard;

    // The hooks with every empty one replaced by its fallback.
    DashboardServices withFallbacks() const;
};

}  // namespace voxtil
