/*
 * Tests how packaged models are checked, prepared and loaded, above all when a package holds
 * symbolic links. The fixture writes a model package into one temporary folder and points the
 * system's temporary directory at another, so an empty second folder proves that copies and
 * compiled models were removed. Some tests go through Tiller7FormsManager::load and score options
 * with the result. Others call Tiller7FormsPackage::prepare directly and then have to run cleanup
 * on what it returns.
 */
#include <fstream>

#include <gtest/gtest.h>

#include "aurelon/decision/tiller7forms/Tiller7FormsManager.h"
#include "aurelon/decision/tiller7forms/Tiller7FormsPackage.h"
#include "platform/foundation/Directories.h"
#include "platform/net/URL.h"
#include "testing/TemporaryDirectory.h"
#include "testing/hub/HubTestSupport.h"
#include "testing/tiller/TillerModels.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
using testing::tiller::TillerModelOptions;

// Percent-encoding keeps a path with a space, such as "my packages", a valid URL. The parse result
// is dereferenced unchecked, so the path must yield one.
platform::net::URL fileURL(const fs::path& path) {
    return *platform::net::URL::parse("file://" + platform::net::URL::percentEncodePath(path.string()));
}

using ::testing::readText;

// Throws when the folder does not exist, so a check with it also fails if the folder itself was
// removed.
bool isEmptyFolder(const fs::path& folder) {
    return fs::is_empty(folder);
}

// Files of a folder, a link to a file counting as the file; a copy must hold no link at all.
std::size_t files(const fs::path& folder, bool linksAllowed) {
    std::size_t count = 0;
    // The iterator lists a link to a folder but does not descend into it, so such a link adds
    // nothing to the count.
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        if (!linksAllowed) {
            EXPECT_FALSE(it->is_symlink()) << it->path();
        }
        count += it->is_regular_file() ? 1 : 0;
    }
    return count;
}

// Model packages with real symbolic links in a temporary folder; the system's temporary directory is
// a folder of its own, so whatever a load leaves behind there shows.
class Tiller7FormsPackageTest : public ::testing::Test {
protected:
    ::testing::TemporaryDirectory folder{"voxtil-tiller-package"};
    ::testing::TemporaryDirectory temporary{"voxtil-tiller-temporary"};
    // Has to follow the temporary member: members are initialised in declaration order, and this
    // one reads its path.
    platform::foundation::ScopedDirectoryOverride temporaryOverride{
        platform::foundation::Directories::Kind::temporary, temporary.path()};
    ::testing::LogCapture logs;
    const fs::path package = folder / "packages" / "Tiller.mlpackage";
    const fs::path data = package / "Data" / "com.apple.CoreML";

    void SetUp() override {
        TillerModelOptions options;
        options.form = TillerModelOptions::Form::protobufPackage;
        testing::tiller::writeTillerModel(package, options);
    }

    // Moves the package's model description outside it and leaves a link in its place.
    fs::path linkModelOutside() {
        // The target sits beside the packages folder, so the link really leads out of the package.
        // The rename has to come first, because a link cannot be created under a name still in
        // use.
        const fs::path outside = folder / "shared" / "model.mlmodel";
        fs::create_directories(outside.parent_path());
        fs::rename(data / "model.mlmodel", outside);
        fs::create_symlink(outside, data / "model.mlmodel");
        return outside;
    }

    // The error is compared by kind, value and detail, so the detail must match to the letter. An
    // exception of another type is not caught here and fails the test by itself.
    void expectRefused(const platform::net::URL& url, const std::string& detail) {
        try {
            Tiller7FormsManager::load(url, platform::coreml::MLComputeUnits::cpuOnly);
            ADD_FAILURE() << "loaded " << url.absoluteString();
        } catch (const Tiller7FormsError& error) {
            EXPECT_EQ(error, Tiller7FormsError::invalidModel(detail)) << url.absoluteString();
        }
    }
};

TEST_F(Tiller7FormsPackageTest, OnlyLocalPackagesAndCompiledModelsAreLoaded) {
    const std::string expected = "Expected a .mlpackage or .mlmodelc URL";
    // A full copy of a valid package, so the spelling of its extension is the sole reason for
    // refusal: the match is case-sensitive.
    fs::copy(package, folder / "Tiller.MLPACKAGE", fs::copy_options::recursive);
    std::ofstream(folder / "Tiller.zip") << "PK";
    // Both remote URLs carry an accepted extension, which shows that the scheme is what refuses
    // them.
    expectRefused(*platform::net::URL::parse("https://example.com/Tiller.mlpackage"),
                  "A local file URL is required");
    expectRefused(*platform::net::URL::parse("http://127.0.0.1:9/Tiller.mlmodelc"),
                  "A local file URL is required");
    expectRefused(fileURL(folder / "Tiller.MLPACKAGE"), expected);
    expectRefused(fileURL(folder / "Tiller.zip"), expected);

    // A package, by a path with a space and a trailing separator, and a compiled bundle.
    fs::rename(folder / "packages", folder / "my packages");
    // The package member still names the old location after the rename, so the path is built anew.
    const fs::path spaced = folder / "my packages" / "Tiller.mlpackage";
    auto fromPackage =
        Tiller7FormsManager::load(fileURL(spaced.string() + "/"), platform::coreml::MLComputeUnits::cpuOnly);
    // Option "b" wins here at index 1 and below at index 0, so the choice follows the option's
    // text and not its position.
    EXPECT_EQ(fromPackage->score("c", {"a", "b"}).selectedIndex, 1);
    testing::tiller::writeTillerModel(folder / "Tiller.mlmodelc");
    auto fromBundle = Tiller7FormsManager::load(fileURL(folder / "Tiller.mlmodelc"),
                                                platform::coreml::MLComputeUnits::cpuOnly);
    EXPECT_EQ(fromBundle->score("c", {"b", "a"}).selectedIndex, 0);
    // The package was compiled in place and its compiled copy is gone.
    EXPECT_TRUE(isEmptyFolder(temporary.path()));
}

