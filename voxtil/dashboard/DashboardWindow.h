#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/ui/Color.h"
#include "platform/ui/Scene.h"
#include "voxtil/dashboard/DashboardModel.h"
#include "voxtil/dashboard/DashboardServices.h"
#include "voxtil/dashboard/DashboardView.h"

namespace platform::ui {
class Window;
}

namespace voxtil {

// The one window of the dashboard and settings pages. The model exists from the start; the window
// is made by the first show() and kept for the life of the process (closing only hides it).
class DashboardWindow {
public:
    // The size of the window's content, in points.
    static constexpr platform::ui::Size contentSize{840, 700};

    explicit DashboardWindow(DashboardServices services = {}, Settings& settings = Settings::shared());
    ~DashboardWindow();
    DashboardWindow(const DashboardWindow&) = delete;
    DashboardWindow& operator=(const DashboardWindow&) = delete;

    DashboardModel& model() { return model_; }
    // Shows the window on `page` (none: the page shown last), refreshed from the controller.
    void show(const std::shared_ptr<DictationController>& controller,
              std::optional<DashboardModel::Page> page = std::nullopt);
    bool isVisible() const;
    // For the controller's change callback: refreshes the model only while the window is on screen;
    // a hidden window catches up at its next show().
    void refreshIfVisible(const std::shared_ptr<DictationController>& controller);
    platform::ui::Window* window() const { return window_.get(); }
    DashboardView* view() const { return view_.get(); }

    // The snapshot's model as the environment shapes it (VOXTIL_EMPTY, VOXTIL_PAGE, VOXTIL_KEYED,
    // VOXTIL_LOCAL), with the statistics of the real timing log and sample dictations.
    static void prepareSnapshotModel(DashboardModel& model);
    // The snapshot's appearance: VOXTIL_APPEARANCE, else the desktop's.
    static platform::ui::Appearance snapshotAppearance();
    // Draws the dashboard off screen at twice its size and writes it as PNG to `path`. Needs no
    // display. False when no file was written.
    static bool writeSnapshot(const std::string& path, DashboardServices services = {});

private:
    DashboardServices services_;
    DashboardModel model_;
    std::unique_ptr<DashboardView> view_;
    std::unique_ptr<platform::ui::Window> window_;
    int observer_ = -1;
};

}  // namespace voxtil
