// In-place correction: the text was pasted before the cloud answered; when the answer comes, the
// pasted text is selected again and replaced, if the user is still where it went.

#include <gtest/gtest.h>

#include "testing/app/DictationRig.h"
#include "voxtil/dictation/DictationController.h"

namespace voxtil {
namespace {

using testing::app::DictationRig;
using ms = std::chrono::milliseconds;

// Runs a dictation whose text is pasted while its cloud request is still held back, then lets the
// answer arrive and looks at the field, the history and the timing log. LateCloudDictation holds
// the common part: begin() ends just after the paste with the request outstanding, and answer()
// releases it. Between or around the two, each test changes one thing, such as the front
// application, the field or a new key press. The clock is then advanced by hand, because a
// correction waits until 150 ms after the paste.
const std::string spoken = "please send the report to Anna today";
// The leading space comes from fitting the spoken text behind "Dear team,".
const std::string pasted = " please send the report to Anna today";

// A dictation into "Dear team," whose cloud request is still out when the text is pasted.
struct LateCloudDictation {
    DictationRig rig;

    // Must stay a void function, because the ASSERT macros of GoogleTest leave it with a plain
    // return.
    void begin() {
        rig.settings.setPolishEnabled(true);
        // Without a wait for the cloud, the finish pastes the spoken text while the request is
        // still out.
        rig.settings.setPolishWait(PolishWait::none);
        rig.polish->keyStored = true;
        rig.field->setText("Dear team,");
        rig.backend->textFor = [](const std::vector<float>&) { return spoken; };
        rig.startReady();
        // Held before the press, so the request of this dictation is caught whenever it is made.
        rig.work.hold(WorkKind::polish);
        rig.press();
        rig.speak(ms(600));
        rig.release();
        rig.finishUntilIdle();
        ASSERT_EQ(rig.inserter->insertions.size(), 1u);
        ASSERT_EQ(rig.inserter->insertions[0].text, pasted);
        ASSERT_EQ(rig.controller->history()[0].polish, "cloud not ready, spoken text used");
    }

