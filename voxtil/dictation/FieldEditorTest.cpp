/*
 * Runs the selection against a fake text field and checks both the outcome and where the field's
 * selection ends up. The cases place the cursor by setting the text, which leaves it at the end,
 * and then switch single abilities of the field off to reach each failure.
 */
#include "voxtil/dictation/FieldEditor.h"

#include <gtest/gtest.h>

#include "testing/app/FakeDesktop.h"

namespace voxtil {
namespace {

using testing::app::FakeFocusedElements;
using testing::app::FakeTextField;
using Outcome = FieldEditor::Outcome;

struct FieldEditorTest : ::testing::Test {
    // Declared before source, which is built from it. Both share the one field, so a change made
    // here is what the editor sees.
    std::shared_ptr<FakeTextField> field = std::make_shared<FakeTextField>();
    FakeFocusedElements source{field};

    Outcome select(const std::string& pasted) { return FieldEditor::selectBeforeCursor(source, pasted); }
    // The selection counts UTF-16 units, so it has to be cut from the fake's UTF-16 text before
    // converting.
    std::string selected() const {
        return platform::foundation::unicode::fromUtf16(
            field->text.substr(static_cast<std::size_t>(field->selection.location),
                               static_cast<std::size_t>(field->selection.length)));
    }
};

TEST_F(FieldEditorTest, SelectsThePastedTextJustBeforeTheCursor) {
    field->setText("Dear team, thanks for the update ");
    EXPECT_EQ(select(" thanks for the update "), Outcome::selected);
    EXPECT_EQ(selected(), "thanks for the update");  // without the separating spaces
}

TEST_F(FieldEditorTest, TheLaterOccurrenceWinsAndAFewTypedCharactersAreFine) {
    field->setText("ok ok");
    EXPECT_EQ(select("ok"), Outcome::selected);
    // The cursor is at 5, so the window covers the whole text from 0. The backward search finds
    // the second "ok" at 3; a forward one would give 0.
    EXPECT_EQ(field->selection, (TextRange{3, 2}));

    // 11 pasted and 24 typed units fill the window exactly. With 25 the window starts at 1 and the
    // "h" is outside it.
    field->setText("hello world" + std::string(24, 'x'));
    EXPECT_EQ(select("hello world"), Outcome::selected);
    field->setText("hello world" + std::string(25, 'x'));
    EXPECT_EQ(select("hello world"), Outcome::textNotFound);
}

TEST_F(FieldEditorTest, NoBreakSpacesMatchSpaces) {
    field->setText("price: 10\u00A0EUR");
    EXPECT_EQ(select("10 EUR"), Outcome::selected);
    field->setText("price: 10 EUR");
    EXPECT_EQ(select("10\u00A0EUR"), Outcome::selected);
}

TEST_F(FieldEditorTest, CountsInUtf16Units) {
    field->setText("emoji 😀 ok");
    EXPECT_EQ(select("😀 ok"), Outcome::selected);
    // The emoji takes two UTF-16 units, so the match is 2 + 1 + 2 = 5 long and starts after the
    // six units of "emoji ".
    EXPECT_EQ(field->selection, (TextRange{6, 5}));
}

TEST_F(FieldEditorTest, Failures) {
    // Nothing is left after trimming, so this ends before the field is asked at all.
    EXPECT_EQ(select(" \u00A0 "), Outcome::textNotFound);

    field->focused = false;
    EXPECT_EQ(select("text"), Outcome::noField);
    field->focused = true;

    field->setText("some text");
    field->reportsSelection = false;
    EXPECT_EQ(select("text"), Outcome::noCursor);
    field->reportsSelection = true;

    // The selected "some" is the user's own, and pasting over another range would lose it.
    field->selection = {0, 4};
    EXPECT_EQ(select("text"), Outcome::selectionActive);
    EXPECT_EQ(field->selection, (TextRange{0, 4}));  // left alone

    field->setText("xt");
    EXPECT_EQ(select("text"),
              Outcome::textNotFound);  // the cursor is closer to the start than the text is long

    field->setText("some other words");
    EXPECT_EQ(select("text"), Outcome::textNotFound);

    field->setText("some text");
    // Here the field rejects the range itself, unlike the last case, where it accepts the range
    // and only reading back shows that nothing was selected.
    field->refusesSelection = true;
    EXPECT_EQ(select("text"), Outcome::selectRefused);
    field->refusesSelection = false;

    // A field that accepts but does not show the selection gets its cursor back.
    field->ignoresSelection = true;
    EXPECT_EQ(select("text"), Outcome::selectRefused);
    // "some text" is nine units long, so this is the cursor at the end with nothing selected, as
    // before the attempt.
    EXPECT_EQ(field->selection, (TextRange{9, 0}));
}

TEST(FieldEditorOutcomeTest, RawValues) {
    const std::pair<Outcome, const char*> cases[] = {
        {Outcome::selected, "selected"},           {Outcome::noField, "no_field"},
        {Outcome::noCursor, "no_cursor"},          {Outcome::selectionActive, "selection_active"},
        {Outcome::textNotFound, "text_not_found"}, {Outcome::selectRefused, "select_refused"}};
    for (auto [outcome, raw] : cases) {
        EXPECT_EQ(rawValue(outcome), raw);
        EXPECT_EQ(fieldEditorOutcomeFromRawValue(raw), outcome);
    }
    // The match is exact, including case; an unknown string gives nothing and not some default
    // outcome.
    EXPECT_EQ(fieldEditorOutcomeFromRawValue("Selected"), std::nullopt);
}

}  // namespace
}  // namespace voxtil
