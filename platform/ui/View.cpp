/*
 * Turns a tree of views into sizes, frames and pixels, and provides the wrappers behind the
 * modifiers. A parent offers a size through sizeThatFits(), the child answers through its
 * measure(), and place() then stores a frame and lets layout() place the children. Frames are in
 * scene coordinates, so drawing and hit testing need no translation, while baselines count from a
 * view's own top and are shifted at each level. Drawing, hit testing and placed baselines
 * therefore depend on placement having run first.
 */
#include "platform/ui/View.h"

#include <algorithm>

#include <cairo.h>

namespace platform::ui {
namespace {

// An absent length means nothing was offered and stays absent. A present one stops at zero: 10
// shrunk by 24 gives 0, not -14.
std::optional<double> shrink(std::optional<double> length, double by) {
    if (!length) return std::nullopt;
    return std::max(0.0, *length - by);
}

class PaddingView final : public View {
public:
    PaddingView(ViewPtr child, EdgeInsets insets) : insets_(insets) { children_.push_back(std::move(child)); }

    // The child counts its baseline from its own top, so the distance between the two tops is
    // added. With this view at y 20, the child at 28 and a child baseline of 12, the answer is 20.
    std::optional<double> placedBaseline(bool last) const override {
        const auto& child = children_.front();
        if (auto b = child->placedBaseline(last)) return *b + child->frame().y - frame().y;
        return std::nullopt;
    }

protected:
    Size measure(const Proposal& p) override {
        const Size inner = children_.front()->sizeThatFits(
            {shrink(p.width, insets_.horizontal()), shrink(p.height, insets_.vertical())});
        return {inner.width + insets_.horizontal(), inner.height + insets_.vertical()};
    }
    void layout(const Rect& f) override {
        children_.front()->place({f.x + insets_.leading, f.y + insets_.top,
                                  std::max(0.0, f.width - insets_.horizontal()),
                                  std::max(0.0, f.height - insets_.vertical())});
    }

private:
    EdgeInsets insets_;
};

// Places one child aligned inside its own frame; the frame's size rule is the subclass's.
class AligningView : public View {
public:
    AligningView(ViewPtr child, Alignment alignment) : alignment_(alignment) {
        children_.push_back(std::move(child));
    }

    std::optional<double> placedBaseline(bool last) const override {
        const auto& child = children_.front();
        if (auto b = child->placedBaseline(last)) return *b + child->frame().y - frame().y;
        return std::nullopt;
    }

protected:
    // What the child is offered when the frame is offered `outer`. Subclasses use it in measure(),
    // and layout() applies it again to the final frame, where the child keeps the size it answers
    // and is not stretched.
    virtual Proposal childProposal(const Proposal& outer) const = 0;

    void layout(const Rect& f) override {
        const auto& child = children_.front();
        const Size cs = child->sizeThatFits(childProposal(Proposal::of(f.size())));
        child->place({f.x + alignedOffset(alignment_.horizontal, f.width, cs.width),
                      f.y + alignedOffset(alignment_.vertical, f.height, cs.height), cs.width, cs.height});
    }

