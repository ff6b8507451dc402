/*
 * Exercises the downloader against a test hub and a cache folder, judging it by what lies on disk,
 * what was requested and what was logged. A test sets its scene by publishing files on the hub, by
 * writing a pack straight into the cache, or by cutting a file short as an interrupted transfer
 * would. Request counts carry much of the proof, since they tell a cache hit from a download that
 * ends in the same files. Later calls in a test build on what earlier ones left behind, so the
 * steps cannot be reordered freely.
 */
#include "aurelon/tts/pockettts/assets/PocketTtsResourceDownloader.h"

#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

#include "aurelon/shared/download/AssetDownloader.h"
#include "aurelon/shared/download/DownloadError.h"
#include "aurelon/shared/download/FileDownloader.h"
#include "aurelon/shared/download/ModelNames.h"
#include "aurelon/tts/pockettts/PocketTTSError.h"
#include "platform/crypto/Digest.h"
#include "platform/dispatch/TaskGroup.h"
#include "platform/foundation/Directories.h"
#include "testing/hub/HubTestSupport.h"
#include "testing/pockettts/PocketTtsHub.h"
#include "testing/pockettts/PocketTtsPack.h"
#include "testing/pockettts/SafetensorsFile.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace tp = testing::pockettts;
namespace downloader = PocketTtsResourceDownloader;
using Language = PocketTtsLanguage;
using Placement = PocketTtsModelPlacement;
using Precision = PocketTtsPrecision;

