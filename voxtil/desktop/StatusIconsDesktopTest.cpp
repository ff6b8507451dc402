/*
 * Installs the icons into a temporary directory and loads each through GdkPixbuf, which shows that
 * the SVG text parses and that install() and fileName() agree on the paths.
 */
#include "voxtil/desktop/StatusIcons.h"

#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include "testing/TemporaryDirectory.h"
#include "testing/desktop/TestWindow.h"

namespace voxtil {
namespace {

// The three icons are real pictures the toolkit can load at panel size.
TEST(StatusIconsDesktopTest, AllThreeIconsLoad) {
    ASSERT_TRUE(testing::desktop::initGtk());
    testing::TemporaryDirectory dir;
    ASSERT_TRUE(StatusIcons::install(dir.path()));
    for (const char* name : {"mic", "mic.fill", "mic.slash"}) {
        SCOPED_TRACE(name);
        const auto file = dir / (StatusIcons::fileName(name) + ".svg");
        GError* error = nullptr;
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file_at_size(file.c_str(), 22, 22, &error);
        // The loader returns null on failure and then fills in the error, whose message explains
        // the failed test.
        ASSERT_NE(pixbuf, nullptr) << (error ? error->message : "");
        EXPECT_EQ(gdk_pixbuf_get_width(pixbuf), 22);
        g_object_unref(pixbuf);
    }
    // The not-ready icon must not share a file with the ready one.
    EXPECT_NE(StatusIcons::fileName("mic"), StatusIcons::fileName("mic.slash"));
}

}  // namespace
}  // namespace voxtil
