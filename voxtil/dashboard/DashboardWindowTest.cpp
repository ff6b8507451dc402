/*
 * Checks the off-screen snapshot, the environment variables that shape its model, and what a
 * refresh copies from the controller, all without showing a window. The picture test lays out a
 * second scene from the same inputs as the PNG, asks it where the views are and reads the image's
 * pixels there. Variables are set in scopes, while values written through Settings::shared() stay
 * in place from one block of a test to the next, so the order of those blocks matters.
 */
#include "voxtil/dashboard/DashboardWindow.h"

#include <gtest/gtest.h>

#include "platform/foundation/DateFormat.h"
#include "platform/foundation/Directories.h"
#include "platform/foundation/FileIO.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Image.h"
#include "testing/TemporaryDirectory.h"
#include "testing/app/DictationRig.h"
#include "testing/app/SnapshotRig.h"

namespace voxtil {
namespace {

using namespace platform::ui;
using testing::ScopedEnvironment;

using testing::app::SnapshotRig;

// The same view the snapshot draws, laid out, for finding where things are.
struct SnapshotLayout {
    // Members are built in the order they are declared: the view takes the model and the scene's
    // builder calls the view, so neither can move below its user. The constructor's body fills the
    // model last.
    DashboardModel model;
    DashboardView view{model, {}};
    Scene scene{[this](Appearance a) { return view.body(a); }, DashboardWindow::contentSize,
                DashboardWindow::snapshotAppearance()};
    SnapshotLayout() { DashboardWindow::prepareSnapshotModel(model); }
    Rect frame(const std::string& id) {
        View* v = findView(scene.root(), id);
        // An unknown id gives an empty rectangle, so a view that is gone shows up as a failed
        // comparison and not as a crash.
        return v ? v->frame() : Rect{};
    }
};

// Takes points and reads the image, which has two pixels to the point: (14, 300) reads pixel (28,
// 600). The cast drops fractions only after doubling, so half points still count.
Pixel at(const Image& image, double x, double y) {
    return image.pixel(static_cast<int>(x * 2), static_cast<int>(y * 2));
}

TEST(DashboardWindowTest, SnapshotsEveryPageInBothAppearancesAtTwiceTheWindowSize) {
    SnapshotRig rig;
    // One dictation, stamped with the current time, gives the activity page figures to draw and
    // its wait chart a single bar.
    platform::foundation::writeFileAtomically(
        Settings::supportDirectory() / "timings.log",
        platform::foundation::iso8601(std::chrono::system_clock::now()) +
            " audio_s=12.40 total_ms=148 words=34 app=x\n");
    for (const char* appearance : {"light", "dark"}) {
        for (const char* page : {"activity", "settings"}) {
            SCOPED_TRACE(std::string(appearance) + " " + page);
            // Both variables must last to the end of the loop's body, because writeSnapshot() and
            // the SnapshotLayout further down each read them. If they differed, the frames would
            // not fit the picture.
            ScopedEnvironment a("VOXTIL_APPEARANCE", appearance);
            ScopedEnvironment p("VOXTIL_PAGE", page);
            const Theme theme(std::string(appearance) == "light" ? Appearance::light : Appearance::dark);
            const auto path = rig.folder / (std::string(appearance) + "-" + page + ".png");
            ASSERT_TRUE(DashboardWindow::writeSnapshot(path.string()));
            const auto image = Image::readPng(path);
            ASSERT_TRUE(image.has_value());
            // The content is 840 by 700 points, so twice its size is 1680 by 1400 pixels.
            EXPECT_EQ(image->width(), 1680);
            EXPECT_EQ(image->height(), 1400);
            // Expected colours are laid over the page colour, as the cards are in the picture. The
            // page over itself gives the bare background.
            const Pixel pageColour = composite(theme.page, theme.page);
            // Four points just inside the corners, and one in the middle of the left padding,
            // which is 28 wide. The point at 838 reads pixel 1676 of 1680.
            for (const Point corner :
                 {Point{1, 1}, Point{838, 1}, Point{1, 698}, Point{838, 698}, Point{14, 300}}) {
                EXPECT_EQ(at(*image, corner.x, corner.y), pageColour) << corner.x << "," << corner.y;
            }

            SnapshotLayout layout;
            if (std::string(page) == "activity") {
                // The figure column is 300 wide at the left padding; the session column takes the rest.
                const Rect speed = layout.frame("card.speed");
                const Rect pace = layout.frame("card.pace");
                const Rect session = layout.frame("session");
                EXPECT_EQ(speed.x, 28);
                EXPECT_EQ(speed.width, 300);
                EXPECT_EQ(pace.y, speed.maxY() + 14);
                EXPECT_NEAR(pace.height, speed.height, 0.5);
                // The session column starts at 346 and ends at 812, which leaves it 466 points
                // wide.
                EXPECT_EQ(session.x, 28 + 300 + 18);
                EXPECT_EQ(session.maxX(), 840 - 28);
                EXPECT_NEAR(pace.maxY(), 700 - 24, 0.5);
                // Eight points in from the left edge at half height is past the card's edge but
                // still before its content, so the card's own fill is read.
                EXPECT_EQ(at(*image, speed.x + 8, speed.midY()), composite(Theme::marigold(), theme.page));
                EXPECT_EQ(at(*image, pace.x + 8, pace.midY()), composite(theme.card, theme.page));
                // Outside the rounded corner of the card the page shows through.
                EXPECT_EQ(at(*image, speed.x + 1, speed.y + 1), pageColour);
                const Rect row = layout.frame("session.list");
                EXPECT_EQ(at(*image, row.x + 4, row.y + 30), composite(theme.card, theme.page));
                // The wait chart's one bar stands on its foot in the ink on marigold.
                const Rect chart = layout.frame("waitbars");
                // The bar is narrow, so this compares with some tolerance, where the large flat
                // areas above must match exactly. The point lies 7 pixels from the chart's left
                // and 4 above its foot.
                EXPECT_TRUE(isClose(at(*image, chart.x + 3.5, chart.maxY() - 2),
                                    composite(Theme::onMarigold(), theme.page)));
            } else {
                const Rect dictation = layout.frame("card.Dictation");
                const Rect cleanup = layout.frame("card.Clean-up");
                EXPECT_EQ(dictation.x, 28);
                EXPECT_NEAR(dictation.width, cleanup.width, 0.5);
                EXPECT_EQ(cleanup.x, dictation.maxX() + 18);
                EXPECT_EQ(at(*image, dictation.x + 8, dictation.midY()), composite(theme.card, theme.page));
                EXPECT_EQ(at(*image, cleanup.x + 8, cleanup.midY()), composite(theme.card, theme.page));
            }
        }
    }
}

TEST(DashboardWindowTest, TheEnvironmentShapesTheSnapshotsModel) {
    SnapshotRig rig;
    using Kind = CleanupModelStore::State::Kind;
    {
        DashboardModel model;
        DashboardWindow::prepareSnapshotModel(model);
        EXPECT_EQ(model.page(), DashboardModel::Page::activity);
        ASSERT_EQ(model.history().size(), 3u);
        EXPECT_EQ(model.history()[0].app, "Notes");
        EXPECT_EQ(model.history()[2].totalMs, 912);
        EXPECT_NE(model.history()[0].id, model.history()[1].id);
        EXPECT_EQ(model.status(), "Ready. Hold Right Alt and speak.");
        EXPECT_FALSE(model.polishConfigured());
        EXPECT_EQ(model.localState().kind, Kind::installed);
        EXPECT_TRUE(model.localReady());
        // This test writes no timing log, so the figures equal those of a freshly made
        // DashboardStats.
        EXPECT_EQ(model.stats(), DashboardStats{});
    }
    {
        ScopedEnvironment empty("VOXTIL_EMPTY", "");
        // Page names match by exact case: "Settings" is not "settings", so the model stays on the
        // activity page, as checked below.
        ScopedEnvironment page("VOXTIL_PAGE", "Settings");
        ScopedEnvironment keyed("VOXTIL_KEYED", "1");
        ScopedEnvironment local("VOXTIL_LOCAL", "downloading");
        // The model is made without settings of its own and reads the shared ones, so this key
        // turns up in its status line, where rightCommand is shown as Right Super.
        Settings::shared().setHoldKey(HoldKey::rightCommand);
        DashboardModel model;
        DashboardWindow::prepareSnapshotModel(model);
        EXPECT_TRUE(model.history().empty());
        EXPECT_EQ(model.page(), DashboardModel::Page::activity);
        EXPECT_EQ(model.status(), "Ready. Hold Right Super and speak.");
        EXPECT_TRUE(model.polishConfigured());
        EXPECT_FALSE(model.polishActive());
        EXPECT_EQ(model.localState().kind, Kind::downloading);
        EXPECT_EQ(model.localState().fraction, 0.43);
        // A model still being downloaded does not count as ready, whatever its fraction.
        EXPECT_FALSE(model.localReady());
    }
    {
        ScopedEnvironment keyed("VOXTIL_KEYED", "");
        ScopedEnvironment local("VOXTIL_LOCAL", "failed");
        // The block above had a key but did not turn this setting on, and polish stayed inactive
        // there.
        Settings::shared().setPolishEnabled(true);
        DashboardModel model;
        DashboardWindow::prepareSnapshotModel(model);
        EXPECT_TRUE(model.polishActive());
        EXPECT_EQ(model.localState(),
                  (CleanupModelStore::State{Kind::failed, 0,
                                            "The download stopped. Check the connection and try again."}));
    }
    // A value that is not recognised gives the same state as having no variable at all, which the
    // first block checks: installed and ready.
    for (const char* value : {"installed", "unknown"}) {
        ScopedEnvironment local("VOXTIL_LOCAL", value);
        DashboardModel model;
        DashboardWindow::prepareSnapshotModel(model);
        EXPECT_EQ(model.localState().kind, Kind::installed);
        EXPECT_TRUE(model.localReady());
    }
    // The capital keeps "Light" from matching "light", so the result is dark.
    for (const char* value : {"dark", "Light", ""}) {
        ScopedEnvironment appearance("VOXTIL_APPEARANCE", value);
        EXPECT_EQ(DashboardWindow::snapshotAppearance(), Appearance::dark) << value;
    }
    ScopedEnvironment appearance("VOXTIL_APPEARANCE", "light");
    EXPECT_EQ(DashboardWindow::snapshotAppearance(), Appearance::light);
}

TEST(DashboardWindowTest, RefreshCopiesTheControllersState) {
    testing::app::DictationRig app;
    app.polish->keyStored = true;
    app.startReady();
    DashboardModel model(app.settings);
    int changes = 0;
    // Counts the notifications, which come once for each published property and not once for each
    // refresh.
    model.observe([&] { ++changes; });
    model.refresh(app.controller);
    EXPECT_EQ(model.controller(), app.controller);
    EXPECT_EQ(model.status(), app.controller->statusText());
    EXPECT_TRUE(model.polishConfigured());
    // The key alone does not switch polish on: the setting must be on as well.
    EXPECT_FALSE(model.polishActive());
    app.settings.setPolishEnabled(true);
    // The model holds copies, so a changed setting shows in it only after another refresh. This
    // one notifies seven times too, although little has changed: 2 x 7 = 14.
    model.refresh(app.controller);
    EXPECT_TRUE(model.polishActive());
    EXPECT_EQ(changes, 14);  // seven published properties per refresh
    app.polish->keyStored = false;
    // A removed key takes three steps to reach the model: the controller is told, the work waiting
    // on the loop runs, and a refresh copies the outcome. Without the middle step the refresh
    // could still copy the old state.
    app.controller->polishSettingsChanged();
    app.loop.runPending();
    model.refresh(app.controller);
    EXPECT_FALSE(model.polishActive());

    // The model holds the controller weakly.
    app.controller.reset();
    EXPECT_EQ(model.controller(), nullptr);
}

}  // namespace
}  // namespace voxtil
