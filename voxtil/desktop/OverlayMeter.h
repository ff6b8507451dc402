#pragma once

#include <array>

#include "voxtil/dictation/OverlayPanel.h"

namespace voxtil {

// What the listening overlay draws, without the window: nine bars that scroll the microphone level
// from right to left while listening, and lie flat and dimmed while the text is being written.
class OverlayMeter {
public:
    static constexpr int barCount = 9;
    static constexpr double width = 58;
    static constexpr double height = 20;

    struct Rect {
        double x = 0, y = 0, width = 0, height = 0;
        bool operator==(const Rect&) const = default;
    };
    struct Colour {
        double red, green, blue, alpha;
    };

    static constexpr Colour surface{0.086, 0.09, 0.098, 0.97};
    static constexpr Colour edge{0.93, 0.91, 0.87, 0.16};
    static constexpr Colour ink{0.93, 0.91, 0.87, 1.0};

    // A level as a bar value: (level x 14) ^ 0.7, at most 1; levels of 1/14 and more fill the bar.
    static double barValue(float level);

    void setMode(OverlayPanel::Mode mode) { mode_ = mode; }
    OverlayPanel::Mode mode() const { return mode_; }
    // Back to nine flat bars.
    void reset() { levels_.fill(0); }
    // Scrolls one level in as the newest (rightmost) bar; nothing while working. True when the bars
    // changed.
    bool push(float level);
    const std::array<double, barCount>& levels() const { return levels_; }

    // The capsule: the bounds inset by half a point, with fully rounded ends (radius in `radius`).
    static Rect capsule(double boundsWidth, double boundsHeight, double* radius);
    // Bar i at x = mid - 17 + 4i, 2 points wide, centred vertically; (h - 8) x value tall while
    // listening when that is 2 points or more, otherwise 2.
    std::array<Rect, barCount> bars(double boundsWidth, double boundsHeight) const;
    // The bars' opacity: full while listening, 40 % while working.
    double barAlpha() const { return mode_ == OverlayPanel::Mode::listening ? 1.0 : 0.4; }

private:
    OverlayPanel::Mode mode_ = OverlayPanel::Mode::listening;
    std::array<double, barCount> levels_{};
};

}  // namespace voxtil
