/*
 * Drives the model store and its downloader against a hub whose files and request log the tests
 * control, with a models folder as the cache. Tests that need files call publish() first; the one
 * that leaves it out gets the hub's failure. The checks then read the files on disk, the hub's
 * requests, the log lines and the state of the store. Several tests keep one store across a
 * failure or an unload, because what it still holds decides what the next call has to do.
 */
#include "aurelon/tts/vesktts/VeskTtsModelStore.h"

#include <gtest/gtest.h>

#include <fstream>

#include "aurelon/shared/download/ModelNames.h"
#include "aurelon/tts/vesktts/VeskTtsError.h"
#include "aurelon/tts/vesktts/VeskTtsTestSupport.h"
#include "platform/coreml/MLModel.h"
#include "platform/dispatch/TaskGroup.h"
#include "testing/hub/StopDuringTransfer.h"

namespace aurelon {
namespace {

using namespace vesktts_test;
using platform::coreml::MLComputeUnits;

class VeskTtsModelStoreTest : public VeskTtsHubTest {
protected:
    // Replaces a file on disk and on the hub, so a check that fetches it again gets the same bytes.
    void replace(const std::string& name, const std::string& content) {
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before a later check can read the file.
        std::ofstream(repoFolder() / name, std::ios::binary | std::ios::trunc) << content;
        const Repo repo(Repo::vesktts);
        hub.addFile(repo.remotePath(), name, content, {}, ModelRegistry::mapRevision(repo.remotePath(), repo.revision()));
    }
};

// Three calls on one folder: empty cache, full cache, and a cache with one file gone.
TEST_F(VeskTtsModelStoreTest, DownloadsWhatIsMissingAndOtherwiseUsesTheCache) {
    publish();
    const auto folder = VeskTtsResourceDownloader::ensureModels(models.path(), "gpu");
    EXPECT_EQ(folder, repoFolder());
    for (const auto& name : ModelNames::VeskTts::requiredFiles(std::string("gpu")))
        EXPECT_TRUE(std::filesystem::exists(folder / name)) << name;
    // The variant picks the required set, so a "gpu" fetch must leave the other variant's folder
    // out.
    EXPECT_FALSE(std::filesystem::exists(folder / "ane"));
    EXPECT_TRUE(logs.contains("INFO VeskTtsResourceDownloader: Downloading VeskTTS CoreML assets (gpu/) from HuggingFace\u2026"));

    // Both records are emptied so that the checks below see only the second call.
    hub.clearRequests();
    logs.clear();
    EXPECT_EQ(VeskTtsResourceDownloader::ensureModels(models.path(), "gpu"), folder);
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{"INFO VeskTtsResourceDownloader: VeskTTS assets found in cache at " +
                                                      folder.string()}));

    // One missing file must cost one transfer: config.json is fetched again, while tokens.txt,
    // still on disk, is not.
    std::filesystem::remove(folder / "config.json");
    VeskTtsResourceDownloader::ensureModels(models.path(), "gpu");
    EXPECT_EQ(downloadsOf("config.json"), 1u);
    EXPECT_EQ(downloadsOf("tokens.txt"), 0u);
    EXPECT_TRUE(std::filesystem::exists(folder / "config.json"));
}

// Without publish() the hub has nothing to serve, so the first fetch fails.
TEST_F(VeskTtsModelStoreTest, AHubFailureBecomesDownloadFailed) {
    try {
        VeskTtsResourceDownloader::ensureModels(models.path(), "gpu");
        FAIL();
    } catch (const VeskTtsError& error) {
        EXPECT_EQ(error.kind(), VeskTtsError::Kind::downloadFailed);
        // rfind from position 0 is a prefix test; the text after it depends on the hub's own
        // error.
        EXPECT_EQ(std::string(error.what()).rfind("VeskTTS model download failed: ", 0), 0u);
    }
}

