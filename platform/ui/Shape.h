#pragma once

#include <vector>

#include "platform/ui/Color.h"
#include "platform/ui/Geometry.h"

typedef struct _cairo cairo_t;

namespace platform::ui {

// The outlines the views fill, stroke and hit-test with.
struct Shape {
    enum class Kind { rectangle, roundedRectangle, capsule, circle };
    Kind kind = Kind::rectangle;
    double cornerRadius = 0;
    // Continuous corners start bending earlier and ease into the straight edge, instead of joining
    // a quarter circle at a sharp change of curvature.
    bool continuous = true;

    static Shape rectangle() { return {}; }
    static Shape roundedRectangle(double radius, bool continuous = true) {
        return {Kind::roundedRectangle, radius, continuous};
    }
    static Shape capsule() { return {Kind::capsule, 0, true}; }
    static Shape circle() { return {Kind::circle, 0, false}; }

    // Adds the outline of the shape in `r` to the current path of `cr`.
    void addPath(cairo_t* cr, const Rect& r) const;
    // Whether `p` lies inside the shape drawn in `r`.
    bool contains(const Rect& r, Point p) const;
};

enum class LineCap { butt, round, square };
enum class LineJoin { miter, round, bevel };

struct StrokeStyle {
    double lineWidth = 1;
    LineCap cap = LineCap::butt;
    LineJoin join = LineJoin::miter;
    double miterLimit = 10;
    std::vector<double> dash;
    double dashPhase = 0;
};

// Cairo helpers shared by the views.
void setSource(cairo_t* cr, const Color& c);
void applyStroke(cairo_t* cr, const StrokeStyle& style);
// A rounded rectangle whose corners may be continuous; the radius is limited to half the shorter side.
void addRoundedRect(cairo_t* cr, const Rect& r, double radius, bool continuous);

}  // namespace platform::ui