    Alignment alignment_;
};

class FixedFrameView final : public AligningView {
public:
    FixedFrameView(ViewPtr child, std::optional<double> w, std::optional<double> h, Alignment a)
        : AligningView(std::move(child), a), width_(w), height_(h) {}

protected:
    Proposal childProposal(const Proposal& p) const override {
        return {width_ ? width_ : p.width, height_ ? height_ : p.height};
    }
    Size measure(const Proposal& p) override {
        const Size cs = children_.front()->sizeThatFits(childProposal(p));
        return {width_.value_or(cs.width), height_.value_or(cs.height)};
    }

private:
    std::optional<double> width_, height_;
};

class FlexFrameView final : public AligningView {
public:
    FlexFrameView(ViewPtr child, FlexFrame limits)
        : AligningView(std::move(child), limits.alignment), l_(limits) {}

protected:
    // The minimum is applied last, so it wins if it is above the maximum. An absent proposal stays
    // absent, which leaves the child its ideal size.
    static std::optional<double> clampProposal(std::optional<double> v, std::optional<double> lo,
                                               std::optional<double> hi) {
        if (!v) return v;
        double r = *v;
        if (hi) r = std::min(r, *hi);
        if (lo) r = std::max(r, *lo);
        return r;
    }
    // The child's size stands in for a missing limit. With only a maximum of 300 and a child of
    // 80, an offer of 500 gives 300 and one of 50 gives 80. With only a minimum of 100, the offer
    // of 500 gives 100: such a frame does not grow with the offer.
    static double resolve(std::optional<double> proposed, double child, std::optional<double> lo,
                          std::optional<double> hi) {
        if (!lo && !hi) return child;
        const double base = proposed.value_or(child);
        return std::max(lo.value_or(child), std::min(hi.value_or(child), base));
    }
    Proposal childProposal(const Proposal& p) const override {
        return {clampProposal(p.width, l_.minWidth, l_.maxWidth),
                clampProposal(p.height, l_.minHeight, l_.maxHeight)};
    }
    Size measure(const Proposal& p) override {
        const Size cs = children_.front()->sizeThatFits(childProposal(p));
        return {resolve(p.width, cs.width, l_.minWidth, l_.maxWidth),
                resolve(p.height, cs.height, l_.minHeight, l_.maxHeight)};
    }

private:
    FlexFrame l_;
};

// children_: {behind, content}.
class BackgroundView final : public View {
public:
    BackgroundView(ViewPtr content, ViewPtr behind) {
        // Child order is drawing order, so the backdrop goes in first; hitTest() walks backwards
        // and asks the content first.
        children_.push_back(std::move(behind));
        children_.push_back(std::move(content));
    }
    std::optional<double> placedBaseline(bool last) const override {
        const auto& c = children_[1];
        if (auto b = c->placedBaseline(last)) return *b + c->frame().y - frame().y;
        return std::nullopt;
    }

protected:
    Size measure(const Proposal& p) override { return children_[1]->sizeThatFits(p); }
    void layout(const Rect& f) override {
        children_[1]->place(f);
        children_[0]->sizeThatFits(Proposal::of(f.size()));
        children_[0]->place(f);
    }
};

// children_: {content, above}.
class OverlayView final : public View {
public:
    OverlayView(ViewPtr content, ViewPtr above, Alignment a) : alignment_(a) {
        children_.push_back(std::move(content));
        children_.push_back(std::move(above));
    }
    std::optional<double> placedBaseline(bool last) const override {
        const auto& c = children_[0];
        if (auto b = c->placedBaseline(last)) return *b + c->frame().y - frame().y;
        return std::nullopt;
    }

protected:
    Size measure(const Proposal& p) override { return children_[0]->sizeThatFits(p); }
    void layout(const Rect& f) override {
        children_[0]->place(f);
        // The upper view is offered the content's frame but keeps the size it answers, so it may
        // reach past the content without changing the size of the whole.
        const Size s = children_[1]->sizeThatFits(Proposal::of(f.size()));
        children_[1]->place({f.x + alignedOffset(alignment_.horizontal, f.width, s.width),
                             f.y + alignedOffset(alignment_.vertical, f.height, s.height), s.width,
                             s.height});
    }

private:
    Alignment alignment_;
};

// A wrapper that changes only the environment, the drawing or the proposal of its one child.
class PassView : public View {
public:
    explicit PassView(ViewPtr child) { children_.push_back(std::move(child)); }
    std::optional<double> placedBaseline(bool last) const override {
        const auto& c = children_.front();
        if (auto b = c->placedBaseline(last)) return *b + c->frame().y - frame().y;
        return std::nullopt;
    }

protected:
    Size measure(const Proposal& p) override { return children_.front()->sizeThatFits(p); }
    void layout(const Rect& f) override { children_.front()->place(f); }
};

class ForegroundView final : public PassView {
public:
    ForegroundView(ViewPtr child, Color c) : PassView(std::move(child)), color_(c) {}

protected:
    // Only the children get the color; this view's own environment stays as inherited. resolve()
    // runs from the outside in, so the innermost wrapper wins: foreground(red).foreground(blue)
    // draws red.
    Environment childEnvironment(const Environment& e) const override {
        Environment r = e;
        r.foreground = color_;
        return r;
    }

private:
    Color color_;
};

class DisabledView final : public PassView {
public:
    DisabledView(ViewPtr child, bool disabled) : PassView(std::move(child)), disabled_(disabled) {}

protected:
    Environment childEnvironment(const Environment& e) const override {
        Environment r = e;
        // The flag is only turned off here, so disabled(false) inside a disabled view does not
        // enable it again.
        if (disabled_) r.enabled = false;
        return r;
    }

private:
    bool disabled_;
};

class OpacityView final : public PassView {
public:
    OpacityView(ViewPtr child, double opacity) : PassView(std::move(child)), opacity_(opacity) {}

