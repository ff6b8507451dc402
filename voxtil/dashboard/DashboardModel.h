#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "voxtil/dashboard/DashboardStats.h"
#include "voxtil/dictation/CleanupModelStore.h"
#include "voxtil/dictation/DictationController.h"
#include "voxtil/dictation/Settings.h"

namespace voxtil {

// The observable state of the dashboard window, shared by both of its pages: which page shows, this
// session's dictations, the timing log's figures, the status line and the clean-up states, all
// copied from the dictation controller on each refresh. Every assignment of a published property
// tells the observers. Main thread only.
class DashboardModel {
public:
    enum class Page { activity, settings };
    using HistoryEntry = DictationController::HistoryEntry;

    explicit DashboardModel(Settings& settings = Settings::shared());

    Page page() const { return page_; }
    const std::vector<HistoryEntry>& history() const { return history_; }
    const DashboardStats& stats() const { return stats_; }
    const std::string& status() const { return status_; }
    bool polishConfigured() const { return polishConfigured_; }
    bool polishActive() const { return polishActive_; }
    const CleanupModelStore::State& localState() const { return localState_; }
    bool localReady() const { return localReady_; }
    // The controller last refreshed from, while it lives.
    std::shared_ptr<DictationController> controller() const { return controller_.lock(); }
    Settings& settings() const { return settings_; }

    void setPage(Page page);
    void setHistory(std::vector<HistoryEntry> history);
    void setStats(DashboardStats stats);
    void setStatus(std::string status);
    void setPolishConfigured(bool configured);
    void setPolishActive(bool active);
    void setLocalState(CleanupModelStore::State state);
    void setLocalReady(bool ready);

    // Copies the controller's visible state and reloads the timing log's figures.
    void refresh(const std::shared_ptr<DictationController>& controller);

    // Calls `observer` after every change of a published property; the handle ends it.
    int observe(std::function<void()> observer);
    void removeObserver(int handle);

private:
    void changed();

    Settings& settings_;
    Page page_ = Page::activity;
    std::vector<HistoryEntry> history_;
    DashboardStats stats_;
    std::string status_;
    bool polishConfigured_ = false;
    bool polishActive_ = false;
    CleanupModelStore::State localState_;
    bool localReady_ = false;
    std::weak_ptr<DictationController> controller_;
    std::map<int, std::function<void()>> observers_;
    int nextObserver_ = 0;
};

}  // namespace voxtil