// The stream is a temporary, destroyed at the end of its statement, so the bytes are flushed and
// the file closed before the function returns.
void writeFile(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Leaves the first `kept` bytes of `file` as an interrupted download does: "<file>.partial" with the
// hub's validator beside it, and no file under the real name.
void interrupt(const fs::path& file, std::size_t kept) {
    // Read before anything changes, because both the partial file and the validator are derived
    // from the whole content.
    const std::string bytes = testing::readText(file);
    const fs::path partial = file.string() + ".partial";
    writeFile(partial, bytes.substr(0, kept));
    // The validator is the quoted first 32 hex digits of the whole file's SHA-256, not a hash of
    // the kept bytes: it has to name the upload the remaining bytes will come from.
    writeFile(FileDownloader::validatorFile(partial),
              "\"" + platform::crypto::Digest::sha256Hex(bytes).substr(0, 32) + "\"");
    fs::remove(file);
}

// The hub, the captured logs, the config and the cache folder come from the base fixture; this
// class adds shortcuts for a pack that is already cached and for the call under test.
class PocketTtsResourceDownloaderTest : public tp::PocketTtsHubTest {
protected:
    // The pack already in the cache, as a complete earlier download left it.
    fs::path cachePack(tp::PackOptions options = {}) {
        // Set here whatever the caller asked for; options is a copy, so the caller's own value is
        // untouched.
        options.extras = false;
        return tp::writePack(repoDir(), options);
    }
    // The defaults, english with fp16 on the gpu placement, are the case most tests start from, so
    // a test names only what it varies.
    fs::path ensure(Language language = Language::english, Precision precision = Precision::fp16,
                    Placement placement = Placement::gpu) {
        return downloader::ensureModels(language, cache(), precision, placement, {}, config);
    }
};

// Covers a first download from an empty cache and the cache hit that follows it.
TEST_F(PocketTtsResourceDownloaderTest, APackDownloadBringsOnlyThePlacementsFiles) {
    EXPECT_EQ(downloader::languageRoot(Language::english, cache()), repoDir() / "v2.1" / "english_2026-10");
    EXPECT_EQ(downloader::languageRoot(Language::english2026Apr, cache()), repoDir() / "v2.1" / "english");
    EXPECT_EQ(downloader::languageRoot(Language::french24L, cache()), repoDir() / "v2.1" / "french_24l");

    publishPack();
    const fs::path root = ensure();
    // The caller's folder gets "Models" and the repository folder, never the files themselves.
    EXPECT_EQ(root, repoDir() / "v2.1" / "english_2026-10");
    // Mixes files deep inside bundles with whole bundles and constants, so a download that made
    // only the folders would not pass.
    for (const char* present :
         {"cond_prefill.mlmodelc/model.mil", "flowlm_step.mlmodelc/weights/weight.bin",
          "flow_decoder_fused.mlmodelc", "mimi_decoder.mlmodelc", "constants_bin/alba.safetensors",
          "constants_bin/mimi_init_state/conv0_prev.bin", "constants_bin/speaker_proj_weight.bin"})
        EXPECT_TRUE(fs::exists(root / present)) << present;
    // Each name breaks a different rule: the other precision's step, another placement's models, a
    // check recording, a model source and the plain constants folder.
    for (const char* absent : {"flowlm_stepv2.mlmodelc", "cond_prefill_ane.mlmodelc", "pocket_state.mlmodelc",
                               "verify.wav", "flowlm_step.mlpackage", "constants"})
        EXPECT_FALSE(fs::exists(root / absent)) << absent;
    // The missing folder alone would prove little, since ensureModels deletes the unused step
    // variant after a download. The empty request list shows that it was filtered out and never
    // transferred.
    EXPECT_TRUE(hub.requests("flowlm_stepv2").empty());
    // English clones through the shared encoder, so a fresh pack brings the shared projection too.
    EXPECT_TRUE(fs::exists(repoDir() / "encoder_recover_pinv.bin"));
    EXPECT_TRUE(
        logs.contains("INFO PocketTtsResourceDownloader: Downloading PocketTTS english (fp16) language pack "
                      "from HuggingFace "
                      "(v2.1/english_2026-10)..."));

    // Found in the cache the next time, without a request.
    hub.clearRequests();
    EXPECT_EQ(ensure(), root);
    // Also shows that the first download left nothing to backfill, because the cache-hit path
    // would have asked for a missing bos_before_voice.bin or projection file.
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(
        logs.contains("INFO PocketTtsResourceDownloader: PocketTTS english (fp16) models found in cache"));
}

// Passes no directory, so the path has to come from the home folder, which is redirected for the
// length of this test.
TEST_F(PocketTtsResourceDownloaderTest, WithoutAFolderTheSpeechCacheIsUsed) {
    const platform::foundation::ScopedDirectoryOverride home(platform::foundation::Directories::Kind::home,
                                                             models / "home");
    EXPECT_EQ(downloader::repositoryDirectory(std::nullopt),
              models / "home" / ".cache" / "aurelon" / "Models" / "pocket-tts");
    // Working out the path is enough to create the cache root, because the default base directory
    // is ensured on the way.
    EXPECT_TRUE(fs::is_directory(models / "home" / ".cache" / "aurelon"));
}

TEST_F(PocketTtsResourceDownloaderTest, SkipRulesOfThePackDownload) {
    // Taken from the real model lists instead of being written out here, so the table below also
    // guards the names those lists contain.
    const auto gpuFp16 = ModelNames::PocketTTS::requiredModels(Precision::fp16, Placement::gpu);
    const auto gpuInt8 = ModelNames::PocketTTS::requiredModels(Precision::int8, Placement::gpu);
    struct Case {
        const char* path;
        bool fp16Skips;
        bool int8Skips;
    };
    // The first two rows are the ones whose answer depends on the precision. The notes.txt row
    // shows that a path no rule names is kept, and the last row that doubled and trailing slashes
    // add no components.
    const Case cases[] = {
        {"v2.1/german/flowlm_stepv2.mlmodelc/weights/weight.bin", true, false},
        {"v2.1/german/flowlm_step.mlmodelc/model.mil", false, true},
        {"v2.1/german/flowlm_step_ane.mlmodelc/model.mil", true, true},
        {"v2.1/german/mimi_encoderv3.mlmodelc/coremldata.bin", true, true},
        {"v2.1/german/cond_prefill.mlmodelc/weights/weight.bin", false, false},
        {"v2.1/german/constants_bin/alba.safetensors", false, false},
        {"v2.1/german/constants/bos_emb.npy", true, true},
        {"v2.1/german/constants_bin/verify.wav", true, true},
        {"verify.wav", true, true},
        {"v2.1/german/.DS_Store", true, true},
        {"v2.1/german/flowlm_step.mlpackage/Data/model.mlmodel", true, true},
        {"v2.1/german/model.mlpackage", true, true},
        {"v2.1/german/notes.txt", false, false},
        {"v2.1//german//constants_bin/", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(downloader::shouldSkipAsset(c.path, gpuFp16), c.fp16Skips) << c.path;
        EXPECT_EQ(downloader::shouldSkipAsset(c.path, gpuInt8), c.int8Skips) << c.path;
    }
}

// The cached pack holds the step bundles of both precisions, so either precision finds its own and
// can delete the other.
TEST_F(PocketTtsResourceDownloaderTest, TheUnusedStepVariantIsRemoved) {
    // Puts the shared files in place first; english would otherwise ask for
    // encoder_recover_pinv.bin and the request list below would not stay empty.
    tp::writeSharedFiles(repoDir());
    const fs::path root = cachePack();
    ensure(Language::english, Precision::int8);
    EXPECT_FALSE(fs::exists(root / "flowlm_step.mlmodelc"));
    EXPECT_TRUE(fs::exists(root / "flowlm_stepv2.mlmodelc"));
    // The ane step is no rival of either precision's variant, so a precision change must not touch
    // it.
    EXPECT_TRUE(fs::exists(root / "flowlm_step_ane.mlmodelc"));
    EXPECT_TRUE(logs.contains(
        "INFO PocketTtsResourceDownloader: Removed unused PocketTTS variant on disk: flowlm_step.mlmodelc"));
    EXPECT_TRUE(hub.requests().empty());

    // Back to fp16 on the ane placement: the int8 variant goes, the Neural Engine step stays.
    ensure(Language::english, Precision::fp16, Placement::ane);
    // The placement changed as well, yet precision alone chose the bundle to remove.
    EXPECT_FALSE(fs::exists(root / "flowlm_stepv2.mlmodelc"));
    EXPECT_TRUE(fs::exists(root / "flowlm_step_ane.mlmodelc"));
}

// The file is not among the required models, so a pack without it remains a cache hit and each
// call tries the backfill anew.
TEST_F(PocketTtsResourceDownloaderTest, AMissingBosBackfillIsAskedForAgainOnEveryCall) {
    tp::writeSharedFiles(repoDir());
    const fs::path root = cachePack({.bosBeforeVoice = false});
    const std::string warning =
        "WARN PocketTtsResourceDownloader: Failed to backfill bos_before_voice.bin for english: Unexpected "
        "response "
        "(status 404) while downloading bos_before_voice.bin (english). Cloned-voice v1 prefill will fail "
        "until "
        "this file is available; shipped snapshot voices are unaffected.";
    EXPECT_EQ(ensure(), root);
    EXPECT_EQ(ensure(), root);
    // Two calls give two warnings: a failed backfill is not remembered, neither in memory nor on
    // disk.
    EXPECT_EQ(logs.count(warning), 2u);
    const auto asked = hub.requests("bos_before_voice.bin");
    // An ASSERT and not an EXPECT, because the next line indexes into the list.
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].path, "/" + tp::remotePath() +
                                 "/resolve/main/v2.1/english_2026-10/constants_bin/bos_before_voice.bin");
    EXPECT_TRUE(logs.contains(
        "INFO PocketTtsResourceDownloader: Backfilling bos_before_voice.bin for cached english pack..."));

    // Once the hub has it, it is written and never asked for again.
    hub.addFile(tp::remotePath(), "v2.1/english_2026-10/constants_bin/bos_before_voice.bin",
                std::string(4096, '\x01'));
    ensure();
    ensure();
    // Two requests were answered with 404 and the third brought the file; the fourth call found it
    // on disk and sent none.
    EXPECT_EQ(hub.requests("bos_before_voice.bin").size(), 3u);
    EXPECT_EQ(testing::readText(root / "constants_bin" / "bos_before_voice.bin"), std::string(4096, '\x01'));
    EXPECT_TRUE(logs.contains("INFO PocketTtsResourceDownloader: Wrote bos_before_voice.bin (4096 bytes)"));
}

