// The pinned release against a local hub: complete folders without a request, single damaged files
// fetched again, refused fetches that leave the folder as it was, the base listing and its cache,
// adoption of earlier releases, and voices.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "aurelon/shared/download/DownloadError.h"
#include "aurelon/tts/kokoro/KokoroAneError.h"
#include "aurelon/tts/kokoro/v3/KokoroAneV3PinnedAssets.h"
#include "platform/crypto/Digest.h"
#include "platform/dispatch/TaskGroup.h"
#include "platform/foundation/FileIO.h"
#include "testing/hub/HubTestSupport.h"
#include "testing/kokoro/KokoroFiles.h"
#include "testing/kokoro/KokoroV3Release.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
using Assets = KokoroAneV3PinnedAssets;
using testing::LocalHub;
using testing::kokoro::KokoroV3Release;

// Gives the message of a KokoroAneError, or an empty string when the call succeeds. Exceptions of
// other types leave through here and fail the test, so a hub or JSON error can't pass for a
// refused check.
std::string errorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const KokoroAneError& error) {
        return error.what();
    }
    return "";
}

// Prefix of the downloadFailed messages. Voice pack errors begin differently, so the voice tests
// spell those out in full.
std::string failed(const std::string& text) { return "KokoroAne download failed: " + text; }

// Fixture that publishes a small release to the local hub and runs the assets class against it.
// The hub, the clock, the models folder and the log capture come from HubTest; each test may alter
// the hub's files, the disk or `pinned` before it calls ensure().
class KokoroAneV3PinnedAssetsTest : public testing::HubTest {
protected:
    KokoroAneV3PinnedAssetsTest()
        : published(hub, KokoroAneV3Release::pinned().repository, KokoroAneV3Release::pinned().folder),
          pinned(published.publish()) {}

    // Builds a new object on each call from the current `pinned` and the test clock. Edits to
    // `pinned` therefore count from the next call on, and nothing is remembered between two calls
    // except what lies on disk.
    Assets assets() { return Assets(pinned, clock); }
    // By default this asks for the English folder with the folded generator, without the fast and
    // float32 vocoders. Tests that expect exact fetch lists depend on these defaults.
    fs::path ensure(KokoroAneVariant variant = KokoroAneVariant::english, bool fastVocoder = false,
                    bool foldedGenerator = true, bool fp32Vocoder = false, std::stop_token stop = {}) {
        return assets().ensure(variant, models.path(), fastVocoder, foldedGenerator, fp32Vocoder, stop);
    }
    // Spanish and French also live under "en", so the default code serves three variants.
    fs::path folder(const std::string& code = "en") const {
        return models.path() / pinned.folder / "ANE-v3" / pinned.release / code;
    }
    // The repository paths fetched since the last clearRequests().
    std::vector<std::string> fetched() const {
        std::vector<std::string> paths;
        const std::string marker = "/resolve/";
        // A request path ends in "/resolve/<revision>/<path>". The text after the marker still
        // begins with the revision, so it is cut at its first slash: "<revision>/ANE/vocab.json"
        // becomes "ANE/vocab.json". Listing requests use another address and are not included.
        for (const auto& request : hub.requests("/resolve/")) {
            const auto at = request.path.find(marker);
            const auto path = request.path.substr(at + marker.size());
            paths.push_back(path.substr(path.find('/') + 1));
        }
        return paths;
    }
    // Runs `call` on a thread, moving the clock past every back-off it sleeps in; what it threw.
    std::exception_ptr withRetries(const std::function<void()>& call) {
        std::exception_ptr thrown;
        std::atomic<bool> done{false};
        std::thread run([&] {
            try {
                call();
            } catch (...) {
                // An exception that left the thread function would end the process, so it is kept
                // here and handed over after the join.
                thrown = std::current_exception();
            }
            // Set on success and on failure alike; otherwise the loop below would never end.
            done = true;
        });
        // The clock moves only while something sleeps on it. The rest of the time the call is
        // doing real work against the hub, and this thread just gives way.
        while (!done) {
            if (clock.sleeperCount() > 0)
                clock.advance(std::chrono::hours(1));
            else
                std::this_thread::yield();
        }
        run.join();
        return thrown;
    }
    // Counts page requests, not whole listings: one listing delivered in five pages counts as
    // five.
    std::size_t listings() const { return hub.requests("/api/models/").size(); }
    // The canned answers are keyed by this exact target, query included, so it has to stay equal
    // to what the class requests first.
    std::string firstPage(const std::string& directory = "ANE") const {
        return "/api/models/" + pinned.repository + "/tree/" + pinned.baseRevision + "/" + directory +
               "?recursive=true&limit=1000";
    }

