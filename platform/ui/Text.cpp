/*
 * Shapes, measures and draws styled text with Pango. Measuring compares the offered width with the
 * cached unwrapped size and shapes a temporary layout only when the text must wrap or be cut.
 * Placing makes the same comparison and keeps one layout, which drawing, baselines and line counts
 * read; before the first placement they have nothing to report. Sizes are converted from Pango's
 * integer units at the edges of this code.
 */
#include "platform/ui/Text.h"

#include <algorithm>
#include <cmath>

#include <pango/pangocairo.h>

namespace platform::ui {
namespace {

// Wrapped widths are compared with a little slack: a proposal equal to the ideal width must not
// wrap because of rounding.
constexpr double kSlack = 0.01;

// Maps 0 to 1 onto the 16 bits Pango uses; 0.5 becomes 32768, and values outside the range are
// clamped first.
guint16 channel(double v) {
    return static_cast<guint16>(std::lround(std::clamp(v, 0.0, 1.0) * 65535));
}

PangoFontDescription* describe(const Font& font) {
    PangoFontDescription* d = pango_font_description_new();
    pango_font_description_set_family(d, fontFamilies());
    pango_font_description_set_weight(d, static_cast<PangoWeight>(static_cast<int>(font.weight)));
    // An absolute size is in device units, so the font map's resolution does not scale it as it
    // would a point size.
    pango_font_description_set_absolute_size(d, font.size * PANGO_SCALE);
    return d;
}

Size logicalSize(PangoLayout* layout) {
    PangoRectangle logical;
    pango_layout_get_extents(layout, nullptr, &logical);
    return {static_cast<double>(logical.x + logical.width) / PANGO_SCALE,
            static_cast<double>(logical.height) / PANGO_SCALE};
}

}  // namespace

const char* fontFamilies() {
    return "Inter, DejaVu Sans, sans-serif";
}

PangoContext* textContext() {
    // Created on first use and kept for the life of the process; callers borrow it and must not
    // release it.
    static PangoContext* context = [] {
        PangoFontMap* map = pango_cairo_font_map_get_default();
        PangoContext* c = pango_font_map_create_context(map);
        cairo_font_options_t* options = cairo_font_options_create();
        cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
        cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
        cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
        pango_cairo_context_set_font_options(c, options);
        cairo_font_options_destroy(options);
        // Lets glyphs sit at fractional positions; rounding them would make widths depend on the
        // scale.
        pango_context_set_round_glyph_positions(c, FALSE);
        return c;
    }();
    return context;
}

std::shared_ptr<Text> Text::make(std::string text, Font font) {
    return make(std::vector<TextRun>{{std::move(text), std::nullopt}}, font);
}

std::shared_ptr<Text> Text::make(std::vector<TextRun> runs, Font font) {
    auto t = std::make_shared<Text>();
    t->runs_ = std::move(runs);
    t->font_ = font;
    return t;
}

Text::~Text() {
    if (placed_) g_object_unref(placed_);
}

std::shared_ptr<Text> Text::color(Color c) {
    color_ = c;
    // Returns this same object so calls can be chained. It must already be owned by a shared_ptr,
    // as make ensures.
    return std::static_pointer_cast<Text>(shared_from_this());
}

std::shared_ptr<Text> Text::lineLimit(std::optional<int> lines) {
    lineLimit_ = lines;
    return std::static_pointer_cast<Text>(shared_from_this());
}

std::string Text::string() const {
    std::string all;
    for (const auto& r : runs_) all += r.text;
    return all;
}

// The caller owns the returned layout and must release it with g_object_unref.
PangoLayout* Text::makeLayout(std::optional<double> width) const {
    PangoLayout* layout = pango_layout_new(textContext());
    const std::string all = string();
    pango_layout_set_text(layout, all.data(), static_cast<int>(all.size()));
    PangoFontDescription* d = describe(font_);
    pango_layout_set_font_description(layout, d);
    pango_font_description_free(d);

    PangoAttrList* attrs = pango_attr_list_new();
    if (font_.monospacedDigits) pango_attr_list_insert(attrs, pango_attr_font_features_new("tnum 1"));
    // Pango counts attribute ranges in bytes, as std::string::size does. A two-byte "é" followed
    // by "ab" gives the ranges 0 to 2 and 2 to 4.
    guint start = 0;
    for (const auto& r : runs_) {
        const guint end = start + static_cast<guint>(r.text.size());
        // Runs without a colour get no attribute and take the Cairo source set when drawing. Alpha
        // needs its own attribute, as the foreground one carries only red, green and blue.
        if (r.color) {
            PangoAttribute* fg = pango_attr_foreground_new(channel(r.color->red), channel(r.color->green),
                                                           channel(r.color->blue));
            fg->start_index = start;
            fg->end_index = end;
            pango_attr_list_insert(attrs, fg);
            PangoAttribute* alpha = pango_attr_foreground_alpha_new(channel(r.color->alpha));
            alpha->start_index = start;
            alpha->end_index = end;
            pango_attr_list_insert(attrs, alpha);
        }
        start = end;
    }
    pango_layout_set_attributes(layout, attrs);
    // The layout holds its own reference to the list, so this one is given up.
    pango_attr_list_unref(attrs);

    const bool oneLine = lineLimit_ && *lineLimit_ <= 1;
    // Line breaks in the text would otherwise still start new lines.
    if (oneLine) pango_layout_set_single_paragraph_mode(layout, TRUE);
    if (width) {
        // The floor of 1 matters because Pango reads a negative width as no limit.
        pango_layout_set_width(layout, static_cast<int>(std::max(1.0, *width) * PANGO_SCALE));
        if (oneLine) {
            pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
        } else {
            pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
            if (lineLimit_) {
                // A negative height counts lines per paragraph instead of units: -3 allows three.
                pango_layout_set_height(layout, -*lineLimit_);
                pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
            }
        }
    }
    return layout;
}

Size Text::ideal() {
    // Shaped once and kept, because a stack may measure the same text several times in one pass.
    if (!ideal_) {
        PangoLayout* layout = makeLayout(std::nullopt);
        ideal_ = logicalSize(layout);
        g_object_unref(layout);
    }
    return *ideal_;
}

Size Text::measure(const Proposal& p) {
    const Size natural = ideal();
    // Infinite widths end here too, so they never reach the integer conversion in makeLayout.
    if (!p.width || *p.width + kSlack >= natural.width) return natural;
    PangoLayout* layout = makeLayout(*p.width);
    Size s = logicalSize(layout);
    g_object_unref(layout);
    // A cut-off line claims the full width offered, not the slightly shorter width of what fits
    // before the ellipsis.
    if (lineLimit_ && *lineLimit_ <= 1) s.width = std::max(0.0, *p.width);
    return s;
}

void Text::layout(const Rect& frame) {
    const Size natural = ideal();
    const bool narrow = frame.width + kSlack < natural.width;
    // The key -1 stands for unwrapped. Text 80 wide shares one layout in frames of 100 and 200,
    // while a frame of 60 shapes a new one.
    const double key = narrow ? frame.width : -1;
    if (placed_ && placedFor_ == key) return;
    if (placed_) g_object_unref(placed_);
    placed_ = makeLayout(narrow ? std::optional<double>(frame.width) : std::nullopt);
    placedFor_ = key;
}

void Text::drawContent(cairo_t* cr) const {
    if (!placed_) return;
    cairo_save(cr);
    setSource(cr, resolvedColor());
    cairo_move_to(cr, frame().x, frame().y);
    pango_cairo_show_layout(cr, placed_);
    cairo_restore(cr);
}

std::optional<double> Text::placedBaseline(bool last) const {
    if (!placed_) return std::nullopt;
    if (!last) return static_cast<double>(pango_layout_get_baseline(placed_)) / PANGO_SCALE;
    // Steps to the last line, since pango_layout_get_baseline knows only the first. The iterator
    // must be freed.
    PangoLayoutIter* iter = pango_layout_get_iter(placed_);
    int baseline = pango_layout_iter_get_baseline(iter);
    while (pango_layout_iter_next_line(iter)) baseline = pango_layout_iter_get_baseline(iter);
    pango_layout_iter_free(iter);
    return static_cast<double>(baseline) / PANGO_SCALE;
}

bool Text::isTruncated() const {
    return placed_ && pango_layout_is_ellipsized(placed_);
}

int Text::placedLineCount() const {
    return placed_ ? pango_layout_get_line_count(placed_) : 0;
}

Size measureText(const std::string& text, const Font& font) {
    auto t = Text::make(text, font);
    return t->sizeThatFits(Proposal::unspecified());
}

}  // namespace platform::ui
