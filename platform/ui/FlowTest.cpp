/*
 * Checks how Flow breaks a row of children into lines and how those lines turn into sizes and
 * frames. A table drives the bare arrangement function with plain sizes, so the numbers can be
 * followed without any views. The later tests go through sizeThatFits and place with fixed-size
 * blocks, which shows that measuring and placing agree with the arrangement.
 */
#include "platform/ui/Flow.h"

#include <gtest/gtest.h>

#include "platform/ui/Stack.h"

namespace platform::ui {
namespace {

// A view of a fixed ideal size, like a chip.
class Block : public View {
public:
    explicit Block(Size s) : size_(s) {}

protected:
    Size measure(const Proposal&) override { return size_; }

private:
    Size size_;
};

ViewPtr block(double w, double h) {
    return std::make_shared<Block>(Size{w, h});
}

TEST(FlowTest, BreaksLinesWhereTheNextChildWouldPassTheEdge) {
    struct Case {
        const char* name;
        std::vector<Size> sizes;
        double width;
        std::vector<Point> origins;
        double usedWidth;
        double height;
    };
    // With a gap of 6 the children start at 0, 86 and 182 and end at 80, 176 and 282, so the
    // widths 175, 176 and 282 below probe the exact edges.
    const std::vector<Size> three = {{80, 24}, {90, 24}, {100, 24}};
    const Case cases[] = {
        {"no children", {}, 100, {}, 0, 0},
        {"unlimited width keeps one line", three, infinity, {{0, 0}, {86, 0}, {182, 0}}, 282, 24},
        {"third child wraps", three, 180, {{0, 0}, {86, 0}, {0, 30}}, 176, 54},
        {"child ending exactly at the edge stays", three, 176, {{0, 0}, {86, 0}, {0, 30}}, 176, 54},
        {"one point less wraps it", three, 175, {{0, 0}, {0, 30}, {0, 60}}, 100, 84},
        {"all fit exactly", three, 282, {{0, 0}, {86, 0}, {182, 0}}, 282, 24},
        {"wide child overruns its own line", {{300, 20}, {40, 20}}, 100, {{0, 0}, {0, 26}}, 300, 46},
        {"each line as high as its tallest child",
         {{50, 10}, {50, 30}, {50, 20}},
         110,
         {{0, 0}, {56, 0}, {0, 36}},
         106,
         56},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto a = Flow::arrange(c.sizes, c.width, 6);
        // Stops the test on a count mismatch, because the loop below indexes both lists by the
        // expected count.
        ASSERT_EQ(a.origins.size(), c.origins.size());
        for (std::size_t i = 0; i < c.origins.size(); ++i) {
            EXPECT_EQ(a.origins[i], c.origins[i]) << "child " << i;
        }
        EXPECT_DOUBLE_EQ(a.width, c.usedWidth);
        EXPECT_DOUBLE_EQ(a.height, c.height);
    }
}

TEST(FlowTest, MeasuresForTheProposedWidthAndPlacesChildrenAtTheirIdealSizes) {
    auto flow = Flow::make({block(80, 24), block(90, 24), block(100, 24)}, 6);
    EXPECT_EQ(flow->sizeThatFits(Proposal::unspecified()), (Size{282, 24}));
    // The proposed height of 10 does not limit the result: two lines of 24 with a gap of 6 need
    // 54.
    EXPECT_EQ(flow->sizeThatFits({180.0, 10.0}), (Size{176, 54}));

    // Frames include the origin passed in, so the second child lands at 10 + 86 = 96 and the third
    // at 20 + 30 = 50.
    flow->place({10, 20, 180, 54});
    EXPECT_EQ(flow->children()[0]->frame(), (Rect{10, 20, 80, 24}));
    EXPECT_EQ(flow->children()[1]->frame(), (Rect{96, 20, 90, 24}));
    EXPECT_EQ(flow->children()[2]->frame(), (Rect{10, 50, 100, 24}));
}

TEST(FlowTest, AnEmptyFlowNeedsNoRoom) {
    auto flow = Flow::make({}, 6);
    EXPECT_EQ(flow->sizeThatFits({200.0, 200.0}), (Size{0, 0}));
}

}  // namespace
}  // namespace platform::ui