    // Declared before `pinned`, because members are initialized in declaration order and `pinned`
    // is the result of published.publish().
    KokoroV3Release published;
    KokoroAneV3Release pinned;
};

TEST_F(KokoroAneV3PinnedAssetsTest, WithoutAConfiguredReleaseNothingIsRequested) {
    Assets unconfigured;
    EXPECT_EQ(errorOf([&] { unconfigured.ensure(KokoroAneVariant::english, models.path(), false, true, false, {}); }),
              failed("No pinned v3 release configured"));
    // English is requested below, yet a missing Japanese digest is enough to refuse: the release
    // has to be configured for all its languages, not just for the one in use.
    pinned.manifestDigests.erase("ja");
    EXPECT_EQ(errorOf([&] { ensure(); }), failed("No pinned v3 release configured"));
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(KokoroAneV3PinnedAssetsTest, ACompleteFolderIsCheckedOfflineAndOneCutFileIsFetchedAlone) {
    const fs::path root = ensure();
    ASSERT_EQ(root, folder());
    EXPECT_EQ(testing::readText(root / "manifest.json"), published.manifest("en"));
    // substr(4) drops the leading "ANE/", so "ANE/KokoroTail_v2.mlmodelc/model.mil" is looked for
    // at "base/KokoroTail_v2.mlmodelc/model.mil".
    for (const auto& [path, content] : published.baseFiles("ANE"))
        EXPECT_EQ(testing::readText(root / "base" / path.substr(4)), content) << path;
    EXPECT_EQ(testing::readText(root / "vocab.json"), KokoroV3Release::vocab());
    EXPECT_EQ(testing::readText(root / "voices" / "af_heart.bin"), KokoroV3Release::voiceTable("af_heart"));
    EXPECT_TRUE(fs::exists(root / "fold/KokoroGeneratorFold_240.mlpackage/Manifest.json"));
    EXPECT_FALSE(fs::exists(root / "fast/KokoroSourceGenerator.mlpackage")) << "not selected";
    EXPECT_FALSE(fs::exists(root / "voices/af_extra.json")) << "dropped by the filter";
    EXPECT_FALSE(fs::exists(root / "base/KokoroAlignment.mlmodelc")) << "no base package of this runtime";
    EXPECT_FALSE(fs::exists(root / "vocoder-v2-index-v3.json"));

    hub.clearRequests();
    HFClient::setOfflineMode(true);
    EXPECT_EQ(ensure(), root);
    EXPECT_TRUE(hub.requests().empty());

    // Must be switched back before the repair below, which needs the hub.
    HFClient::setOfflineMode(false);
    const fs::path cut = root / "base/KokoroPostAlbert.mlpackage/Data/com.apple.CoreML/weights/weight.bin";
    const std::string whole = testing::readText(cut);
    // One byte less changes the size, so this file alone fails its check while its neighbours in
    // the package stay accepted.
    fs::resize_file(cut, whole.size() - 1);
    EXPECT_EQ(ensure(), root);
    EXPECT_EQ(fetched(), std::vector<std::string>{"ANE/KokoroPostAlbert.mlpackage/Data/com.apple.CoreML/weights/weight.bin"});
    EXPECT_EQ(listings(), 0u) << "the cached listing serves";
    EXPECT_EQ(testing::readText(cut), whole);
}

TEST_F(KokoroAneV3PinnedAssetsTest, ADamagedManifestIsReplacedOnlyAtTheEndOfASuccessfulRun) {
    const fs::path root = ensure();
    std::string damaged = published.manifest("en");
    // The length stays the same, so only the digest can tell that this manifest is damaged.
    damaged.back() = ' ';
    platform::foundation::writeFileAtomically(root / "manifest.json", damaged);
    fs::remove(root / "voices/af_heart.bin");
    // The voice is gone from disk and its fetch fails, which ends the run after the good manifest
    // was fetched but before it could be written.
    hub.injectFault("af_heart.bin", LocalHub::Fault::httpStatus(404));
    EXPECT_THROW(ensure(), DownloadError);
    EXPECT_EQ(testing::readText(root / "manifest.json"), damaged) << "written last, and only on success";

    hub.clearRequests();
    ensure();
    EXPECT_EQ(testing::readText(root / "manifest.json"), published.manifest("en"));
    // The order matters too: the manifest is fetched first because it names the files to check,
    // although it is written last.
    EXPECT_EQ(fetched(), (std::vector<std::string>{"ANE-v3/manifest.json", "ANE/af_heart.bin"}));
}

TEST_F(KokoroAneV3PinnedAssetsTest, AFileFailingItsDigestIsFetchedAgainAndAWrongUploadIsRefused) {
    const fs::path root = ensure();
    const std::string relative = "fast/KokoroAlbert_64.mlpackage/Data/com.apple.CoreML/weights/weight.bin";
    std::string flipped = testing::readText(root / relative);
    // Flips one bit in the middle. The size still fits, so the digest has to find it.
    flipped[flipped.size() / 2] ^= 0x20;
    platform::foundation::writeFileAtomically(root / relative, flipped);
    hub.clearRequests();
    ensure();
    // The same relative path serves both sides: below the variant folder on disk, and below
    // "ANE-v3/" in the repository.
    EXPECT_EQ(fetched(), std::vector<std::string>{"ANE-v3/" + relative});
    EXPECT_EQ(testing::readText(root / relative), published.manifestFiles("en").at(relative));

    // The hub now serves bytes of the right size that are not the pinned ones.
    platform::foundation::writeFileAtomically(root / relative, flipped);
    // Manifest files are served at the revision `pinned.release`, while base files and voices are
    // served at `pinned.baseRevision`. A file added under the wrong one would not be seen by the
    // fetch.
    hub.addFile(pinned.repository, "ANE-v3/" + relative, flipped, {}, pinned.release);
    EXPECT_EQ(errorOf([&] { ensure(); }), failed("Checksum mismatch: " + relative));
    EXPECT_EQ(testing::readText(root / relative), flipped) << "the old file stays";

    // A body past the manifest's size is refused by its announced length or cut off in transfer (and
    // retried as a bad artifact), and nothing is written.
    hub.addFile(pinned.repository, "ANE-v3/" + relative, flipped + flipped, {}, pinned.release);
    // With the old file removed, any file found at this path afterwards would have been written by
    // the refused download.
    fs::remove(root / relative);
    // This failure is retried with back-offs on the test clock. Called directly, ensure() would
    // sleep on a clock that nobody moves.
    const std::exception_ptr thrown = withRetries([&] { ensure(); });
    ASSERT_TRUE(thrown);
    try {
        std::rethrow_exception(thrown);
    } catch (const DownloadError& error) {
        // The message names the limit, which is the pinned size; `flipped` has that size because
        // only a bit was changed.
        EXPECT_NE(std::string(error.what()).find("more than the " + std::to_string(flipped.size()) + " "),
                  std::string::npos)
            << error.what();
    }
    EXPECT_FALSE(fs::exists(root / (relative + ".partial")));
    EXPECT_FALSE(fs::exists(root / relative));
}

TEST_F(KokoroAneV3PinnedAssetsTest, ATransferCutShortGoesOnFromTheBytesOnDisk) {
    const fs::path root = ensure();
    const std::string relative = "fast/KokoroAlbert_64.mlpackage/Data/com.apple.CoreML/weights/weight.bin";
    const std::string& content = published.manifestFiles("en").at(relative);
    fs::remove(root / relative);
    hub.clearRequests();
    // For a content of 300 bytes the first answer stops after 100, and the second request asks for
    // "bytes=100-", so only the remaining 200 are sent.
    const std::uint64_t cut = content.size() / 3;
    hub.injectFault(relative, LocalHub::Fault::cutShort(cut));
    // A null exception_ptr converts to false: the retry inside ensure() mends the transfer and the
    // caller sees no error.
    ASSERT_FALSE(withRetries([&] { ensure(); }));

    EXPECT_EQ(testing::readText(root / relative), content);
    EXPECT_FALSE(fs::exists(root / (relative + ".partial")));
    const auto requests = hub.requests(relative);
    // Exactly two requests: the first for the whole file without a Range header, the second from
    // the cut onwards.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_FALSE(requests[0].header("Range"));
    EXPECT_EQ(requests[1].header("Range"), std::optional<std::string>("bytes=" + std::to_string(cut) + "-"));
}

TEST_F(KokoroAneV3PinnedAssetsTest, ACompiledBundleTakesThePlaceOfItsPackage) {
    const fs::path root = ensure();
    fs::remove_all(root / "fast/KokoroAlbert_32.mlpackage");
    fs::create_directories(root / "fast/KokoroAlbert_32.mlmodelc");
    hub.clearRequests();
    // The text is no real Core ML data and still passes, so a bundle is recognized by having this
    // file, not by a digest of its content.
    platform::foundation::writeFileAtomically(root / "fast/KokoroAlbert_32.mlmodelc/coremldata.bin", "compiled");
    ensure();
    EXPECT_TRUE(fetched().empty());
    EXPECT_FALSE(fs::exists(root / "fast/KokoroAlbert_32.mlpackage"));

    // Without its coremldata.bin the folder is no bundle and the package comes back.
    fs::remove(root / "fast/KokoroAlbert_32.mlmodelc/coremldata.bin");
    ensure();
    // The package folder was removed above, so its three files are all missing and all fetched;
    // nothing else is.
    EXPECT_EQ(fetched().size(), 3u);
}

TEST_F(KokoroAneV3PinnedAssetsTest, TheListingIsPagedAndRefusedWhenItLeavesTheRepository) {
    // Small pages make the class follow the "next" links. The cached file read below must hold the
    // entries of all pages joined together.
    hub.setPageSize(4);
    const fs::path root = ensure();
    EXPECT_GT(listings(), 3u) << "paged";
    for (const auto& request : hub.requests("/api/models/"))
        EXPECT_NE(request.target.find("recursive=true"), std::string::npos) << request.target;
    EXPECT_EQ(Assets::decodeListing(testing::readText(root / "base-index-v3.json")).size(),
              published.baseFiles("ANE").size());

    struct Case {
        // `link` is the complete Link header of the first page, and `error` is the message without
        // its common prefix.
        const char* name;
        std::string link;
        std::string error;
    };
    // Start of the links that stay on this hub and repository. The "up and out" case begins with
    // it and then climbs out through "..", so comparing the beginning of the address is not
    // enough. In "another scheme", substr(4) cuts "http" off the base address so that "https" can
    // replace it with the same host and port.
    const std::string base = hub.baseURL() + "/api/models/" + pinned.repository;
    const Case cases[] = {
        {"back to the first page", "<" + hub.baseURL() + firstPage() + ">; rel=\"next\"", "Repeated asset listing page"},
        {"another host", "<http://127.0.0.2:9/api/models/" + pinned.repository + "/tree/x>; rel=\"next\"",
         "Invalid pagination URL"},
        {"another scheme", "<https" + hub.baseURL().substr(4) + "/api/models/" + pinned.repository + "/x>; rel=\"next\"",
         "Invalid pagination URL"},
        {"another repository", "<" + hub.baseURL() + "/api/models/other/kokoro/tree/x>; rel=\"next\"",
         "Invalid pagination URL"},
        {"up and out", "<" + base + "/../../other/x>; rel=\"next\"", "Invalid pagination URL"},
    };
    hub.setPageSize(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A good cached listing would be used without asking the hub, and the canned page would
        // never be read.
        fs::remove(root / "base-index-v3.json");
        hub.setCanned(firstPage(), {200, {{"Link", c.link}}, "[]"});
        EXPECT_EQ(errorOf([&] { ensure(); }), failed(c.error));
        EXPECT_FALSE(fs::exists(root / "base-index-v3.json"));
    }
    // An entry of a base package whose path leaves it.
    for (const char* path : {"ANE/KokoroAlbert.mlpackage/../../x", "ANE/KokoroAlbert.mlpackage//x",
                             "ANE/KokoroAlbert.mlpackage/a%2F..%2Fb"}) {
        SCOPED_TRACE(path);
        // These paths begin like a base package but hold a "..", an empty component or an escaped
        // slash. A listing of one entry could not match the pinned digest either, so the message
        // shows that paths are checked first.
        hub.setCanned(firstPage(), {200, {}, "[{\"type\": \"file\", \"path\": \"" + std::string(path) +
                                                 "\", \"size\": 1, \"oid\": \"0\"}]"});
        EXPECT_EQ(errorOf([&] { ensure(); }), failed("Unsafe asset path: " + std::string(path)));
        EXPECT_FALSE(fs::exists(root / "base-index-v3.json"));
    }
    hub.setCanned(firstPage(), {404, {}, R"({"error":"Entry not found"})"});
    EXPECT_EQ(errorOf([&] { ensure(); }), failed("Unable to list pinned base packages"));
    // A path that is a number is a decoding error. It passes through as the JSON library's own
    // exception, hence EXPECT_THROW instead of errorOf().
    hub.setCanned(firstPage(), {200, {}, R"([{"type": "file", "path": 7}])"});
    EXPECT_THROW(ensure(), nlohmann::json::exception);
    EXPECT_FALSE(fs::exists(root / "base-index-v3.json"));
}

TEST_F(KokoroAneV3PinnedAssetsTest, AHubThatPagesOnIsCutOff) {
    // The fault is armed for 1000 requests, far more than the class may make. The expected message
    // is that of the page limit, not that of a repeated page.
    hub.injectFault("/api/models/", LocalHub::Fault::endlessPages(), 1000);
    EXPECT_EQ(errorOf([&] { ensure(); }), failed("Too many asset listing pages"));
    // A loose bound: the limit itself can change without breaking this test as long as it stays
    // below 100.
    EXPECT_LT(listings(), 100u);
}

TEST_F(KokoroAneV3PinnedAssetsTest, CachedListingsAreCheckedAndListedAgainOnce) {
    const fs::path root = ensure();
    const fs::path cache = root / "base-index-v3.json";
    const std::string good = testing::readText(cache);
    auto entries = Assets::decodeListing(good);
    auto incomplete = entries;
    incomplete.erase(incomplete.begin());
    auto otherSize = entries;
    *otherSize.back().size += 1;
    // Three ways a cache can be bad: unreadable, readable with an entry missing, and complete with
    // one size off by one. Each costs one new listing but no file, since the files on disk still
    // match the restored entries.
    const std::string caches[] = {"not json", Assets::encodeListing(incomplete), Assets::encodeListing(otherSize)};
    for (const std::string& text : caches) {
        SCOPED_TRACE(text.substr(0, 40));
        platform::foundation::writeFileAtomically(cache, text);
        hub.clearRequests();
        ensure();
        EXPECT_EQ(listings(), 1u);
        EXPECT_EQ(testing::readText(cache), good);
        EXPECT_TRUE(fetched().empty());
    }

    // A hub listing that differs from the pinned one is refused, cached or not.
    hub.addFile(pinned.repository, "ANE/KokoroTail_v2.mlmodelc/extra.txt", "unpinned\n", {}, pinned.baseRevision);
    fs::remove(cache);
    EXPECT_EQ(errorOf([&] { ensure(); }), failed("Pinned base listing mismatch"));
    EXPECT_FALSE(fs::exists(cache));
    // The additional file is still listed, so the digest is wrong as well. The message shows that
    // completeness is judged before the digest.
    hub.removeFile(pinned.repository, "ANE/KokoroTail_v2.mlmodelc/model.mil", pinned.baseRevision);
    EXPECT_EQ(errorOf([&] { ensure(); }), failed("Pinned base packages are incomplete"));
}

TEST_F(KokoroAneV3PinnedAssetsTest, AnEntryWithoutASizeNeverMatches) {
    const std::string path = "ANE/KokoroTail_v2.mlmodelc/model.mil";
    const std::string content = published.baseFiles("ANE").at(path);
    hub.addFile(pinned.repository, path, content, {testing::HubContentId::gitBlob, false}, pinned.baseRevision);
    // Pin the listing the hub now gives, with that entry's size left out.
    std::vector<Assets::TreeFile> entries;
    for (const auto& [p, c] : published.baseFiles("ANE")) {
        // The hub identifies the ".bin" files by their LFS SHA-256 and the others by their git
        // blob SHA-1. The entries have to follow the same split, or the digest below would not
        // equal that of the hub's listing.
        const bool lfs = p.ends_with(".bin");
        Assets::TreeFile entry{"file", p, static_cast<std::int64_t>(c.size()), std::nullopt, std::nullopt};
        (lfs ? entry.lfsOid : entry.oid) = lfs ? platform::crypto::Digest::sha256Hex(c)
                                               : platform::crypto::Digest::gitBlobSha1Hex(c);
        if (p == path) entry.size.reset();
        entries.push_back(entry);
    }
    // With this digest the listing itself is accepted, its size field left empty for that one
    // entry. The refusal must then come from checking the file.
    pinned.baseListingDigests["ANE"] = Assets::listingDigest(entries);
    EXPECT_EQ(errorOf([&] { ensure(); }), failed("Checksum mismatch: base/KokoroTail_v2.mlmodelc/model.mil"));
    // The second run shows that the refused file was not kept: it is fetched and refused again,
    // which makes two requests in all.
    EXPECT_EQ(errorOf([&] { ensure(); }), failed("Checksum mismatch: base/KokoroTail_v2.mlmodelc/model.mil"));
    const auto paths = fetched();
    EXPECT_EQ(std::count(paths.begin(), paths.end(), path), 2);
}

TEST_F(KokoroAneV3PinnedAssetsTest, TheFloat32VocoderJoinsTheFolderLater) {
    const fs::path root = ensure(KokoroAneVariant::spanish);
    EXPECT_FALSE(fs::exists(root / "vocoder-v2-index-v3.json"));
    // Spanish and French share one folder, so this run adds the float32 vocoder and the French
    // voice to what the Spanish run left, and both default voices are present at the end.
    EXPECT_EQ(ensure(KokoroAneVariant::french, false, true, true), root);
    for (const auto& [path, content] : published.vocoderFiles("ANE"))
        EXPECT_EQ(testing::readText(root / "base" / path.substr(4)), content) << path;
    EXPECT_TRUE(fs::exists(root / "vocoder-v2-index-v3.json"));
    EXPECT_TRUE(fs::exists(root / "voices/ef_dora.bin"));
    EXPECT_TRUE(fs::exists(root / "voices/ff_siwis.bin"));
}

TEST_F(KokoroAneV3PinnedAssetsTest, MandarinAndJapaneseFillTheirOwnFolders) {
    const fs::path zh = ensure(KokoroAneVariant::mandarin, true, false, true);
    EXPECT_EQ(zh, folder("zh"));
    // Mandarin takes its base packages from "ANE-zh", not from "ANE" as the other languages do.
    EXPECT_EQ(testing::readText(zh / "base/KokoroNoise_v2.mlmodelc/model.mil"),
              published.baseFiles("ANE-zh").at("ANE-zh/KokoroNoise_v2.mlmodelc/model.mil"));
    EXPECT_EQ(testing::readText(zh / "vocab.json"), KokoroV3Release::vocab());
    EXPECT_TRUE(fs::exists(zh / "voices/zf_001.bin"));
    EXPECT_TRUE(fs::exists(zh / "fast/KokoroSourceGenerator.mlpackage/Manifest.json"));
    // Japanese has a folder of its own but uses the base packages of "ANE".
    const fs::path ja = ensure(KokoroAneVariant::japanese, false, false);
    EXPECT_EQ(ja, folder("ja"));
    EXPECT_TRUE(fs::exists(ja / "base/KokoroNoise_v2.mlpackage/Manifest.json"));
    EXPECT_TRUE(fs::exists(ja / "voices/jf_alpha.bin"));
    EXPECT_FALSE(fs::exists(ja / "decoder")) << "neither option: no decoder";
}

TEST_F(KokoroAneV3PinnedAssetsTest, OnlyTheFirstEarlierReleaseIsAdopted) {
    const fs::path releases = models.path() / pinned.folder / "ANE-v3";
    const fs::path first = releases / pinned.earlierReleases[0], second = releases / pinned.earlierReleases[1];
    // The second release is written to disk before the first, so the choice below follows the
    // order of `earlierReleases` and not the age of the folders.
    models.write(fs::relative(second / "en/keep.txt", models.path()), "second");
    models.write(fs::relative(first / "en/vocab.json", models.path()), KokoroV3Release::vocab());
    EXPECT_EQ(assets().adoptEarlierRelease(models.path()), pinned.earlierReleases[0]);
    const fs::path current = releases / pinned.release;
    EXPECT_TRUE(logs.contains("INFO KokoroAneV3Assets: Adopted the ANE-v3 dddddddd cache for release aaaaaaaa: " +
                              current.string()));
    EXPECT_FALSE(fs::exists(first));
    EXPECT_TRUE(fs::exists(second / "en/keep.txt"));
    // The second earlier release is still there, but the pinned name is now taken, so nothing
    // moves.
    EXPECT_EQ(assets().adoptEarlierRelease(models.path()), std::nullopt) << "the current folder exists";

    // The adopted vocabulary is kept: it passes the check.
    hub.clearRequests();
    ensure();
    const auto paths = fetched();
    // Other files may be fetched, as the adopted folder held only the vocabulary; that one file
    // must not be among them.
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "ANE/vocab.json"), 0);
}