TEST_F(Tiller7FormsPackageTest, APackageWithoutLinksIsCompiledWhereItIs) {
    fs::create_directories(folder / "alias");
    fs::create_directory_symlink(folder / "packages", folder / "alias" / "packages");
    // The link lies above the package, not inside it, so no copy is needed and the result is the
    // resolved path.
    auto prepared = Tiller7FormsPackage::prepare(folder / "alias" / "packages" / "Tiller.mlpackage");
    EXPECT_EQ(prepared.url, fs::canonical(package));
    EXPECT_FALSE(prepared.temporaryDirectory);
    // With no temporary folder to remove, cleanup must leave the caller's own package alone.
    prepared.cleanup();
    EXPECT_TRUE(fs::exists(package / "Manifest.json"));
}

TEST_F(Tiller7FormsPackageTest, ALinkToAFileOutsideIsCopiedAsAPlainFileWithAWarning) {
    const fs::path outside = linkModelOutside();
    auto prepared = Tiller7FormsPackage::prepare(package);
    // An assertion that ends the test, since the next lines dereference the optional.
    ASSERT_TRUE(prepared.temporaryDirectory);
    EXPECT_EQ(prepared.temporaryDirectory->parent_path(), temporary.path());
    EXPECT_EQ(prepared.url, *prepared.temporaryDirectory / "Tiller.mlpackage");
    const fs::path copied = prepared.url / "Data" / "com.apple.CoreML" / "model.mlmodel";
    // symlink_status looks at the entry itself; plain status would follow a link and hide it.
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(copied)));
    EXPECT_EQ(readText(copied), readText(outside));
    EXPECT_EQ(files(prepared.url, false), files(package, true));
    EXPECT_EQ(logs.count("WARN Tiller7FormsManager: Package link "), 1u);
    prepared.cleanup();
    // The field must still hold its path after cleanup for this check to work; the folder alone is
    // gone.
    EXPECT_FALSE(fs::exists(*prepared.temporaryDirectory));

    // Loading compiles the copy, then removes it and the compiled model.
    auto manager = Tiller7FormsManager::load(fileURL(package), platform::coreml::MLComputeUnits::cpuOnly);
    EXPECT_EQ(manager->score("c", {"a", "zz"}).selectedIndex, 1);
    EXPECT_TRUE(isEmptyFolder(temporary.path()));
    // The source package keeps its link: loading works on the copy and does not rewrite the
    // original.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(data / "model.mlmodel")));
}

TEST_F(Tiller7FormsPackageTest, TwoLinksToOneTargetAreCopiedTwice) {
    const fs::path outside = linkModelOutside();
    fs::create_directories(package / "extra");
    // Meeting the same target a second time is no cycle, so it must not be refused as one.
    fs::create_symlink(outside, package / "extra" / "again.bin");
    auto prepared = Tiller7FormsPackage::prepare(package);
    EXPECT_EQ(readText(prepared.url / "extra" / "again.bin"), readText(outside));
    EXPECT_EQ(readText(prepared.url / "Data" / "com.apple.CoreML" / "model.mlmodel"), readText(outside));
    prepared.cleanup();
}

TEST_F(Tiller7FormsPackageTest, CyclesAndOversizedCopiesFailWithoutLeavingAFolder) {
    // A link back to a parent folder of its own.
    fs::create_directory_symlink(package / "Data", data / "loop");
    expectRefused(fileURL(package), "Package contains a symbolic-link cycle");
    EXPECT_TRUE(isEmptyFolder(temporary.path()));
    try {
        Tiller7FormsPackage::prepare(package);
        ADD_FAILURE() << "prepared";
    } catch (const Tiller7FormsError& error) {
        EXPECT_STREQ(error.what(), "Invalid TILLER-7-FORMS model: Package contains a symbolic-link cycle");
    }
    EXPECT_TRUE(isEmptyFolder(temporary.path()));
    // Removes the link itself, not the folder it points to, which leaves the package whole for the
    // second half.
    fs::remove(data / "loop");

    // Links fanning out to one file: each copy counts against the cap.
    const fs::path outside = linkModelOutside();
    const auto size = fs::file_size(outside);
    fs::create_directories(package / "fan");
    // With the moved model description this makes nine links to one file, so a full copy needs at
    // least nine times its size and must break a cap of four.
    for (int i = 0; i < 8; ++i) fs::create_symlink(outside, package / "fan" / ("copy" + std::to_string(i)));
    const std::uintmax_t cap = size * 4;
    try {
        Tiller7FormsPackage::prepare(package, cap);
        ADD_FAILURE() << "prepared";
    } catch (const Tiller7FormsError& error) {
        EXPECT_EQ(error, Tiller7FormsError::invalidModel("Package copy would exceed " + std::to_string(cap) +
                                                         " bytes"));
    }
    EXPECT_TRUE(isEmptyFolder(temporary.path()));
    // Room for the nine copies and the package's other files, which shows that the cap alone
    // caused the refusal above.
    auto roomy = Tiller7FormsPackage::prepare(package, size * 20 + 100'000);
    EXPECT_EQ(readText(roomy.url / "fan" / "copy7"), readText(outside));
    roomy.cleanup();
    EXPECT_TRUE(isEmptyFolder(temporary.path()));
}

}  // namespace
}  // namespace aurelon
