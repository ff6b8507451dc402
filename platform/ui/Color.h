#pragma once

#include <cstdint>

namespace platform::ui {

// An sRGB colour with straight (not premultiplied) opacity, components from 0 to 1.
struct Color {
    double red = 0;
    double green = 0;
    double blue = 0;
    double alpha = 1;

    static constexpr Color rgb(double r, double g, double b) { return {r, g, b, 1}; }
    static constexpr Color clear() { return {0, 0, 0, 0}; }
    // The same colour with its opacity multiplied by `factor`.
    constexpr Color opacity(double factor) const { return {red, green, blue, alpha * factor}; }
    bool operator==(const Color&) const = default;
};

// Light and dark appearance of a window, chosen by the desktop or forced by the caller.
enum class Appearance { light, dark };

}  // namespace platform::ui
