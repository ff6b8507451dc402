#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/View.h"
#include "voxtil/dashboard/DashboardModel.h"
#include "voxtil/dashboard/DashboardServices.h"
#include "voxtil/dashboard/Theme.h"

namespace voxtil {

// The settings page of the dashboard window: the "Dictation" and "Words and data" cards on the left,
// the "Clean-up" card on the right. It reads the settings each time it is drawn, writes the user's
// defaults itself, then calls the controller's reaction for the setting and refreshes the model.
// Without a controller, the choices that need one do nothing at all. Its own state lives as long as
// the page is shown.
class SettingsPage {
public:
    // `stateChanged` is called when the page's state changes outside a click (a speed test's answer).
    SettingsPage(DashboardModel& model, DashboardServices services, std::function<void()> stateChanged = {});
    ~SettingsPage();
    SettingsPage(const SettingsPage&) = delete;
    SettingsPage& operator=(const SettingsPage&) = delete;

    platform::ui::ViewPtr body(const Theme& theme);

    // The custom instructions in "style.txt", without its comment lines and outer white space.
    static std::string loadStyle();
    // Writes "style.txt": the fixed header, the instructions, one line feed.
    static void saveStyle(const std::string& text);

    void setLogin(bool on);
    void saveKey();
    void runSpeedTest();

    std::string localDetail() const;
    std::string levelDetail() const;
    std::string keyDetail() const;
    std::string providerDetail() const;

    // The page's own state.
    std::string keyDraft;
    bool enteringKey = false;
    std::optional<std::string> keyProblem;
    bool testing = false;
    std::optional<std::string> speedReport;
    std::string style;
    bool loginOn = false;
    std::optional<std::string> loginProblem;

private:
    platform::ui::ViewPtr card(const std::string& title, std::vector<platform::ui::ViewPtr> rows);
    platform::ui::ViewPtr block(const std::string& title, const std::optional<std::string>& detail,
                                platform::ui::ViewPtr content);
    platform::ui::ViewPtr setting(const std::string& title, const std::optional<std::string>& detail,
                                  std::vector<platform::ui::ViewPtr> content);
    platform::ui::ViewPtr option(const std::string& title, bool selected, std::function<void()> action);

    platform::ui::ViewPtr dictationCard();
    platform::ui::ViewPtr cleanupCard();
    platform::ui::ViewPtr filesCard();
    platform::ui::ViewPtr localSetting();
    platform::ui::ViewPtr editor();

    // Runs `action` with the controller, or not at all when it is gone.
    void withController(const std::function<void(const std::shared_ptr<DictationController>&)>& action);
    // The provider settings changed: the controller reloads them, the model follows at once.
    void polishReaction(const std::shared_ptr<DictationController>& controller);

    DashboardModel& model_;
    DashboardServices services_;
    std::function<void()> stateChanged_;
    Theme theme_{platform::ui::Appearance::light};
    // Answers that arrive after the page has gone find this expired.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace voxtil
