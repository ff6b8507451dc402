/*
 * Turns shape descriptions into Cairo paths and decides whether a point lies inside them. The path
 * functions append to the current path and leave filling, stroking or clipping to the caller, who
 * can set colour and pen with the helpers at the end. Rounded rectangles and capsules share one
 * corner routine behind a radius limit. The hit test applies the same upper limit, so it works
 * from the radius that is drawn.
 */
#include "platform/ui/Shape.h"

#include <algorithm>
#include <cmath>

#include <cairo.h>

namespace platform::ui {
namespace {

// A continuous corner runs its bend over this many radii of each edge; a circular one over one.
constexpr double kContinuousReach = 1.528;
// Control points of the single cubic per corner, as a fraction of the radius from the corner point.
// Chosen so the curve's midpoint sits where a circular corner's would, while its ends meet the
// edges with zero curvature.
constexpr double kContinuousControl = 0.29;
constexpr double kCircularControl = 0.4477;  // 1 - 0.5523, the classic circle approximation

// Expects a radius above 0 and at most half the shorter side; addRoundedRect sees to both. A zero
// radius would divide by zero in the continuous case.
void cornerPath(cairo_t* cr, const Rect& r, double radius, bool continuous) {
    // The bend may use at most half the shorter side, or the bends of neighbouring corners would
    // overlap.
    const double reach =
        continuous ? std::min(radius * kContinuousReach, std::min(r.width, r.height) / 2) : radius;
    // The control distance shrinks with the reach to keep the curve's form. Radius 10 in a 100 by
    // 100 box gives reach 15.28 and control 2.9; in a 100 by 20 box the reach stops at 10 and the
    // control falls to about 1.9.
    const double control = continuous ? radius * kContinuousControl * (reach / (radius * kContinuousReach))
                                      : radius * kCircularControl;
    const double x0 = r.x, y0 = r.y, x1 = r.maxX(), y1 = r.maxY();
    cairo_new_sub_path(cr);
    cairo_move_to(cr, x0 + reach, y0);
    cairo_line_to(cr, x1 - reach, y0);
    cairo_curve_to(cr, x1 - control, y0, x1, y0 + control, x1, y0 + reach);
    cairo_line_to(cr, x1, y1 - reach);
    cairo_curve_to(cr, x1, y1 - control, x1 - control, y1, x1 - reach, y1);
    cairo_line_to(cr, x0 + reach, y1);
    cairo_curve_to(cr, x0 + control, y1, x0, y1 - control, x0, y1 - reach);
    cairo_line_to(cr, x0, y0 + reach);
    cairo_curve_to(cr, x0, y0 + control, x0 + control, y0, x0 + reach, y0);
    cairo_close_path(cr);
}

}  // namespace

void addRoundedRect(cairo_t* cr, const Rect& r, double radius, bool continuous) {
    // A radius of 30 in a 100 by 40 box becomes 20. Zero and negative radii end as a plain
    // rectangle.
    radius = std::max(0.0, std::min(radius, std::min(r.width, r.height) / 2));
    if (radius <= 0) {
        cairo_rectangle(cr, r.x, r.y, r.width, r.height);
        return;
    }
    cornerPath(cr, r, radius, continuous);
}

void Shape::addPath(cairo_t* cr, const Rect& r) const {
    switch (kind) {
        case Kind::rectangle:
            cairo_rectangle(cr, r.x, r.y, r.width, r.height);
            break;
        case Kind::roundedRectangle:
            addRoundedRect(cr, r, cornerRadius, continuous);
            break;
        case Kind::capsule: {
            // The ends are half circles: a continuous bend would flatten them.
            const double radius = std::min(r.width, r.height) / 2;
            addRoundedRect(cr, r, radius, false);
            break;
        }
        case Kind::circle: {
            const double radius = std::min(r.width, r.height) / 2;
            // Without a new sub-path, cairo_arc would draw a line from the current point to the
            // start of the circle.
            cairo_new_sub_path(cr);
            cairo_arc(cr, r.midX(), r.midY(), radius, 0, 2 * M_PI);
            cairo_close_path(cr);
            break;
        }
    }
}

bool Shape::contains(const Rect& r, Point p) const {
    if (!r.contains(p)) return false;
    // Moves the point to the nearest spot in the box inset by the radius and compares the distance
    // with the radius. In a 100 by 40 box at the origin with radius 10, (2, 2) goes to (10, 10):
    // 64 + 64 exceeds 100, so it is outside. (50, 2) goes to (50, 10): 64 is within 100, so it is
    // inside.
    auto insideCorners = [&](double radius) {
        // Keeps the lower clamp bound from passing the upper one, which std::clamp requires.
        radius = std::min(radius, std::min(r.width, r.height) / 2);
        const double cx = std::clamp(p.x, r.x + radius, r.maxX() - radius);
        const double cy = std::clamp(p.y, r.y + radius, r.maxY() - radius);
        const double dx = p.x - cx, dy = p.y - cy;
        return dx * dx + dy * dy <= radius * radius;
    };
    switch (kind) {
        case Kind::rectangle:
            return true;
        case Kind::roundedRectangle:
            return insideCorners(cornerRadius);
        case Kind::capsule:
            return insideCorners(std::min(r.width, r.height) / 2);
        case Kind::circle: {
            const double radius = std::min(r.width, r.height) / 2;
            const double dx = p.x - r.midX(), dy = p.y - r.midY();
            return dx * dx + dy * dy <= radius * radius;
        }
    }
    return false;
}

void setSource(cairo_t* cr, const Color& c) {
    cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha);
}

// Sets every pen property, so nothing from an earlier stroke on the same context carries over.
void applyStroke(cairo_t* cr, const StrokeStyle& style) {
    cairo_set_line_width(cr, style.lineWidth);
    switch (style.cap) {
        case LineCap::butt:
            cairo_set_line_cap(cr, CAIRO_LINE_CAP_BUTT);
            break;
        case LineCap::round:
            cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
            break;
        case LineCap::square:
            cairo_set_line_cap(cr, CAIRO_LINE_CAP_SQUARE);
            break;
    }
    switch (style.join) {
        case LineJoin::miter:
            cairo_set_line_join(cr, CAIRO_LINE_JOIN_MITER);
            break;
        case LineJoin::round:
            cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
            break;
        case LineJoin::bevel:
            cairo_set_line_join(cr, CAIRO_LINE_JOIN_BEVEL);
            break;
    }
    cairo_set_miter_limit(cr, style.miterLimit);
    // A count of zero turns dashing off and gives a solid line.
    cairo_set_dash(cr, style.dash.empty() ? nullptr : style.dash.data(), static_cast<int>(style.dash.size()),
                   style.dashPhase);
}

}  // namespace platform::ui
