#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/ui/Color.h"
#include "platform/ui/Geometry.h"
#include "platform/ui/View.h"

namespace voxtil {

// The small chart of recent waits: one 7-point bar per dictation, as many as fit, the newest on the
// right, and a dashed line at 300 ms.
struct WaitBars {
    std::vector<std::int64_t> waits;  // ms, oldest first
    platform::ui::Color color;
    double ceiling = 1200;  // the wait that fills the full height

    platform::ui::ViewPtr body() const;

    // The bars for a chart of `size`, left to right.
    std::vector<platform::ui::Rect> bars(platform::ui::Size size) const;
    // Height of the dashed line from the top.
    double thresholdY(double height) const { return height - height * 300 / ceiling; }
    std::string accessibilityLabel() const;
};

}  // namespace voxtil
