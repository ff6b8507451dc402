/*
 * Draws the recent waits as rounded bars with a dashed threshold line over them. The body takes a
 * copy of the chart and hands it to a canvas callback, which works out the bars again from the
 * bounds of each draw, so a resize changes how many bars fit. Bar positions start at zero and are
 * moved by the canvas origin only while drawing.
 */
#include "voxtil/dashboard/WaitBars.h"

#include <algorithm>
#include <cmath>

#include <cairo.h>

#include "platform/ui/Canvas.h"
#include "platform/ui/Shape.h"

namespace voxtil {

using namespace platform::ui;

// Bars are 7 wide with a gap of 5, so n bars need 12n - 5; adding 5 to the width before dividing
// spares the last bar its gap. A width of 100 gives floor(105 / 12) = 8 bars, ending at 91. The
// count never drops below one unless there are no waits.
std::vector<Rect> WaitBars::bars(Size size) const {
    const double W = size.width, H = size.height;
    const auto fit = static_cast<std::size_t>(std::max(1.0, std::floor((W + 5) / 12)));
    const std::size_t n = std::min(fit, waits.size());
    std::vector<Rect> rects;
    rects.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Skips the oldest waits when not all fit: with 10 waits and n = 8, the first bar shows
        // index 2.
        const double r = static_cast<double>(waits[waits.size() - n + i]) / ceiling;
        // With a height of 60 and a ceiling of 1200, 600 ms gives 30, and 60 ms gives 3, raised to
        // 7 so that the rounded ends keep their shape. Waits at or over the ceiling get the full
        // height.
        const double h = r < 1 ? std::max(H * r, 7.0) : std::max(H, 7.0);
        rects.push_back({12.0 * static_cast<double>(i), H - h, 7, h});
    }
    return rects;
}

std::string WaitBars::accessibilityLabel() const {
    return "Wait after release for the last " + std::to_string(waits.size()) +
           " dictations. The line marks 300 milliseconds.";
}

ViewPtr WaitBars::body() const {
    // The callback may run after this object is gone, so it captures a copy rather than the
    // object's address.
    const WaitBars chart = *this;
    auto canvas = Canvas::make([chart](cairo_t* cr, const Rect& bounds) {
        for (const Rect& bar : chart.bars(bounds.size())) {
            cairo_new_path(cr);
            addRoundedRect(cr, {bounds.x + bar.x, bounds.y + bar.y, bar.width, bar.height}, 3.5, true);
            setSource(cr, chart.color);
            cairo_fill(cr);
        }
        // Uses the same ceiling as the bars: at a height of 60 the line lies 45 from the top,
        // level with the top of a 300 ms bar.
        const double y = bounds.y + chart.thresholdY(bounds.height);
        cairo_new_path(cr);
        cairo_move_to(cr, bounds.x, y);
        cairo_line_to(cr, bounds.maxX(), y);
        StrokeStyle style;
        style.lineWidth = 1;
        style.dash = {3, 4};
        applyStroke(cr, style);
        setSource(cr, chart.color.opacity(0.45));
        cairo_stroke(cr);
    });
    canvas->accessibility(accessibilityLabel());
    return canvas;
}

}  // namespace voxtil
