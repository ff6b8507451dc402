/*
 * Pins down the sizes and frames that stacks, flexible frames, padding and text produce for given
 * proposals. Most tests first ask a container for its size and then place it, the order
 * Scene::update uses, and read the frames the children received. Blocks of fixed size make those
 * numbers exact, while the text tests compare measurements with each other, as glyph sizes depend
 * on the fonts installed.
 */
#include <gtest/gtest.h>

#include "platform/ui/Stack.h"
#include "platform/ui/Text.h"

namespace platform::ui {
namespace {

class Block : public View {
public:
    explicit Block(Size s) : size_(s) {}

protected:
    // Ignores the proposal, so whatever differs from this size in a test comes from the container
    // around the block.
    Size measure(const Proposal&) override { return size_; }

private:
    Size size_;
};

ViewPtr block(double w, double h) {
    return std::make_shared<Block>(Size{w, h});
}

TEST(LayoutTest, HorizontalStackGivesTheRestToSpacersAndOpenFrames) {
    auto left = block(100, 20);
    auto right = block(50, 30);
    auto row = HStack({left, Spacer::make(), right}, VerticalAlignment::center, 10);
    EXPECT_EQ(row->sizeThatFits({400.0, 100.0}).width, 400);
    row->place({0, 0, 400, 30});
    // The row is 30 high, so the block of 20 is centred at (30 - 20) / 2 = 5. The spacer takes the
    // free width, which pushes the other block to 400 - 50 = 350.
    EXPECT_EQ(left->frame(), (Rect{0, 5, 100, 20}));
    EXPECT_EQ(right->frame(), (Rect{350, 0, 50, 30}));

    auto fill = block(10, 10)->frame(FlexFrame{.maxWidth = infinity});
    auto fixed = block(300, 10)->frame(300, std::nullopt);
    auto columns = HStack({fixed, fill}, VerticalAlignment::top, 18);
    columns->sizeThatFits({800.0, 100.0});
    columns->place({0, 0, 800, 100});
    EXPECT_EQ(fixed->frame(), (Rect{0, 0, 300, 10}));
    // The open frame gets what the fixed one and the gap leave: 800 - 300 - 18 = 482, starting at
    // 318. Its height stays 10, as only its width may grow.
    EXPECT_EQ(fill->frame(), (Rect{318, 0, 482, 10}));
}

TEST(LayoutTest, VerticalStackSharesHeightBetweenGrowingChildren) {
    auto a = block(10, 10)->frame(FlexFrame{.maxWidth = infinity, .maxHeight = infinity});
    auto b = block(10, 10)->frame(FlexFrame{.maxWidth = infinity, .maxHeight = infinity});
    auto column = VStack({a, b}, HorizontalAlignment::center, 14);
    column->sizeThatFits({300.0, 414.0});
    column->place({0, 0, 300, 414});
    // Both children can grow without limit, so they split what the gap leaves: (414 - 14) / 2 =
    // 200 each.
    EXPECT_EQ(a->frame(), (Rect{0, 0, 300, 200}));
    EXPECT_EQ(b->frame(), (Rect{0, 214, 300, 200}));
}

TEST(LayoutTest, PaddingFramesAndAlignment) {
    auto inner = block(40, 20);
    // The four different insets reveal a mixed-up side: leading 2 and trailing 4 widen 40 to 46,
    // top 1 and bottom 3 raise 20 to 24.
    auto padded = inner->padding(EdgeInsets{1, 2, 3, 4});
    EXPECT_EQ(padded->sizeThatFits(Proposal::unspecified()), (Size{46, 24}));

    auto placed = block(40, 20);
    auto framed =
        placed->frame(FlexFrame{.minWidth = 100, .maxWidth = infinity, .alignment = Alignment::topLeading()});
    // The minimum wins over a smaller proposal, so 60 becomes 100. The height has no bounds of its
    // own and stays the block's 20.
    EXPECT_EQ(framed->sizeThatFits({60.0, 50.0}), (Size{100, 20}));
    EXPECT_EQ(framed->sizeThatFits({500.0, 50.0}), (Size{500, 20}));
    EXPECT_EQ(framed->sizeThatFits(Proposal::unspecified()), (Size{100, 20}));
    framed->place({0, 0, 500, 80});
    // The frame fills all 500 points, but the block inside keeps its own size and sits in the
    // top-left corner.
    EXPECT_EQ(placed->frame(), (Rect{0, 0, 40, 20}));
}

TEST(LayoutTest, TextWrapsToTheProposedWidthOrStaysOnOneLineWithAnEllipsis) {
    const std::string sentence = "So the plan for next week is to build the recorder and wire in the model.";
    auto wrapping = Text::make(sentence, Font::rounded(14, FontWeight::medium));
    const Size ideal = wrapping->sizeThatFits(Proposal::unspecified());
    const Size narrow = wrapping->sizeThatFits({ideal.width / 3, std::nullopt});
    EXPECT_LE(narrow.width, ideal.width / 3 + 0.5);
    // Allows for the font's line spacing while still requiring clearly more than two lines' worth
    // of height.
    EXPECT_GT(narrow.height, ideal.height * 2.5);

    auto oneLine = Text::make(sentence, Font::rounded(14, FontWeight::medium))->lineLimit(1);
    const Size cut = oneLine->sizeThatFits({ideal.width / 3, std::nullopt});
    // A cut text takes the full proposed width, not the width of the glyphs that remain.
    EXPECT_DOUBLE_EQ(cut.width, ideal.width / 3);
    EXPECT_DOUBLE_EQ(cut.height, ideal.height);
    // Truncation and line count are asked for only after placing, as they describe the placed
    // text.
    oneLine->place({0, 0, cut.width, cut.height});
    EXPECT_TRUE(oneLine->isTruncated());
    EXPECT_EQ(oneLine->placedLineCount(), 1);
}

TEST(LayoutTest, BaselineAlignedRowLinesUpTextsOfDifferentSizes) {
    auto big = Text::make("44", Font::rounded(44, FontWeight::heavy));
    auto small = Text::make("ms", Font::rounded(17, FontWeight::bold));
    auto row = HStack({big, small}, VerticalAlignment::lastTextBaseline, 4);
    const Size s = row->sizeThatFits(Proposal::unspecified());
    row->place({0, 0, s.width, s.height});
    // The baseline is measured from the top of the text's own frame, so the frame's y is added
    // before the two are compared.
    const double bigBaseline = big->frame().y + *big->placedBaseline(true);
    const double smallBaseline = small->frame().y + *small->placedBaseline(true);
    EXPECT_NEAR(bigBaseline, smallBaseline, 0.01);
    // Rules out a row that merely aligns the tops: the smaller text has to sit lower to share the
    // baseline.
    EXPECT_GT(small->frame().y, big->frame().y);
}

}  // namespace
}  // namespace platform::ui
