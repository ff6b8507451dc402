#pragma once

#include "platform/ui/Color.h"

namespace voxtil {

// The palette of the dashboard window in the light and the dark appearance.
struct Theme {
    platform::ui::Color page;
    platform::ui::Color card;
    platform::ui::Color ink;
    platform::ui::Color slow;

    explicit Theme(platform::ui::Appearance appearance);

    // The accent and the ink drawn on it, the same in both appearances.
    static const platform::ui::Color& marigold();
    static const platform::ui::Color& onMarigold();

    // Secondary text: the ink at 58 % opacity.
    platform::ui::Color secondary() const { return ink.opacity(0.58); }

    bool operator==(const Theme&) const = default;
};

}  // namespace voxtil
