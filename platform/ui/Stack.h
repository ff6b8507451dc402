#pragma once

#include <memory>
#include <vector>

#include "platform/ui/View.h"

namespace platform::ui {

// The gap a stack leaves between its children when none is given.
inline constexpr double kDefaultSpacing = 8;

// Children in a row (horizontal) or a column (vertical). The room along the axis is shared out the
// way people expect from declarative layouts: the least flexible children are asked first, each
// offered an equal share of what is left, so rigid texts keep their size and spacers and
// open-ended frames take the rest.
class Stack : public View {
public:
    static std::shared_ptr<Stack> horizontal(std::vector<ViewPtr> children, VerticalAlignment alignment,
                                             double spacing = kDefaultSpacing);
    static std::shared_ptr<Stack> vertical(std::vector<ViewPtr> children, HorizontalAlignment alignment,
                                           double spacing = kDefaultSpacing);

    Axis axis() const { return axis_; }

protected:
    Size measure(const Proposal& proposal) override;
    void layout(const Rect& frame) override;

private:
    double mainOf(Size s) const { return axis_ == Axis::horizontal ? s.width : s.height; }
    double crossOf(Size s) const { return axis_ == Axis::horizontal ? s.height : s.width; }
    Proposal proposal(std::optional<double> main, std::optional<double> cross) const;
    std::vector<Size> allocate(const Proposal& p);
    bool alignsBaselines() const;

    Axis axis_ = Axis::vertical;
    HorizontalAlignment horizontal_ = HorizontalAlignment::center;
    VerticalAlignment vertical_ = VerticalAlignment::center;
    double spacing_ = kDefaultSpacing;
};

// Children on top of each other, aligned in the largest one's frame.
class ZStack : public View {
public:
    static std::shared_ptr<ZStack> make(std::vector<ViewPtr> children,
                                        Alignment alignment = Alignment::center());

protected:
    Size measure(const Proposal& proposal) override;
    void layout(const Rect& frame) override;

private:
    Alignment alignment_;
};

// Flexible room along its stack's axis, never shorter than its minimum.
class Spacer : public View {
public:
    static ViewPtr make(double minLength = 0);

    void setAxis(Axis axis) { axis_ = axis; }

protected:
    Size measure(const Proposal& proposal) override;

private:
    Axis axis_ = Axis::horizontal;
    double minLength_ = 0;
};

// Convenience spellings, as the pages read best.
inline std::shared_ptr<Stack> HStack(std::vector<ViewPtr> children,
                                     VerticalAlignment alignment = VerticalAlignment::center,
                                     double spacing = kDefaultSpacing) {
    return Stack::horizontal(std::move(children), alignment, spacing);
}
inline std::shared_ptr<Stack> VStack(std::vector<ViewPtr> children,
                                     HorizontalAlignment alignment = HorizontalAlignment::center,
                                     double spacing = kDefaultSpacing) {
    return Stack::vertical(std::move(children), alignment, spacing);
}

}  // namespace platform::ui
