/*
 * Edits and draws a text that belongs to its owner: the text is read through a binding each time,
 * changed in a copy and handed back through the binding's setter. The scene holds the focus and
 * the caret, a byte offset into the bound text. Keys move that offset by whole characters, and
 * drawing maps it to the bytes of what is shown, which for a secret are bullets. As the owner may
 * change the text without moving the caret, the offset is clamped before it is used.
 */
#include "platform/ui/TextInput.h"

#include <algorithm>
#include <iterator>
#include <vector>

#include <pango/pangocairo.h>

#include "platform/foundation/Unicode.h"

namespace platform::ui {
namespace {

namespace unicode = platform::foundation::unicode;

constexpr const char* kBullet = "\u2022";

bool isContinuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// Byte offsets at which the text's characters begin, and its end. A character is what the reader
// sees as one: a flag, an emoji joined of several, a letter with a combining accent; the caret never
// stands inside one, or the next key would split it. Text that is not UTF-8 steps by code point.
std::vector<std::size_t> characterBoundaries(const std::string& s) {
    // The list begins with 0 and ends with the text's size, in rising order, which the binary
    // searches below rely on. For "aéb", four bytes, it is 0, 1, 3, 4; for an empty text just 0.
    std::vector<std::size_t> bounds{0};
    if (unicode::isValidUtf8(s)) {
        std::size_t at = 0;
        for (const std::string& character : unicode::graphemes(s)) bounds.push_back(at += character.size());
        // The clusters must add up to the whole text. If they do not, their offsets are dropped
        // and the list starts over with steps by code point.
        if (at == s.size()) return bounds;
        bounds.assign(1, 0);
    }
    for (std::size_t i = 1; i <= s.size(); ++i) {
        if (i == s.size() || !isContinuation(static_cast<unsigned char>(s[i]))) bounds.push_back(i);
    }
    return bounds;
}

// lower_bound finds the first boundary at or after the offset, so the one before it is strictly
// smaller. In "aéb" both 3 and 2, which is inside the é, lead back to 1.
std::size_t previousBoundary(const std::string& s, std::size_t i) {
    if (i == 0) return 0;
    const auto bounds = characterBoundaries(s);
    return *std::prev(std::lower_bound(bounds.begin(), bounds.end(), std::min(i, s.size())));
}

// upper_bound skips a boundary equal to the offset, so the caret always moves on: in "aéb" 1 leads
// to 3.
std::size_t nextBoundary(const std::string& s, std::size_t i) {
    if (i >= s.size()) return s.size();
    const auto bounds = characterBoundaries(s);
    return *std::upper_bound(bounds.begin(), bounds.end(), i);
}

std::size_t codePointsBefore(const std::string& s, std::size_t offset) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < std::min(offset, s.size()); ++i) {
        if (!isContinuation(static_cast<unsigned char>(s[i]))) ++n;
    }
    return n;
}

}  // namespace

std::shared_ptr<TextInput> TextInput::secureField(std::string identifier, TextBinding text,
                                                  std::string placeholder, Font font,
                                                  std::function<void()> onSubmit) {
    auto t = std::make_shared<TextInput>();
    t->kind_ = Kind::secureField;
    t->binding_ = std::move(text);
    t->placeholder_ = std::move(placeholder);
    t->font_ = font;
    t->onSubmit_ = std::move(onSubmit);
    t->id(std::move(identifier));
    return t;
}

std::shared_ptr<TextInput> TextInput::editor(std::string identifier, TextBinding text, Font font) {
    auto t = std::make_shared<TextInput>();
    t->kind_ = Kind::editor;
    t->binding_ = std::move(text);
    t->font_ = font;
    t->id(std::move(identifier));
    return t;
}

TextInput::~TextInput() = default;

bool TextInput::isFocused() const {
    const Scene* scene = environment().scene;
    return scene && scene->focused() && *scene->focused() == identifier();
}

