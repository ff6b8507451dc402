#include "platform/ui/Canvas.h"

#include <cmath>

#include <cairo.h>

namespace platform::ui {
namespace {

void ellipse(cairo_t* cr, double cx, double cy, double rx, double ry, double angle) {
    cairo_save(cr);
    cairo_translate(cr, cx, cy);
    cairo_rotate(cr, angle);
    cairo_scale(cr, rx, ry);
    cairo_new_sub_path(cr);
    cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
    cairo_close_path(cr);
    cairo_restore(cr);
}

// A hare in full run, facing right, in a box 1.3 wide and 1 high.
void hare(cairo_t* cr) {
    ellipse(cr, 0.62, 0.62, 0.40, 0.24, -0.12);   // body
    ellipse(cr, 1.04, 0.40, 0.17, 0.14, 0.25);    // head
    ellipse(cr, 0.90, 0.16, 0.06, 0.19, -0.75);   // back ear
    ellipse(cr, 0.98, 0.14, 0.055, 0.18, -0.45);  // front ear
    ellipse(cr, 0.22, 0.56, 0.08, 0.08, 0);       // tail
    ellipse(cr, 0.40, 0.86, 0.21, 0.07, 0.15);    // hind leg
    ellipse(cr, 0.93, 0.80, 0.15, 0.05, -0.35);   // fore leg
    cairo_fill(cr);
}

// Seven bars of a sound wave, in a box 1.3 wide and 1 high.
void waveform(cairo_t* cr, double weight) {
    static const double heights[] = {0.30, 0.62, 1.0, 0.70, 0.44, 0.82, 0.34};
    const double bar = 0.085 + 0.03 * weight;
    const double step = 1.3 / 7;
    for (int i = 0; i < 7; ++i) {
        const double h = heights[i];
        const double x = step * i + (step - bar) / 2;
        const double y = (1 - h) / 2;
        const double r = bar / 2;
        cairo_new_sub_path(cr);
        cairo_arc(cr, x + r, y + r, r, M_PI, 2 * M_PI);
        cairo_arc(cr, x + r, y + h - r, r, 0, M_PI);
        cairo_close_path(cr);
    }
    cairo_fill(cr);
}

}  // namespace

std::shared_ptr<Canvas> Canvas::make(Painter painter) {
    auto c = std::make_shared<Canvas>();
    c->painter_ = std::move(painter);
    return c;
}

Size Canvas::measure(const Proposal& p) {
    return {p.width.value_or(10), p.height.value_or(10)};
}

void Canvas::drawContent(cairo_t* cr) const {
    if (!painter_) return;
    cairo_save(cr);
    cairo_rectangle(cr, frame().x, frame().y, frame().width, frame().height);
    cairo_clip(cr);
    painter_(cr, frame());
    cairo_restore(cr);
}

std::shared_ptr<Symbol> Symbol::make(std::string name, Font font) {
    auto s = std::make_shared<Symbol>();
    s->name_ = std::move(name);
    s->font_ = font;
    return s;
}

Size Symbol::measure(const Proposal&) {
    // Pictograms stand a little taller than the font's capitals, as symbol fonts draw them.
    const double h = font_.size * 1.2;
    return {h * 1.3, h};
}

void Symbol::drawContent(cairo_t* cr) const {
    const Rect f = frame();
    const double unit = f.height;
    cairo_save(cr);
    cairo_translate(cr, f.x + (f.width - unit * 1.3) / 2, f.y);
    cairo_scale(cr, unit, unit);
    setSource(cr, environment().foreground);
    const double weight = (static_cast<int>(font_.weight) - 400) / 500.0;
    if (name_ == "hare.fill") {
        hare(cr);
    } else if (name_ == "waveform") {
        waveform(cr, weight);
    } else {
        ellipse(cr, 0.65, 0.5, 0.4, 0.4, 0);
        cairo_fill(cr);
    }
    cairo_restore(cr);
}

}  // namespace platform::ui