TEST_F(KokoroAneV3PinnedAssetsTest, CancellationBetweenFilesKeepsWhatWasAccepted) {
    const std::string stalled = "fast/KokoroAlbert_64.mlpackage/Manifest.json";
    hub.injectFault(stalled, LocalHub::Fault::stall());
    std::stop_source stop;
    std::exception_ptr thrown;
    std::thread run([&] {
        try {
            ensure(KokoroAneVariant::english, false, true, false, stop.get_token());
        } catch (...) {
            thrown = std::current_exception();
        }
    });
    // Waiting until the hub holds the request makes sure the stop arrives in the middle of the
    // run, with the earlier files already accepted.
    hub.waitForStalls(1);
    stop.request_stop();
    // Without the release the held request could keep the thread busy and join() would wait for
    // it.
    hub.releaseStalls();
    run.join();
    ASSERT_TRUE(thrown);
    const fs::path root = folder();
    EXPECT_TRUE(fs::exists(root / "fast/KokoroAlbert_32.mlpackage/Manifest.json"));
    EXPECT_FALSE(fs::exists(root / stalled));
    // The manifest is written last, so its absence marks the folder as unfinished.
    EXPECT_FALSE(fs::exists(root / "manifest.json"));

    hub.clearRequests();
    ensure();
    const auto paths = fetched();
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "ANE-v3/" + stalled), 1);
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "ANE-v3/fast/KokoroAlbert_32.mlpackage/Manifest.json"), 0);
    // The folder is complete now and needs no request, yet a token that is already stopped still
    // ends the call.
    EXPECT_THROW(ensure(KokoroAneVariant::english, false, true, false, stop.get_token()),
                 platform::dispatch::CancellationError);
}

