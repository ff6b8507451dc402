#include "platform/ui/Scene.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/ui/Button.h"
#include "platform/ui/Image.h"
#include "platform/ui/ScrollView.h"
#include "platform/ui/Stack.h"
#include "platform/ui/Text.h"
#include "platform/ui/TextInput.h"
#include "testing/TemporaryDirectory.h"

namespace platform::ui {
namespace {

const Color kPage = Color::rgb(0.961, 0.945, 0.91);
const Color kInk = Color::rgb(0.114, 0.114, 0.122);

// A small page: a counter button in the top-left corner and a disabled one beside it.
struct Counter {
    int clicks = 0;
    int disabledClicks = 0;

    ViewPtr body(Appearance) {
        auto label = Text::make("Clicked " + std::to_string(clicks), Font::rounded(13, FontWeight::semibold))
                         ->padding(EdgeInsets::symmetric(16, 8))
                         ->background(Shape::capsule(), kInk);
        auto button = Button::make(
                          label, [this] { ++clicks; }, Shape::capsule())
                          ->id("count");
        auto off = Button::make(Text::make("Off", Font::rounded(13, FontWeight::semibold))->padding(8),
                                [this] { ++disabledClicks; })
                       ->disabledOpacity(0.4)
                       ->id("off");
        return HStack({button, off->disabled(true), Spacer::make()}, VerticalAlignment::top, 8)
            ->padding(20)
            ->frame(
                FlexFrame{.maxWidth = infinity, .maxHeight = infinity, .alignment = Alignment::topLeading()})
            ->background(Shape::rectangle(), kPage);
    }
};

TEST(SceneTest, ClicksRunTheActionOfTheViewUnderThePointerAndRebuild) {
    Counter counter;
    Scene scene([&](Appearance a) { return counter.body(a); }, {300, 200});
    View* button = findView(scene.root(), "count");
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(button->frame().x, 20);
    EXPECT_EQ(button->frame().y, 20);

    EXPECT_TRUE(scene.click("count"));
    EXPECT_EQ(counter.clicks, 1);
    // A press on the button released outside it is no click.
    const Point inside = findView(scene.root(), "count")->frame().center();
    scene.pointerDown(inside);
    scene.pointerUp({290, 190});
    EXPECT_EQ(counter.clicks, 1);
    // The rebuilt tree shows the new count.
    auto* text = dynamic_cast<Text*>(
        findView(scene.root(), "count")->children().front()->children()[1]->children()[0].get());
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->string(), "Clicked 1");

    EXPECT_FALSE(scene.click("off"));
    EXPECT_EQ(counter.disabledClicks, 0);
}

TEST(SceneTest, RendersToAnImageAtTwiceTheSizeAndWritesPng) {
    Counter counter;
    Scene scene([&](Appearance a) { return counter.body(a); }, {300, 200});
    auto image = Image::render(scene, 2);
    ASSERT_TRUE(image.has_value());
    EXPECT_EQ(image->width(), 600);
    EXPECT_EQ(image->height(), 400);
    EXPECT_EQ(image->pixel(4, 4), composite(kPage, kPage));
    // The left end of the capsule, just inside it, is ink.
    const Rect capsule = findView(scene.root(), "count")->frame();
    EXPECT_EQ(image->pixel(static_cast<int>((capsule.x + capsule.height / 2) * 2),
                           static_cast<int>(capsule.midY() * 2 + 8)),
              composite(kInk, kPage));
    // Outside the rounded end, in the capsule's bounding box corner, is page.
    EXPECT_EQ(image->pixel(static_cast<int>(capsule.x * 2 + 1), static_cast<int>(capsule.y * 2 + 1)),
              composite(kPage, kPage));

    testing::TemporaryDirectory dir;
    ASSERT_TRUE(image->writePng(dir / "scene.png"));
    auto back = Image::readPng(dir / "scene.png");
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->width(), 600);
    EXPECT_EQ(back->pixel(4, 4), image->pixel(4, 4));
    EXPECT_FALSE(image->writePng(dir / "missing" / "scene.png"));
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

// The buffer is as large as the scene drawn at the scale, fractional scales included, so the whole
// scene is in the image: the page reaches the last pixel and the capsule sits where it is drawn.
// A scale that gives no pixel, or more than a bitmap holds, renders nothing.
TEST(SceneTest, RendersAtAnyScaleIntoABufferOfThatScale) {
    Counter counter;
    Scene scene([&](Appearance a) { return counter.body(a); }, {301, 201});
    const Rect capsule = findView(scene.root(), "count")->frame();
    struct Case {
        double scale;
        int width, height;
    };
    const Case cases[] = {{1, 301, 201}, {1.25, 377, 252}, {1.5, 452, 302}, {2, 602, 402}, {3, 903, 603}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scale);
        auto image = Image::render(scene, c.scale);
        ASSERT_TRUE(image.has_value());
        EXPECT_EQ(image->width(), c.width);
        EXPECT_EQ(image->height(), c.height);
        EXPECT_EQ(image->pixel(c.width - 2, c.height - 2), composite(kPage, kPage));
        EXPECT_EQ(image->pixel(static_cast<int>((capsule.x + capsule.height / 2) * c.scale),
                               static_cast<int>((capsule.midY() + 4) * c.scale)),
                  composite(kInk, kPage));
    }
    for (const double scale : {0.0, -1.0, 1e9, std::nan("")}) {
        SCOPED_TRACE(scale);
        EXPECT_FALSE(Image::render(scene, scale).has_value());
    }
}

