/*
 * Runs the model and voice calls of the downloader against a local hub and a temporary models
 * folder, then judges them by three traces: the files on disk, the requests the hub received and
 * the log lines. A typical test publishes a repository on the hub, writes a whole or damaged copy
 * into the cache, makes the call and compares the traces. Requests and log lines pile up across
 * calls, so loops that check exact lists clear them before each case. The front-end asset calls
 * (lexicons, G2P) are not exercised here.
 */
#include "aurelon/tts/kokoro/assets/KokoroAneResourceDownloader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>

#include "aurelon/shared/download/DownloadError.h"
#include "aurelon/tts/kokoro/KokoroAneConstants.h"
#include "aurelon/tts/kokoro/KokoroAneError.h"
#include "aurelon/tts/kokoro/assets/KokoroAneModelCompatibility.h"
#include "platform/dispatch/TaskGroup.h"
#include "platform/foundation/Directories.h"
#include "testing/hub/HubTestSupport.h"
#include "testing/kokoro/KokoroHub.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace tk = testing::kokoro;
using Downloader = KokoroAneResourceDownloader;

// Log lines are matched as level, logger name and message, so a check with this prefix also pins
// the severity and the logger, not just the text.
const std::string kPrefix = "INFO KokoroAneResourceDownloader: ";

// The same options serve both sides: given to `cache` they make the named bundles legacy on disk,
// given to `serve` they make the hub publish them in legacy form.
tk::ModelSetOptions legacy(std::set<std::string> names) {
    tk::ModelSetOptions options;
    options.legacy = std::move(names);
    return options;
}

class KokoroAneResourceDownloaderTest : public testing::HubTest {
protected:
    // Spanish and French take the default branch because they share the English repository. A new
    // variant with a repository of its own needs a case here, or `cache` and `serve` would
    // silently use the English files for it.
    static tk::Repository repositoryOf(KokoroAneVariant variant) {
        switch (variant.value()) {
            case KokoroAneVariant::mandarin:
                return tk::Repository::mandarin;
            case KokoroAneVariant::japanese:
                return tk::Repository::japanese;
            default:
                return tk::Repository::english;
        }
    }
    // Joined here without calling repositoryDirectory, so comparing the two checks the
    // downloader's own path. Creates nothing.
    fs::path folder(KokoroAneVariant variant = KokoroAneVariant::english) const {
        return models / variant.repo().folderName();
    }
    // Writes straight into the models folder without going through the hub, so it leaves no entry
    // in the request list.
    void cache(KokoroAneVariant variant = KokoroAneVariant::english,
               const tk::ModelSetOptions& options = {}) {
        tk::writeRepository(folder(variant), repositoryOf(variant), options);
    }
    void serve(KokoroAneVariant variant = KokoroAneVariant::english,
               const tk::ModelSetOptions& options = {}) {
        tk::serveRepository(hub, staging.path(), repositoryOf(variant), options);
    }
    // Passes the fixture's `clock`, so a back-off during a download is timed by it and not by the
    // system clock. Any error of ensureModels reaches the test unchanged.
    fs::path ensure(KokoroAneVariant variant = KokoroAneVariant::english,
                    const std::set<std::string>& extras = {}, const DownloadProgressHandler& progress = {}) {
        return Downloader::ensureModels(variant, models.path(), extras, progress, &clock);
    }

    // The repository paths the hub was asked for with GET, in order.
    std::vector<std::string> fetched() const {
        // Only paths at tk::revision() match this prefix; a request at another revision is left
        // out, so the test of mapped revisions reads hub.requests itself. What follows the prefix
        // is the path from the repository's top, such as "ANE/vocab.json".
        const std::string prefix = "/" + tk::remotePath() + "/resolve/" + tk::revision() + "/";
        std::vector<std::string> paths;
        // rfind with position 0 can match only at the start, which makes it a starts-with test.
        // Requests with a method other than GET are skipped, so the list counts transfers of
        // content.
        for (const auto& request : hub.requests("/resolve/"))
            if (request.method == "GET" && request.path.rfind(prefix, 0) == 0)
                paths.push_back(request.path.substr(prefix.size()));
        return paths;
    }
    // The bundles and plain files among them: "ANE/KokoroTail_v2.mlmodelc/model.mil" counts as
    // "ANE/KokoroTail_v2.mlmodelc".
    std::set<std::string> fetchedEntries() const {
        std::set<std::string> entries;
        for (const auto& path : fetched()) {
            const auto bundle = path.find(".mlmodelc/");
            // The 9 is the length of ".mlmodelc", so the extension stays and the slash goes. In
            // "ANE/KokoroTail_v2.mlmodelc/model.mil" the match is at 17, and the first 26
            // characters are the bundle's path. The set then folds all files of one bundle into
            // one entry.
            entries.insert(bundle == std::string::npos ? path : path.substr(0, bundle + 9));
        }
        return entries;
    }

