#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/appkit/MenuModel.h"
#include "platform/dispatch/MainLoop.h"
#include "voxtil/desktop/StatusMenu.h"
#include "voxtil/dictation/DictationController.h"
#include "voxtil/dictation/Settings.h"

namespace voxtil {

// The menu-bar application: the status icon and its menu, rebuilt from the current state, and every
// menu choice turned into a settings write followed by the controller's matching reaction. Holds no
// dictation logic. Main thread only.
class AppDelegate {
public:
    // What the shell needs of the desktop; the GTK desktop fills it in (desktop()), tests record.
    struct Desktop {
        std::function<void(const std::string& iconName, const std::string& description)> showIcon;
        std::function<void(const platform::appkit::Menu& menu)> showMenu;
        // The API-key dialog: the entered text when "Save" ended it.
        std::function<std::optional<std::string>()> askForAPIKey;
        // The keyring that keeps the cloud polish key: stores a key (true when stored) and removes it.
        std::function<bool(const std::string& key)> saveKey;
        std::function<void()> deleteKey;
        std::function<void(const std::string& message, const std::string& informative)> alert;
        std::function<void(const std::filesystem::path& file)> openFile;
        // The dashboard on a page ("activity", "settings"), or on the page shown last.
        std::function<void(std::optional<std::string> page)> showDashboard;
        std::function<void()> quit;
        // Writes "polish.json" with the provider defaults when it is missing.
        std::function<void()> writeDefaultPolishConfig;
        std::function<bool()> loginItemEnabled;
        // The hold keys that some key of the keyboard sends. Empty hook: all of them.
        std::function<std::vector<HoldKey>()> holdKeysOnKeyboard;
        std::function<void(bool enabled)> setLoginItem;
        // Which hold-key and paste routes run, and what would give a better one. Empty hook: none.
        std::function<std::vector<std::string>()> routeNotes;
        // Told after every change of the controller's state, once the icon and menu follow it (the
        // dashboard refreshes from here while it is on screen).
        std::function<void()> controllerChanged;
    };

    AppDelegate(std::shared_ptr<DictationController> controller, Settings& settings,
                platform::dispatch::MainLoop& loop, Desktop desktop);

    // Start-up: the change callback, the icon, the menu, then the controller.
    void applicationDidFinishLaunching();
    // The running application was opened again: the dashboard, on the page shown last.
    void applicationShouldHandleReopen();
    // Unloads the clean-up model, waiting at most 3 s.
    void applicationWillTerminate();

    // Rebuilds the menu from the current state and shows it.
    void menuNeedsUpdate();
    platform::appkit::Menu currentMenu() const;
    std::string currentIconName() const;
    // What choosing a menu item does.
    void perform(const platform::appkit::MenuItem& item);

private:
    void refreshIcon();
    void setAPIKey();
    void open(const char* supportFile);

    std::shared_ptr<DictationController> controller_;
    Settings& settings_;
    platform::dispatch::MainLoop& loop_;
    Desktop desktop_;
    platform::dispatch::Timer pasteTimer_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace voxtil