TEST(SceneTest, TextInputsTakeFocusOnClickAndEditTheirBinding) {
    std::string secret;
    std::string notes = "ab";
    int submitted = 0;
    Scene scene(
        [&](Appearance) {
            auto field = TextInput::secureField(
                             "key", {[&] { return secret; }, [&](std::string s) { secret = s; }},
                             "Paste your key", Font::rounded(12, FontWeight::semibold), [&] { ++submitted; })
                             ->frame(210, std::nullopt);
            auto editor =
                TextInput::editor("notes", {[&] { return notes; }, [&](std::string s) { notes = s; }},
                                  Font::rounded(13, FontWeight::medium))
                    ->frame(std::nullopt, 96);
            return VStack({field, editor}, HorizontalAlignment::leading, 10)->padding(10);
        },
        {400, 300});
    scene.writeClipboard = nullptr;
    scene.readClipboard = [] { return std::optional<std::string>(" sk-1\n"); };

    EXPECT_FALSE(scene.key(KeyEvent::character("x")));
    ASSERT_TRUE(scene.click("key"));
    EXPECT_EQ(scene.focused(), std::optional<std::string>("key"));
    scene.key(KeyEvent::character("é"));
    scene.key(KeyEvent::character("z"));
    scene.key(KeyEvent::of(KeyEvent::Key::backspace));
    scene.key({KeyEvent::Key::character, "v", true});
    // A paste goes in as it came; what a line break in it means is for the field's owner to say.
    EXPECT_EQ(secret, "é sk-1\n");
    scene.key(KeyEvent::of(KeyEvent::Key::enter));
    EXPECT_EQ(submitted, 1);

    ASSERT_TRUE(scene.click("notes"));
    scene.key(KeyEvent::of(KeyEvent::Key::left));
    scene.key(KeyEvent::of(KeyEvent::Key::enter));
    scene.key(KeyEvent::character("c"));
    EXPECT_EQ(notes, "a\ncb");
    EXPECT_EQ(secret, "é sk-1\n");
}