    testing::TemporaryDirectory staging{"voxtil-kokoro-hub"};
};

// Every required path present: one line, no request, no progress; Spanish and French are the English
// folder.
TEST_F(KokoroAneResourceDownloaderTest, AWarmCacheAsksNobody) {
    // The hub could answer every request, so the empty request list at the end means that nothing
    // was asked for, not that nothing was available.
    serve();
    cache();
    for (const KokoroAneVariant variant :
         {KokoroAneVariant::english, KokoroAneVariant::spanish, KokoroAneVariant::french}) {
        SCOPED_TRACE(std::string(variant.rawValue()));
        logs.clear();
        int progressCalls = 0;
        EXPECT_EQ(ensure(variant, {}, [&](const DownloadProgress&) { ++progressCalls; }), folder());
        EXPECT_EQ(Downloader::repositoryDirectory(variant, models.path()), folder());
        // The whole log is compared, not searched: the repair step that runs before the presence
        // test must stay silent when no bundle is legacy.
        EXPECT_EQ(logs.lines(),
                  std::vector<std::string>{kPrefix + "Kokoro models (" + std::string(variant.rawValue()) +
                                           ") found in cache at " + folder().string()});
        EXPECT_EQ(progressCalls, 0);
    }
    EXPECT_TRUE(hub.requests().empty());
}

// A missing or half-written required path, or a missing extra name, brings the repository download,
// which fetches only what is not already whole.
TEST_F(KokoroAneResourceDownloaderTest, AMissingOrIncompletePathBringsTheDownload) {
    // `damage` runs on a freshly written, whole cache; `extras` are the additional model names of
    // the call; `fetched` is the exact set of entries the hub may be asked for. An entry too many
    // fails the case just as a missing one does.
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> damage;
        std::set<std::string> extras;
        std::set<std::string> fetched;
    };
    const Case cases[] = {
        {"vocab.json deleted",
         [](const fs::path& f) { fs::remove(f / "vocab.json"); },
         {},
         {"ANE/vocab.json"}},
        {"float32 vocoder wanted",
         [](const fs::path& f) { fs::remove_all(f / "KokoroVocoder_v2.mlmodelc"); },
         {"KokoroVocoder_v2.mlmodelc"},
         {"ANE/KokoroVocoder_v2.mlmodelc"}},
        {"program cut short",
         [](const fs::path& f) {
             const fs::path program = f / "KokoroTail_v2.mlmodelc/model.mil";
             const std::string text = testing::readText(program);
             // Drops everything from the last closing brace on, which leaves a file that exists
             // and is not empty but whose program does not end. A presence test alone would accept
             // it. The cut has to spare the flexible-shape attribute, since without it isFlexible
             // would count the bundle as legacy.
             std::ofstream(program, std::ios::binary | std::ios::trunc) << text.substr(0, text.rfind('}'));
         },
         {},
         {"ANE/KokoroTail_v2.mlmodelc"}},
    };
    serve();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from a new whole cache, so the damage of one case can't add entries to
        // the fetches of the next.
        fs::remove_all(folder());
        cache();
        c.damage(folder());
        hub.clearRequests();
        logs.clear();
        int progressCalls = 0;
        EXPECT_EQ(
            ensure(KokoroAneVariant::english, c.extras, [&](const DownloadProgress&) { ++progressCalls; }),
            folder());
        EXPECT_TRUE(logs.contains(kPrefix + "Downloading Kokoro models (english) from HuggingFace..."));
        EXPECT_FALSE(logs.contains("found in cache"));
        EXPECT_EQ(fetchedEntries(), c.fetched);
        EXPECT_GT(progressCalls, 0);

        // Without this the "found in cache" line could not be tied to the second call, which shows
        // that the download left nothing incomplete behind.
        logs.clear();
        ensure(KokoroAneVariant::english, c.extras);  // whole again
        EXPECT_TRUE(logs.contains("Kokoro models (english) found in cache at"));
    }
}

