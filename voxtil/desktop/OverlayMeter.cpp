/*
 * Turns microphone levels into bar values, keeps the latest nine in a scrolling array and computes
 * the rectangles to draw from them.
 */
#include "voxtil/desktop/OverlayMeter.h"

#include <algorithm>
#include <cmath>

namespace voxtil {

double OverlayMeter::barValue(float level) {
    // A negative base with a fractional exponent gives NaN, which `v <= 0` would let through; the
    // negated test below catches it.
    const double v = std::pow(static_cast<double>(level) * 14.0, 0.7);
    // Negative or not-a-number levels (a broken source) count as silence.
    if (!(v > 0)) return 0;
    return std::min(v, 1.0);
}

bool OverlayMeter::push(float level) {
    if (mode_ == OverlayPanel::Mode::working) return false;
    // Brings the oldest level to the back, where the new one overwrites it.
    std::rotate(levels_.begin(), levels_.begin() + 1, levels_.end());
    levels_.back() = barValue(level);
    return true;
}

OverlayMeter::Rect OverlayMeter::capsule(double boundsWidth, double boundsHeight, double* radius) {
    Rect r{0.5, 0.5, boundsWidth - 1, boundsHeight - 1};
    if (radius) *radius = r.height / 2;
    return r;
}

std::array<OverlayMeter::Rect, OverlayMeter::barCount> OverlayMeter::bars(double boundsWidth,
                                                                          double boundsHeight) const {
    std::array<Rect, barCount> result;
    const double midX = boundsWidth / 2;
    const double midY = boundsHeight / 2;
    for (int i = 0; i < barCount; ++i) {
        double h = 2;
        if (mode_ == OverlayPanel::Mode::listening) {
            const double tall = (boundsHeight - 8) * levels_[static_cast<std::size_t>(i)];
            if (tall >= 2) h = tall;
        }
        // Nine bars 4 apart and 2 wide span 8 x 4 + 2 = 34, so starting 17 left of the middle
        // centres the row.
        result[static_cast<std::size_t>(i)] = Rect{midX - 17 + 4 * i, midY - h / 2, 2, h};
    }
    return result;
}

}  // namespace voxtil
