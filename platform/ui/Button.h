#pragma once

#include <functional>
#include <memory>

#include "platform/ui/View.h"

namespace platform::ui {

// A clickable view with no look of its own: its label is what it shows, and a click anywhere in
// its hit shape runs the action. Inside a disabled view it ignores clicks and, when asked, draws
// at reduced opacity.
class Button : public View {
public:
    static std::shared_ptr<Button> make(ViewPtr label, std::function<void()> action,
                                        Shape hitShape = Shape::rectangle());

    // Opacity while disabled; 1 keeps the label as it is.
    std::shared_ptr<Button> disabledOpacity(double opacity);

    bool isEnabled() const { return environment().enabled; }
    bool takesClicks() const override { return isEnabled() && static_cast<bool>(action_); }
    void click() override;
    View* hitTest(Point p) override;
    void draw(cairo_t* cr) const override;

protected:
    Size measure(const Proposal& proposal) override { return children_.front()->sizeThatFits(proposal); }
    void layout(const Rect& frame) override { children_.front()->place(frame); }

private:
    std::function<void()> action_;
    Shape hitShape_;
    double disabledOpacity_ = 1;
};

}  // namespace platform::ui
