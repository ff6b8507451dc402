/*
 * Runs the pack downloader against a scripted hub and checks which files travel, which stay behind
 * and when no request is made at all. Each download test publishes a tiny pack in the hub, calls
 * ensurePack or the manager's initialize on a separate cache folder, and then compares the folder,
 * the request log and the log lines. Several tests go on to damage the installed pack and call
 * again, so their steps depend on the state left by the earlier ones. Requests and logs are
 * cleared between such steps to keep the counts apart.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "aurelon/shared/download/DownloadError.h"
#include "aurelon/shared/download/FileDownloader.h"
#include "aurelon/shared/download/HFClient.h"
#include "aurelon/shared/download/Repo.h"
#include "aurelon/tts/pockettts/assets/PocketTtsConstantsLoader.h"
#include "aurelon/tts/pockettts/small/PocketTtsSmallDownloader.h"
#include "aurelon/tts/pockettts/small/PocketTtsSmallManager.h"
#include "platform/crypto/Digest.h"
#include "testing/hub/HubTestSupport.h"
#include "testing/pockettts/SmallPackModels.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace tp = testing::pockettts;
namespace Downloader = PocketTtsSmallDownloader;

// Keeps the published source under models/hub and the installed copy under models/cache, so a file
// found in the cache can only have come through a download.
class PocketTtsSmallDownloaderTest : public testing::HubTest {
protected:
    std::string repo() const { return Repo(Repo::pocketTts).remotePath(); }
    fs::path cache() const { return models / "cache"; }
    // Spells out the expected location independently of ensurePack, whose return value is compared
    // with it.
    fs::path packDir(const std::string& subdirectory) const {
        return cache() / "Models" / Repo(Repo::pocketTts).folderName() / subdirectory;
    }
    // The pack with its scripted models, under `subdirectory` of the repository, with files the
    // download leaves behind beside it.
    void publishPack(const std::string& subdirectory) {
        const fs::path local = models / "hub" / subdirectory;
        tp::SmallPackDims dims = tp::tinySmallPackDims();
        // The cache length is set before the pack is built from dims, and the loop below uses the
        // same value, so pack and script agree on 64 positions.
        dims.kvCacheLen = 64;
        tp::SmallPack pack(dims);
        pack.addSnapshotVoice("default", 3);
        tp::SmallModelOptions options;
        // Positions 0 to 63 all get an entry, so synthesis finds one wherever in the cache it
        // stands.
        for (std::int64_t p = 0; p < dims.kvCacheLen; ++p) options.eosLogits[p] = 5.0f;
        tp::writeSmallPackWithModels(pack, local, options);
        hub.addTree(repo(), local, subdirectory);
        // One file for each reason to skip: a sound file, a folder record, the manifest, the
        // "constants" folder, a foreign compiled bundle and a package. They are added after the
        // tree, straight into the hub.
        for (const char* extra : {"voices/a.wav", "sub/.DS_Store", "manifest.json", "constants/bos.bin",
                                  "extra.mlmodelc/model.mil", "pocket_state.mlpackage/Data/x"})
            hub.addFile(repo(), subdirectory + "/" + extra, "skip me");
    }
    // Only paths with "/resolve/" are file downloads; other requests to the hub, such as listings,
    // would blur the comparison.
    std::vector<std::string> fetched() const {
        std::vector<std::string> paths;
        for (const auto& request : hub.requests("/resolve/")) paths.push_back(request.path);
        return paths;
    }
};

TEST_F(PocketTtsSmallDownloaderTest, RequiredFilesInOrder) {
    // Written out again and not taken from the code under test, so that a change of content or
    // order there shows up here.
    const std::vector<std::string> fixed{
        "pocket_state.mlmodelc/coremldata.bin", "pocket_state.mlmodelc/model.mil",
        "mimi_decoder.mlmodelc/coremldata.bin", "mimi_decoder.mlmodelc/model.mil",
        "arch.json",                            "pocket_state.json",
        "constants_bin/tokenizer.model",        "constants_bin/text_embed_table.bin"};
    EXPECT_EQ(Downloader::requiredFiles(), fixed);
    for (const PocketTtsSmallModel model : allPocketTtsSmallModels()) {
        std::vector<std::string> expected = fixed;
        // Only tessel31m has "default" as its default voice; the other models expect "alba".
        expected.push_back(model == PocketTtsSmallModel::tessel31m ? "constants_bin/default.safetensors"
                                                                   : "constants_bin/alba.safetensors");
        EXPECT_EQ(Downloader::requiredFiles(model), expected) << rawValue(model);
    }
}

TEST_F(PocketTtsSmallDownloaderTest, WhatAPackDownloadLeavesBehind) {
    // The false cases sit close to the rules: "constants_bin" is not "constants", a nested bundle
    // follows its accepted parent, and the empty path has no parts to match.
    const struct {
        const char* path;
        bool skipped;
    } cases[] = {
        {"voices/a.wav", true},
        {"sub/.DS_Store", true},
        {"manifest.json", true},
        {"constants/bos.bin", true},
        {"extra.mlmodelc/model.mil", true},
        {"pocket_state.mlpackage/Data/x", true},
        {"v4/x/manifest.json", true},
        {"pocket_state.mlmodelc/weights/weight.bin", false},
        {"constants_bin/x.bin", false},
        {"voices/x.safetensors", false},
        {"mimi_decoder.mlmodelc/inner.mlmodelc/x", false},
        {"arch.json", false},
        {"constants_bin/constants.bin", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(Downloader::shouldSkipAsset(c.path), c.skipped) << c.path;
}

// Walks one cache through four states: empty, one required file missing, an unlisted file missing,
// and a second pack not yet installed.
TEST_F(PocketTtsSmallDownloaderTest, FetchesOnlyThePackAndOnlyWhatIsMissing) {
    publishPack("v4/english_18m_2026-10");
    publishPack("tessel/tessel-31m-en");
    const fs::path pack = packDir("v4/english_18m_2026-10");
    EXPECT_EQ(pack, cache() / "Models" / Repo(Repo::pocketTts).folderName() / "v4" / "english_18m_2026-10");

    EXPECT_EQ(Downloader::ensurePack(PocketTtsSmallModel::english18m, cache()), pack);
    EXPECT_TRUE(logs.contains(
        "INFO PocketTtsSmallDownloader: Downloading PocketTTS english_18m_2026-10 pack (v4/english_18m_2026-10)..."));
    // The default voice of this model is "alba", so the "default" voice and the weights checked
    // next are not on the list. They arrive because the whole sub-folder is fetched, not just the
    // required files.
    for (const std::string& file : Downloader::requiredFiles(PocketTtsSmallModel::english18m))
        EXPECT_TRUE(fs::exists(pack / file)) << file;
    EXPECT_TRUE(fs::exists(pack / "constants_bin/default.safetensors"));
    EXPECT_TRUE(fs::exists(pack / "pocket_state.mlmodelc/weights/weight.bin"));
    for (const char* skipped : {"voices/a.wav", "sub/.DS_Store", "manifest.json", "constants/bos.bin",
                                "extra.mlmodelc/model.mil", "pocket_state.mlpackage/Data/x"})
        EXPECT_FALSE(fs::exists(pack / skipped)) << skipped;
    // The second pack is in the same repository, so this shows that the fetch stayed inside its
    // sub-folder.
    EXPECT_FALSE(fs::exists(packDir("tessel/tessel-31m-en")));

    // One required file gone: the pack is fetched again, but only that file travels.
    fs::remove(pack / "arch.json");
    hub.clearRequests();
    Downloader::ensurePack(PocketTtsSmallModel::english18m, cache());
    // The exact list proves both that the missing file was fetched and that the files already
    // present were not sent again.
    EXPECT_EQ(fetched(), std::vector<std::string>{"/" + repo() + "/resolve/main/v4/english_18m_2026-10/arch.json"});
    EXPECT_TRUE(fs::exists(pack / "arch.json"));

    // All nine present: nothing is asked of the hub, even with another file of the pack missing.
    fs::remove(pack / "constants_bin/bos_emb.bin");
    // The missing file is not a required one, so the pack still counts as complete and stays
    // without it.
    hub.clearRequests();
    logs.clear();
    EXPECT_EQ(Downloader::ensurePack(PocketTtsSmallModel::english18m, cache()), pack);
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(logs.contains("INFO PocketTtsSmallDownloader: PocketTTS english_18m_2026-10 pack found in cache"));
    EXPECT_FALSE(logs.contains("Downloading"));

    // The Tessel pack is judged by its own default voice.
    EXPECT_EQ(Downloader::ensurePack(PocketTtsSmallModel::tessel31m, cache()), packDir("tessel/tessel-31m-en"));
    EXPECT_TRUE(fs::exists(packDir("tessel/tessel-31m-en") / "constants_bin/default.safetensors"));
}

// A transfer cut short in a bundle's weights leaves the nine listed files in place, the weights as
// "<file>.partial" with the hub's validator beside it and nothing under the real name: the pack is
// fetched again, the one file resumed where it stopped, and the pack loads.
TEST_F(PocketTtsSmallDownloaderTest, ATransferCutShortIsResumedNotFoundInTheCache) {
    publishPack("v4/english_2m_2026-10");
    const fs::path pack = Downloader::ensurePack(PocketTtsSmallModel::english2m, cache());
    const fs::path weight = pack / "pocket_state.mlmodelc/weights/weight.bin";
    const std::string whole = testing::readText(weight);
    // More than two bytes ensure that the half kept below is neither empty nor the whole: 3 bytes
    // keep 1.
    ASSERT_GT(whole.size(), 2u);
    const fs::path partial = weight.string() + ".partial";
    const std::size_t kept = whole.size() / 2;
    std::ofstream(partial, std::ios::binary) << whole.substr(0, kept);
    // The validator is computed from the whole text and not from the half, since it identifies the
    // finished file that the remaining bytes must belong to.
    std::ofstream(FileDownloader::validatorFile(partial), std::ios::binary)
        << "\"" + platform::crypto::Digest::sha256Hex(whole).substr(0, 32) + "\"";
    // With the real name gone only the partial file shows that something is missing, as the
    // weights are not a required file.
    fs::remove(weight);

    hub.clearRequests();
    logs.clear();
    EXPECT_EQ(Downloader::ensurePack(PocketTtsSmallModel::english2m, cache()), pack);
    EXPECT_FALSE(logs.contains("found in cache"));
    const auto sent = hub.requests("/resolve/");
    // Stops the test here on a wrong count, because sent[0] is read next.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].path,
              "/" + repo() + "/resolve/main/v4/english_2m_2026-10/pocket_state.mlmodelc/weights/weight.bin");
    // The range starts at the first byte not yet held: with 100 bytes in all, 50 are kept and
    // "bytes=50-" asks for the rest.
    EXPECT_EQ(sent[0].header("Range"), "bytes=" + std::to_string(kept) + "-");
    EXPECT_EQ(testing::readText(weight), whole);
    EXPECT_FALSE(fs::exists(partial));

    // Loading the pack shows that the joined file is usable as well as equal in text.
    PocketTtsSmallManager manager(PocketTtsSmallModel::english2m);
    manager.initialize(cache());
    EXPECT_TRUE(manager.isInitialized());
}

TEST_F(PocketTtsSmallDownloaderTest, OfflineWithFilesMissingFailsWithoutARequest) {
    publishPack("v4/english_7m_2026-10");
    // The mode is set on HFClient as a whole, not on one call, so it must be switched off again
    // before the second half of the test.
    HFClient::setOfflineMode(true);
    try {
        Downloader::ensurePack(PocketTtsSmallModel::english7m, cache());
        ADD_FAILURE() << "no failure";
    } catch (const DownloadError& error) {
        EXPECT_EQ(error.kind(), DownloadError::Kind::networkDisabled);
    }
    // An empty log shows that the error was raised before the hub was contacted.
    EXPECT_TRUE(hub.requests().empty());

    // A repository without one of the files still yields the folder; loading shows what is missing.
    HFClient::setOfflineMode(false);
    // Nothing was installed by the failed call, so the next one fetches the pack from the start,
    // less this one file.
    hub.removeFile(repo(), "v4/english_7m_2026-10/constants_bin/tokenizer.model");
    const fs::path pack = Downloader::ensurePack(PocketTtsSmallModel::english7m, cache());
    EXPECT_EQ(pack, packDir("v4/english_7m_2026-10"));
    EXPECT_FALSE(fs::exists(pack / "constants_bin/tokenizer.model"));
    EXPECT_TRUE(fs::exists(pack / "arch.json"));
}

TEST_F(PocketTtsSmallDownloaderTest, InitializeFetchesThenLoads) {
    publishPack("v4/english_2m_2026-10");
    PocketTtsSmallManager manager(PocketTtsSmallModel::english2m);
    manager.initialize(cache());
    EXPECT_TRUE(manager.isInitialized());
    // Synthesis goes a step beyond isInitialized and shows that the fetched models and voice work
    // together.
    EXPECT_FALSE(manager.synthesizeSamples("hello", std::nullopt, 0.7f, 1).empty());

    // Complete by the list but without its begin-of-sequence frame: no request, the loader's error.
    fs::remove(packDir("v4/english_2m_2026-10") / "constants_bin/bos_emb.bin");
    hub.clearRequests();
    // A new manager is needed because the first one has already loaded the pack, including the
    // file just removed.
    PocketTtsSmallManager second(PocketTtsSmallModel::english2m);
    try {
        second.initialize(cache());
        ADD_FAILURE() << "no failure";
    } catch (const PocketTtsConstantsLoader::LoadError& error) {
        // The error comes from the constants loader and not from the download, which found the
        // listed files and had nothing to do.
        EXPECT_EQ(error.kind(), PocketTtsConstantsLoader::LoadError::Kind::fileNotFound);
    }
    EXPECT_FALSE(second.isInitialized());
    EXPECT_TRUE(hub.requests().empty());
}

}  // namespace
}  // namespace aurelon
