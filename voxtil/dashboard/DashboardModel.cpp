/*
 * Keeps a copy of the dictation controller's state and tells the observers after each assignment,
 * even when the value is unchanged. A refresh goes through the public setters, so it tells them
 * seven times, and an observer called midway sees new values beside old ones.
 */
#include "voxtil/dashboard/DashboardModel.h"

namespace voxtil {

DashboardModel::DashboardModel(Settings& settings) : settings_(settings) {
    localState_.kind = CleanupModelStore::State::Kind::missing;
}

void DashboardModel::changed() {
    // Observers may remove themselves while being told.
    const auto observers = observers_;
    // An observer removed earlier in this round is still called, as the loop walks the copy.
    for (const auto& [handle, observer] : observers) observer();
}

void DashboardModel::setPage(Page page) {
    page_ = page;
    changed();
}

void DashboardModel::setHistory(std::vector<HistoryEntry> history) {
    history_ = std::move(history);
    changed();
}

void DashboardModel::setStats(DashboardStats stats) {
    stats_ = std::move(stats);
    changed();
}

void DashboardModel::setStatus(std::string status) {
    status_ = std::move(status);
    changed();
}

void DashboardModel::setPolishConfigured(bool configured) {
    polishConfigured_ = configured;
    changed();
}

void DashboardModel::setPolishActive(bool active) {
    polishActive_ = active;
    changed();
}

void DashboardModel::setLocalState(CleanupModelStore::State state) {
    localState_ = std::move(state);
    changed();
}

void DashboardModel::setLocalReady(bool ready) {
    localReady_ = ready;
    changed();
}

void DashboardModel::refresh(const std::shared_ptr<DictationController>& controller) {
    if (!controller) return;
    // Set before the first setter, so observers it tells already reach this controller.
    controller_ = controller;
    setHistory(controller->history());
    setStats(DashboardStats::load());
    setStatus(controller->statusText());
    setPolishConfigured(controller->polishConfigured());
    setPolishActive(settings_.polishEnabled() && controller->polishConfigured());
    setLocalState(controller->cleanupStore().state());
    setLocalReady(controller->localReady());
}

int DashboardModel::observe(std::function<void()> observer) {
    // Handles count up from 0 and are not reused, so removing one twice cannot end a newer
    // observer.
    const int handle = nextObserver_++;
    observers_[handle] = std::move(observer);
    return handle;
}

void DashboardModel::removeObserver(int handle) {
    observers_.erase(handle);
}

}  // namespace voxtil