void TextInput::click() {
    if (Scene* scene = environment().scene) scene->focus(identifier(), text().size());
}

std::string TextInput::shown(const std::string& text) const {
    if (kind_ != Kind::secureField) return text;
    std::string bullets;
    // This counts code points, while the caret moves by whole characters: a letter with a separate
    // combining accent shows two bullets, and one arrow key passes both.
    for (std::size_t i = 0, n = codePointsBefore(text, text.size()); i < n; ++i) bullets += kBullet;
    return bullets;
}

// Must count as shown() does, or the caret would fall inside a bullet's bytes. With a three-byte
// bullet, offset 3 in "aéb" has two code points before it and becomes 6.
std::size_t TextInput::shownOffset(const std::string& text, std::size_t offset) const {
    if (kind_ != Kind::secureField) return std::min(offset, text.size());
    return codePointsBefore(text, offset) * std::string(kBullet).size();
}

// The caller owns the returned layout and must release it with g_object_unref.
PangoLayout* TextInput::makeLayout(const std::string& text, double width) const {
    PangoLayout* layout = pango_layout_new(textContext());
    pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
    PangoFontDescription* d = pango_font_description_new();
    pango_font_description_set_family(d, fontFamilies());
    pango_font_description_set_weight(d, static_cast<PangoWeight>(static_cast<int>(font_.weight)));
    pango_font_description_set_absolute_size(d, font_.size * PANGO_SCALE);
    pango_layout_set_font_description(layout, d);
    pango_font_description_free(d);
    if (kind_ == Kind::editor) {
        // Pango takes -1 as no wrapping, so the width is kept at 1 or more.
        pango_layout_set_width(layout, static_cast<int>(std::max(1.0, width) * PANGO_SCALE));
        pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
    } else {
        pango_layout_set_single_paragraph_mode(layout, TRUE);
    }
    return layout;
}

// The height comes from the font, not the content, so the input keeps its size while the user
// types. A field ignores an offered height; an editor offered none takes three lines.
Size TextInput::measure(const Proposal& p) {
    PangoLayout* layout = makeLayout("Ag", 100);
    PangoRectangle logical;
    pango_layout_get_extents(layout, nullptr, &logical);
    g_object_unref(layout);
    const double line = static_cast<double>(logical.height) / PANGO_SCALE;
    if (kind_ == Kind::secureField) return {p.width.value_or(120), line};
    return {p.width.value_or(200), p.height.value_or(line * 3)};
}

void TextInput::drawContent(cairo_t* cr) const {
    const Rect f = frame();
    const std::string value = text();
    const bool focused = isFocused();
    cairo_save(cr);
    cairo_rectangle(cr, f.x - 2, f.y, f.width + 4, f.height);
    cairo_clip(cr);
    const Color ink = environment().foreground;
    if (value.empty() && !placeholder_.empty()) {
        PangoLayout* layout = makeLayout(placeholder_, f.width);
        setSource(cr, ink.opacity(0.45));
        cairo_move_to(cr, f.x, f.y);
        pango_cairo_show_layout(cr, layout);
        g_object_unref(layout);
    }
    const std::string drawn = shown(value);
    PangoLayout* layout = makeLayout(drawn, f.width);
    PangoRectangle caret{};
    // Without the focus, the end of the text is what is kept in sight.
    const std::size_t caretIndex = focused ? shownOffset(value, environment().scene->caret()) : drawn.size();
    pango_layout_get_cursor_pos(layout, static_cast<int>(caretIndex), &caret, nullptr);
    const double caretX = static_cast<double>(caret.x) / PANGO_SCALE;
    const double caretY = static_cast<double>(caret.y) / PANGO_SCALE;
    const double caretH = static_cast<double>(caret.height) / PANGO_SCALE;
    // Keep the caret in sight: long lines move left, long texts move up.
    const double dx = kind_ == Kind::secureField ? std::min(0.0, f.width - 2 - caretX) : 0;
    // In a frame 60 high, a caret 20 high at 80 gives -40, and the caret's bottom meets the
    // frame's. Likewise a field 100 wide with its caret at 130 moves by -32, which puts the caret,
    // 1.5 wide, at 98.
    const double dy = kind_ == Kind::editor ? std::min(0.0, f.height - (caretY + caretH)) : 0;
    setSource(cr, ink);
    cairo_move_to(cr, f.x + dx, f.y + dy);
    pango_cairo_show_layout(cr, layout);
    if (focused) {
        cairo_rectangle(cr, f.x + dx + caretX, f.y + dy + caretY, 1.5, caretH);
        cairo_fill(cr);
    }
    g_object_unref(layout);
    cairo_restore(cr);
}