    // The answer is stored before the release, because the job can run as soon as it is let go.
    // With nullopt the fake has no answer for the text and the request ends without a result.
    void answer(std::optional<PolishClient::Result> result) {
        if (result) rig.polish->answers[spoken] = *result;
        rig.work.release(WorkKind::polish);
        rig.loop.runPending();
    }
    // Drops the first 21 characters of the line, so that the comparison starts at "polish=".
    std::string lastLine() { return rig.timingLines().back().substr(21); }
};

struct DictationCorrectionTest : ::testing::Test, LateCloudDictation {
    void SetUp() override { begin(); }
};

TEST_F(DictationCorrectionTest, ALateResultReplacesThePastedText) {
    answer(PolishClient::Result{"Please send Anna the report today.", 250});
    rig.advance(ms(100));  // the correction waits until 150 ms after the paste
    // The answer is already in, but the paste has not settled and the field is still as pasted.
    EXPECT_EQ(rig.field->textUtf8(), "Dear team, please send the report to Anna today");
    rig.advance(ms(100));
    EXPECT_EQ(rig.field->textUtf8(), "Dear team, please send Anna the report today.");
    ASSERT_EQ(rig.inserter->insertions.size(), 2u);
    EXPECT_EQ(rig.inserter->insertions[1].text, "please send Anna the report today.");  // trimmed
    EXPECT_TRUE(rig.inserter->insertions[1].remember);
    // The corrected text also takes the place of the pasted one as the last inserted text.
    EXPECT_EQ(rig.inserter->lastText(), "please send Anna the report today.");
    const auto& entry = rig.controller->history()[0];
    EXPECT_EQ(entry.text, "please send Anna the report today.");
    EXPECT_EQ(entry.polish, "corrected after paste");
    const auto lines = rig.timingLines();
    ASSERT_EQ(lines.size(), 2u);
    // The first line belongs to the dictation itself, the second to the correction.
    EXPECT_NE(lines[0].find(" audio_s="), std::string::npos);
    EXPECT_EQ(lines[1].substr(21), "polish=swapped level=clean pieces=1 slowest_piece_ms=250 waited_ms=0");
}

TEST_F(DictationCorrectionTest, AResultThatChangesNothingLeavesTheField) {
    // The same words without the leading space: fitting adds it, and the result equals the pasted
    // text.
    answer(PolishClient::Result{"please send the report to Anna today", 90});
    rig.advance(ms(500));
    EXPECT_EQ(lastLine(), "polish=unchanged level=clean pieces=1 slowest_piece_ms=90 waited_ms=0");
    EXPECT_EQ(rig.inserter->insertions.size(), 1u);
}

TEST_F(DictationCorrectionTest, NoResultAtAll) {
    answer(std::nullopt);
    rig.advance(ms(500));
    // With no cloud result there is no time to report, hence "none".
    EXPECT_EQ(lastLine(), "polish=failed level=clean pieces=1 slowest_piece_ms=none waited_ms=0");
    EXPECT_EQ(rig.inserter->insertions.size(), 1u);
}

TEST_F(DictationCorrectionTest, ANewDictationBeforeTheCorrectionIsDueSkipsIt) {
    answer(PolishClient::Result{"Please send Anna the report today.", 250});
    // The correction is now waiting on its timer. The press makes the controller busy, and the
    // timer finds it so when it fires.
    rig.advance(ms(50));
    rig.press();
    rig.advance(ms(200));
    EXPECT_EQ(rig.timingLines().back().substr(21),
              "polish=swap_skipped_moved_on level=clean pieces=1 slowest_piece_ms=250 waited_ms=0");
    EXPECT_EQ(rig.field->textUtf8(), "Dear team, please send the report to Anna today");
}

TEST_F(DictationCorrectionTest, ANewDictationWhileWaitingForTheResultsCancelsThem) {
    rig.press();  // cancels the outstanding request and empties the results
    answer(PolishClient::Result{"Please send Anna the report today.", 250});
    rig.advance(ms(200));
    EXPECT_EQ(rig.polish->cancelledCalls, 1);
    // The outcome is "failed", not "moved on": the results are gone before the correction gets as
    // far as looking at the activity.
    EXPECT_EQ(lastLine(), "polish=failed level=clean pieces=1 slowest_piece_ms=none waited_ms=0");
}

TEST_F(DictationCorrectionTest, AnotherApplicationInFrontSkipsIt) {
    // Another process id than that of the application the text went into.
    rig.workspace->frontmost = RunningApplication{"Mail", "org.example.Mail", 31};
    answer(PolishClient::Result{"Please send Anna the report today.", 250});
    rig.advance(ms(200));
    EXPECT_EQ(lastLine(),
              "polish=swap_skipped_moved_on level=clean pieces=1 slowest_piece_ms=250 waited_ms=0");
}

TEST_F(DictationCorrectionTest, NoApplicationInFrontSkipsIt) {
    // A missing process id does not equal the remembered one, so this counts as having moved on.
    rig.workspace->frontmost.reset();
    answer(PolishClient::Result{"Please send Anna the report today.", 250});
    rig.advance(ms(200));
    EXPECT_EQ(lastLine(),
              "polish=swap_skipped_moved_on level=clean pieces=1 slowest_piece_ms=250 waited_ms=0");
}

TEST_F(DictationCorrectionTest, SelectionFailuresAreLoggedAndTheFieldLeftAlone) {
    struct Case {
        const char* outcome;
        std::function<void(testing::app::FakeTextField&)> change;
    };
    // Each change is made after the paste and before the answer, and leads the selection to the
    // outcome of the same name.
    const Case cases[] = {
        {"selection_active",
         [](auto& f) {
             // The user has selected something, and the correction must not replace that
             // selection.
             f.selection = {0, 4};
         }},
        {"text_not_found", [](auto& f) { f.type(" and then I kept typing for a while"); }},
        {"select_refused", [](auto& f) { f.refusesSelection = true; }},
        {"no_field", [](auto& f) { f.focused = false; }},
        {"no_cursor", [](auto& f) { f.reportsSelection = false; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outcome);
        LateCloudDictation fixture;
        fixture.begin();
        c.change(*fixture.rig.field);
        // Taken after the change, so that text typed by the case itself counts as part of the
        // field that must stay as it is.
        const std::string before = fixture.rig.field->textUtf8();
        fixture.answer(PolishClient::Result{"Please send Anna the report today.", 250});
        fixture.rig.advance(ms(200));
        EXPECT_EQ(fixture.lastLine(), std::string("polish=swap_failed_") + c.outcome +
                                          " level=clean pieces=1 slowest_piece_ms=250 waited_ms=0");
        EXPECT_EQ(fixture.rig.field->textUtf8(), before);
        EXPECT_EQ(fixture.rig.inserter->insertions.size(), 1u);
    }
}

TEST_F(DictationCorrectionTest, AFewCharactersTypedAfterThePasteAreFine) {
    // The cursor now stands seven characters behind the pasted text, which is still found; the
    // longer typing in the cases above is too much.
    rig.field->type(" Thanks");
    answer(PolishClient::Result{"Please send Anna the report today.", 250});
    rig.advance(ms(200));
    EXPECT_EQ(lastLine(), "polish=swapped level=clean pieces=1 slowest_piece_ms=250 waited_ms=0");
    // Only the pasted words are exchanged; what was typed after them stays in place.
    EXPECT_EQ(rig.field->textUtf8(), "Dear team, please send Anna the report today. Thanks");
}

}  // namespace
}  // namespace voxtil