TEST_F(KokoroAneV3PinnedAssetsTest, VoicesComeFromTheirRepositoryFolders) {
    struct Case {
        KokoroAneVariant variant;
        const char *voice, *remote;
    };
    // The place and format depend on the voice: af_heart is a table beside the English base files,
    // other voices of the "en" folder are JSON under "voices/", and Mandarin and Japanese voices
    // are tables in their own folders. Japanese voices come from "ANE-ja" although the base
    // packages come from "ANE".
    const Case cases[] = {
        {KokoroAneVariant::english, "af_heart", "ANE/af_heart.bin"},
        {KokoroAneVariant::english, "af_bella", "voices/af_bella.json"},
        {KokoroAneVariant::spanish, "ef_santa", "voices/ef_santa.json"},
        {KokoroAneVariant::mandarin, "zf_002", "ANE-zh/voices/zf_002.bin"},
        {KokoroAneVariant::japanese, "jm_kumo", "ANE-ja/voices/jm_kumo.bin"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.voice);
        const fs::path root = folder(Assets::folderCode(c.variant));
        hub.clearRequests();
        // No ensure() ran before this, so a voice can be fetched into a folder that does not exist
        // yet.
        const fs::path file = assets().ensureVoice(c.voice, c.variant, root, {});
        EXPECT_EQ(file, root / "voices" / (std::string(c.voice) + ".bin"));
        // For the JSON voices this also checks the conversion: 510 rows of 256 floats become 510 *
        // 256 * 4 = 522,240 bytes.
        EXPECT_EQ(testing::readText(file), KokoroV3Release::voiceTable(c.voice));
        EXPECT_EQ(fetched(), std::vector<std::string>{c.remote});
    }
}

