/*
 * Shows one child through a clipped window: layout proposes only a width, moves the child up by an
 * offset held in the scene, and drawing and hit testing both stop at the frame.
 */
#include "platform/ui/ScrollView.h"

#include <algorithm>

#include <cairo.h>

#include "platform/ui/Scene.h"

namespace platform::ui {

std::shared_ptr<ScrollView> ScrollView::make(ViewPtr content, std::string key) {
    auto s = std::make_shared<ScrollView>();
    s->children_.push_back(std::move(content));
    s->key_ = std::move(key);
    return s;
}

Size ScrollView::measure(const Proposal& p) {
    const Size content = children_.front()->sizeThatFits({p.width, std::nullopt});
    return {p.width.value_or(content.width), p.height.value_or(content.height)};
}

void ScrollView::layout(const Rect& f) {
    const Size content = children_.front()->sizeThatFits({f.width, std::nullopt});
    maximumOffset_ = std::max(0.0, content.height - f.height);
    double offset = 0;
    if (Scene* scene = environment().scene) {
        double& stored = scene->scrollOffset(key_);
        // Writing through the reference corrects the scene's copy too: content 500 high in a frame
        // of 200 moves at most 300, so a stored 350 becomes 300.
        stored = std::clamp(stored, 0.0, maximumOffset_);
        offset = stored;
    }
    children_.front()->place({f.x, f.y - offset, f.width, content.height});
}

void ScrollView::draw(cairo_t* cr) const {
    cairo_save(cr);
    cairo_rectangle(cr, frame().x, frame().y, frame().width, frame().height);
    cairo_clip(cr);
    View::draw(cr);
    cairo_restore(cr);
}

View* ScrollView::hitTest(Point p) {
    // The child's place may reach beyond the frame, and its clipped parts must not answer.
    if (!frame().contains(p)) return nullptr;
    return View::hitTest(p);
}

}  // namespace platform::ui