// A single file is checked before it is written: a refused body never reaches the cache, and the pack
// is still returned.
TEST_F(PocketTtsResourceDownloaderTest, RefusedBackfillBodiesAreNeverWritten) {
    tp::writeSharedFiles(repoDir());
    const fs::path root = cachePack({.bosBeforeVoice = false});
    const fs::path target = root / "constants_bin" / "bos_before_voice.bin";
    const std::string path = "v2.1/english_2026-10/constants_bin/bos_before_voice.bin";
    struct Case {
        const char* name;
        std::string body;
        bool html;
        const char* reason;
    };
    // Apart from the empty body, each is built to get past the checks before the one it aims at.
    // The two HTML bodies are exactly 4096 bytes long, 21 of markup plus 4075 spaces in the
    // second, so their size cannot be the reason. The 4092-byte body stays within the limit and
    // fails on the exact length, while the 4100-byte one fails on the limit itself.
    const Case cases[] = {
        {"an HTML page with status 200", std::string(4096, 'x'), true,
         "server returned Content-Type: text/html"},
        {"markup in the body", "<!DOCTYPE html><html>" + std::string(4075, ' '), false,
         "begins with HTML markup"},
        {"an empty body", "", false, "empty file"},
        {"too short", std::string(4092, '\x01'), false, "expected 4096 bytes, got 4092"},
        {"too long", std::string(4100, '\x01'), false, "server sent more than the 4096 bytes allowed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for each case, so a reason logged by the previous one cannot satisfy this one.
        logs.clear();
        hub.addFile(tp::remotePath(), path, c.body);
        if (c.html) hub.injectFault("bos_before_voice.bin", testing::LocalHub::Fault::html());
        // The pack is still returned, since ensureModels catches the failure of this backfill.
        EXPECT_EQ(ensure(), root);
        EXPECT_FALSE(fs::exists(target));
        EXPECT_TRUE(logs.contains(c.reason));
        EXPECT_TRUE(
            logs.contains("WARN PocketTtsResourceDownloader: Failed to backfill bos_before_voice.bin"));
    }
    // Offline: no request at all.
    hub.clearRequests();
    HFClient::setOfflineMode(true);
    logs.clear();
    // Offline, a complete pack remains usable: the missing file costs a warning and not the call.
    EXPECT_EQ(ensure(), root);
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(logs.contains("Failed to backfill bos_before_voice.bin for english: "));
}

TEST_F(PocketTtsResourceDownloaderTest, ProjectionFilesAreFetchedOnlyForThePacksThatUseThem) {
    // Four bytes over the 131072 allowed, so the transfer limit refuses it; the weight file below
    // is four bytes short and falls to the exact length instead. Between them they cover both
    // refusals.
    hub.addFile(tp::remotePath(), "encoder_recover_pinv.bin", std::string(131072 + 4, '\x02'));
    for (const Language language :
         {Language::english2026Apr, Language::german, Language::italian, Language::portuguese,
          Language::spanish, Language::english, Language::french24L}) {
        SCOPED_TRACE(rawValue(language));
        hub.clearRequests();
        logs.clear();
        // Written without the projection, so a request for it depends on the language alone.
        const fs::path root = cachePack({.language = language, .speakerProjection = false});
        const std::string weight = repoSubdirectory(language) + "/constants_bin/speaker_proj_weight.bin";
        hub.addFile(tp::remotePath(), weight, std::string(131072 - 4, '\x03'));
        ensure(language);
        // Of the languages in this list, these two are not among the exceptions in
        // fetchesProjection.
        const bool fetches = language == Language::english || language == Language::french24L;
        EXPECT_EQ(hub.requests("speaker_proj_weight.bin").size(), fetches ? 1u : 0u);
        // French asks again although english came before it, because the refused body was never
        // written. Had it been kept, the shared file would already be there and the count would be
        // 0.
        EXPECT_EQ(hub.requests("encoder_recover_pinv.bin").size(), fetches ? 1u : 0u);
        // Neither file had the size of a 1024 x 32 matrix: both refused, neither written, the pack fine.
        EXPECT_FALSE(fs::exists(root / "constants_bin" / "speaker_proj_weight.bin"));
        EXPECT_FALSE(fs::exists(repoDir() / "encoder_recover_pinv.bin"));
        // The two failures are told apart by level: debug for the pack's own weight file, a
        // warning for the shared one.
        if (fetches) {
            EXPECT_TRUE(logs.contains(
                std::string("DEBUG PocketTtsResourceDownloader: No speaker_proj_weight.bin for ") +
                rawValue(language) + " ("));
            EXPECT_TRUE(logs.contains(
                "WARN PocketTtsResourceDownloader: Failed to fetch encoder_recover_pinv.bin: "));
        }
    }
    // Replaces the short file with one of the right size. The pack is the same as in the loop, so
    // the earlier refusal has left nothing that stands in the way.
    hub.addFile(tp::remotePath(), "v2.1/french_24l/constants_bin/speaker_proj_weight.bin",
                tp::floatFileBytes(tp::speakerProjWeight()));
    ensure(Language::french24L);
    EXPECT_TRUE(
        logs.contains("INFO PocketTtsResourceDownloader: Backfilled speaker_proj_weight.bin for french_24l "
                      "(131072 bytes)"));
}

// Everything but the stateful model is published, so the download itself succeeds and the check
// after it has to fail.
TEST_F(PocketTtsResourceDownloaderTest, AStatePackWithoutTheStatefulModelFailsNamingTheRoot) {
    publishPack({.aneState = false});
    const fs::path root = repoDir() / "v2.1" / "english_2026-10";
    // The second round shows that the pack left by the first is not mistaken for a complete one.
    for (int call = 1; call <= 2; ++call) {
        // Caught by hand, since both the kind and the full text are compared, including the root
        // where the user has to install the model.
        try {
            ensure(Language::english, Precision::fp16, Placement::aneState);
            ADD_FAILURE() << "no stateful model, yet returned";
        } catch (const PocketTTSError& error) {
            EXPECT_EQ(error.kind(), PocketTTSError::Kind::modelNotFound);
            EXPECT_EQ(error.text(),
                      "pocket_state.mlmodelc is required for the `.aneState` placement but is not published "
                      "upstream. "
                      "Install the multifunction state model pocket_flowlm_mf_state.mlmodelc (named "
                      "pocket_state.mlmodelc) at " +
                          root.string() + ".");
        }
        // The next call finds the entry missing and downloads again.
        EXPECT_EQ(logs.count("Downloading PocketTTS english (fp16) language pack"),
                  static_cast<std::size_t>(call));
    }
}

// The bundle folder and its other files are all present, so a test for mere existence would take
// the pack for a cache hit.
TEST_F(PocketTtsResourceDownloaderTest, ABundleLeftWithAPartialFileIsResumedNotFoundInTheCache) {
    publishPack();
    tp::writeSharedFiles(repoDir());
    const fs::path root = cachePack();
    const fs::path weight = root / "flowlm_step.mlmodelc" / "weights" / "weight.bin";
    const std::string whole = testing::readText(weight);
    interrupt(weight, 100);

    EXPECT_EQ(ensure(), root);
    EXPECT_TRUE(logs.contains("Downloading PocketTTS english (fp16) language pack"));
    // Equality with the original shows that the resumed bytes were joined at the right place: 100
    // from disk, the rest from the hub.
    EXPECT_EQ(testing::readText(weight), whole);
    EXPECT_FALSE(fs::exists(weight.string() + ".partial"));
    const auto sent = hub.requests("flowlm_step.mlmodelc/weights/weight.bin");
    ASSERT_EQ(sent.size(), 1u);
    // Bytes 0 to 99 are on disk, so the request starts at offset 100 and leaves the end open.
    EXPECT_EQ(sent[0].header("Range"), "bytes=100-");
}

TEST_F(PocketTtsResourceDownloaderTest, VoicesAreFetchedUnderTheirSafeName) {
    const fs::path root = cachePack();
    // Six layers with a sequence length of 2, the values read back below as layers.size() and
    // cacheSeqLen.
    const std::string voice = tp::voiceSnapshotFile({0, 1, 2, 3, 4, 5}, 2).bytes();
    hub.addFile(tp::remotePath(), "v2.1/english_2026-10/constants_bin/ab.safetensors", voice);

    // Asked for as "a-b" but stored on the hub and on disk as "ab", because the dash is dropped
    // from the name.
    const PocketTtsVoiceData data = downloader::ensureVoice("a-b", Language::english, root);
    ASSERT_TRUE(data.cacheSnapshot);
    EXPECT_EQ(data.cacheSnapshot->cacheSeqLen, 2);
    EXPECT_EQ(testing::readText(root / "constants_bin" / "ab.safetensors"), voice);
    EXPECT_TRUE(
        logs.contains("INFO PocketTtsResourceDownloader: Downloading voice 'ab' for english from HuggingFace "
                      "(ab.safetensors)..."));
    EXPECT_TRUE(logs.contains("INFO PocketTtsResourceDownloader: Downloaded voice 'ab' (" +
                              std::to_string(voice.size() / 1024) + " KB)"));
    downloader::ensureVoice("ab", Language::english, root);
    // "a-b" and "ab" lead to the same file, so the second call loads what the first one wrote.
    EXPECT_EQ(hub.requests("ab.safetensors").size(), 1u);

    try {
        // Nothing of the name is left once the dashes are dropped, so the call fails before it
        // forms a path or a request.
        downloader::ensureVoice("--", Language::english, root);
        ADD_FAILURE() << "punctuation accepted as a voice name";
    } catch (const PocketTTSError& error) {
        EXPECT_STREQ(error.what(), "Processing failed: Invalid voice name: --");
    }

    // A body that is no voice snapshot is refused and not written.
    hub.addFile(tp::remotePath(), "v2.1/english_2026-10/constants_bin/bad.safetensors", "not a voice at all");
    // The parser's LoadError does not reach the caller; the check turns it into a DownloadError
    // before the file is written.
    EXPECT_THROW(downloader::ensureVoice("bad", Language::english, root), DownloadError);
    EXPECT_FALSE(fs::exists(root / "constants_bin" / "bad.safetensors"));

    // A snapshot holding NaN or an infinity, which every synthesis would refuse, is not kept either: the
    // next call asks the hub again and keeps the repaired upload.
    const auto withValue = [](float value) {
        tp::SafetensorsFile file = tp::voiceSnapshotFile({0, 1, 2, 3, 4, 5}, 2);
        for (auto& tensor : file.tensors)
            if (tensor.name == "transformer.layers.4.self_attn/cache")
                std::memcpy(tensor.data.data() + 4 * 100, &value, sizeof value);
        return file.bytes();
    };
    const std::string remote = "v2.1/english_2026-10/constants_bin/";
    for (const float bad : {std::nanf(""), -std::numeric_limits<float>::infinity()}) {
        SCOPED_TRACE(bad);
        hub.addFile(tp::remotePath(), remote + "nonfinite.safetensors", withValue(bad));
        try {
            downloader::ensureVoice("nonfinite", Language::english, root);
            ADD_FAILURE() << "a non-finite voice was kept";
        } catch (const DownloadError& error) {
            EXPECT_EQ(error.kind(), DownloadError::Kind::invalidArtifact);
            // The message names layer 4, the one that was altered, so the search reports the right
            // layer and not merely that something is wrong.
            EXPECT_STREQ(
                error.what(),
                "Downloaded artifact for nonfinite voice prompt (english) is invalid (the cache of layer 4 "
                "holds a non-finite value); refusing to cache it.");
        }
        EXPECT_FALSE(fs::exists(root / "constants_bin" / "nonfinite.safetensors"));
    }
    hub.addFile(tp::remotePath(), remote + "nonfinite.safetensors", voice);
    EXPECT_EQ(downloader::ensureVoice("nonfinite", Language::english, root).cacheSnapshot->layers.size(), 6u);
    // One request each for the NaN body, the infinite one and the repaired one. Fewer would mean
    // that a refused body had been kept.
    EXPECT_EQ(hub.requests("nonfinite.safetensors").size(), 3u);

    // Offline: the fetch fails before any request.
    HFClient::setOfflineMode(true);
    hub.clearRequests();
    try {
        // This voice has not been fetched in this test, so loading it would need the network.
        downloader::ensureVoice("cosette", Language::english, root);
        ADD_FAILURE() << "fetched while offline";
    } catch (const DownloadError& error) {
        EXPECT_EQ(error.kind(), DownloadError::Kind::networkDisabled);
    }
    EXPECT_TRUE(hub.requests().empty());
    // A voice already present still loads.
    EXPECT_TRUE(downloader::ensureVoice("alba", Language::english, root).cacheSnapshot);
}

// Follows the shared encoder and then the pack's own through download, cache hit and resume, and
// goes on to the ways the pack's encoder can fail.
TEST_F(PocketTtsResourceDownloaderTest, EncodersAreDownloadedOnceAndThePackEncoderFallsBack) {
    publishPack({.language = Language::german, .packEncoder = true});
    const fs::path shared = downloader::ensureMimiEncoder(cache(), config);
    EXPECT_EQ(shared, repoDir() / "mimi_encoderv2.mlmodelc");
    EXPECT_TRUE(
        logs.contains("INFO PocketTtsResourceDownloader: Downloading Mimi encoder for voice cloning..."));
    EXPECT_EQ(downloader::ensureMimiEncoder(cache(), config), shared);
    EXPECT_TRUE(logs.contains("INFO PocketTtsResourceDownloader: Mimi encoder found in cache"));
    // Its weights left partial by an interrupted transfer: resumed, where the bundle was found in the
    // cache and cloning failed to load it at every call.
    const fs::path sharedWeight = shared / "weights" / "weight.bin";
    const std::string sharedWhole = testing::readText(sharedWeight);
    // Keeps half of the file, whatever its size, so the expected Range below is computed from the
    // same length.
    interrupt(sharedWeight, sharedWhole.size() / 2);
    hub.clearRequests();
    logs.clear();
    EXPECT_EQ(downloader::ensureMimiEncoder(cache(), config), shared);
    // The logs were cleared just before the call, so the earlier cache hit cannot hide a wrong one
    // here.
    EXPECT_FALSE(logs.contains("found in cache"));
    EXPECT_EQ(testing::readText(sharedWeight), sharedWhole);
    const auto resumed = hub.requests("mimi_encoderv2.mlmodelc/weights/weight.bin");
    ASSERT_EQ(resumed.size(), 1u);
    EXPECT_EQ(resumed[0].header("Range"), "bytes=" + std::to_string(sharedWhole.size() / 2) + "-");

    const fs::path packEncoder = repoDir() / "v2.1" / "german" / "mimi_encoderv3.mlmodelc";
    EXPECT_EQ(downloader::ensurePackMimiEncoder(Language::german, cache(), config), packEncoder);
    EXPECT_TRUE(
        logs.contains("INFO PocketTtsResourceDownloader: Downloading per-language Mimi encoder for german "
                      "voice cloning..."));
    hub.clearRequests();
    EXPECT_EQ(downloader::ensurePackMimiEncoder(Language::german, cache(), config), packEncoder);
    // A complete bundle is returned before any listing or file is asked for.
    EXPECT_TRUE(hub.requests().empty());

    // A weight file left partial by an interrupted transfer: the bundle is incomplete and resumed.
    const fs::path weight = packEncoder / "weights" / "weight.bin";
    const std::string whole = testing::readText(weight);
    interrupt(weight, 1000);
    EXPECT_EQ(downloader::ensurePackMimiEncoder(Language::german, cache(), config), packEncoder);
    EXPECT_EQ(testing::readText(weight), whole);
    ASSERT_EQ(hub.requests("mimi_encoderv3.mlmodelc/weights/weight.bin").size(), 1u);
    EXPECT_EQ(hub.requests("mimi_encoderv3.mlmodelc/weights/weight.bin")[0].header("Range"), "bytes=1000-");
    // Without a warning the first, resuming download was enough; the clearing and second attempt
    // would have logged one.
    EXPECT_FALSE(logs.contains("WARN"));

    // A bundle still incomplete after the download (the hub lacks a file): cleared, fetched once more,
    // then given up for the shared encoder.
    hub.removeFile(tp::remotePath(), "v2.1/german/mimi_encoderv3.mlmodelc/coremldata.bin");
    // Removed locally as well as on the hub. Left in the cache, it would make the bundle complete
    // once the weights were resumed, and the fallback would not be reached.
    fs::remove(packEncoder / "coremldata.bin");
    interrupt(weight, 1000);
    hub.clearRequests();
    // The fallback is an empty result and not an exception, although both downloads left the
    // bundle incomplete.
    EXPECT_EQ(downloader::ensurePackMimiEncoder(Language::german, cache(), config), std::nullopt);
    EXPECT_TRUE(
        logs.contains("WARN PocketTtsResourceDownloader: Per-language Mimi encoder bundle for german is "
                      "corrupt after resume; clearing and re-downloading once..."));
    EXPECT_TRUE(
        logs.contains("WARN PocketTtsResourceDownloader: Per-language Mimi encoder unavailable or "
                      "incomplete for german; falling back to the shared encoder + reprojection."));
    const auto weights = hub.requests("mimi_encoderv3.mlmodelc/weights/weight.bin");
    ASSERT_EQ(weights.size(), 2u);  // resumed, then whole after the folder was cleared
    EXPECT_EQ(weights[0].header("Range"), "bytes=1000-");
    // The partial file went with the cleared folder, so there was no offset to resume from and the
    // request carries no Range.
    EXPECT_FALSE(weights[1].header("Range"));

    // A failed download degrades to the shared encoder too; a cancellation is passed on.
    HFClient::setOfflineMode(true);
    logs.clear();
    EXPECT_EQ(downloader::ensurePackMimiEncoder(Language::german, cache(), config), std::nullopt);
    EXPECT_TRUE(
        logs.contains("WARN PocketTtsResourceDownloader: Failed to fetch per-language Mimi encoder for "
                      "german: "));
    EXPECT_TRUE(logs.contains(". Falling back to the shared encoder + reprojection."));
    // Online again, so that the cancellation is what ends the next call and not the offline error,
    // which would be swallowed.
    HFClient::setOfflineMode(false);
    std::stop_source stop;
    // Requested before the call, which makes the outcome independent of timing. The incomplete
    // bundle matters here too, since a complete one is returned without a look at the token.
    stop.request_stop();
    EXPECT_THROW(downloader::ensurePackMimiEncoder(Language::german, cache(), config, stop.get_token()),
                 platform::dispatch::CancellationError);
}

}  // namespace
}  // namespace aurelon
