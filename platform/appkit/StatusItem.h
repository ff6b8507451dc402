#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/appkit/MenuModel.h"

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkWidget GtkWidget;

namespace platform::appkit {

// The application's item in the desktop's status area (StatusNotifierItem through Ayatana
// AppIndicator, or the older tray where that is all there is), with an icon of our own and a menu
// rendered from a model. Main thread only; needs GTK.
class StatusItem {
public:
    // Icons are looked up by name in `iconDirectory` ("<name>.svg").
    StatusItem(const std::string& id, const std::filesystem::path& iconDirectory,
               const std::string& iconName);
    ~StatusItem();
    StatusItem(const StatusItem&) = delete;
    StatusItem& operator=(const StatusItem&) = delete;

    // The icon and the text that describes it to assistive technology.
    void setIcon(const std::string& iconName, const std::string& description);
    void setMenu(const Menu& model, std::function<void(const MenuItem&)> activate);
    // Called each time the menu is about to be shown, where the desktop tells us (the tray does;
    // a StatusNotifier host may not).
    void onMenuWillOpen(std::function<void()> handler);

    GtkWidget* menu() const { return menu_; }

    // Whether the desktop shows status items: a StatusNotifier host is registered on the session bus,
    // or an X11 system tray runs. Stock GNOME has neither, and the item is then nowhere to be seen.
    static bool hostAvailable();

private:
    AppIndicator* indicator_ = nullptr;
    GtkWidget* menu_ = nullptr;
    std::function<void()> willOpen_;
};

// The two modal dialogs of the status menu.
class Dialogs {
public:
    // A dialog with a message, an explanation, a hidden-text entry (for a secret) and the two
    // buttons; the entry's text when the first button ended it, nothing otherwise.
    static std::optional<std::string> askForSecret(const std::string& message, const std::string& informative,
                                                   const std::string& placeholder, const std::string& confirm,
                                                   const std::string& cancel);
    // A message with an explanation and one button.
    static void alert(const std::string& message, const std::string& informative);
};

}  // namespace platform::appkit