// With "ab" and the caret at 1, inserting "xyz" gives "axyzb" and caret 4. The setter runs last,
// so nothing of this input is used after the owner's code has run.
void TextInput::insert(Scene& scene, const std::string& piece) {
    std::string value = text();
    const std::size_t at = std::min(scene.caret(), value.size());
    value.insert(at, piece);
    scene.setCaret(at + piece.size());
    if (binding_.set) binding_.set(value);
}

bool TextInput::handleKey(const KeyEvent& event, Scene& scene) {
    if (!environment().enabled) return false;
    std::string value = text();
    const std::size_t at = std::min(scene.caret(), value.size());
    using Key = KeyEvent::Key;
    switch (event.key) {
        case Key::character:
            if (event.control) {
                if (event.text == "v" && scene.readClipboard) {
                    const std::uint64_t built = scene.builds();
                    const auto pasted = scene.readClipboard();
                    if (!pasted) return true;
                    // Reading runs the main loop until the clipboard's owner answers, and the scene
                    // may have been rebuilt meanwhile: this input, and the state its binding refers
                    // to, may be gone with the old tree. The text goes to the input that has the
                    // focus now, if there is one.
                    TextInput* target = this;
                    if (scene.builds() != built) {
                        View* focused = scene.focused() ? findView(scene.root(), *scene.focused()) : nullptr;
                        // Casting a null pointer gives null, so no focus, a view not found and a
                        // view of another type all end in the return below. The text and caret
                        // read at the top are stale by now; insert() reads the target's afresh.
                        target = dynamic_cast<TextInput*>(focused);
                        if (!target || !target->environment().enabled) return true;
                    }
                    // As it came, line breaks included, in a one-line field too: turned into
                    // spaces they would hide from the owner that a pasted secret (a key) was cut
                    // into lines, and it would be kept as another text.
                    target->insert(scene, *pasted);
                    return true;
                }
                return false;
            }
            insert(scene, event.text);
            return true;
        case Key::backspace:
            // At the start there is nothing to remove, but the key still counts as used. Otherwise
            // a whole character goes: after "a" and an eight-byte flag, the caret at 9 returns to
            // 1.
            if (at > 0) {
                const std::size_t from = previousBoundary(value, at);
                value.erase(from, at - from);
                scene.setCaret(from);
                if (binding_.set) binding_.set(value);
            }
            return true;
        case Key::deleteForward:
            if (at < value.size()) {
                value.erase(at, nextBoundary(value, at) - at);
                if (binding_.set) binding_.set(value);
            }
            return true;
        case Key::left:
            scene.setCaret(previousBoundary(value, at));
            return true;
        case Key::right:
            scene.setCaret(nextBoundary(value, at));
            return true;
        // Home and end go to the ends of the whole text, in an editor too, not of the current
        // line.
        case Key::home:
            scene.setCaret(0);
            return true;
        case Key::end:
            scene.setCaret(value.size());
            return true;
        case Key::enter:
            if (kind_ == Kind::editor) {
                insert(scene, "\n");
            } else if (onSubmit_) {
                onSubmit_();
            }
            return true;
        case Key::escape:
            scene.clearFocus();
            return true;
        case Key::other:
            return false;
    }
    return false;
}

}  // namespace platform::ui
