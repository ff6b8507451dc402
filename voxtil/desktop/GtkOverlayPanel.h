#pragma once

#include <functional>
#include <memory>

#include "platform/dispatch/MainLoop.h"
#include "voxtil/desktop/OverlayMeter.h"
#include "voxtil/dictation/OverlayPanel.h"

typedef struct _cairo cairo_t;

namespace platform::appkit {
class OverlaySurface;
}

namespace voxtil {

// The listening overlay on the desktop: a 58 x 20 point capsule floating 28 points above the bottom
// of the usable area of the monitor with the pointer, click-through, above other windows, never
// focused. While shown it reads the level 30 times a second. Main thread only; needs GTK.
class GtkOverlayPanel final : public OverlayPanel {
public:
    static constexpr int bottomMargin = 28;
    static constexpr std::chrono::nanoseconds refreshInterval{1'000'000'000 / 30};

    // What shows the capsule, given how to draw it; null: nothing is shown (where any surface of
    // ours would take the keyboard focus), the panel keeps its state all the same.
    using SurfaceFactory = std::function<std::unique_ptr<platform::appkit::OverlaySurface>(
        std::function<void(cairo_t*, int width, int height)> draw)>;
    // A window of the toolkit's own (platform::appkit::OverlayWindow).
    static SurfaceFactory toolkitWindow();

    explicit GtkOverlayPanel(platform::dispatch::MainLoop& loop, const SurfaceFactory& surface = toolkitWindow());
    ~GtkOverlayPanel() override;

    void show(Mode mode) override;
    void hide() override;
    void setLevelSource(std::function<float()> source) override { levelSource_ = std::move(source); }

    const OverlayMeter& meter() const { return meter_; }
    // Draws the capsule and the bars of `meter` into a `width` x `height` area.
    static void draw(const OverlayMeter& meter, cairo_t* cr, int width, int height);
    bool isVisible() const;
    bool isRefreshing() const { return timer_.isActive(); }
    // What shows it; null when nothing does.
    platform::appkit::OverlaySurface* surface() { return window_.get(); }

private:
    void tick();

    platform::dispatch::MainLoop& loop_;
    OverlayMeter meter_;
    std::unique_ptr<platform::appkit::OverlaySurface> window_;
    platform::dispatch::Timer timer_;
    std::function<float()> levelSource_;
};

}  // namespace voxtil