TEST_F(VeskTtsModelStoreTest, AStopDuringTheDownloadIsACancellationAndTheNextLoadStartsOver) {
    publish();
    VeskTtsModelStore store(models.path(), "gpu");
    const auto thrown = testing::stopDuringTransfer(
        hub, "tokens.txt", [&](std::stop_token stop) { store.loadIfNeeded({}, stop); });
    ASSERT_TRUE(thrown);
    // A stop keeps its own type instead of being wrapped as downloadFailed, so callers can tell
    // the two apart.
    EXPECT_THROW(std::rethrow_exception(thrown), platform::dispatch::CancellationError);
    // No partial file may stay under the final name, where a later cache check could meet it.
    EXPECT_FALSE(std::filesystem::exists(repoFolder() / "tokens.txt"));
    EXPECT_FALSE(store.repoDirectory());
    EXPECT_THROW(store.textEncoder(), VeskTtsError);
    EXPECT_FALSE(store.loadedTokenizer());

    hub.clearRequests();
    store.loadIfNeeded();
    EXPECT_EQ(downloadsOf("tokens.txt"), 1u);
    EXPECT_NO_THROW(store.fmDecoder());
    ASSERT_TRUE(store.loadedTokenizer());
    EXPECT_EQ(store.loadedTokenizer()->vocabSize(), tv::symbols().size());
}

TEST_F(VeskTtsModelStoreTest, ComputeUnitsFollowTheVariantUnlessOverridden) {
    publish();
    struct Case {
        std::string variant;
        std::optional<MLComputeUnits> override;
        MLComputeUnits encoder, vocoder;
    };
    // The last row has an override that differs from both defaults, which shows that it reaches
    // the vocoders as well as the encoder and decoder.
    const Case cases[] = {
        {"gpu", std::nullopt, MLComputeUnits::cpuAndGPU, MLComputeUnits::cpuAndGPU},
        {"ane", std::nullopt, MLComputeUnits::cpuAndNeuralEngine, MLComputeUnits::cpuAndGPU},
        {"ane", MLComputeUnits::cpuOnly, MLComputeUnits::cpuOnly, MLComputeUnits::cpuOnly},
    };
    for (const Case& c : cases) {
        VeskTtsModelStore store(models.path(), c.variant, c.override);
        store.loadIfNeeded();
        EXPECT_EQ(store.textEncoder()->configuration().computeUnits, c.encoder) << c.variant;
        EXPECT_EQ(store.fmDecoder()->configuration().computeUnits, c.encoder) << c.variant;
        EXPECT_EQ(store.fmDecoder()->url(), repoFolder() / c.variant / "FmDecoder.mlmodelc");
        for (const int bucket : {282, 555})
            EXPECT_EQ(store.vocoder(bucket)->configuration().computeUnits, c.vocoder) << c.variant << bucket;
        EXPECT_EQ(store.vocoder(555)->url(), repoFolder() / "vocoder/Vocoder555.mlmodelc");
    }
    // The variable's value, trimmed and lower-cased, picks the default variant.
    testing::ScopedEnvironment variable("AURELON_VESKTTS_VARIANT", " ANE \n");
    VeskTtsModelStore store(models.path(), ModelNames::VeskTts::defaultVariant());
    EXPECT_EQ(store.variant(), "ane");
}

