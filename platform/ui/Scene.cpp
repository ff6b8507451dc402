/*
 * Runs the cycle from state to pixels: changes set flags and notify the host, and the next update
 * rebuilds or lays out only what is out of date. Drawing and pointer, scroll and key input call
 * update first, so they meet a current tree. Focus and scroll offsets are kept by identifier or
 * key rather than by view pointer, which lets them carry over to a new tree.
 */
#include "platform/ui/Scene.h"

#include <algorithm>

#include <cairo.h>

#include "platform/ui/ScrollView.h"
#include "platform/ui/TextInput.h"

namespace platform::ui {
namespace {

// The innermost scroll view under `p` that can move.
ScrollView* scrollViewAt(View* v, Point p) {
    // Skips a scroll view with all its content when the point is outside its frame. Other views
    // are searched whatever their frame.
    if (auto* s = dynamic_cast<ScrollView*>(v); s && !s->frame().contains(p)) return nullptr;
    // Goes from last to first, so the later of two overlapping siblings wins.
    for (auto it = v->children().rbegin(); it != v->children().rend(); ++it) {
        if (ScrollView* inner = scrollViewAt(it->get(), p)) return inner;
    }
    auto* s = dynamic_cast<ScrollView*>(v);
    // A scroll view whose content fits answers null, which lets one further out take the scroll.
    return s && s->maximumOffset() > 0 ? s : nullptr;
}

}  // namespace

Scene::Scene(Body body, Size size, Appearance appearance)
    : body_(std::move(body)), size_(size), appearance_(appearance) {}

void Scene::setSize(Size size) {
    if (size == size_) return;
    size_ = size;
    // A new size needs only a new layout; the tree and its views are kept.
    needsLayout_ = true;
    if (onNeedsDisplay) onNeedsDisplay();
}

void Scene::setAppearance(Appearance appearance) {
    if (appearance == appearance_) return;
    appearance_ = appearance;
    setNeedsRebuild();
}

void Scene::setNeedsRebuild() {
    needsRebuild_ = true;
    if (onNeedsDisplay) onNeedsDisplay();
}

void Scene::rebuild() {
    root_ = body_(appearance_);
    // A body may return null; the empty view lets the rest of the class use root_ unchecked.
    if (!root_) root_ = EmptyView::make();
    ++builds_;
    Environment environment;
    environment.appearance = appearance_;
    environment.scene = this;
    root_->resolve(environment);
    needsRebuild_ = false;
    // The new views have no frames yet, so a rebuild always leads to a layout.
    needsLayout_ = true;
}

void Scene::update() {
    if (needsRebuild_ || !root_) rebuild();
    if (needsLayout_) {
        // Measuring comes before placing, with the same size for both.
        root_->sizeThatFits(Proposal::of(size_));
        root_->place({0, 0, size_.width, size_.height});
        needsLayout_ = false;
    }
}

void Scene::draw(cairo_t* cr) {
    update();
    root_->draw(cr);
}

View* Scene::root() {
    update();
    return root_.get();
}

void Scene::pointerDown(Point p) {
    update();
    View* hit = root_->hitTest(p);
    // Holds a shared reference, so the pressed view stays alive if the tree is rebuilt before the
    // release.
    pressed_ = hit ? hit->shared_from_this() : nullptr;
    if (!hit && focused_) {
        clearFocus();
    }
}

void Scene::pointerUp(Point p) {
    // Empties pressed_ before the action runs, so one press can cause at most one click.
    ViewPtr pressed = std::move(pressed_);
    pressed_.reset();
    if (!pressed || !pressed->takesClicks() || !pressed->frame().contains(p)) return;
    if (!dynamic_cast<TextInput*>(pressed.get()) && focused_) {
        // A click elsewhere leaves the text input; what was typed stays in its binding.
        focused_.reset();
    }
    pressed->click();
    // Comes after the action, so the next tree is built from the state it changed.
    setNeedsRebuild();
}

void Scene::scroll(Point p, double dy) {
    update();
    if (ScrollView* s = scrollViewAt(root_.get(), p)) {
        double& offset = scrollOffsets_[s->key()];
        // Clamps the stored sum, so scrolling past the end leaves nothing to undo: with a maximum
        // of 690, 120 + 10000 is kept as 690.
        offset = std::clamp(offset + dy, 0.0, s->maximumOffset());
        needsLayout_ = true;
        if (onNeedsDisplay) onNeedsDisplay();
    }
}

bool Scene::key(const KeyEvent& event) {
    update();
    if (!focused_) return false;
    // Looks the input up by identifier each time, since its view may have been replaced; if the
    // tree no longer has it, the key is refused.
    auto* input = dynamic_cast<TextInput*>(findView(root_.get(), *focused_));
    if (!input) return false;
    // Handling a key can rebuild the tree, for instance while a paste waits for the clipboard.
    // This reference keeps the input alive until handleKey returns.
    ViewPtr keep = input->shared_from_this();
    const bool used = input->handleKey(event, *this);
    if (used) setNeedsRebuild();
    return used;
}

bool Scene::click(View* view) {
    if (!view) return false;
    const Point middle = view->frame().center();
    pointerDown(middle);
    // The click must land on the view or on something inside it, as a pointer's would.
    if (!pressed_ || (pressed_.get() != view && !findView(view, pressed_.get()))) {
        // Drops the press that hit some other view, so a later release cannot click it.
        pressed_.reset();
        return false;
    }
    pointerUp(middle);
    return true;
}

bool Scene::click(const std::string& identifier) {
    return click(findView(root(), identifier));
}

void Scene::focus(const std::string& identifier, std::size_t caret) {
    focused_ = identifier;
    caret_ = caret;
    setNeedsRebuild();
}

void Scene::clearFocus() {
    focused_.reset();
    caret_ = 0;
    setNeedsRebuild();
}

}  // namespace platform::ui
