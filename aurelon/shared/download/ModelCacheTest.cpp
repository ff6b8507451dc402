/*
 * Pins down the rules of ModelCache on real files in a temporary folder. Each test builds a cache
 * state by hand, calls the static checks or deletions, then looks at the disk, at the returned
 * names, at the thrown error or at the captured log. Tables of cases put one rule beside its near
 * misses, and the loop rebuilds the folder wherever a case changes it. The last test runs a whole
 * adoption, from an unmarked folder to one marked for its revision.
 */
#include "aurelon/shared/download/ModelCache.h"

#include <fstream>

#include <gtest/gtest.h>

#include "aurelon/shared/download/DownloadError.h"
#include "platform/crypto/Digest.h"
#include "testing/hub/HubTestSupport.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;

// Creates the parent folders first, so a test can name a deep path at once. Binary mode keeps the
// byte count equal to the string's length, and the temporary stream is closed at the end of the
// statement, so the next line already sees the content on disk.
void write(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

class ModelCacheTest : public ::testing::Test {
protected:
    testing::LogCapture logs;
    testing::TemporaryDirectory root{"voxtil-cache"};
    // Built from `root`, so it has to stay declared below it. The folder is not created here: a
    // test starts with a cache that does not exist yet.
    fs::path folder = root / "repo";
};

TEST_F(ModelCacheTest, RevisionMarkersDecideWhetherAFolderIsCurrent) {
    // Forty characters, the length of a full SHA-1 commit id, as opposed to the branch name
    // "main".
    const std::string pinned(40, 'c');
    struct Case {
        const char* name;
        // No value means that no marker file is written, which differs from a marker that cannot
        // be read as text.
        std::optional<std::string> marker;
        std::string wanted;
        // Also decides whether keep.bin survives: a current folder is kept, a stale one is
        // emptied.
        bool current;
    };
    // An unmarked folder passes for "main" alone, and a marker for another revision outranks that
    // rule, so the pinned folder is stale when "main" is wanted. Blanks after the marker's
    // revision do not count.
    const Case cases[] = {
        {"main without marker", std::nullopt, "main", true},
        {"pinned without marker", std::nullopt, pinned, false},
        {"marker with blanks", pinned + "\r\n  ", pinned, true},
        {"marker for another revision", std::string(40, 'd') + "\n", pinned, false},
        {"pinned marker, main wanted", pinned + "\n", "main", false},
        {"marker not UTF-8", std::string("\xff\xfe"), pinned, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case before may have emptied or marked the folder, so each one starts from nothing.
        fs::remove_all(folder);
        fs::create_directories(folder);
        write(folder / "keep.bin", "x");
        if (c.marker) write(folder / ModelCache::revisionMarkerName, *c.marker);
        // Asked before prepareForDownload, which may write a marker and so change the answer.
        EXPECT_EQ(ModelCache::isCurrent(folder, c.wanted), c.current);
        ModelCache::prepareForDownload(folder, c.wanted);
        EXPECT_EQ(fs::exists(folder / "keep.bin"), c.current);
        // An emptied folder gets no marker for "main", because no marker already means "main". For
        // a pinned revision the marker is exactly the revision and one newline.
        if (!c.current) {
            if (c.wanted == "main") {
                EXPECT_FALSE(fs::exists(folder / ModelCache::revisionMarkerName));
            } else {
                std::ifstream in(folder / ModelCache::revisionMarkerName);
                std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                EXPECT_EQ(text, c.wanted + "\n");
            }
        }
    }
}

TEST_F(ModelCacheTest, CompletenessFollowsTheBundleLayout) {
    struct Case {
        const char* name;
        // Applied to a freshly written sound bundle, so each case shows the effect of one change.
        std::function<void(const fs::path&)> damage;
        // Kept apart from `complete`: missingProgramFile speaks of the program and its weights,
        // while incompleteFiles also minds coremldata.bin and partial transfers. A bundle can thus
        // have no missing program file and still be incomplete.
        std::optional<std::string> missing;  // missingProgramFile
        bool complete;
    };
    const Case cases[] = {
        {"sound bundle", [](const fs::path&) {}, std::nullopt, true},
        {"closing brace followed by blanks",
         [](const fs::path& b) { std::ofstream(b / "model.mil", std::ios::app) << "\r\n  \t\n"; },
         std::nullopt, true},
        {"truncated model.mil",
         [](const fs::path& b) {
             // The last character that is not blank is an opening brace, the state of a program
             // cut off in transfer. The case before shows that blanks after the closing brace do
             // no harm.
             write(b / "model.mil", "program(1.3)\n{\n    func main<ios18>(tensor<fp32, [1]> x) {\n");
         },
         "model.mil", false},
        {"zero-byte weight reference", [](const fs::path& b) { write(b / "weights/weight.bin", ""); },
         "weights/weight.bin", false},
        {"no coremldata.bin", [](const fs::path& b) { fs::remove(b / "coremldata.bin"); }, std::nullopt,
         false},
        {"espresso network instead of a program",
         [](const fs::path& b) {
             fs::remove(b / "model.mil");
             write(b / "model.espresso.net", "{}");
         },
         std::nullopt, true},
        {"neither program nor nested bundles", [](const fs::path& b) { fs::remove(b / "model.mil"); },
         "model.mil", false},
        {"partial file deep inside",
         [](const fs::path& b) { write(b / "weights" / "extra.bin.partial", "x"); }, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        const fs::path bundle = folder / "Encoder.mlmodelc";
        testing::writeTestBundle(bundle);
        c.damage(bundle);
        // The case that deletes coremldata.bin skips the program check; there incompleteFiles
        // alone has to notice the damage.
        if (fs::exists(bundle / "coremldata.bin")) {
            EXPECT_EQ(ModelCache::missingProgramFile(bundle), c.missing);
        }
        const auto incomplete = ModelCache::incompleteFiles(folder, {"Encoder.mlmodelc"});
        EXPECT_EQ(incomplete.empty(), c.complete);
    }
}

TEST_F(ModelCacheTest, NestedBundlesAreCheckedOneByOne) {
    const fs::path bundle = folder / "Multi.mlmodelc";
    write(bundle / "coremldata.bin", "x");
    testing::writeTestBundle(bundle / "a");
    testing::writeTestBundle(bundle / "b");
    // Has a coremldata.bin like a nested bundle but no program, and must not be reported for
    // lacking one.
    write(bundle / "analytics" / "coremldata.bin", "x");  // never a program holder
    EXPECT_EQ(ModelCache::missingProgramFile(bundle), std::nullopt);
    // Ends in an opening brace, so `b` now counts as cut short while `a` stays sound. The result
    // is relative to the outer bundle, hence "b/model.mil".
    write(bundle / "b" / "model.mil", "program(1.3) {");
    EXPECT_EQ(ModelCache::missingProgramFile(bundle), "b/model.mil");
    try {
        ModelCache::validateCompiledModelLayout(bundle, "Multi.mlmodelc");
        // Without this the test would pass when nothing is thrown, as the checks sit in the
        // handler.
        FAIL() << "expected a layout error";
    } catch (const CacheFileError& error) {
        EXPECT_EQ(error.code(), CacheFileError::Code::fileReadCorruptFile);
        EXPECT_STREQ(error.what(), "Missing b/model.mil in model: Multi.mlmodelc");
        EXPECT_EQ(error.filePath(), bundle / "b/model.mil");
    }
    EXPECT_TRUE(logs.contains("ERROR DownloadUtils: Missing b/model.mil in Multi.mlmodelc"));
}

TEST_F(ModelCacheTest, LayoutErrorsNameTheirCase) {
    try {
        ModelCache::validateCompiledModelLayout(folder / "None.mlmodelc", "None.mlmodelc");
        FAIL();
    } catch (const CacheFileError& error) {
        EXPECT_EQ(error.code(), CacheFileError::Code::fileNoSuchFile);
        EXPECT_STREQ(error.what(), "Model file not found: None.mlmodelc");
        // The code for an absent file is what isMissingFile recognises; current_exception works
        // here because the handler is still active.
        EXPECT_TRUE(ModelCache::isMissingFile(std::current_exception()));
    }
    write(folder / "Flat.mlmodelc", "not a folder");
    try {
        ModelCache::validateCompiledModelLayout(folder / "Flat.mlmodelc", "Flat.mlmodelc");
        FAIL();
    } catch (const CacheFileError& error) {
        EXPECT_STREQ(error.what(), "Model path is not a directory: Flat.mlmodelc");
        // Something does exist under that name, so this is a wrong kind of entry and not a missing
        // file.
        EXPECT_FALSE(ModelCache::isMissingFile(std::current_exception()));
    }
}

TEST_F(ModelCacheTest, PlainFilesNeedOnlyExistAndUnsafeNamesNeverPass) {
    // Zero bytes are enough for a plain file, whereas an empty weight file makes a bundle
    // incomplete.
    write(folder / "vocab.json", "");
    EXPECT_TRUE(ModelCache::incompleteFiles(folder, {"vocab.json"}).empty());
    // `folder` is itself named "repo", so the first name leads back to the vocab.json that exists.
    // It is reported all the same, because a name that climbs out of the folder is refused
    // whatever it reaches.
    EXPECT_EQ(ModelCache::incompleteFiles(folder, {"../repo/vocab.json", "b.json", "a.json"}),
              (std::vector<std::string>{"../repo/vocab.json", "a.json", "b.json"}));
    try {
        // Both z.json and b.json are absent; the error names the first in sorted order.
        ModelCache::verifyModelsPresent(folder, {"vocab.json", "z.json", "b.json"});
        FAIL();
    } catch (const DownloadError& error) {
        EXPECT_STREQ(error.what(), "Model file not found: b.json");
    }
}

TEST_F(ModelCacheTest, RobustDirectoryCreationStaysInsideTheModelsRoot) {
    // A file left where a folder belongs, below the root: replaced, with one warning.
    write(folder / "sub", "stale file");
    ModelCache::createDirectoryRobustly(folder / "sub" / "deeper", root.path());
    EXPECT_TRUE(fs::is_directory(folder / "sub" / "deeper"));
    EXPECT_EQ(logs.count("Removing file blocking directory creation: " + (folder / "sub").string()), 1u);

    // A symbolic link to a folder is a folder.
    fs::create_directories(root / "elsewhere");
    // The link's parent already exists, since the stale file above was written into the same
    // folder.
    fs::create_directory_symlink(root / "elsewhere", folder / "linked");
    ModelCache::createDirectoryRobustly(folder / "linked" / "inner", root.path());
    // The link itself must survive, and the new folder must appear in the place it points to.
    EXPECT_TRUE(fs::is_symlink(folder / "linked"));
    EXPECT_TRUE(fs::is_directory(root / "elsewhere" / "inner"));

    // A file at or above the root is never deleted.
    testing::TemporaryDirectory outside{"voxtil-outside"};
    write(outside / "models", "the user's file");
    // The regular file is the root itself, so the folder below it cannot be made and the call
    // throws instead of clearing the way.
    EXPECT_THROW(ModelCache::createDirectoryRobustly(outside / "models" / "repo", outside / "models"),
                 fs::filesystem_error);
    EXPECT_TRUE(fs::is_regular_file(outside / "models"));
}

TEST_F(ModelCacheTest, PurgesDeleteEntriesWithTheirPartialFiles) {
    testing::writeTestBundle(folder / "Encoder.mlmodelc");
    write(folder / "Encoder.mlmodelc.partial", "x");
    write(folder / "Encoder.mlmodelc.partial.etag", "x");
    write(folder / "vocab.json", "{}");
    ModelCache::purgeCorruptedFiles({"Encoder.mlmodelc", "Absent.mlmodelc", "../vocab.json"}, folder);
    EXPECT_FALSE(fs::exists(folder / "Encoder.mlmodelc"));
    EXPECT_FALSE(fs::exists(folder / "Encoder.mlmodelc.partial"));
    EXPECT_FALSE(fs::exists(folder / "Encoder.mlmodelc.partial.etag"));
    EXPECT_TRUE(fs::exists(folder / "vocab.json"));
    // One line each for the bundle, its partial file and the etag beside it. The absent name and
    // the one with ".." add none.
    EXPECT_EQ(logs.count("Deleted corrupted cache entry at "), 3u);
    EXPECT_FALSE(logs.contains("Absent"));

    ModelCache::purgeCorruptedCache(folder);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(logs.contains("Successfully deleted corrupted cache at " + folder.string()));
    // The log is emptied so that the second call is judged alone: purging a folder that is gone
    // says nothing.
    logs.clear();
    ModelCache::purgeCorruptedCache(folder);
    EXPECT_TRUE(logs.lines().empty());
}

TEST_F(ModelCacheTest, ContentCheckComparesSizeAndDigest) {
    const std::string content = "weights";
    write(folder / "w.bin", content);
    const std::string sha = platform::crypto::Digest::sha256Hex(content);
    const std::string git = platform::crypto::Digest::gitBlobSha1Hex(content);
    auto upper = sha;
    // The cast to unsigned char is needed because toupper is undefined for negative values.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        const char* name;
        RemoteFile remote;
        bool matches;
    };
    // The content has 7 bytes. A size of -1 leaves the digest to decide, while 8 fails although
    // the digest is right. Digests that are too short, not hexadecimal or absent count as no
    // match.
    const Case cases[] = {
        {"sha256", {"w.bin", 7, RemoteFile::ContentID::lfsSHA256(sha)}, true},
        {"upper-case digest", {"w.bin", 7, RemoteFile::ContentID::lfsSHA256(upper)}, true},
        {"git blob", {"w.bin", 7, RemoteFile::ContentID::gitBlobSHA1(git)}, true},
        {"size not published", {"w.bin", -1, RemoteFile::ContentID::lfsSHA256(sha)}, true},
        {"other size", {"w.bin", 8, RemoteFile::ContentID::lfsSHA256(sha)}, false},
        {"63 characters", {"w.bin", 7, RemoteFile::ContentID::lfsSHA256(sha.substr(1))}, false},
        {"not hexadecimal", {"w.bin", 7, RemoteFile::ContentID::lfsSHA256(std::string(64, 'g'))}, false},
        {"no identifier", {"w.bin", 7, std::nullopt}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ModelCache::hasMatchingContent(c.remote, folder / "w.bin"), c.matches);
    }
    write(folder / "empty.bin", "");
    // Zero is a real published size, unlike -1, and an empty file still has a digest to compare.
    EXPECT_TRUE(ModelCache::hasMatchingContent(
        {"empty.bin", 0, RemoteFile::ContentID::gitBlobSHA1("e69de29bb2d1d6434b8b29ae775ad8c2e48c5391")},
        folder / "empty.bin"));
    // A missing local file is a plain mismatch and not an error.
    EXPECT_FALSE(ModelCache::hasMatchingContent({"gone.bin", 7, RemoteFile::ContentID::lfsSHA256(sha)},
                                                folder / "gone.bin"));
}

TEST_F(ModelCacheTest, UndersizedFilesAreListedRelativeToTheSubFolder) {
    write(folder / "Enc.mlmodelc/weights/weight.bin", std::string(1000, 'x'));
    write(folder / "vocab.json", std::string(10, 'x'));
    // One remote file for each outcome: 1000 of 5000 bytes is short, 10 of 10 is not, an absent
    // file counts as 0 bytes, and -1 gives nothing to compare with.
    const std::vector<RemoteFile> remote{{"sub/Enc.mlmodelc/weights/weight.bin", 5000, std::nullopt},
                                         {"sub/vocab.json", 10, std::nullopt},
                                         {"sub/missing.json", 3, std::nullopt},
                                         {"sub/unknown.json", -1, std::nullopt}};
    EXPECT_EQ(ModelCache::undersizedFiles(remote, folder, std::string("sub")),
              (std::vector<std::string>{"Enc.mlmodelc/weights/weight.bin (1000/5000 bytes)",
                                        "missing.json (0/3 bytes)"}));
}

TEST_F(ModelCacheTest, LegacyAdoptionKeepsMatchingFilesAndWholeBundlesOnly) {
    const std::string pinned(40, 'e');
    testing::writeTestBundle(folder / "Good.mlmodelc");
    testing::writeTestBundle(folder / "Bad.mlmodelc");
    testing::writeTestBundle(folder / "Unlisted.mlmodelc");
    write(folder / "vocab.json", "{\"a\":1}");
    write(folder / "stale.txt", "old");
    write(folder / "Good.mlmodelc/model.mil.partial", "half");
    write(folder / "vocab.json.partial", "half");

    // An unmarked folder is already current for "main", so there is nothing to adopt; for the
    // pinned revision the same folder is a legacy cache.
    EXPECT_EQ(ModelCache::legacyCacheContents(folder, "main"), std::nullopt);
    const auto contents = ModelCache::legacyCacheContents(folder, pinned);
    ASSERT_TRUE(contents);
    EXPECT_EQ(contents->bundles,
              (std::set<std::string>{"Bad.mlmodelc", "Good.mlmodelc", "Unlisted.mlmodelc"}));
    EXPECT_EQ(contents->files, (std::set<std::string>{"stale.txt", "vocab.json"}));

    // Publishes a file as it stands on disk, below "sub/". With `corrupt` one more byte is added
    // before measuring and hashing, so both size and digest differ from the local file.
    auto listed = [&](const std::string& relative, bool corrupt = false) {
        std::ifstream in(folder / relative, std::ios::binary);
        std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (corrupt) data += "!";
        return RemoteFile{"sub/" + relative, static_cast<std::int64_t>(data.size()),
                          RemoteFile::ContentID::lfsSHA256(platform::crypto::Digest::sha256Hex(data))};
    };
    std::vector<RemoteFile> candidates;
    for (const char* file : {"coremldata.bin", "metadata.json", "model.mil", "weights/weight.bin"}) {
        candidates.push_back(listed(std::string("Good.mlmodelc/") + file));
        // Only model.mil of the second bundle is published differently; its other files match.
        candidates.push_back(listed(std::string("Bad.mlmodelc/") + file, std::string(file) == "model.mil"));
    }
    candidates.push_back(listed("vocab.json"));
    ModelCache::adoptLegacyCache(folder, pinned, candidates, std::string("sub"));

    EXPECT_TRUE(fs::exists(folder / "Good.mlmodelc/model.mil"));
    EXPECT_FALSE(fs::exists(folder / "Good.mlmodelc/model.mil.partial"));
    EXPECT_FALSE(fs::exists(folder / "Bad.mlmodelc"));       // one file differs: the whole bundle goes
    EXPECT_FALSE(fs::exists(folder / "Unlisted.mlmodelc"));  // not published at this revision
    EXPECT_TRUE(fs::exists(folder / "vocab.json"));
    EXPECT_FALSE(fs::exists(folder / "vocab.json.partial"));
    EXPECT_FALSE(fs::exists(folder / "stale.txt"));
    // Adoption leaves the marker behind, which is why the folder no longer counts as legacy below.
    EXPECT_TRUE(ModelCache::isCurrent(folder, pinned));
    EXPECT_EQ(ModelCache::legacyCacheContents(folder, pinned), std::nullopt);  // marked now
}

}  // namespace
}  // namespace aurelon
