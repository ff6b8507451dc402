#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>

#include "platform/ui/Color.h"

typedef struct _cairo_surface cairo_surface_t;

namespace platform::ui {

class Scene;

// An 8-bit RGBA pixel with straight alpha.
struct Pixel {
    std::uint8_t red = 0;
    std::uint8_t green = 0;
    std::uint8_t blue = 0;
    std::uint8_t alpha = 0;
    bool operator==(const Pixel&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Pixel& p);

// A bitmap with alpha: what a scene looks like off screen, and what a PNG file holds.
class Image {
public:
    // Draws the scene at its size, `scale` pixels per point. Needs no display.
    static std::optional<Image> render(Scene& scene, double scale);
    static std::optional<Image> readPng(const std::filesystem::path& path);

    int width() const;
    int height() const;
    Pixel pixel(int x, int y) const;

    // Writes the image as PNG, replacing the file as a whole; false when nothing was written
    // (a missing folder, no permission, an encoding failure).
    bool writePng(const std::filesystem::path& path) const;

private:
    explicit Image(cairo_surface_t* surface);
    std::shared_ptr<cairo_surface_t> surface_;
};

// The pixel a colour gives on an opaque background of another colour.
Pixel composite(const Color& over, const Color& background);
// Whether two pixels differ by at most `tolerance` in every channel (blending rounds a little).
bool isClose(const Pixel& a, const Pixel& b, int tolerance = 2);

}  // namespace platform::ui