// Walks one store through its states: before a load, loaded, unloaded and loaded again.
TEST_F(VeskTtsModelStoreTest, VocodersLoadOnFirstUseAndAgainAfterUnload) {
    publish();
    VeskTtsModelStore store(models.path(), "gpu");
    try {
        // No folder is known yet, so there is nowhere to load a vocoder from.
        store.vocoder(555);
        FAIL();
    } catch (const VeskTtsError& error) {
        EXPECT_EQ(error.kind(), VeskTtsError::Kind::notInitialized);
    }
    EXPECT_THROW(store.textEncoder(), VeskTtsError);
    EXPECT_THROW(store.tokenizer(), VeskTtsError);
    store.loadIfNeeded();
    EXPECT_EQ(logs.countTimed("INFO VeskTtsModelStore: VeskTTS models loaded in "), 1u);
    EXPECT_FALSE(logs.contains("Loaded vocoder/"));
    // Model is a shared pointer, so equality here means the same object; the log count below
    // confirms a single load.
    EXPECT_EQ(store.vocoder(555), store.vocoder(555));
    EXPECT_EQ(logs.count("Loaded vocoder/Vocoder555.mlmodelc"), 1u);
    EXPECT_EQ(store.tokenizer().padId(), 0);
    store.unload();
    EXPECT_THROW(store.textEncoder(), VeskTtsError);
    EXPECT_FALSE(store.loadedTokenizer());
    // Works without another loadIfNeeded, since unload keeps the folder. The bucket 282 was not
    // used before, so this is a first load from that folder.
    EXPECT_NO_THROW(store.vocoder(282));
    store.loadIfNeeded();
    EXPECT_NO_THROW(store.fmDecoder());
}

TEST_F(VeskTtsModelStoreTest, ALoadThatFailedPartWayIsCompletedNextTime) {
    publish();
    VeskTtsResourceDownloader::ensureModels(models.path(), "gpu");
    const std::string table = testing::readText(repoFolder() / "tokens.txt");
    // The row is readable but the table lacks '_', so the failure comes from the tokenizer and not
    // from the download.
    replace("tokens.txt", "a\t1\n");
    VeskTtsModelStore store(models.path(), "gpu");
    try {
        store.loadIfNeeded();
        FAIL();
    } catch (const VeskTtsError& error) {
        EXPECT_STREQ(error.what(), "VeskTTS tokenizer failure: tokens.txt has no pad token '_'");
    }
    // The encoder survives the failed load. Its presence alone therefore can't mean "loaded", or
    // the next call would return without a tokenizer.
    EXPECT_NO_THROW(store.textEncoder());
    EXPECT_FALSE(store.loadedTokenizer());
    replace("tokens.txt", table);
    store.loadIfNeeded();
    ASSERT_TRUE(store.loadedTokenizer());
    EXPECT_EQ(store.loadedTokenizer()->vocabSize(), tv::symbols().size());
}

TEST_F(VeskTtsModelStoreTest, DamagedAndMissingModelsAreNamed) {
    publish();
    VeskTtsResourceDownloader::ensureModels(models.path(), "gpu");
    testing::truncateProgram(repoFolder() / "gpu/FmDecoder.mlmodelc/model.mil");
    // The argument is read before replace() opens the file for truncation, so the shortened bytes
    // are what goes to disk and hub. With the hub agreeing, the cache check has no reason to
    // restore the intact program.
    replace("gpu/FmDecoder.mlmodelc/model.mil", testing::readText(repoFolder() / "gpu/FmDecoder.mlmodelc/model.mil"));
    VeskTtsModelStore store(models.path(), "gpu");
    try {
        store.loadIfNeeded();
        FAIL();
    } catch (const VeskTtsError& error) {
        EXPECT_EQ(error.kind(), VeskTtsError::Kind::corruptedModel) << error.what();
        EXPECT_EQ(error.text(), "gpu/FmDecoder.mlmodelc");
    }
    // The encoder was loaded before the decoder failed and is kept; only the decoder is absent.
    EXPECT_NO_THROW(store.textEncoder());
    EXPECT_THROW(store.fmDecoder(), VeskTtsError);

    // The failed load still left the folder known, so the vocoder call gets as far as looking for
    // its file and reports that one, not notInitialized.
    std::filesystem::remove_all(repoFolder() / "vocoder/Vocoder282.mlmodelc");
    try {
        store.vocoder(282);
        FAIL();
    } catch (const VeskTtsError& error) {
        EXPECT_STREQ(error.what(), "VeskTTS model file not found: vocoder/Vocoder282.mlmodelc");
    }
}

}  // namespace
}  // namespace aurelon