// The caret steps over, and the keys delete, what the reader sees as one character: a flag, an
// emoji joined of several, a letter with its accent written as a second code point. Stopping inside
// one would split it in two when the next key is typed.
TEST(SceneTest, EditingKeysTreatACharacterOfSeveralCodePointsAsOne) {
    using Key = KeyEvent::Key;
    struct Case {
        const char* name;
        std::string text;
        std::vector<KeyEvent> keys;  // after a click, which puts the caret at the end
        std::string expected;
    };
    const std::string flag = "\U0001F1EB\U0001F1F7";          // regional indicators F, R
    const std::string family = "\U0001F469\u200D\U0001F467";  // woman, joiner, girl
    const std::string accented = "e\u0301";                   // e and a combining acute
    const Case cases[] = {
        {"left over a flag", "a" + flag, {KeyEvent::of(Key::left), KeyEvent::character("x")}, "ax" + flag},
        {"backspace after a flag", "a" + flag, {KeyEvent::of(Key::backspace)}, "a"},
        {"backspace after a joined emoji", "a" + family, {KeyEvent::of(Key::backspace)}, "a"},
        {"delete before a joined emoji",
         family + "b",
         {KeyEvent::of(Key::home), KeyEvent::of(Key::deleteForward)},
         "b"},
        {"right over an accented letter",
         accented + "b",
         {KeyEvent::of(Key::home), KeyEvent::of(Key::right), KeyEvent::character("x")},
         accented + "xb"},
        {"plain letters step one at a time",
         "abc",
         {KeyEvent::of(Key::left), KeyEvent::of(Key::backspace)},
         "ac"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string notes = c.text;
        Scene scene(
            [&](Appearance) {
                return TextInput::editor("notes", {[&] { return notes; }, [&](std::string s) { notes = s; }},
                                         Font::rounded(13, FontWeight::medium))
                    ->frame(std::nullopt, 96);
            },
            {400, 300});
        ASSERT_TRUE(scene.click("notes"));
        for (const auto& key : c.keys) scene.key(key);
        EXPECT_EQ(notes, c.expected);
    }
}

// Reading the clipboard runs the main loop until the clipboard's owner answers, and the page may be
// rebuilt meanwhile (a redraw after a state change, a click on another page). The pasted text then
// goes to the input that has the focus in the new tree, through its own binding; when the page with
// the input is gone, with the state its binding referred to, the text is dropped.
TEST(SceneTest, APasteGoesToTheInputOfTheTreeThatIsThereWhenTheClipboardAnswers) {
    struct Case {
        const char* name;
        bool pageStays;
        std::string expected;  // the text of the page shown after the paste
    };
    const Case cases[] = {
        {"the page is rebuilt and keeps the input", true, "ab pasted"},
        {"the page with the input is gone", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The page's state lives as long as the page is shown, as a settings page's does.
        auto notes = std::make_unique<std::string>("ab");
        Scene scene(
            [&](Appearance) -> ViewPtr {
                if (!notes) return Text::make("Another page", Font::rounded(13, FontWeight::medium));
                std::string* state = notes.get();
                return TextInput::editor(
                           "notes",
                           {[state] { return *state; }, [state](std::string s) { *state = std::move(s); }},
                           Font::rounded(13, FontWeight::medium))
                    ->frame(std::nullopt, 96);
            },
            {400, 300});
        scene.readClipboard = [&]() -> std::optional<std::string> {
            // What the main loop does while the clipboard's owner is slow to answer.
            if (c.pageStays) {
                notes = std::make_unique<std::string>(*notes);
            } else {
                notes.reset();
            }
            scene.setNeedsRebuild();
            scene.update();
            return std::string(" pasted");
        };
        ASSERT_TRUE(scene.click("notes"));
        EXPECT_TRUE(scene.key({KeyEvent::Key::character, "v", true}));
        EXPECT_EQ(notes ? *notes : std::string(), c.expected);
    }
}

TEST(SceneTest, ScrollingMovesTheContentWithinItsRange) {
    Scene scene(
        [](Appearance) {
            std::vector<ViewPtr> rows;
            for (int i = 0; i < 20; ++i) {
                rows.push_back(Text::make("Row " + std::to_string(i), Font::rounded(14, FontWeight::medium))
                                   ->frame(std::nullopt, 40.0)
                                   ->id("row" + std::to_string(i)));
            }
            return ScrollView::make(VStack(rows, HorizontalAlignment::leading, 10), "list")->frame(200, 300);
        },
        {200, 300});
    EXPECT_EQ(findView(scene.root(), "row0")->frame().y, 0);
    scene.scroll({100, 100}, 120);
    EXPECT_EQ(findView(scene.root(), "row0")->frame().y, -120);
    scene.scroll({100, 100}, 10000);
    // 20 rows of 40 with 19 gaps of 10: 990 high, 300 visible.
    EXPECT_EQ(findView(scene.root(), "row0")->frame().y, -690);
    scene.scroll({100, 100}, -10000);
    EXPECT_EQ(findView(scene.root(), "row0")->frame().y, 0);
}

}  // namespace
}  // namespace platform::ui
