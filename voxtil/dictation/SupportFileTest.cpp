/*
 * Exercises createFileIfAbsent against a real temporary folder, checking the return value, what
 * stands at the path afterwards and how many entries the folder holds.
 */
#include "voxtil/dictation/SupportFile.h"

#include <gtest/gtest.h>

#include <system_error>

#include "platform/foundation/FileIO.h"
#include "testing/TemporaryDirectory.h"

namespace voxtil {
namespace {

namespace fs = std::filesystem;

// Counts directory entries without following links, so a dangling link or a leftover temporary
// counts as one.
std::size_t entries(const fs::path& folder) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), {}));
}

TEST(SupportFileTest, WritesOnlyWhereNothingStands) {
    testing::TemporaryDirectory folder;
    const fs::path file = folder / "style.txt";
    EXPECT_TRUE(createFileIfAbsent(file, "# built in\n"));
    EXPECT_EQ(platform::foundation::readFile(file), "# built in\n");
    EXPECT_EQ(entries(folder.path()), 1u);  // no temporary left beside it

    EXPECT_FALSE(createFileIfAbsent(file, "# other\n"));
    EXPECT_EQ(platform::foundation::readFile(file), "# built in\n");

    // A link to nothing, and a folder, are taken names as much as a file is.
    const fs::path link = folder / "dictionary.txt";
    // The folder "gone" is never made, so a check that follows the link would find nothing and
    // report the name as free.
    fs::create_symlink(folder / "gone" / "dictionary.txt", link);
    EXPECT_FALSE(createFileIfAbsent(link, "# built in\n"));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
    fs::create_directory(folder / "polish.json");
    EXPECT_FALSE(createFileIfAbsent(folder / "polish.json", "{}"));
    EXPECT_TRUE(fs::is_directory(folder / "polish.json"));
    // style.txt, the link and the folder: the refused calls left no temporaries either.
    EXPECT_EQ(entries(folder.path()), 3u);

    // Empty contents still create a file and return true.
    EXPECT_TRUE(createFileIfAbsent(folder / "empty.txt", ""));
    EXPECT_EQ(platform::foundation::readFile(folder / "empty.txt"), "");
}

TEST(SupportFileTest, AFolderThatIsNotThereIsAnError) {
    testing::TemporaryDirectory folder;
    EXPECT_THROW(createFileIfAbsent(folder / "missing" / "style.txt", "x"), std::system_error);
    // The temporary is opened in the target's own folder, so the call fails there and creates no
    // parent.
    EXPECT_EQ(entries(folder.path()), 0u);
}

}  // namespace
}  // namespace voxtil
