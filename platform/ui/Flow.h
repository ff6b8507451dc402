#pragma once

#include <memory>
#include <vector>

#include "platform/ui/View.h"

namespace platform::ui {

// Children set from left to right at their ideal sizes; a child that would pass the right edge
// starts a new line. A child never wraps while it is the first on its line, so one wider than the
// room overruns the edge rather than leaving an empty line.
class Flow : public View {
public:
    static std::shared_ptr<Flow> make(std::vector<ViewPtr> children, double spacing);

    struct Arrangement {
        std::vector<Point> origins;  // one per child, relative to the flow's top-left corner
        double width = 0;            // of the widest line, without the gap after its last child
        double height = 0;
    };
    // Lines up children of the given sizes in `width` (infinity: all on one line).
    static Arrangement arrange(const std::vector<Size>& sizes, double width, double spacing);

    double spacing() const { return spacing_; }

protected:
    Size measure(const Proposal& proposal) override;
    void layout(const Rect& frame) override;

private:
    std::vector<Size> idealSizes();

    double spacing_ = 0;
};

}  // namespace platform::ui
