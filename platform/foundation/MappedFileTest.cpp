/*
 * Checks mapping against real files in a temporary directory: contents, the empty file, and the
 * paths that must throw.
 */
#include "platform/foundation/MappedFile.h"

#include <gtest/gtest.h>

#include <string>
#include <system_error>

#include "platform/foundation/FileIO.h"
#include "testing/TemporaryDirectory.h"

namespace platform::foundation {
namespace {

TEST(MappedFileTest, MapsTheWholeFileReadOnlyAndKeepsItAfterTheFileIsGone) {
    testing::TemporaryDirectory tmp;
    const auto path = tmp.path() / "bytes.bin";
    // The explicit length keeps the leading zero byte, at which a plain C string would end: 3
    // escaped bytes plus 10 characters make 13.
    const std::string contents("\x00\x01\xFEsome bytes", 13);
    writeFileAtomically(path, contents);
    const auto file = MappedFile::map(path);
    // Removing the name does not free the data while the mapping still refers to it.
    std::filesystem::remove(path);
    ASSERT_EQ(file->size(), contents.size());
    EXPECT_TRUE(file->isMapped());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(file->data()), file->size()), contents);
    EXPECT_EQ(file->bytes().size(), contents.size());
}

TEST(MappedFileTest, AnEmptyFileHasNoBytesAndMissingOrFolderPathsThrow) {
    testing::TemporaryDirectory tmp;
    writeFileAtomically(tmp.path() / "empty", "");
    const auto empty = MappedFile::map(tmp.path() / "empty");
    EXPECT_EQ(empty->size(), 0u);
    EXPECT_TRUE(empty->bytes().empty());
    EXPECT_THROW(MappedFile::map(tmp.path() / "missing"), std::system_error);
    // A folder can be opened for reading, so the regular-file check is what throws here.
    EXPECT_THROW(MappedFile::map(tmp.path()), std::system_error);
}

}  // namespace
}  // namespace platform::foundation
