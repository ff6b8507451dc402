// The clean-up bookkeeping: pieces, one request of each kind per distinct piece, and the text built
// from the best results.

#include <gtest/gtest.h>

#include "testing/app/DictationRig.h"
#include "voxtil/dictation/DictationController.h"

namespace voxtil {
namespace {

using testing::app::DictationRig;
using ms = std::chrono::milliseconds;

// Checks against a rig of fakes which pieces go to the device or the cloud, that equal pieces
// share one request, and how the final text is put together from the results. The fixture stores a
// key and installs the clean-up model, so both roads are open until a test closes one. Tests that
// need unfinished requests hold the work queue before startCleanup and release it afterwards; the
// loop then has to run before results are visible. The helper builds texts of numbered words:
// prefix "a" and count 3 give "a1 a2 a3.", and a count of 30 fills one piece.
std::string sentence(const std::string& prefix, int count) {
    std::string text;
    for (int i = 1; i <= count; ++i) text += (i > 1 ? " " : "") + prefix + std::to_string(i);
    return text + ".";
}

struct DictationCleanupTest : ::testing::Test {
    DictationRig rig;
    FieldContext field;

    // Settings, key and model are put in place before startReady. The two assertions matter for
    // the tests that expect no request: with a road closed from the start, those would pass
    // without checking anything.
    void SetUp() override {
        rig.settings.setPolishEnabled(true);
        rig.polish->keyStored = true;
        rig.cleanupStore->current.kind = CleanupModelStore::State::Kind::installed;
        rig.startReady();
        ASSERT_TRUE(rig.controller->polishConfigured());
        ASSERT_TRUE(rig.controller->localReady());
        field.textBefore = "";
    }
    DictationController& controller() { return *rig.controller; }
};

TEST_F(DictationCleanupTest, WhichPiecesGoWhere) {
    struct Case {
        std::string text;
        bool secure;
        std::size_t local;
        std::size_t cloud;
    };
    const Case cases[] = {
        {"hello", false, 0, 0},               // one word: nowhere
        {"send it now", false, 1, 0},         // two or three words: on the device only
        {"please send it now", false, 1, 1},  // four or more: both
        {"please send it now", true, 0, 0},   // a password field: nothing at all
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A fresh rig for each case, so the call counts start at zero and no request is left over
        // from the case before.
        DictationRig rig;
        rig.settings.setPolishEnabled(true);
        rig.polish->keyStored = true;
        rig.cleanupStore->current.kind = CleanupModelStore::State::Kind::installed;
        rig.startReady();
        FieldContext context;
        context.isSecureField = c.secure;
        // The pieces come back in all four cases, the password field included; only the requests
        // differ.
        EXPECT_EQ(rig.controller->startCleanup(c.text, context, {"Anna"}),
                  (std::vector<std::string>{c.text}));
        rig.loop.runPending();
        EXPECT_EQ(rig.cleaner->calls.size(), c.local);
        EXPECT_EQ(rig.polish->calls.size(), c.cloud);
        if (c.cloud) {
            // The dictionary terms travel with the cloud request.
            EXPECT_EQ(rig.polish->calls[0].terms, (std::vector<std::string>{"Anna"}));
        }
    }
}

TEST_F(DictationCleanupTest, ATextOfThreeWordsNeverGoesToTheCloudEvenInFourWordPieces) {
    // The cloud needs four words in the whole text as well as in the piece.
    EXPECT_FALSE(controller().canPolish("send it now", field));
    controller().startCleanup("send it now", field, {});
    rig.loop.runPending();
    EXPECT_TRUE(rig.polish->calls.empty());
}

TEST_F(DictationCleanupTest, EachPieceIsRequestedOncePerDictation) {
    const std::string a = sentence("a", 30);
    // Each sentence has 30 words, the target size, so the split yields the piece "a" twice.
    controller().startCleanup(a + " " + a, field, {});  // the same piece twice
    controller().startCleanup(a + " " + a, field, {});  // and the same text again
    rig.loop.runPending();
    // Four occurrences over two calls lead to a single request of each kind.
    EXPECT_EQ(rig.cleaner->calls, (std::vector<std::string>{a}));
    EXPECT_EQ(rig.polish->callsFor(a), 1u);
}

TEST_F(DictationCleanupTest, AChangedLastPieceCancelsItsOnDeviceRequestOnly) {
    const std::string a = sentence("a", 30);
    // Holding both kinds of work keeps the first call's requests unfinished, so the second call
    // has something to cancel.
    rig.work.hold(WorkKind::cleaner);
    rig.work.hold(WorkKind::polish);
    controller().startCleanup(a + " tail one two three", field, {});
    controller().startCleanup(a + " tail one two three four", field, {});
    rig.work.release(WorkKind::cleaner);
    rig.work.release(WorkKind::polish);
    rig.loop.runPending();
    EXPECT_EQ(rig.cleaner->cancelledCalls, 1);  // "tail one two three" dropped out unfinished
    EXPECT_EQ(rig.polish->cancelledCalls, 0);   // cloud requests are left to the finish run
    // Three distinct pieces were requested: the long sentence, the short tail and the longer tail.
    // The cancelled one still reaches the fake and is counted.
    EXPECT_EQ(rig.cleaner->calls.size(), 3u);
    EXPECT_EQ(rig.polish->calls.size(), 3u);

    // A request that already finished is not cancelled when its piece drops out.
    controller().startCleanup(a + " other ending here now", field, {});
    rig.loop.runPending();
    // "tail one two three four" had finished by now, so dropping it leaves the count at 1.
    EXPECT_EQ(rig.cleaner->cancelledCalls, 1);
}

TEST_F(DictationCleanupTest, AssembleTakesTheCloudThenTheDeviceThenThePiece) {
    const std::string a = sentence("a", 30);
    const std::string b = sentence("b", 30);
    const std::string c = "and c";
    // The split joins the short "and c" with the sentence after it, so "and c" never becomes a
    // piece of its own and has no request or result.
    const std::string text = a + " " + b + " " + c + " " + a;  // "a" ends the text as well
    rig.cleaner->answers = {{a, {"device a", 10}}, {b, {"device b", 20}}};
    rig.polish->answers = {{a, {"cloud a", 300}}};
    EXPECT_EQ(controller().assemble({a, b, c}), a + " " + b + " " + c);  // nothing yet: the pieces
    EXPECT_EQ(controller().slowestPolishMs({a, b, c}), std::nullopt);
    const auto pieces = controller().startCleanup(text, field, {});
    ASSERT_EQ(pieces, (std::vector<std::string>{a, b, c + " " + a}));
    rig.loop.runPending();
    // The list is put together by hand to show all three sources at once: "a" has a cloud and a
    // device text and takes the cloud one, "b" has only the device text, and "and c" stays as
    // spoken.
    EXPECT_EQ(controller().assemble({a, b, c, a}), "cloud a device b and c cloud a");
    // With the fake's answers gone, the 300 below can come only from the results the controller
    // has stored.
    rig.polish->answers.clear();
    EXPECT_EQ(controller().slowestPolishMs({a, b}), 300);
    EXPECT_EQ(controller().slowestPolishMs({b}), std::nullopt);
}

TEST_F(DictationCleanupTest, SlowestCloudResultAmongThePieces) {
    const std::string a = sentence("a", 30);
    const std::string b = sentence("b", 30);
    rig.polish->answers = {{a, {"A.", 120.5}}, {b, {"B.", 480.25}}};
    controller().startCleanup(a + " " + b, field, {});
    rig.loop.runPending();
    EXPECT_EQ(controller().slowestPolishMs({a, b}), 480.25);
    // A piece that was never requested is skipped and does not empty the result.
    EXPECT_EQ(controller().slowestPolishMs({a, "unknown"}), 120.5);
}

TEST_F(DictationCleanupTest, ThePolishLevelIsReadWhenTheRequestStarts) {
    // The stored word is not one of the known levels; the first expectation below shows that it is
    // read as clean.
    rig.defaults.set("polishLevel", "poetic");
    controller().startCleanup("please send it now", field, {});
    // Changed between the two requests, so the first must keep the level it was started with.
    rig.settings.setPolishLevel(PolishLevel::custom);
    controller().startCleanup("please send it later", field, {});
    rig.loop.runPending();
    ASSERT_EQ(rig.polish->calls.size(), 2u);
    EXPECT_EQ(rig.polish->calls[0].level, PolishLevel::clean);
    EXPECT_EQ(rig.polish->calls[1].level, PolishLevel::custom);
}

TEST_F(DictationCleanupTest, WhenTheCloudMayPolish) {
    EXPECT_TRUE(controller().canPolish("please send it now", field));
    EXPECT_FALSE(controller().canPolish("send it now", field));
    FieldContext secure;
    secure.isSecureField = true;
    EXPECT_FALSE(controller().canPolish("please send it now", secure));
    rig.settings.setPolishEnabled(false);
    EXPECT_FALSE(controller().canPolish("please send it now", field));
    // Switched on again, so that the missing key is the only reason left for the last refusal.
    rig.settings.setPolishEnabled(true);
    rig.polish->keyStored = false;
    // The controller keeps its own polishConfigured_ flag, so taking the key away shows only after
    // this call and a run of the loop.
    controller().polishSettingsChanged();
    rig.loop.runPending();
    EXPECT_FALSE(controller().canPolish("please send it now", field));
}

TEST_F(DictationCleanupTest, APressDropsThePreviousResultsAndCancelsRequests) {
    // Both kinds are held so that the press finds the two requests still pending.
    rig.work.hold(WorkKind::polish);
    rig.work.hold(WorkKind::cleaner);
    controller().startCleanup("please send it now", field, {});
    rig.press();
    rig.work.release(WorkKind::polish);
    rig.work.release(WorkKind::cleaner);
    rig.loop.runPending();
    EXPECT_EQ(rig.polish->cancelledCalls, 1);
    EXPECT_EQ(rig.cleaner->cancelledCalls, 1);
    // The requests belong to the dictation before the press, so nothing they bring is recorded and
    // the piece comes back as spoken.
    EXPECT_EQ(controller().assemble({"please send it now"}), "please send it now");
}

}  // namespace
}  // namespace voxtil