    // Overrides draw(), not drawContent(), because the children must be inside the group as well.
    // Drawn as one picture and faded once, overlapping children at 0.5 do not show through each
    // other. Hit testing is not affected: a view at 0 can still take clicks.
    void draw(cairo_t* cr) const override {
        if (opacity_ >= 1) {
            PassView::draw(cr);
            return;
        }
        cairo_push_group(cr);
        PassView::draw(cr);
        cairo_pop_group_to_source(cr);
        cairo_paint_with_alpha(cr, opacity_);
    }

private:
    double opacity_;
};

class FixedSizeView final : public PassView {
public:
    FixedSizeView(ViewPtr child, bool h, bool v) : PassView(std::move(child)), h_(h), v_(v) {}

protected:
    Proposal adjust(const Proposal& p) const {
        return {h_ ? std::nullopt : p.width, v_ ? std::nullopt : p.height};
    }
    Size measure(const Proposal& p) override { return children_.front()->sizeThatFits(adjust(p)); }
    void layout(const Rect& f) override {
        const Size s = children_.front()->sizeThatFits(adjust(Proposal::of(f.size())));
        // On a fixed axis the child keeps its ideal size: in a frame 50 wide, a child that answers
        // 80 is placed 80 wide and passes the edge.
        children_.front()->place({f.x, f.y, h_ ? s.width : f.width, v_ ? s.height : f.height});
    }

private:
    bool h_, v_;
};

}  // namespace

// Measuring and placing ask the same question repeatedly, and an answer may take a walk through
// the subtree, so answers are kept. Nothing drops them later: measure() must not depend on
// anything that changes after the first call, or old sizes come back.
Size View::sizeThatFits(const Proposal& proposal) {
    for (const auto& [p, s] : measured_) {
        if (p == proposal) return s;
    }
    const Size s = measure(proposal);
    measured_.emplace_back(proposal, s);
    return s;
}

void View::place(const Rect& frame) {
    frame_ = frame;
    layout(frame);
}

// Overwrites the frames of the whole subtree, so it belongs before the final placement; called
// later, it would leave the views near the origin.
double View::baseline(bool last, Size size) {
    // A trial placement at the origin; the parent places the view for real afterwards.
    place({0, 0, size.width, size.height});
    return placedBaseline(last).value_or(size.height);
}

// Takes the first answer in child order, or from the end for the last baseline; the positions are
// not compared. A view with no children and no override answers nothing.
std::optional<double> View::placedBaseline(bool last) const {
    auto visit = [&](const ViewPtr& child) -> std::optional<double> {
        if (auto b = child->placedBaseline(last)) return *b + child->frame().y - frame_.y;
        return std::nullopt;
    };
    if (last) {
        for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
            if (auto b = visit(*it)) return b;
        }
    } else {
        for (const auto& child : children_) {
            if (auto b = visit(child)) return b;
        }
    }
    return std::nullopt;
}

void View::resolve(const Environment& environment) {
    environment_ = environment;
    const Environment inner = childEnvironment(environment);
    for (auto& child : children_) child->resolve(inner);
}

void View::draw(cairo_t* cr) const {
    drawContent(cr);
    for (const auto& child : children_) child->draw(cr);
}

View* View::hitTest(Point p) {
    // Children are asked from last to first, the reverse of drawing, so the one on top wins. They
    // come before the check of this view's own frame, which lets a child that reaches past its
    // parent still take clicks.
    for (auto it = children_.rbegin(); it != children_.rend(); ++it) {
        if (View* hit = (*it)->hitTest(p)) return hit;
    }
    if (takesClicks() && frame_.contains(p)) return this;
    return nullptr;
}

// shared_from_this() needs a shared_ptr owner, so this and the modifiers cannot be called in a
// constructor. id() before padding() names the inner view, after it the wrapper.
ViewPtr View::id(std::string identifier) {
    identifier_ = std::move(identifier);
    return shared_from_this();
}

ViewPtr View::accessibility(std::string label, unsigned traits) {
    accessibilityLabel_ = std::move(label);
    // Traits add up over calls, while a new label replaces the old one.
    traits_ |= traits;
    return shared_from_this();
}

