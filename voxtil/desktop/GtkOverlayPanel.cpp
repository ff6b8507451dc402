/*
 * Shows a level meter as a capsule painted with cairo on a surface that a factory supplies. show()
 * puts the surface up and starts a repeating timer; each tick pushes one level into the meter and
 * asks for a redraw when push() returns true. The surface's callback then paints from that same
 * meter, so nothing is drawn from tick() itself.
 */
#include "voxtil/desktop/GtkOverlayPanel.h"

#include <cairo.h>

#include <cmath>

#include "platform/appkit/OverlayWindow.h"

namespace voxtil {
namespace {

void setColour(cairo_t* cr, const OverlayMeter::Colour& c, double alpha) {
    cairo_set_source_rgba(cr, c.red, c.green, c.blue, alpha);
}

void roundedRect(cairo_t* cr, const OverlayMeter::Rect& r, double radius) {
    // Half the shorter side is the limit, so opposite corner arcs cannot overlap: a bar 2 points
    // tall gets a radius of at most 1.
    radius = std::min({radius, r.width / 2, r.height / 2});
    // Without a fresh sub-path, cairo would join a current point left in the context to the first
    // arc with a line.
    cairo_new_sub_path(cr);
    cairo_arc(cr, r.x + r.width - radius, r.y + radius, radius, -M_PI / 2, 0);
    cairo_arc(cr, r.x + r.width - radius, r.y + r.height - radius, radius, 0, M_PI / 2);
    cairo_arc(cr, r.x + radius, r.y + r.height - radius, radius, M_PI / 2, M_PI);
    cairo_arc(cr, r.x + radius, r.y + radius, radius, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

}  // namespace

void GtkOverlayPanel::draw(const OverlayMeter& meter, cairo_t* cr, int width, int height) {
    double radius = 0;
    const auto capsule = OverlayMeter::capsule(width, height, &radius);
    roundedRect(cr, capsule, radius);
    setColour(cr, OverlayMeter::surface, OverlayMeter::surface.alpha);
    // The path is kept so that the stroke below outlines the same capsule.
    cairo_fill_preserve(cr);
    setColour(cr, OverlayMeter::edge, OverlayMeter::edge.alpha);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
    setColour(cr, OverlayMeter::ink, meter.barAlpha());
    for (const auto& bar : meter.bars(width, height)) {
        roundedRect(cr, bar, 1);
        cairo_fill(cr);
    }
}

GtkOverlayPanel::SurfaceFactory GtkOverlayPanel::toolkitWindow() {
    return [](std::function<void(cairo_t*, int, int)> draw) -> std::unique_ptr<platform::appkit::OverlaySurface> {
        return std::make_unique<platform::appkit::OverlayWindow>(
            static_cast<int>(OverlayMeter::width), static_cast<int>(OverlayMeter::height), std::move(draw));
    };
}

GtkOverlayPanel::GtkOverlayPanel(platform::dispatch::MainLoop& loop, const SurfaceFactory& surface) : loop_(loop) {
    // The callback captures this and reads meter_, which is declared before window_ and so is
    // destroyed after it.
    if (surface) window_ = surface([this](cairo_t* cr, int width, int height) { draw(meter_, cr, width, height); });
}

GtkOverlayPanel::~GtkOverlayPanel() {
    timer_.cancel();
}

void GtkOverlayPanel::show(Mode mode) {
    meter_.setMode(mode);
    // The mode is stored even with no surface, but no timer starts, so the level source is not
    // read.
    if (!window_) return;
    if (!window_->isVisible()) {
        // A fresh showing starts from flat bars on the monitor the pointer is on now.
        meter_.reset();
        window_->showAtBottomCentre(bottomMargin);
    }
    // Showing again while visible keeps the running timer and the levels; only the mode may
    // change, hence the redraw below.
    if (!timer_.isActive()) timer_ = loop_.scheduleRepeating(refreshInterval, [this] { tick(); });
    window_->setNeedsDisplay();
}

void GtkOverlayPanel::hide() {
    timer_.cancel();
    if (window_) window_->hide();
}

bool GtkOverlayPanel::isVisible() const {
    return window_ && window_->isVisible();
}

void GtkOverlayPanel::tick() {
    const float level = levelSource_ ? levelSource_() : 0.0f;
    if (meter_.push(level) && window_) window_->setNeedsDisplay();
}

}  // namespace voxtil
