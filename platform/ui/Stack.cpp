/*
 * Lays children out in a row, a column or on top of each other, with spacers as flexible gaps. A
 * stack's measuring and layout both go through allocate, which splits the length along the axis
 * and returns one size per child. Layout repeats the split with the final frame, as that may
 * differ from the proposal measured earlier. The axis helpers let one algorithm serve both
 * directions.
 */
#include "platform/ui/Stack.h"

#include <algorithm>
#include <numeric>

namespace platform::ui {

std::shared_ptr<Stack> Stack::horizontal(std::vector<ViewPtr> children, VerticalAlignment alignment,
                                         double spacing) {
    auto s = std::make_shared<Stack>();
    s->axis_ = Axis::horizontal;
    s->vertical_ = alignment;
    s->spacing_ = spacing;
    for (auto& c : children) {
        // Null children are dropped here, so they take no spacing and later code can use each
        // pointer unchecked.
        if (!c) continue;
        // Only direct children are recognised as spacers, and the axis is written into the shared
        // spacer itself. One spacer object therefore cannot serve a row and a column at once.
        if (auto* spacer = dynamic_cast<Spacer*>(c.get())) spacer->setAxis(Axis::horizontal);
        s->children_.push_back(std::move(c));
    }
    return s;
}

std::shared_ptr<Stack> Stack::vertical(std::vector<ViewPtr> children, HorizontalAlignment alignment,
                                       double spacing) {
    auto s = std::make_shared<Stack>();
    s->axis_ = Axis::vertical;
    s->horizontal_ = alignment;
    s->spacing_ = spacing;
    for (auto& c : children) {
        if (!c) continue;
        if (auto* spacer = dynamic_cast<Spacer*>(c.get())) spacer->setAxis(Axis::vertical);
        s->children_.push_back(std::move(c));
    }
    return s;
}

Proposal Stack::proposal(std::optional<double> main, std::optional<double> cross) const {
    return axis_ == Axis::horizontal ? Proposal{main, cross} : Proposal{cross, main};
}

// Columns never align baselines; they use the horizontal alignment instead.
bool Stack::alignsBaselines() const {
    return axis_ == Axis::horizontal && (vertical_ == VerticalAlignment::firstTextBaseline ||
                                         vertical_ == VerticalAlignment::lastTextBaseline);
}

// Returns sizes in child order, though the children are asked in order of flexibility. For width
// 300, spacing 8, fixed children of 50 and 90 and a spacer of at least 20, 284 remains after the
// gaps. The first is offered (284 - 20) / 2 = 132 and takes 50, the second is offered 214 and
// takes 90, and the spacer gets the last 144.
std::vector<Size> Stack::allocate(const Proposal& p) {
    const std::optional<double> main = axis_ == Axis::horizontal ? p.width : p.height;
    const std::optional<double> cross = axis_ == Axis::horizontal ? p.height : p.width;
    const std::size_t n = children_.size();
    std::vector<Size> sizes(n);
    // With no length to share out, each child takes its ideal length and a spacer its minimum.
    if (!main) {
        for (std::size_t i = 0; i < n; ++i)
            sizes[i] = children_[i]->sizeThatFits(proposal(std::nullopt, cross));
        return sizes;
    }
    const double spacing = spacing_ * static_cast<double>(n > 0 ? n - 1 : 0);
    double remaining = *main - spacing;
    // Spacers yield: every other child is offered its share first, with the spacers' minimum
    // lengths held back, and the spacers share what is left.
    std::vector<double> flexibility(n);
    std::vector<bool> spacer(n);
    std::size_t views = 0;
    double reserved = 0;
    for (std::size_t i = 0; i < n; ++i) {
        spacer[i] = dynamic_cast<Spacer*>(children_[i].get()) != nullptr;
        // Probing with 0 and with infinity gives the shortest and longest length a child accepts;
        // the difference is its flexibility.
        const double least = mainOf(children_[i]->sizeThatFits(proposal(0.0, cross)));
        if (spacer[i]) {
            reserved += least;
            continue;
        }
        ++views;
        const double most = mainOf(children_[i]->sizeThatFits(proposal(infinity, cross)));
        flexibility[i] = most - least;
    }
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    // Views come before spacers, the least flexible first, so what a rigid child leaves unused
    // raises the share of those after it. The stable sort keeps equal children in their given
    // order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (spacer[a] != spacer[b]) return !spacer[a];
        return flexibility[a] < flexibility[b];
    });
    std::size_t left = views;
    std::size_t spacersLeft = n - views;
    for (std::size_t i : order) {
        double share;
        if (!spacer[i]) {
            // Each counter covers only its own kind and drops after use, so neither divisor
            // reaches zero. Too little room gives a share of 0, not a negative one.
            share = std::max(0.0, (remaining - reserved) / static_cast<double>(left));
            --left;
        } else {
            // All views are settled by now, so the reserved lengths are part of what the spacers
            // divide.
            share = std::max(0.0, remaining / static_cast<double>(spacersLeft));
            --spacersLeft;
        }
        sizes[i] = children_[i]->sizeThatFits(proposal(share, cross));
        remaining -= mainOf(sizes[i]);
    }
    return sizes;
}

