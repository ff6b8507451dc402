/*
 * Runs the snapshot mode through the command line and compares its exit status with what is on
 * disk, for a path that cannot be written and then for one that can.
 */
#include "voxtil/LaunchModes.h"

#include <gtest/gtest.h>

#include "platform/foundation/FileIO.h"
#include "platform/ui/Image.h"
#include "testing/app/SnapshotRig.h"
#include "voxtil/CommandLine.h"
#include "voxtil/dashboard/DashboardWindow.h"

namespace voxtil {
namespace {

using platform::ui::Image;
using testing::app::SnapshotRig;

TEST(LaunchModesTest, ASnapshotThatWroteNothingEndsWithStatusOne) {
    SnapshotRig rig;
    // The parent folder is never created, so the write has to fail.
    const auto missing = rig.folder / "no-such-folder" / "shot.png";
    EXPECT_FALSE(DashboardWindow::writeSnapshot(missing.string()));
    EXPECT_EQ(CommandLine::run({"voxtil", "--dashboard-snapshot", missing.string()}), 1);
    EXPECT_FALSE(std::filesystem::exists(missing));

    const auto written = rig.folder / "shot.png";
    // Old content that is no PNG: reading an image back below proves it was replaced.
    platform::foundation::writeFileAtomically(written, "old");
    EXPECT_EQ(CommandLine::run({"voxtil", "--dashboard-snapshot", written.string()}), 0);
    EXPECT_EQ(Image::readPng(written)->width(), 1680);
}

}  // namespace
}  // namespace voxtil
