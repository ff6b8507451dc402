#include "platform/ui/Button.h"

#include <cairo.h>

namespace platform::ui {

std::shared_ptr<Button> Button::make(ViewPtr label, std::function<void()> action, Shape hitShape) {
    auto b = std::make_shared<Button>();
    b->children_.push_back(std::move(label));
    b->action_ = std::move(action);
    b->hitShape_ = hitShape;
    b->accessibilityTraits(traitButton);
    return b;
}

std::shared_ptr<Button> Button::disabledOpacity(double opacity) {
    disabledOpacity_ = opacity;
    return std::static_pointer_cast<Button>(shared_from_this());
}

void Button::click() {
    if (takesClicks()) action_();
}

View* Button::hitTest(Point p) {
    if (View* inner = View::hitTest(p); inner && inner != this) return inner;
    if (takesClicks() && hitShape_.contains(frame(), p)) return this;
    return nullptr;
}

void Button::draw(cairo_t* cr) const {
    if (isEnabled() || disabledOpacity_ >= 1) {
        View::draw(cr);
        return;
    }
    cairo_push_group(cr);
    View::draw(cr);
    cairo_pop_group_to_source(cr);
    cairo_paint_with_alpha(cr, disabledOpacity_);
}

}  // namespace platform::ui
