/*
 * Turns a scene into a bitmap through Cairo, moves bitmaps to and from PNG files, and offers pixel
 * values for comparison. Rendering sizes a buffer, lets the scene draw itself into it under a
 * scale, and hands the surface to an Image that shares its ownership. Cairo stores premultiplied
 * colour, while Pixel holds straight alpha, so reading a pixel converts back. Failures come out as
 * an empty optional or false.
 */
#include "platform/ui/Image.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include <cairo.h>

#include "platform/foundation/FileIO.h"
#include "platform/ui/Scene.h"

namespace platform::ui {
namespace {

// Cairo may deliver the encoded PNG in several pieces; each is appended to the string that the
// closure points to.
cairo_status_t appendTo(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
}

// Cairo keeps colours as 16-bit channels and keeps their high byte in an 8-bit image.
std::uint8_t byte(double v) {
    // Clamps first, so the cast stays in range, and then rounds to 16 bits: 0.5 becomes 32768,
    // whose high byte is 128. A NaN ends up as 0, because fmax returns its other argument.
    const auto wide = static_cast<std::uint32_t>(std::fmin(1.0, std::fmax(0.0, v)) * 65535 + 0.5);
    return static_cast<std::uint8_t>(wide >> 8);
}

}  // namespace

// Takes over the caller's reference to the surface; the last copy of the Image destroys it.
Image::Image(cairo_surface_t* surface) : surface_(surface, cairo_surface_destroy) {}

std::optional<Image> Image::render(Scene& scene, double scale) {
    // The buffer holds the scene's whole points at the scale they are drawn at; at a fractional
    // scale the last, partly covered pixel is kept (the small allowance keeps 100 x 1.1 at 110).
    auto pixels = [scale](double points) { return std::ceil(std::floor(points) * scale - 1e-6); };
    // For example, 301 points at scale 1.25 are 376.25 pixels and give a buffer 377 wide.
    const double w = pixels(scene.size().width);
    const double h = pixels(scene.size().height);
    // Cairo's image surfaces stop at 32767 pixels a side; a scale that is no number fails here too.
    constexpr double largest = 32767;
    // Written as a negated "in range" test because every comparison with NaN is false; testing for
    // "out of range" would let NaN through to the casts below.
    if (!(w >= 1 && h >= 1 && w <= largest && h <= largest)) return std::nullopt;
    cairo_surface_t* surface =
        cairo_image_surface_create(CAIRO_FORMAT_ARGB32, static_cast<int>(w), static_cast<int>(h));
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        // Cairo returns an error surface rather than null when it fails, and that too is released
        // with destroy.
        cairo_surface_destroy(surface);
        return std::nullopt;
    }
    // From here the Image owns the surface, so the early return below releases it as well.
    Image image(surface);
    cairo_t* cr = cairo_create(surface);
    cairo_scale(cr, scale, scale);
    scene.draw(cr);
    // The status has to be read before the context is destroyed. Cairo keeps the first error, so
    // one check covers all the drawing.
    const bool ok = cairo_status(cr) == CAIRO_STATUS_SUCCESS;
    cairo_destroy(cr);
    // Finishes pending drawing before pixel() reads the memory directly.
    cairo_surface_flush(surface);
    if (!ok) return std::nullopt;
    return image;
}

std::optional<Image> Image::readPng(const std::filesystem::path& path) {
    cairo_surface_t* surface = cairo_image_surface_create_from_png(path.c_str());
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
        cairo_surface_destroy(surface);
        return std::nullopt;
    }
    return Image(surface);
}

int Image::width() const {
    return cairo_image_surface_get_width(surface_.get());
}

int Image::height() const {
    return cairo_image_surface_get_height(surface_.get());
}

Pixel Image::pixel(int x, int y) const {
    if (x < 0 || y < 0 || x >= width() || y >= height()) return {};
    const unsigned char* data = cairo_image_surface_get_data(surface_.get());
    const int stride = cairo_image_surface_get_stride(surface_.get());
    std::uint32_t v;
    // Rows are stride bytes apart, which can be more than four times the width. The pixel is one
    // 32-bit value in native byte order with alpha in its top byte, so shifts find the channels on
    // any machine.
    std::memcpy(&v, data + y * stride + x * 4, 4);
    const std::uint8_t a = static_cast<std::uint8_t>(v >> 24);
    auto unpremultiply = [a](std::uint32_t c) -> std::uint8_t {
        if (a == 0) return 0;
        // Adding a / 2 rounds to nearest: a stored 64 at alpha 128 gives 16384 / 128 = 128. The
        // cap keeps a channel larger than its alpha from wrapping round.
        return static_cast<std::uint8_t>(std::min<std::uint32_t>(255, (c * 255 + a / 2) / a));
    };
    return {unpremultiply((v >> 16) & 0xFF), unpremultiply((v >> 8) & 0xFF), unpremultiply(v & 0xFF), a};
}

bool Image::writePng(const std::filesystem::path& path) const {
    std::string encoded;
    if (cairo_surface_write_to_png_stream(surface_.get(), appendTo, &encoded) != CAIRO_STATUS_SUCCESS ||
        encoded.empty()) {
        return false;
    }
    try {
        platform::foundation::writeFileAtomically(path, encoded);
    } catch (const std::exception&) {
        return false;
    }
    return true;
}

std::ostream& operator<<(std::ostream& out, const Pixel& p) {
    return out << "rgba(" << int(p.red) << ", " << int(p.green) << ", " << int(p.blue) << ", " << int(p.alpha)
               << ")";
}

bool isClose(const Pixel& a, const Pixel& b, int tolerance) {
    auto near = [tolerance](int x, int y) { return std::abs(x - y) <= tolerance; };
    return near(a.red, b.red) && near(a.green, b.green) && near(a.blue, b.blue) && near(a.alpha, b.alpha);
}

// Mixes in straight colour and rounds through byte(), in the way Cairo stores a solid colour. The
// background's own alpha is not used, and the result is opaque.
Pixel composite(const Color& over, const Color& background) {
    auto mix = [&](double a, double b) { return a * over.alpha + b * (1 - over.alpha); };
    return {byte(mix(over.red, background.red)), byte(mix(over.green, background.green)),
            byte(mix(over.blue, background.blue)), 255};
}

}  // namespace platform::ui
