#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/Text.h"
#include "platform/ui/View.h"
#include "voxtil/dashboard/DashboardModel.h"
#include "voxtil/dashboard/DashboardServices.h"
#include "voxtil/dashboard/Theme.h"

namespace voxtil {

class SettingsPage;

// The root view of the dashboard window: a header with the page title, the page chips and a second
// line, over either the activity page (the timing log's figures in two cards beside this session's
// dictations) or the settings page. Its own state (which period, which row is open, which was
// copied) lives as long as the view.
class DashboardView {
public:
    DashboardView(DashboardModel& model, DashboardServices services);
    ~DashboardView();
    DashboardView(const DashboardView&) = delete;
    DashboardView& operator=(const DashboardView&) = delete;

    platform::ui::ViewPtr body(platform::ui::Appearance appearance);

    // The time-saved text: "1 minute", "25 minutes", "1.5 hours".
    static std::string minutes(double x);
    // The pace card's detail, from a period's counts.
    static std::string paceDetail(const DashboardStats::Period& period);
    // The speed card's tag: "87% under 300 ms", or "no dictations yet".
    static std::string speedTag(const DashboardStats::Period& period);
    // A time of day in the short style of the user's locale, such as "3:41 PM".
    static std::string shortTime(std::chrono::system_clock::time_point time);

    // The view's own state.
    bool showAll = false;
    std::optional<std::string> open;
    std::optional<std::string> copied;

    // The settings page while it is shown.
    SettingsPage* settingsPage() const { return settings_.get(); }
    // Called when state changes outside a click (a speed test's answer), so the host draws again.
    std::function<void()> onStateChange;

private:
    const DashboardStats::Period& period() const;
    platform::ui::ViewPtr header(const Theme& theme);
    platform::ui::ViewPtr activity(const Theme& theme);
    platform::ui::ViewPtr speedCard(const Theme& theme);
    platform::ui::ViewPtr voiceCard(const Theme& theme);
    platform::ui::ViewPtr card(const std::string& title, const std::string& detail, const std::string& symbol,
                               const std::string& tag, const std::optional<std::string>& number,
                               const std::string& unit, platform::ui::Color fill, platform::ui::Color ink,
                               platform::ui::Color well, platform::ui::Color glyph,
                               platform::ui::ViewPtr middle);
    platform::ui::ViewPtr chip(const std::string& title, bool active, const Theme& theme,
                               std::function<void()> action);
    platform::ui::ViewPtr session(const Theme& theme);
    platform::ui::ViewPtr row(const DashboardModel::HistoryEntry& entry, const Theme& theme);
    platform::ui::ViewPtr tag(const std::string& text, const Theme& theme);

    DashboardModel& model_;
    DashboardServices services_;
    std::unique_ptr<SettingsPage> settings_;
};

}  // namespace voxtil