// Each variant's repository folder arrives whole from its hub folder; Spanish lands in the English one.
TEST_F(KokoroAneResourceDownloaderTest, ColdCachesFillFromTheirHubFolders) {
    struct Case {
        KokoroAneVariant variant;
        std::string folderName;
        std::vector<std::string> files;
    };
    const Case cases[] = {
        {KokoroAneVariant::spanish,
         "kokoro-82m-coreml/ANE",
         {"af_heart.bin", "vocab.json", "KokoroVocoder.mlmodelc"}},
        {KokoroAneVariant::mandarin, "kokoro-82m-coreml/ANE-zh", {"voices/zf_001.bin", "g2pw/g2pw.mlmodelc"}},
        {KokoroAneVariant::japanese,
         "kokoro-82m-coreml/ANE-ja",
         {"voices/jf_alpha.bin", "KokoroAlbert.mlmodelc"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.variant.rawValue()));
        serve(c.variant);
        const fs::path repo = ensure(c.variant);
        // For Spanish the expected folder is "ANE", the English one, although the log line below
        // names the variant as Spanish.
        EXPECT_EQ(repo, models / c.folderName);
        for (const auto& file : c.files) EXPECT_TRUE(fs::exists(repo / file)) << file;
        EXPECT_TRUE(KokoroAneModelCompatibility::isFlexible(repo / "KokoroTail_v2.mlmodelc"));
        EXPECT_TRUE(logs.contains(kPrefix + "Downloading Kokoro models (" +
                                  std::string(c.variant.rawValue()) + ") from HuggingFace..."));
    }
    // `folder()` is the English folder, which no case names as its variant: the default voice got
    // there through the Spanish call, and the Mandarin and Japanese downloads left it in place.
    EXPECT_TRUE(fs::exists(folder() / "af_heart.bin"));
}

TEST_F(KokoroAneResourceDownloaderTest, TheModelsRootDefaultsToTheSynthesisCache) {
    // With no directory given, the models root is derived from the home folder. The override
    // points that into the temporary folder for the length of this scope, so the real home is not
    // touched.
    platform::foundation::ScopedDirectoryOverride home(platform::foundation::Directories::Kind::home,
                                                       models / "home");
    EXPECT_EQ(Downloader::repositoryDirectory(KokoroAneVariant::mandarin, std::nullopt),
              models / "home/.cache/aurelon/Models/kokoro-82m-coreml/ANE-zh");
    // Asking for the path creates the cache root as a side effect, but neither "Models" nor the
    // repository folder below it.
    EXPECT_TRUE(fs::is_directory(models / "home/.cache/aurelon"));
    EXPECT_FALSE(fs::exists(models / "home/.cache/aurelon/Models"));
}

// A failed repair ends the call: no presence test, no download of the model set.
TEST_F(KokoroAneResourceDownloaderTest, AFailedRepairEndsTheCall) {
    // The hub's copy is legacy as well, so the bundle fetched as a replacement is no better than
    // the cached one and the repair has to fail.
    serve(KokoroAneVariant::english, legacy({"KokoroVocoder.mlmodelc"}));
    cache(KokoroAneVariant::english, legacy({"KokoroVocoder.mlmodelc"}));
    // Leaves the cache incomplete, so a call that went on after the failed repair would start the
    // ordinary download and log it.
    fs::remove(folder() / "vocab.json");
    try {
        ensure();
        FAIL() << "no error";
    } catch (const KokoroAneError& error) {
        EXPECT_EQ(error.kind(), KokoroAneError::Kind::downloadFailed);
    }
    // This text is common to the "found in cache" and the "Downloading" line, so one check rules
    // out both ways on. The check below it shows that the failed repair left the old bundle's
    // program in place.
    EXPECT_FALSE(logs.contains("Kokoro models (english)"));
    EXPECT_TRUE(fs::exists(folder() / "KokoroVocoder.mlmodelc/model.mil"));
}