ViewPtr View::accessibilityTraits(unsigned traits) {
    traits_ |= traits;
    return shared_from_this();
}

ViewPtr View::padding(double all) {
    return padding(EdgeInsets::all(all));
}

ViewPtr View::padding(EdgeInsets insets) {
    return std::make_shared<PaddingView>(shared_from_this(), insets);
}

ViewPtr View::frame(std::optional<double> width, std::optional<double> height, Alignment alignment) {
    return std::make_shared<FixedFrameView>(shared_from_this(), width, height, alignment);
}

ViewPtr View::frame(FlexFrame limits) {
    return std::make_shared<FlexFrameView>(shared_from_this(), limits);
}

ViewPtr View::background(ViewPtr view) {
    return std::make_shared<BackgroundView>(shared_from_this(), std::move(view));
}

ViewPtr View::background(Shape shape, Color fill) {
    return background(ShapeView::fill(shape, fill));
}

ViewPtr View::overlay(ViewPtr view, Alignment alignment) {
    return std::make_shared<OverlayView>(shared_from_this(), std::move(view), alignment);
}

ViewPtr View::foreground(Color color) {
    return std::make_shared<ForegroundView>(shared_from_this(), color);
}

ViewPtr View::opacity(double value) {
    return std::make_shared<OpacityView>(shared_from_this(), value);
}

ViewPtr View::disabled(bool isDisabled) {
    return std::make_shared<DisabledView>(shared_from_this(), isDisabled);
}

ViewPtr View::fixedSize(bool horizontal, bool vertical) {
    return std::make_shared<FixedSizeView>(shared_from_this(), horizontal, vertical);
}

ViewPtr ShapeView::fill(Shape shape, Color color) {
    auto v = std::make_shared<ShapeView>();
    v->shape_ = shape;
    v->color_ = color;
    return v;
}

ViewPtr ShapeView::strokeBorder(Shape shape, Color color, StrokeStyle style) {
    auto v = std::make_shared<ShapeView>();
    v->shape_ = shape;
    v->color_ = color;
    v->stroke_ = std::move(style);
    return v;
}

Size ShapeView::measure(const Proposal& p) {
    // Shapes fill what they are offered; with nothing offered they are small.
    return {p.width.value_or(10), p.height.value_or(10)};
}

void ShapeView::drawContent(cairo_t* cr) const {
    cairo_save(cr);
    // The current path is not part of what cairo_save() keeps, so points left by earlier drawing
    // must be cleared or they would be painted too.
    cairo_new_path(cr);
    setSource(cr, color_);
    if (stroke_) {
        const double inset = stroke_->lineWidth / 2;
        Shape inner = shape_;
        if (inner.kind == Shape::Kind::roundedRectangle)
            inner.cornerRadius = std::max(0.0, inner.cornerRadius - inset);
        inner.addPath(cr, frame().insetBy(inset, inset));
        applyStroke(cr, *stroke_);
        cairo_stroke(cr);
    } else {
        shape_.addPath(cr, frame());
        cairo_fill(cr);
    }
    cairo_restore(cr);
}

ViewPtr EmptyView::make() {
    return std::make_shared<EmptyView>();
}

// With duplicates the first in child order wins, a parent before its children; in a background
// wrapper the backdrop is searched before the content.
View* findView(View* root, const std::string& identifier) {
    if (!root) return nullptr;
    if (root->identifier() == identifier) return root;
    for (const auto& child : root->children()) {
        if (View* found = findView(child.get(), identifier)) return found;
    }
    return nullptr;
}

// `view` is compared as an address and not read, so the question can be asked of a view that may
// have left the tree.
bool findView(View* root, const View* view) {
    if (!root) return false;
    if (root == view) return true;
    for (const auto& child : root->children()) {
        if (findView(child.get(), view)) return true;
    }
    return false;
}

std::vector<View*> findViews(View* root, const std::string& identifier) {
    std::vector<View*> found;
    // A std::function, so that the lambda can call itself by name. The pointers collected do not
    // own the views and hold only as long as the tree does.
    std::function<void(View*)> visit = [&](View* v) {
        if (v->identifier() == identifier) found.push_back(v);
        for (const auto& child : v->children()) visit(child.get());
    };
    if (root) visit(root);
    return found;
}

}  // namespace platform::ui
