/*
 * Tests the dashboard by building real view trees in a scene, finding views by id, clicking them
 * and reading back their text, colours and labels. Most tests go through a rig that joins
 * settings, model, view and scene over a temporary folder; the others call the static text
 * functions or the wait chart directly. A model change marks the scene for rebuilding through an
 * observer, so a lookup after it sees the new state.
 */
#include "voxtil/dashboard/DashboardView.h"

#include <gtest/gtest.h>

#include "platform/foundation/DateFormat.h"
#include "platform/foundation/Directories.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Scene.h"
#include "testing/TemporaryDirectory.h"
#include "voxtil/dashboard/WaitBars.h"

namespace voxtil {
namespace {

using namespace platform::ui;

// The member order matters. The folder and the data override come first, so the settings and model
// work on temporary files; copies exists before the view whose service writes to it; and the scene
// comes last because it draws from the view. Destruction runs the other way round.
struct ViewRig {
    testing::TemporaryDirectory folder{"voxtil-dashboard"};
    platform::foundation::ScopedDirectoryOverride data{platform::foundation::Directories::Kind::dataHome,
                                                       folder / "data"};
    platform::foundation::UserDefaults defaults{folder / "defaults.json"};
    Settings settings{defaults};
    DashboardModel model{settings};
    std::vector<std::string> copies;
    // Only copyText is supplied. With no quit service the rig's window has neither the Quit chip
    // nor the extra status line.
    DashboardView view{model, [this] {
                           DashboardServices s;
                           s.copyText = [this](const std::string& t) { copies.push_back(t); };
                           return s;
                       }()};
    Scene scene{[this](Appearance a) { return view.body(a); }, {840, 700}, Appearance::light};

    ViewRig() {
        // Stands in for what the window does in the application: without it, changes to the model
        // would not reach the scene.
        model.observe([this] { scene.setNeedsRebuild(); });
    }