// Two loads of a legacy folder at once: the second waits for the first one's migration, then finds
// the folder whole. One migration, one download.
TEST_F(KokoroAneResourceDownloaderTest, TwoLoadsAtOnceShareOneMigration) {
    serve();
    cache(KokoroAneVariant::english, legacy({"KokoroVocoder.mlmodelc"}));
    // `downloading` tells the test that the first load is inside its migration; `release` holds it
    // there until the two other callers have been seen waiting.
    std::promise<void> downloading, release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> first{true};
    std::atomic<int> secondProgress{0};
    auto a = std::async(std::launch::async, [&] {
        return ensure(KokoroAneVariant::english, {}, [&](const DownloadProgress&) {
            // Progress may be reported many times, but a promise can be set only once and a second
            // set_value throws. The exchange lets just the first report signal and block.
            if (first.exchange(false)) {
                downloading.set_value();
                released.wait();
            }
        });
    });
    // The second load must not start before the first one owns the migration; otherwise either of
    // them could become the one that downloads.
    downloading.get_future().wait();
    auto b = std::async(std::launch::async, [&] {
        return ensure(KokoroAneVariant::english, {}, [&](const DownloadProgress&) { ++secondProgress; });
    });
    const std::string waiting =
        "DEBUG KokoroAneModelCacheMigration: Waiting for the Kokoro ANE cache migration in progress at " +
        folder().string();
    logs.waitFor(waiting);
    // A third caller that gives up while waiting leaves with the cancellation error.
    std::stop_source stop;
    auto c = std::async(std::launch::async, [&] {
        return Downloader::ensureModels(KokoroAneVariant::english, models.path(), {}, {}, &clock,
                                        stop.get_token());
    });
    // The second load already logged this line once, so the count of 2 is what shows that the
    // third caller is waiting too.
    logs.waitFor(waiting, 2);
    stop.request_stop();
    // The first load is still held here, so the third caller leaves without the migration having
    // ended. A fatal check that returned before the release would hang: the destructor of `a`
    // waits for its task, and that task waits for `release`.
    EXPECT_THROW(c.get(), platform::dispatch::CancellationError);
    release.set_value();
    EXPECT_EQ(a.get(), folder());
    EXPECT_EQ(b.get(), folder());

    EXPECT_EQ(logs.count("Replacing legacy Kokoro ANE bundles"), 1u);
    EXPECT_EQ(logs.count("Kokoro ANE flexible-shape cache migration completed"), 1u);
    // One line each from the first and the second load. The migration made the folder whole, so
    // even the load that ran it finds the models cached and skips the ordinary download.
    EXPECT_EQ(logs.count("Kokoro models (english) found in cache at"), 2u);
    EXPECT_FALSE(logs.contains("Downloading Kokoro models"));
    EXPECT_EQ(fetchedEntries(), std::set<std::string>{"ANE/KokoroVocoder.mlmodelc"});
    const std::vector<std::string> paths = fetched();
    EXPECT_EQ(std::count(paths.begin(), paths.end(), "ANE/KokoroVocoder.mlmodelc/model.mil"), 1);
    // The second load only waited, so its handler was never called.
    EXPECT_EQ(secondProgress.load(), 0);
}

TEST_F(KokoroAneResourceDownloaderTest, OfflineACompleteCacheWorksAndAMissingFileIsTheHubsError) {
    serve();
    cache();
    tk::writeBinaryVoice(folder() / "af_bella.bin");
    HFClient::setOfflineMode(true);
    EXPECT_EQ(ensure(), folder());
    EXPECT_EQ(Downloader::ensureVoicePack("af_bella", folder(), KokoroAneVariant::english),
              folder() / "af_bella.bin");

    // True only for a DownloadError of kind networkDisabled. A call that succeeds or fails with
    // another kind gives false, and an error of another type escapes and fails the test.
    const auto offline = [](const std::function<void()>& call) {
        try {
            call();
        } catch (const DownloadError& error) {
            return error.kind() == DownloadError::Kind::networkDisabled;
        }
        return false;
    };
    fs::remove(folder() / "vocab.json");
    EXPECT_TRUE(offline([&] { ensure(); }));
    // The offline error must come through as it is: taken for a missing voice, it would lead to
    // the JSON form and end as voiceNotFound.
    EXPECT_TRUE(offline([&] { Downloader::ensureVoicePack("af_sky", folder(), KokoroAneVariant::english); }));
    EXPECT_TRUE(hub.requests().empty());
}

