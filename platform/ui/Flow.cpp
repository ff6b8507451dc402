#include "platform/ui/Flow.h"

#include <algorithm>

namespace platform::ui {

std::shared_ptr<Flow> Flow::make(std::vector<ViewPtr> children, double spacing) {
    auto f = std::make_shared<Flow>();
    for (auto& c : children) {
        if (c) f->children_.push_back(std::move(c));
    }
    f->spacing_ = spacing;
    return f;
}

Flow::Arrangement Flow::arrange(const std::vector<Size>& sizes, double width, double spacing) {
    Arrangement a;
    double x = 0, y = 0, lineHeight = 0;
    for (const Size& s : sizes) {
        // x already holds the gap after the previous child, so a child that ends exactly at the
        // edge stays on the line.
        if (x > 0 && width < x + s.width) {
            y += lineHeight + spacing;
            lineHeight = 0;
            x = 0;
        }
        a.origins.push_back({x, y});
        x += s.width + spacing;
        a.width = std::max(a.width, x - spacing);
        lineHeight = std::max(lineHeight, s.height);
    }
    a.height = y + lineHeight;
    return a;
}

std::vector<Size> Flow::idealSizes() {
    std::vector<Size> sizes;
    sizes.reserve(children_.size());
    for (auto& c : children_) sizes.push_back(c->sizeThatFits(Proposal::unspecified()));
    return sizes;
}

Size Flow::measure(const Proposal& p) {
    const Arrangement a = arrange(idealSizes(), p.width.value_or(infinity), spacing_);
    return {a.width, a.height};
}

void Flow::layout(const Rect& f) {
    const std::vector<Size> sizes = idealSizes();
    const Arrangement a = arrange(sizes, f.width, spacing_);
    for (std::size_t i = 0; i < children_.size(); ++i) {
        children_[i]->place({f.x + a.origins[i].x, f.y + a.origins[i].y, sizes[i].width, sizes[i].height});
    }
}

}  // namespace platform::ui
