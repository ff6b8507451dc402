#pragma once

#include <functional>
#include <string>

#include "platform/ui/View.h"
#include "voxtil/dashboard/Theme.h"

namespace voxtil {

// The one button shape of the dashboard window: a capsule with a short label, filled with ink when
// it shows the current choice. Inside a disabled view it draws at 40 % and ignores clicks.
struct Chip {
    std::string title;
    bool active = false;
    bool small = false;
    Theme theme;
    std::function<void()> action;

    platform::ui::ViewPtr body() const;
};

}  // namespace voxtil
