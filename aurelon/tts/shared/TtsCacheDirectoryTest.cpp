/*
 * Checks what ensure() does when the cache root is missing, already present, occupied by a plain
 * file, or impossible to create. Each test points HOME at its own temporary folder, so the real
 * cache is not touched and the tests share no state.
 */
#include "aurelon/tts/shared/TtsCacheDirectory.h"

#include <gtest/gtest.h>

#include "testing/TemporaryDirectory.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;

TEST(TtsCacheDirectoryTest, CreatesTheRootBelowHomeOnceAndReturnsTheSamePath) {
    testing::TemporaryDirectory home;
    testing::ScopedEnvironment env("HOME", home.path().c_str());
    const fs::path expected = home.path() / ".cache" / "aurelon";

    const fs::path first = TtsCacheDirectory::ensure();
    EXPECT_EQ(first, expected);
    EXPECT_TRUE(fs::is_directory(expected));
    // This file marks the folder, so the second call can be shown to keep existing contents.
    home.write(".cache/aurelon/kept.txt", "x");

    EXPECT_EQ(TtsCacheDirectory::ensure(), first);
    EXPECT_TRUE(fs::exists(expected / "kept.txt"));
}

TEST(TtsCacheDirectoryTest, APlainFileAtThePathCountsAsPresent) {
    testing::TemporaryDirectory home;
    testing::ScopedEnvironment env("HOME", home.path().c_str());
    home.write(".cache/aurelon", "not a folder");

    EXPECT_EQ(TtsCacheDirectory::ensure(), home.path() / ".cache" / "aurelon");
    EXPECT_TRUE(fs::is_regular_file(home.path() / ".cache" / "aurelon"));
}

TEST(TtsCacheDirectoryTest, AFolderThatCannotBeMadeThrowsTheFileSystemError) {
    testing::TemporaryDirectory home;
    testing::ScopedEnvironment env("HOME", home.path().c_str());
    // A plain file named .cache blocks the parent folder, so create_directories fails.
    home.write(".cache", "a file where a folder must go");

    EXPECT_THROW(TtsCacheDirectory::ensure(), fs::filesystem_error);
}

}  // namespace
}  // namespace aurelon