    // Searches afresh on each call, because a rebuild makes new views. A missing view or one that
    // is not a Text gives a marker naming the id, so a failed comparison says what was not found.
    // A null within searches the whole scene.
    std::string text(const std::string& id, View* within = nullptr) {
        auto* t = dynamic_cast<Text*>(findView(within ? within : scene.root(), id));
        return t ? t->string() : "<missing " + id + ">";
    }
    View* view_(const std::string& id) { return findView(scene.root(), id); }
};

// Makes a history entry in which only the id, wait, text and word count vary. The app and polish
// texts are fixed, and the row test expects them as tags.
DashboardModel::HistoryEntry entry(std::string id, double totalMs, std::string text, std::size_t words = 3) {
    DashboardModel::HistoryEntry e;
    e.id = std::move(id);
    e.date = std::chrono::system_clock::now();
    e.app = "Notes";
    e.words = words;
    e.audioSeconds = 1;
    e.totalMs = totalMs;
    e.text = std::move(text);
    e.polish = "ready at release";
    return e;
}

TEST(DashboardViewTest, AnEmptyLogShowsPlaceholdersEverywhere) {
    ViewRig rig;
    EXPECT_EQ(rig.text("title"), "Your voice");
    EXPECT_EQ(rig.text("summary"), "0 words today, 0 minutes saved against typing.");
    // Both cards use the same inner ids, so each lookup has to start from its own card.
    View* speed = rig.view_("card.speed");
    View* pace = rig.view_("card.pace");
    EXPECT_EQ(rig.text("card.tag", speed), "no dictations yet");
    EXPECT_EQ(rig.text("card.number", speed), "none yet");
    EXPECT_EQ(findView(speed, "card.unit"), nullptr);
    EXPECT_EQ(rig.text("card.detail", pace), "0 dictations. Clean-up not used yet.");
    EXPECT_EQ(rig.text("card.tag", pace), "words a minute");
    EXPECT_EQ(rig.text("card.number", pace), "none yet");
    EXPECT_EQ(rig.view_("waitbars")->accessibilityLabel(),
              "Wait after release for the last 0 dictations. The line marks 300 milliseconds.");

    // The empty session names the hold key chosen in the settings.
    EXPECT_EQ(rig.text("session.hint"), "Hold Right Alt and speak. Each dictation shows up here.");
    rig.settings.setHoldKey(HoldKey::fn);
    // The key is read while the body is built, so the test asks for a rebuild before it looks for
    // the new name.
    rig.scene.setNeedsRebuild();
    EXPECT_EQ(rig.text("session.hint"), "Hold Fn and speak. Each dictation shows up here.");
}

// Where the desktop has no status area the window stands in for the menu: the status line shows on
// both pages and a Quit button ends the application. With a status area neither is there.
TEST(DashboardViewTest, StandingInForTheMenuShowsTheStatusAndAQuitButton) {
    for (const bool standIn : {false, true}) {
        SCOPED_TRACE(standIn);
        testing::TemporaryDirectory folder{"voxtil-dashboard"};
        platform::foundation::ScopedDirectoryOverride data{platform::foundation::Directories::Kind::dataHome,
                                                           folder / "data"};
        platform::foundation::UserDefaults defaults{folder / "defaults.json"};
        Settings settings{defaults};
        DashboardModel model{settings};
        int quits = 0;
        DashboardServices services;
        // The presence of a quit service is what tells the view that it stands in for the menu; no
        // other switch is set.
        if (standIn) services.quit = [&] { ++quits; };
        DashboardView view{model, services};
        Scene scene{[&](Appearance a) { return view.body(a); }, {840, 700}, Appearance::light};
        // Registered before the status is set, so that the change marks the scene for rebuilding.
        model.observe([&] { scene.setNeedsRebuild(); });
        model.setStatus("Ready: hold Right Alt to dictate");

        auto* status = dynamic_cast<Text*>(findView(scene.root(), "status"));
        EXPECT_EQ(status != nullptr, standIn) << "on the activity page";
        if (status) {
            EXPECT_EQ(status->string(), "Ready: hold Right Alt to dictate");
        }
        // A click on an id that is not in the tree returns false, which covers the case without
        // the chip.
        EXPECT_EQ(scene.click("chip.Quit"), standIn);
        EXPECT_EQ(quits, standIn ? 1 : 0);
        ASSERT_TRUE(scene.click("chip.Settings"));
        EXPECT_NE(findView(scene.root(), "status"), nullptr) << "the settings page shows it always";
    }
}

TEST(DashboardViewTest, ThePeriodChipsSwitchEveryFigureTogether) {
    ViewRig rig;
    const std::string now = platform::foundation::iso8601(std::chrono::system_clock::now());
    // Three days back is outside today at whatever hour the test runs, so these lines count for
    // all time only.
    const std::string old =
        platform::foundation::iso8601(std::chrono::system_clock::now() - std::chrono::hours(72));
    rig.model.setStats(
        DashboardStats::parse(now + " audio_s=300 total_ms=120 words=1100 app=x\n" + old +
                                  " audio_s=60 total_ms=900 words=400 app=y\n" + old +
                                  " local=applied pieces=1 slowest_piece_ms=1 waited_ms=1\n" + now +
                                  " polish=waited level=clean pieces=1 slowest_piece_ms=1 waited_ms=1\n",
                              std::chrono::system_clock::now()));
    rig.model.setHistory({entry("A", 120, "Hello")});
    // 1100 words / 40 = 27.5 minutes less 5 minutes of speech: 22.5, rounded to 23.
    EXPECT_EQ(rig.text("summary"), "1100 words today, 23 minutes saved against typing.");
    EXPECT_EQ(rig.text("card.number", rig.view_("card.speed")), "120");
    EXPECT_EQ(rig.text("card.unit", rig.view_("card.speed")), "ms");
    EXPECT_EQ(rig.text("card.tag", rig.view_("card.speed")), "100% under 300 ms");
    // 1100 words in 5 minutes of speech.
    EXPECT_EQ(rig.text("card.number", rig.view_("card.pace")), "220");
    EXPECT_EQ(rig.text("card.detail", rig.view_("card.pace")), "1 dictations. Cloud applied to 1 of 1.");

    ASSERT_TRUE(rig.scene.click("chip.All time"));
    EXPECT_TRUE(rig.view.showAll);
    // 1500 words / 40 = 37.5 minutes less 6 minutes of speech: 31.5, rounded half away from zero.
    EXPECT_EQ(rig.text("summary"), "1500 words so far, 32 minutes saved against typing.");
    // With two waits, 120 and 900, the median is the upper one and not their mean. One of the two
    // is under 300 ms, hence 50% in the tag.
    EXPECT_EQ(rig.text("card.number", rig.view_("card.speed")), "900");
    EXPECT_EQ(rig.text("card.tag", rig.view_("card.speed")), "50% under 300 ms");
    // The local sentence appears only now, because the local clean-up is among the older lines.
    EXPECT_EQ(rig.text("card.detail", rig.view_("card.pace")),
              "2 dictations. 1 tidied on this computer. Cloud applied to 1 of 1.");
    EXPECT_EQ(rig.view_("waitbars")->accessibilityLabel(),
              "Wait after release for the last 2 dictations. The line marks 300 milliseconds.");

    // The settings page keeps the chosen period for the way back.
    ASSERT_TRUE(rig.scene.click("chip.Settings"));
    EXPECT_EQ(rig.model.page(), DashboardModel::Page::settings);
    EXPECT_EQ(rig.text("title"), "Settings");
    // The settings header builds no period chips; the choice itself lives in the view's showAll,
    // which changing the page does not touch.
    EXPECT_EQ(rig.view_("chip.Today"), nullptr);
    ASSERT_NE(rig.view_("settings"), nullptr);
    ASSERT_TRUE(rig.scene.click("chip.Activity"));
    EXPECT_EQ(rig.text("summary"), "1500 words so far, 32 minutes saved against typing.");
}

TEST(DashboardViewTest, TextsOfTheCardsFollowTheirCounts) {
    // Sets just the four counts that paceDetail reads: dictations, cloud applied, cloud missed and
    // local applied.
    auto p = [](std::int64_t dictations, std::int64_t applied, std::int64_t missed, std::int64_t local) {
        DashboardStats::Period period;
        period.dictations = dictations;
        period.polishApplied = applied;
        period.polishMissed = missed;
        period.localApplied = local;
        return period;
    };
    EXPECT_EQ(DashboardView::paceDetail(p(12, 0, 0, 3)), "12 dictations. 3 tidied on this computer.");
    EXPECT_EQ(DashboardView::paceDetail(p(12, 5, 2, 3)),
              "12 dictations. 3 tidied on this computer. Cloud applied to 5 of 7.");
    EXPECT_EQ(DashboardView::paceDetail(p(12, 5, 2, 0)), "12 dictations. Cloud applied to 5 of 7.");
    EXPECT_EQ(DashboardView::paceDetail(p(12, 0, 0, 0)), "12 dictations. Clean-up not used yet.");

    // Feeds speedTag through the raw waits, so the share is computed by the period and not set by
    // hand.
    auto shares = [](std::vector<std::int64_t> waits) {
        DashboardStats::Period period;
        period.waits = std::move(waits);
        return DashboardView::speedTag(period);
    };
    std::vector<std::int64_t> eighthsUnder(8, 100);
    // 87.5 percent is a half and goes up to 88.
    eighthsUnder[0] = 400;  // 7 of 8 = 0.875
    EXPECT_EQ(shares(eighthsUnder), "88% under 300 ms");
    std::vector<std::int64_t> oneIn250(250, 400);
    oneIn250[0] = 1;  // 0.004
    // 0.4 percent rounds down to 0, though one wait was under the mark.
    EXPECT_EQ(shares(oneIn250), "0% under 300 ms");
    EXPECT_EQ(shares({1, 2}), "100% under 300 ms");
}

TEST(DashboardViewTest, RowsExpandOneAtATimeAndCopyTheirText) {
    ViewRig rig;
    // The waits sit on, just above and clearly above the 300 ms limit. 300.4 is the telling one:
    // it prints like A's wait but takes the slow colour like C's.
    rig.model.setHistory(
        {entry("A", 300, "First dictation", 1), entry("B", 300.4, "Second"), entry("C", 301, "Third")});
    auto wait = [&](const std::string& id) {
        return dynamic_cast<Text*>(findView(rig.view_("row." + id), "row.wait"));
    };
    const Theme light(Appearance::light);
    EXPECT_EQ(wait("A")->string(), "300 ms");
    EXPECT_EQ(wait("A")->resolvedColor(), light.ink);
    EXPECT_EQ(wait("B")->string(), "300 ms");
    EXPECT_EQ(wait("B")->resolvedColor(), light.slow);
    EXPECT_EQ(wait("C")->string(), "301 ms");
    EXPECT_EQ(wait("C")->resolvedColor(), light.slow);

    auto tags = [&](const std::string& id) {
        std::vector<std::string> texts;
        for (View* v : findViews(rig.view_("row." + id), "tag"))
            texts.push_back(dynamic_cast<Text*>(v)->string());
        return texts;
    };
    // A closed row has the time and the app only.
    EXPECT_EQ(tags("A").size(), 2u);
    EXPECT_EQ(tags("A")[1], "Notes");
    EXPECT_EQ(rig.view_("copy.A"), nullptr);

    ASSERT_TRUE(rig.scene.click("row.A"));
    // The time tag depends on the clock and the locale, so the row's own first tag is put into the
    // expected list and the other three are checked. The copy chip has another id and is not
    // counted.
    EXPECT_EQ(tags("A"), (std::vector<std::string>{tags("A")[0], "Notes", "1 words", "ready at release"}));
    ASSERT_NE(rig.view_("copy.A"), nullptr);
    // Opening B needs no click to close A, since the view holds a single open id.
    ASSERT_TRUE(rig.scene.click("row.B"));
    EXPECT_EQ(rig.view.open, std::optional<std::string>("B"));
    EXPECT_EQ(rig.view_("copy.A"), nullptr);

    // The copy chip belongs to itself: the row stays open.
    ASSERT_TRUE(rig.scene.click("copy.B"));
    EXPECT_EQ(rig.copies, (std::vector<std::string>{"Second"}));
    EXPECT_EQ(rig.view.open, std::optional<std::string>("B"));
    EXPECT_EQ(rig.view_("copy.B")->accessibilityLabel(), "Copied");

    // A new dictation at the top keeps the open row and its "Copied".
    auto history = rig.model.history();
    // The insertion moves every older row down by one, which would break state kept by position;
    // the view keeps it by entry id.
    history.insert(history.begin(), entry("D", 50, "Newest"));
    rig.model.setHistory(history);
    EXPECT_EQ(rig.view_("copy.B")->accessibilityLabel(), "Copied");

    // Copying A takes over the single copied id. B's label is back to "Copy" when its row is
    // opened again, even though A's row has been closed in between.
    ASSERT_TRUE(rig.scene.click("row.A"));
    ASSERT_TRUE(rig.scene.click("copy.A"));
    EXPECT_EQ(rig.view_("copy.A")->accessibilityLabel(), "Copied");
    ASSERT_TRUE(rig.scene.click("row.A"));
    EXPECT_EQ(rig.view.open, std::nullopt);
    ASSERT_TRUE(rig.scene.click("row.B"));
    EXPECT_EQ(rig.view_("copy.B")->accessibilityLabel(), "Copy");
}

TEST(DashboardViewTest, WaitBarsFitTheChartAndStandOnItsFoot) {
    // Bars are 7 wide and start every 12, which leaves gaps of 5. y runs downwards, so a bar
    // stands on the foot when its y and height add up to 58.
    WaitBars chart{{100, 600, 0, 1200, 5000}, Theme::onMarigold(), 1200};
    const auto bars = chart.bars({120, 58});
    ASSERT_EQ(bars.size(), 5u);
    EXPECT_EQ(bars[0], (Rect{0, 58 - 7, 7, 7}));        // 100 ms: shorter than a pill, so a pill
    EXPECT_EQ(bars[1], (Rect{12, 29, 7, 29}));          // half the ceiling, half the height
    EXPECT_EQ(bars[2], (Rect{24, 51, 7, 7}));           // 0 ms
    EXPECT_EQ(bars[3], (Rect{36, 0, 7, 58}));           // the ceiling
    EXPECT_EQ(bars[4], (Rect{48, 0, 7, 58}));           // beyond it
    EXPECT_DOUBLE_EQ(chart.thresholdY(58), 58 * 0.75);  // a quarter up from the foot

    WaitBars many{std::vector<std::int64_t>(30, 600), Theme::onMarigold(), 1200};
    // Only the last wait reaches the ceiling, so a full-height bar at the end shows that the
    // newest waits are kept and the oldest dropped.
    many.waits.back() = 1200;
    const auto ten = many.bars({120, 58});
    ASSERT_EQ(ten.size(), 10u);        // (120 + 5) / 12
    EXPECT_EQ(ten.back().height, 58);  // the newest on the right
    // (5 + 5) / 12 would give no bar at all, but a chart with waits draws at least one. Without
    // waits it draws none.
    EXPECT_EQ(many.bars({5, 58}).size(), 1u);
    EXPECT_EQ(WaitBars{}.bars({120, 58}).size(), 0u);
}

}  // namespace
}  // namespace voxtil
