#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui/View.h"

namespace platform::ui {

// A key press as the scene understands it.
struct KeyEvent {
    enum class Key { character, backspace, deleteForward, left, right, home, end, enter, escape, other };
    Key key = Key::other;
    std::string text;  // UTF-8, for characters
    bool control = false;

    static KeyEvent character(std::string text) { return {Key::character, std::move(text), false}; }
    static KeyEvent of(Key key) { return {key, {}, false}; }
};

// The root of a window's content: rebuilds the view tree from its body function when told its
// state changed, lays it out for the scene's size and draws it. It also keeps what must outlive a
// rebuild (which text input has focus, its caret, scroll offsets) and routes clicks, scrolls and
// keys to the views. Main thread only; hosts (a GTK window, an off-screen image) drive it.
class Scene {
public:
    using Body = std::function<ViewPtr(Appearance)>;

    explicit Scene(Body body, Size size = {800, 600}, Appearance appearance = Appearance::light);

    void setSize(Size size);
    Size size() const { return size_; }
    void setAppearance(Appearance appearance);
    Appearance appearance() const { return appearance_; }

    // Marks the tree out of date; the host is told that the scene must be drawn again.
    void setNeedsRebuild();
    // Rebuilds when needed and lays the tree out for the current size.
    void update();
    void draw(cairo_t* cr);
    // The current tree, up to date.
    View* root();
    // How many trees have been built. A view of an earlier tree may refer to state that went with it.
    std::uint64_t builds() const { return builds_; }

    // Pointer input in scene coordinates. A click is a press and a release over the same view.
    void pointerDown(Point p);
    void pointerUp(Point p);
    // Scrolls the innermost scroll view under `p` by `dy` points (positive: content moves up).
    void scroll(Point p, double dy);
    // Delivers a key to the focused text input; answers whether one took it.
    bool key(const KeyEvent& event);
    // Clicks a view of the current tree in its middle, through the same path as the pointer.
    bool click(View* view);
    bool click(const std::string& identifier);

    // Focus and caret of the text input with the identifier (byte offset into its text).
    const std::optional<std::string>& focused() const { return focused_; }
    std::size_t caret() const { return caret_; }
    void focus(const std::string& identifier, std::size_t caret);
    void setCaret(std::size_t caret) { caret_ = caret; }
    void clearFocus();

    double& scrollOffset(const std::string& key) { return scrollOffsets_[key]; }

    // Supplied by the host.
    std::function<void()> onNeedsDisplay;
    std::function<void(const std::string&)> writeClipboard;
    std::function<std::optional<std::string>()> readClipboard;

private:
    void rebuild();

    Body body_;
    Size size_;
    Appearance appearance_;
    ViewPtr root_;
    std::uint64_t builds_ = 0;
    bool needsRebuild_ = true;
    bool needsLayout_ = true;
    ViewPtr pressed_;
    std::optional<std::string> focused_;
    std::size_t caret_ = 0;
    std::map<std::string, double> scrollOffsets_;
};

}  // namespace platform::ui
