#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/ui/Color.h"
#include "platform/ui/Geometry.h"
#include "platform/ui/Shape.h"

typedef struct _cairo cairo_t;

namespace platform::ui {

class Scene;
class View;
using ViewPtr = std::shared_ptr<View>;

// What a view inherits from the views around it.
struct Environment {
    Color foreground = Color::rgb(0, 0, 0);
    bool enabled = true;
    Appearance appearance = Appearance::light;
    Scene* scene = nullptr;
};

// What assistive technology is told about a view, and what tests read back.
enum AccessibilityTrait : unsigned {
    traitNone = 0,
    traitButton = 1u << 0,
    traitSelected = 1u << 1,
    traitHidden = 1u << 2,
};

// Limits of a flexible frame; an absent limit follows the child.
struct FlexFrame {
    std::optional<double> minWidth;
    std::optional<double> maxWidth;
    std::optional<double> minHeight;
    std::optional<double> maxHeight;
    Alignment alignment = Alignment::center();
};

// A node of the view tree. A tree is built by the owner's body function, then measured (a view
// answers the size it wants for a proposal), placed (it is given its frame and places its
// children), and drawn. Trees are rebuilt whenever state changes, so views keep no state of their
// own beyond what one layout needs; what lives longer (focus, caret, scroll offsets) is the scene's.
class View : public std::enable_shared_from_this<View> {
public:
    View() = default;
    virtual ~View() = default;
    View(const View&) = delete;
    View& operator=(const View&) = delete;

    // The size this view takes for `proposal`. Answers are remembered for the life of the tree.
    Size sizeThatFits(const Proposal& proposal);
    // Gives the view its frame, in the coordinates of the scene, and places its children.
    void place(const Rect& frame);
    const Rect& frame() const { return frame_; }

    // Distance from the top of the view to its first or last text baseline when it has the size
    // `size`; views without text answer their bottom edge.
    double baseline(bool last, Size size);
    // The same for the frame the view was last placed in; nothing when it holds no text.
    virtual std::optional<double> placedBaseline(bool last) const;

    // Hands the inherited environment down the tree; the scene calls it after each rebuild.
    void resolve(const Environment& environment);
    const Environment& environment() const { return environment_; }

    virtual void draw(cairo_t* cr) const;

    // The innermost view at `p` that reacts to a click, or nothing.
    virtual View* hitTest(Point p);
    virtual bool takesClicks() const { return false; }
    virtual void click() {}

    const std::vector<ViewPtr>& children() const { return children_; }

    // A name that tests and the scene use to find the view again after a rebuild.
    const std::string& identifier() const { return identifier_; }
    ViewPtr id(std::string identifier);
    const std::string& accessibilityLabel() const { return accessibilityLabel_; }
    unsigned accessibilityTraits() const { return traits_; }
    ViewPtr accessibility(std::string label, unsigned traits = traitNone);
    ViewPtr accessibilityTraits(unsigned traits);

    // Modifiers: each wraps this view in a new one and returns the wrapper.
    ViewPtr padding(double all);
    ViewPtr padding(EdgeInsets insets);
    ViewPtr frame(std::optional<double> width, std::optional<double> height,
                  Alignment alignment = Alignment::center());
    ViewPtr frame(FlexFrame limits);
    ViewPtr background(ViewPtr view);
    ViewPtr background(Shape shape, Color fill);
    ViewPtr overlay(ViewPtr view, Alignment alignment = Alignment::center());
    ViewPtr foreground(Color color);
    ViewPtr opacity(double value);
    ViewPtr disabled(bool isDisabled);
    // Proposes nothing (the ideal size) along the chosen axes.
    ViewPtr fixedSize(bool horizontal = true, bool vertical = true);

protected:
    virtual Size measure(const Proposal& proposal) = 0;
    // Places the children inside `frame` (already stored).
    virtual void layout(const Rect& frame) { (void)frame; }
    // Draws what the view itself shows; children are drawn afterwards, on top.
    virtual void drawContent(cairo_t* cr) const { (void)cr; }
    virtual Environment childEnvironment(const Environment& inherited) const { return inherited; }

    std::vector<ViewPtr> children_;

private:
    Rect frame_;
    Environment environment_;
    std::vector<std::pair<Proposal, Size>> measured_;
    std::string identifier_;
    std::string accessibilityLabel_;
    unsigned traits_ = traitNone;
};

// A view that shows a shape, filled or stroked; it takes whatever size it is offered.
class ShapeView : public View {
public:
    static ViewPtr fill(Shape shape, Color color);
    // Strokes the outline inside the view's bounds, so the line does not spill past them.
    static ViewPtr strokeBorder(Shape shape, Color color, StrokeStyle style);

protected:
    Size measure(const Proposal& proposal) override;
    void drawContent(cairo_t* cr) const override;

private:
    Shape shape_;
    Color color_;
    std::optional<StrokeStyle> stroke_;
};

// Nothing at all; takes no room.
class EmptyView : public View {
public:
    static ViewPtr make();

protected:
    Size measure(const Proposal&) override { return {}; }
};

// Finds the first view in the tree (depth first) with the identifier.
View* findView(View* root, const std::string& identifier);
// Whether `view` is `root` or inside it.
bool findView(View* root, const View* view);
// Every view in the tree with the identifier, depth first.
std::vector<View*> findViews(View* root, const std::string& identifier);

}  // namespace platform::ui