TEST_F(KokoroAneV3PinnedAssetsTest, LocalVoiceTablesAreCheckedBeforeAnyRequest) {
    const fs::path root = folder();
    // This table is also written and expected for af_bella further down, so the test release has
    // to publish the same one for both voices.
    const std::string table = KokoroV3Release::voiceTable("ef_dora");
    std::string withNaN = table;
    const std::uint32_t nan = 0x7fc00000u;
    // Value 1000 is row 3, column 232, counted from zero (3 * 256 + 232). The size stays right, so
    // the values themselves have to be looked at.
    std::memcpy(withNaN.data() + 4 * 1000, &nan, 4);
    models.write(fs::relative(root / "voices/ef_dora.bin", models.path()), withNaN);
    EXPECT_EQ(assets().ensureVoice("ef_dora", KokoroAneVariant::spanish, root, {}), root / "voices/ef_dora.bin");
    EXPECT_EQ(testing::readText(root / "voices/ef_dora.bin"), table);
    EXPECT_EQ(fetched(), std::vector<std::string>{"voices/ef_dora.json"});

    // A voice nothing pins is held to what the voice pack loader takes: a style above the half maximum
    // in magnitude is fetched again, the maximum itself is kept.
    const auto withValueAt = [&](float value) {
        std::string changed = table;
        std::memcpy(changed.data() + 4 * 2000, &value, 4);
        return changed;
    };
    // 65504.5 is exact in float32 and lies just above the limit, the negative value checks the
    // magnitude, and 3e38 is still finite in float32.
    for (const float beyond : {65504.5f, -1e5f, 3e38f}) {
        SCOPED_TRACE(beyond);
        hub.clearRequests();
        models.write(fs::relative(root / "voices/af_bella.bin", models.path()), withValueAt(beyond));
        EXPECT_EQ(assets().ensureVoice("af_bella", KokoroAneVariant::english, root, {}),
                  root / "voices/af_bella.bin");
        // Comparing inside EXPECT_TRUE keeps a failure from printing two tables of half a megabyte
        // each.
        EXPECT_TRUE(testing::readText(root / "voices/af_bella.bin") == table) << "not fetched again";
        EXPECT_EQ(fetched(), std::vector<std::string>{"voices/af_bella.json"});
    }
    for (const float extreme : {65504.0f, -65504.0f}) {
        SCOPED_TRACE(extreme);
        hub.clearRequests();
        models.write(fs::relative(root / "voices/af_bella.bin", models.path()), withValueAt(extreme));
        EXPECT_EQ(assets().ensureVoice("af_bella", KokoroAneVariant::english, root, {}),
                  root / "voices/af_bella.bin");
        EXPECT_TRUE(testing::readText(root / "voices/af_bella.bin") == withValueAt(extreme)) << "replaced";
        EXPECT_TRUE(fetched().empty());
    }

    hub.clearRequests();
    // A valid table directly in the folder wins over the one in "voices/", and the returned path
    // says which was taken.
    models.write(fs::relative(root / "af_bella.bin", models.path()), table);
    models.write(fs::relative(root / "voices/af_bella.bin", models.path()), table);
    EXPECT_EQ(assets().ensureVoice("af_bella", KokoroAneVariant::english, root, {}), root / "af_bella.bin");
    EXPECT_EQ(assets().ensureVoice("ef_dora", KokoroAneVariant::spanish, root, {}), root / "voices/ef_dora.bin");
    EXPECT_TRUE(fetched().empty());

    // A name outside the variant touches neither the folder nor the hub.
    EXPECT_EQ(errorOf([&] { assets().ensureVoice("af_heart", KokoroAneVariant::spanish, models.path() / "none", {}); }),
              "KokoroAne voice pack is invalid: Voice 'af_heart' does not belong to spanish");
    // The name is checked before the folder is created.
    EXPECT_FALSE(fs::exists(models.path() / "none"));
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(KokoroAneV3PinnedAssetsTest, DownloadedVoicesAreCheckedBeforeTheyAreWritten) {
    const fs::path root = folder("zh");
    std::string withInf = KokoroV3Release::voiceTable("zf_002");
    // The bit pattern of positive infinity in float32.
    const std::uint32_t inf = 0x7f800000u;
    std::memcpy(withInf.data() + 4 * 7, &inf, 4);
    hub.addFile(pinned.repository, "ANE-zh/voices/zf_002.bin", withInf, {}, pinned.baseRevision);
    // 4,096 bytes instead of 522,240: every value is a valid zero, so only the length is wrong.
    hub.addFile(pinned.repository, "ANE-zh/voices/zm_short.bin", std::string(4096, '\0'), {}, pinned.baseRevision);
    // Finite, but infinite once the models read it in half precision.
    std::string withHuge = KokoroV3Release::voiceTable("zm_huge");
    const float huge = 70000.0f;
    // Value 130000 lies in row 507 of 510 (507 * 256 = 129,792), so a check that stopped after the
    // first rows would miss it.
    std::memcpy(withHuge.data() + 4 * 130000, &huge, 4);
    hub.addFile(pinned.repository, "ANE-zh/voices/zm_huge.bin", withHuge, {}, pinned.baseRevision);
    // A default voice is pinned: another valid table is refused.
    std::string otherTable = KokoroV3Release::voiceTable("zf_001");
    // Changes the lowest bit of the first byte. On a little-endian machine that is the last
    // mantissa bit of the first value, so the table stays valid and only its digest differs.
    otherTable[0] ^= 1;
    hub.addFile(pinned.repository, "ANE-zh/voices/zf_001.bin", otherTable, {}, pinned.baseRevision);
    struct Case {
        const char *voice, *error;
    };
    // One message covers a wrong length and a value out of range alike. The pinned voice fails as
    // a download instead, because its digest is what does not fit.
    const Case cases[] = {{"zf_002", "KokoroAne voice pack is invalid: Invalid downloaded voice size"},
                          {"zm_short", "KokoroAne voice pack is invalid: Invalid downloaded voice size"},
                          {"zm_huge", "KokoroAne voice pack is invalid: Invalid downloaded voice size"},
                          {"zf_001", "KokoroAne download failed: Checksum mismatch: voices/zf_001.bin"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.voice);
        EXPECT_EQ(errorOf([&] { assets().ensureVoice(c.voice, KokoroAneVariant::mandarin, root, {}); }), c.error);
        EXPECT_FALSE(fs::exists(root / "voices" / (std::string(c.voice) + ".bin")));
    }
}

}  // namespace
}  // namespace aurelon