Size Stack::measure(const Proposal& p) {
    // The count is unsigned: taking 1 from an empty stack's size would wrap around in the spacing
    // sum.
    if (children_.empty()) return {};
    const std::vector<Size> sizes = allocate(p);
    double mainTotal = spacing_ * static_cast<double>(children_.size() - 1);
    double cross = 0;
    for (const Size& s : sizes) {
        mainTotal += mainOf(s);
        cross = std::max(cross, crossOf(s));
    }
    // Aligned baselines can need more height than the tallest child. Height 20 with baseline 15
    // beside height 30 with baseline 10 needs 15 above and 20 below, so 35.
    if (alignsBaselines()) {
        const bool last = vertical_ == VerticalAlignment::lastTextBaseline;
        double above = 0, below = 0;
        for (std::size_t i = 0; i < children_.size(); ++i) {
            const double b = children_[i]->baseline(last, sizes[i]);
            above = std::max(above, b);
            below = std::max(below, sizes[i].height - b);
        }
        cross = above + below;
    }
    return axis_ == Axis::horizontal ? Size{mainTotal, cross} : Size{cross, mainTotal};
}

void Stack::layout(const Rect& f) {
    if (children_.empty()) return;
    const std::vector<Size> sizes = allocate(Proposal::of(f.size()));
    std::vector<double> crossOffsets(children_.size());
    // The deepest baseline sets the common line, and each child moves down by its difference from
    // it. Baselines of 15 and 10 give offsets 0 and 5.
    if (alignsBaselines()) {
        const bool last = vertical_ == VerticalAlignment::lastTextBaseline;
        std::vector<double> baselines(children_.size());
        double above = 0;
        for (std::size_t i = 0; i < children_.size(); ++i) {
            baselines[i] = children_[i]->baseline(last, sizes[i]);
            above = std::max(above, baselines[i]);
        }
        for (std::size_t i = 0; i < children_.size(); ++i) crossOffsets[i] = above - baselines[i];
    } else {
        for (std::size_t i = 0; i < children_.size(); ++i) {
            crossOffsets[i] = axis_ == Axis::horizontal ? alignedOffset(vertical_, f.height, sizes[i].height)
                                                        : alignedOffset(horizontal_, f.width, sizes[i].width);
        }
    }
    // Children keep their allocated sizes and are packed from the start edge; room nobody took
    // stays at the end.
    double cursor = 0;
    for (std::size_t i = 0; i < children_.size(); ++i) {
        const Size s = sizes[i];
        if (axis_ == Axis::horizontal) {
            children_[i]->place({f.x + cursor, f.y + crossOffsets[i], s.width, s.height});
        } else {
            children_[i]->place({f.x + crossOffsets[i], f.y + cursor, s.width, s.height});
        }
        cursor += mainOf(s) + spacing_;
    }
}

std::shared_ptr<ZStack> ZStack::make(std::vector<ViewPtr> children, Alignment alignment) {
    auto z = std::make_shared<ZStack>();
    for (auto& c : children) {
        if (c) z->children_.push_back(std::move(c));
    }
    z->alignment_ = alignment;
    return z;
}

Size ZStack::measure(const Proposal& p) {
    Size size;
    for (auto& c : children_) {
        const Size s = c->sizeThatFits(p);
        size.width = std::max(size.width, s.width);
        size.height = std::max(size.height, s.height);
    }
    return size;
}

void ZStack::layout(const Rect& f) {
    for (auto& c : children_) {
        // Each child is offered the whole frame, not a share, and aligned by the size it chooses.
        const Size s = c->sizeThatFits(Proposal::of(f.size()));
        c->place({f.x + alignedOffset(alignment_.horizontal, f.width, s.width),
                  f.y + alignedOffset(alignment_.vertical, f.height, s.height), s.width, s.height});
    }
}

ViewPtr Spacer::make(double minLength) {
    auto s = std::make_shared<Spacer>();
    s->minLength_ = minLength;
    return s;
}

// The cross size is 0, so a spacer never makes its stack thicker. An open proposal yields the
// minimum length.
Size Spacer::measure(const Proposal& p) {
    const std::optional<double> main = axis_ == Axis::horizontal ? p.width : p.height;
    const double length = main ? std::max(minLength_, *main) : minLength_;
    return axis_ == Axis::horizontal ? Size{length, 0} : Size{0, length};
}

}  // namespace platform::ui