// The voice is fetched from the variant's hub folder, falls back to the JSON form for the English
// repository only, and is stored under the cleaned id.
TEST_F(KokoroAneResourceDownloaderTest, VoicesArriveAsBinaryOrConvertedFromJson) {
    // The expected content for downloaded and converted voices alike, so the default JSON voice
    // has to describe the same values as this table.
    const std::string binary = tk::binaryVoice();
    const std::string json = tk::JsonVoice().text();
    tk::JsonVoice withoutLastRow;
    withoutLastRow.omittedKeys = {510};
    tk::JsonVoice shortRow;
    // One value short of a full row of 256, under a key that is present, so it is the row length
    // and not a missing row that must be refused.
    shortRow.entries["7"] = tk::JsonVoice::rowText(6, 255);
    const std::string converted = "Converted voice pack 'af_bella' from voices/af_bella.json (" +
                                  std::to_string(json.size() / 1024) + " KB \u2192 510 KB)";
    const auto thousandBytes = testing::LocalHub::Fault::httpStatus(200, {}, std::string(1000, 'x'));
    // Whole voice files the voice pack loader refuses: a NaN, and a style infinite in half precision.
    const auto withValue = [&](float value) {
        std::string bytes = binary;
        // Overwrites the float at index 5000, which is column 136 of row 19 counted from zero (19
        // × 256 + 136). The size stays whole, so only the check of the values can refuse the file.
        std::memcpy(bytes.data() + 4 * 5000, &value, sizeof value);
        return testing::LocalHub::Fault::httpStatus(200, {}, bytes);
    };

    // `publish` sets up the hub for the case, and `line` is checked only when a file is stored.
    // `requested` shows whether the JSON form was tried.
    struct Case {
        std::string name;
        KokoroAneVariant variant;
        std::string voice;
        std::function<void()> publish;
        std::string stored;                  // "" when the call fails with voiceNotFound
        std::vector<std::string> requested;  // repository paths, in order
        std::string line;
    };
    const Case cases[] = {
        {"mandarin",
         KokoroAneVariant::mandarin,
         "zf_002",
         [&] { tk::serveBinaryVoice(hub, tk::Repository::mandarin, "voices/zf_002.bin"); },
         "voices/zf_002.bin",
         {"ANE-zh/voices/zf_002.bin"},
         "Downloaded voice pack 'zf_002' (510 KB)"},
        {"english, cleaned",
         KokoroAneVariant::english,
         "../af_bella",
         [&] { tk::serveBinaryVoice(hub, tk::Repository::english, "af_bella.bin"); },
         "af_bella.bin",
         {"ANE/af_bella.bin"},
         "Downloaded voice pack 'af_bella' (510 KB)"},
        {"english, 1,000 bytes",
         KokoroAneVariant::english,
         "af_bella",
         [&] {
             tk::serveBinaryVoice(hub, tk::Repository::english, "af_bella.bin");
             hub.injectFault("ANE/af_bella.bin", thousandBytes);
             tk::serveJsonVoice(hub, "af_bella", json);
         },
         "af_bella.bin",
         {"ANE/af_bella.bin", "voices/af_bella.json"},
         converted},
        {"english, a NaN in the binary",
         KokoroAneVariant::english,
         "af_sky",
         [&] {
             tk::serveBinaryVoice(hub, tk::Repository::english, "af_sky.bin");
             hub.injectFault("ANE/af_sky.bin", withValue(std::nanf("")));
             tk::serveJsonVoice(hub, "af_sky", json);
         },
         "af_sky.bin",
         {"ANE/af_sky.bin", "voices/af_sky.json"},
         "Converted voice pack 'af_sky'"},
        {"mandarin, a style beyond the half range",
         KokoroAneVariant::mandarin,
         "zm_010",
         [&] {
             tk::serveBinaryVoice(hub, tk::Repository::mandarin, "voices/zm_010.bin");
             hub.injectFault("ANE-zh/voices/zm_010.bin", withValue(-70000.0f));
         },
         "",
         {"ANE-zh/voices/zm_010.bin"},
         ""},
        {"spanish, JSON only",
         KokoroAneVariant::spanish,
         "em_alex",
         [&] { tk::serveJsonVoice(hub, "em_alex", json); },
         "em_alex.bin",
         {"ANE/em_alex.bin", "voices/em_alex.json"},
         "Converted voice pack 'em_alex'"},
        {"japanese, 1,000 bytes",
         KokoroAneVariant::japanese,
         "jf_nezumi",
         [&] {
             tk::serveBinaryVoice(hub, tk::Repository::japanese, "voices/jf_nezumi.bin");
             hub.injectFault("ANE-ja/voices/jf_nezumi.bin", thousandBytes);
             // The JSON form is available, yet the expected requests end with the binary: variants
             // that keep voices in a "voices" folder never ask for it.
             tk::serveJsonVoice(hub, "jf_nezumi", json);
         },
         "",
         {"ANE-ja/voices/jf_nezumi.bin"},
         ""},
        {"no row 510",
         KokoroAneVariant::english,
         "af_nova",
         [&] { tk::serveJsonVoice(hub, "af_nova", withoutLastRow.text()); },
         "",
         {"ANE/af_nova.bin", "voices/af_nova.json"},
         ""},
        {"a row of 255",
         KokoroAneVariant::french,
         "ff_siwis",
         [&] { tk::serveJsonVoice(hub, "ff_siwis", shortRow.text()); },
         "",
         {"ANE/ff_siwis.bin", "voices/ff_siwis.json"},
         ""},
        {"an HTML page",
         KokoroAneVariant::english,
         "am_adam",
         [&] {
             tk::serveJsonVoice(hub, "am_adam", json);
             hub.injectFault("voices/am_adam.json", testing::LocalHub::Fault::html());
         },
         "",
         {"ANE/am_adam.bin", "voices/am_adam.json"},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so no voice stored by an earlier one can answer from the
        // cache.
        testing::TemporaryDirectory repo{"voxtil-kokoro-voices"};
        hub.clearRequests();
        logs.clear();
        c.publish();
        if (c.stored.empty()) {
            try {
                Downloader::ensureVoicePack(c.voice, repo.path(), c.variant);
                ADD_FAILURE() << "no error";
            } catch (const KokoroAneError& error) {
                EXPECT_EQ(error.kind(), KokoroAneError::Kind::voiceNotFound);
                // The error carries the id as the caller gave it, together with the variant and
                // its known voices.
                EXPECT_EQ(error.text(), c.voice);
                EXPECT_EQ(error.variant(), c.variant);
                EXPECT_EQ(error.available(), c.variant.knownVoices());
            }
            // Both layouts are checked, the flat one and the "voices" folder, since a refused body
            // must not be stored in either.
            EXPECT_FALSE(fs::exists(repo / (c.voice + ".bin")));
            EXPECT_FALSE(fs::exists(repo / "voices" / (c.voice + ".bin")));
        } else {
            EXPECT_EQ(Downloader::ensureVoicePack(c.voice, repo.path(), c.variant), repo / c.stored);
            EXPECT_EQ(testing::readText(repo / c.stored), binary);
            EXPECT_TRUE(logs.contains(kPrefix + c.line));
        }
        EXPECT_EQ(fetched(), c.requested);
    }
}

// A whole voice is never fetched twice; a cached voice of another size, or one whose styles the voice
// pack loader refuses (NaN, or beyond the half-precision range), is fetched again.
TEST_F(KokoroAneResourceDownloaderTest, OnlyAWholeVoiceFileCounts) {
    tk::serveBinaryVoice(hub, tk::Repository::english, "af_bella.bin");
    const fs::path path = folder() / "af_bella.bin";
    fs::create_directories(folder());
    const auto withValue = [](float value) {
        std::string bytes = tk::binaryVoice();
        // Float index 77 lies in the first row, at byte 308; the file keeps its full size.
        std::memcpy(bytes.data() + 4 * 77, &value, sizeof value);
        return bytes;
    };
    // The first case fails on its size before the content is read; the other two have the right
    // size and fail on a value. 65520 is finite as a float, but halfway between 65504, the largest
    // half, and 65536, so it rounds to infinity in half precision.
    const struct {
        const char* name;
        std::string cached;
    } cases[] = {{"1,000 bytes", std::string(1000, '\0')},
                 {"a NaN", withValue(std::nanf(""))},
                 {"65520", withValue(65520.0f)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        hub.clearRequests();
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.cached;
        // The first call replaces the bad file and the second must accept the replacement, hence
        // one request for two calls.
        for (int call = 0; call < 2; ++call)
            EXPECT_EQ(Downloader::ensureVoicePack("af_bella", folder(), KokoroAneVariant::english), path);
        EXPECT_EQ(fetched(), std::vector<std::string>{"ANE/af_bella.bin"});
        EXPECT_TRUE(testing::readText(path) == tk::binaryVoice()) << "not replaced";
    }
    // The half-precision extremes are styles like any other.
    hub.clearRequests();
    // -65504 is the lowest finite half-precision value, so it marks the inner edge of the range:
    // the cached file is returned and the hub is not asked.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << withValue(-65504.0f);
    EXPECT_EQ(Downloader::ensureVoicePack("af_bella", folder(), KokoroAneVariant::english), path);
    EXPECT_TRUE(fetched().empty());
}

// Voice files come from the revision the registry maps the repository to.
TEST_F(KokoroAneResourceDownloaderTest, VoicesFollowTheMappedRevision) {
    const std::string pinned = "0123456789abcdef0123456789abcdef01234567";
    // Set before the voice is published, because the downloader will look for it under the pinned
    // revision only.
    ModelRegistry::setRevisionOverrides({{tk::remotePath(), pinned}});
    tk::serveBinaryVoice(hub, tk::Repository::mandarin, "voices/zm_009.bin");  // at the pinned revision
    Downloader::ensureVoicePack("zm_009", folder(KokoroAneVariant::mandarin), KokoroAneVariant::mandarin);
    // Fatal, since the next check reads the first element.
    ASSERT_EQ(hub.requests("/resolve/").size(), 1u);
    EXPECT_EQ(hub.requests("/resolve/")[0].path,
              "/" + tk::remotePath() + "/resolve/" + pinned + "/ANE-zh/voices/zm_009.bin");
}

TEST_F(KokoroAneResourceDownloaderTest, VoiceIdsThatNameNoFile) {
    const fs::path repo = folder();
    try {
        // Dots, the slash and "!" are neither letters, numbers nor "_", so nothing is left of the
        // id and the call throws before it touches the folder. The message keeps the id uncleaned.
        Downloader::ensureVoicePack("../..!", repo, KokoroAneVariant::english);
        FAIL() << "no error";
    } catch (const KokoroAneError& error) {
        EXPECT_EQ(error.kind(), KokoroAneError::Kind::downloadFailed);
        EXPECT_STREQ(error.what(), "KokoroAne download failed: Invalid voice name: ../..!");
    }
    EXPECT_FALSE(fs::exists(repo));
    // The id survives cleaning whole, and the file system refuses so long a name. That error comes
    // once the voice's folder exists and before any request, as the empty request list below
    // confirms.
    EXPECT_THROW(Downloader::ensureVoicePack(std::string(4000, 'a'), repo, KokoroAneVariant::mandarin),
                 fs::filesystem_error);
    EXPECT_TRUE(hub.requests().empty());

    // Letters of any script are kept; a letter cannot carry a separator into the name.
    tk::serveBinaryVoice(hub, tk::Repository::english, "z\u00e9_1.bin");
    tk::serveBinaryVoice(hub, tk::Repository::english, "\u0d4e.bin");
    EXPECT_EQ(Downloader::ensureVoicePack("z\u00e9 _1/", repo, KokoroAneVariant::english),
              repo / "z\u00e9_1.bin");
    // U+0D4E joins the following "/" into one character that starts with a letter, so a filter by
    // whole characters would keep the slash. The path would then end in a folder of that name and
    // a file called ".bin", which comparing the file name would reveal.
    EXPECT_EQ(Downloader::ensureVoicePack("\u0d4e/", repo, KokoroAneVariant::english).filename(),
              "\u0d4e.bin");
}

}  // namespace
}  // namespace aurelon
