/*
 * Supplies the plain value types and small calculations that layout is written in: sizes, points,
 * rectangles, insets, size proposals and alignments. A parent passes a Proposal down, gets a Size
 * back, and then positions the child in a Rect, with alignedOffset giving the shift along one
 * axis. Everything here is a value without shared state, and y grows downwards, so top is the
 * smaller coordinate.
 */
#pragma once

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace platform::ui {

// Distances are in points; a window or an image may draw them at a larger scale.
inline constexpr double infinity = std::numeric_limits<double>::infinity();

struct Size {
    double width = 0;
    double height = 0;
    // Compares the doubles exactly, with no tolerance, as do the other defaulted comparisons in
    // this header.
    bool operator==(const Size&) const = default;
};

struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    double maxX() const { return x + width; }
    double maxY() const { return y + height; }
    double midX() const { return x + width / 2; }
    double midY() const { return y + height / 2; }
    Point center() const { return {midX(), midY()}; }
    Size size() const { return {width, height}; }
    // The left and top edges belong to the rectangle, the right and bottom ones do not. Two
    // rectangles that share an edge therefore never both contain a point on it, and one of zero
    // width or height contains nothing.
    bool contains(Point p) const { return p.x >= x && p.x < maxX() && p.y >= y && p.y < maxY(); }
    // Each side moves in, so the length shrinks by twice the inset: 100 wide with dx 10 becomes 80
    // wide, starting 10 further right. Negative values grow the rectangle, and an inset beyond
    // half the length gives a negative length.
    Rect insetBy(double dx, double dy) const { return {x + dx, y + dy, width - 2 * dx, height - 2 * dy}; }
    bool operator==(const Rect&) const = default;
};

struct EdgeInsets {
    double top = 0;
    double leading = 0;
    double bottom = 0;
    double trailing = 0;

    static EdgeInsets all(double v) { return {v, v, v, v}; }
    static EdgeInsets symmetric(double horizontal, double vertical) {
        // Follows the member order top, leading, bottom, trailing, so symmetric(16, 8) puts 8 at
        // the top and bottom and 16 at the sides.
        return {vertical, horizontal, vertical, horizontal};
    }
    double horizontal() const { return leading + trailing; }
    double vertical() const { return top + bottom; }
    bool operator==(const EdgeInsets&) const = default;
};

// What a parent offers a child: per axis a length, or nothing for "your ideal size". Zero asks for
// the smallest size a view can take, infinity for the largest.
struct Proposal {
    // An empty optional is different from 0: it leaves the choice of length to the child.
    std::optional<double> width;
    std::optional<double> height;

    static Proposal unspecified() { return {}; }
    static Proposal zero() { return {0.0, 0.0}; }
    static Proposal infinite() { return {infinity, infinity}; }
    static Proposal of(Size s) { return {s.width, s.height}; }
    bool operator==(const Proposal&) const = default;
};

enum class Axis { horizontal, vertical };

enum class HorizontalAlignment { leading, center, trailing };
enum class VerticalAlignment { top, center, bottom, firstTextBaseline, lastTextBaseline };

struct Alignment {
    HorizontalAlignment horizontal = HorizontalAlignment::center;
    VerticalAlignment vertical = VerticalAlignment::center;

    static constexpr Alignment center() { return {}; }
    static constexpr Alignment topLeading() { return {HorizontalAlignment::leading, VerticalAlignment::top}; }
    static constexpr Alignment leading() { return {HorizontalAlignment::leading, VerticalAlignment::center}; }
    static constexpr Alignment top() { return {HorizontalAlignment::center, VerticalAlignment::top}; }
    bool operator==(const Alignment&) const = default;
};

// Offset of a child of length `inner` inside a length `outer`.
inline double alignedOffset(HorizontalAlignment a, double outer, double inner) {
    switch (a) {
        case HorizontalAlignment::leading:
            return 0;
        case HorizontalAlignment::center:
            // A child longer than its container gets a negative offset and overhangs both ends
            // equally: 140 inside 100 starts at -20.
            return (outer - inner) / 2;
        case HorizontalAlignment::trailing:
            return outer - inner;
    }
    return 0;
}

inline double alignedOffset(VerticalAlignment a, double outer, double inner) {
    switch (a) {
        case VerticalAlignment::top:
        case VerticalAlignment::firstTextBaseline:
        case VerticalAlignment::lastTextBaseline:
            // Both baseline cases fall back to the top here, since two lengths alone do not tell
            // where a baseline lies. A caller that aligns baselines has to work out the shift
            // itself.
            return 0;
        case VerticalAlignment::center:
            return (outer - inner) / 2;
        case VerticalAlignment::bottom:
            return outer - inner;
    }
    return 0;
}

}  // namespace platform::ui
