#pragma once

#include <memory>
#include <string>

#include "platform/ui/View.h"

namespace platform::ui {

// A vertical scroll view without scroll bars. It takes the room it is offered and shows its
// content at its ideal height, moved by the offset the scene keeps under `key`.
class ScrollView : public View {
public:
    static std::shared_ptr<ScrollView> make(ViewPtr content, std::string key);

    const std::string& key() const { return key_; }
    // How far the content can move: its height less the visible height, at least 0.
    double maximumOffset() const { return maximumOffset_; }

    void draw(cairo_t* cr) const override;
    View* hitTest(Point p) override;

protected:
    Size measure(const Proposal& proposal) override;
    void layout(const Rect& frame) override;

private:
    std::string key_;
    double maximumOffset_ = 0;
};

}  // namespace platform::ui
