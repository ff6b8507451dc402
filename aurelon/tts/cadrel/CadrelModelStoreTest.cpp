/*
 * Runs the model store against bundles written to a temporary cache and a test hub, and checks
 * which files are fetched, which models are loaded and which errors come out. Hub requests and log
 * lines serve as evidence: no request means the cache was enough, and a count of load lines shows
 * whether a bucket was loaded or served from memory. Several tests go on with the same store after
 * a failure, a stop or an unload, to show what state it keeps.
 */
#include "aurelon/tts/cadrel/CadrelModelStore.h"

#include <gtest/gtest.h>

#include "aurelon/tts/cadrel/CadrelTestSupport.h"
#include "platform/coreml/MLModel.h"
#include "platform/dispatch/TaskGroup.h"
#include "testing/hub/StopDuringTransfer.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
using cadrel_test::caught;
using platform::coreml::MLComputeUnits;
using K = CadrelError::Kind;

class CadrelModelStoreTest : public cadrel_test::CadrelHubTest {
protected:
    // The name of the bundle a model was loaded from, which shows that the right file was picked
    // and not just the right size reported.
    static std::string fileOf(const CadrelModelStore::Model& model) {
        return model->url().filename().string();
    }
};

TEST_F(CadrelModelStoreTest, ACachedVariantLoadsTheEncoderAndEachBucketOnFirstUse) {
    const fs::path folder = writeCached(CadrelVariant::micro);
    CadrelModelStore store(CadrelVariant::micro, models.path(), MLComputeUnits::cpuAndGPU);
    // 300 frames would fit a bucket, so the error can only come from the unknown folder and not
    // from the length.
    EXPECT_EQ(caught([&] { store.synthesizer(300); }).kind(), K::notInitialized);  // folder unknown yet
    store.loadIfNeeded();
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(logs.contains("INFO CadrelResourceDownloader: Cadrel micro models found in cache at " +
                              folder.string()));
    EXPECT_TRUE(logs.contains("INFO CadrelModelStore: Cadrel micro encoder loaded from " + folder.string()));
    EXPECT_EQ(fileOf(store.encoder()), "encoder.mlmodelc");
    EXPECT_EQ(store.encoder()->configuration().computeUnits, MLComputeUnits::cpuAndGPU);
    EXPECT_TRUE(store.loadedBuckets().empty());

    // Both sides of a boundary: 256 frames still fit the 256 bucket, while 257 move up to 384. 1
    // and 256 share a bucket, as do 1,025 and 2,048, so six requests load four models.
    const struct {
        std::int64_t frames;
        int bucket;
    } cases[] = {{1, 256}, {256, 256}, {257, 384}, {640, 640}, {1025, 2048}, {2048, 2048}};
    for (const auto& c : cases) {
        const auto [model, bucket] = store.synthesizer(c.frames);
        EXPECT_EQ(bucket, c.bucket) << c.frames;
        EXPECT_EQ(fileOf(model), "synthesizer_f" + std::to_string(c.bucket) + ".mlmodelc");
        EXPECT_EQ(model->configuration().computeUnits, MLComputeUnits::cpuAndGPU);
    }
    const auto overflow = caught([&] { store.synthesizer(2049); });
    EXPECT_EQ(overflow.kind(), K::durationOverflow);
    EXPECT_EQ(overflow.frames(), 2049);
    EXPECT_EQ(overflow.maxFrames(), 2048);
    // Each bucket loaded once: the second ask is served from memory, without a line.
    EXPECT_EQ(store.loadedBuckets(), (std::vector<int>{256, 384, 640, 2048}));
    EXPECT_EQ(logs.count("INFO CadrelModelStore: Cadrel micro synthesizer bucket f256 loaded"), 1u);
    // Compares pointers: both requests get the very same model object.
    EXPECT_EQ(store.synthesizer(200).first, store.synthesizer(100).first);

    // After unload the encoder is gone, while buckets load again from the known folder.
    store.unload();
    EXPECT_EQ(caught([&] { store.encoder(); }).kind(), K::notInitialized);
    EXPECT_TRUE(store.loadedBuckets().empty());
    EXPECT_EQ(store.synthesizer(100).second, 256);
    // The log is cumulative: one line from the first load and one from the load after unload().
    EXPECT_EQ(logs.count("synthesizer bucket f256 loaded"), 2u);
    store.loadIfNeeded();
    EXPECT_NO_THROW(store.encoder());
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(CadrelModelStoreTest, AMissingOrHalfWrittenBundleFetchesTheVariantsRepository) {
    // Both variants are on the hub, so a fetch that strayed beyond micro would show up among the
    // nano downloads.
    publish(CadrelVariant::micro);
    publish(CadrelVariant::nano);
    // One missing bundle out of nine is enough to start a fetch, even though the encoder itself is
    // present.
    const fs::path micro = writeCached(CadrelVariant::micro, {.skip = {"synthesizer_f640.mlmodelc"}});
    CadrelModelStore store(CadrelVariant::micro, models.path(), MLComputeUnits::cpuOnly);
    store.loadIfNeeded();
    EXPECT_TRUE(
        logs.contains("INFO CadrelResourceDownloader: Downloading Cadrel micro CoreML models from "
                      "HuggingFace\u2026"));
    EXPECT_GT(downloadsOf("micro/synthesizer_f640.mlmodelc"), 0u);
    EXPECT_EQ(downloadsOf("micro/synthesizer_f256.mlmodelc"), 0u);  // complete files are kept
    EXPECT_EQ(downloadsOf("nano/"), 0u);
    EXPECT_EQ(store.synthesizer(600).second, 640);

    // A bundle cut short counts as missing.
    fs::remove(micro / "synthesizer_f384.mlmodelc" / "model.mil");
    // Forgets the first fetch, so the count below belongs to the second store alone.
    hub.clearRequests();
    // A new store is needed: the first one holds its encoder and would return before looking at
    // the disk.
    CadrelModelStore again(CadrelVariant::micro, models.path(), MLComputeUnits::cpuOnly);
    again.loadIfNeeded();
    EXPECT_GT(downloadsOf("micro/synthesizer_f384.mlmodelc/model.mil"), 0u);

    // The nano variant comes from its own repository folder, whole.
    CadrelModelStore nano(CadrelVariant::nano, models.path(), MLComputeUnits::cpuOnly);
    nano.loadIfNeeded();
    EXPECT_TRUE(fs::exists(repoFolder(CadrelVariant::nano) / "synthesizer_f2048.mlmodelc"));
    EXPECT_EQ(nano.repoDirectory(), repoFolder(CadrelVariant::nano));
}

TEST_F(CadrelModelStoreTest, LoadFailuresNameTheBundle) {
    // Nothing cached, nothing published: the fetch fails.
    const fs::path absent = models.path() / "absent";
    CadrelModelStore nowhere(CadrelVariant::nano, absent, MLComputeUnits::cpuOnly);
    const auto failed = caught([&] { nowhere.loadIfNeeded(); });
    EXPECT_EQ(failed.kind(), K::downloadFailed);
    // Finding the prefix at position 0 means the text starts with it; what follows is the
    // underlying error's own wording.
    EXPECT_EQ(failed.errorDescription().rfind("Cadrel model download failed: ", 0), 0u) << failed.what();

    const fs::path folder = writeCached(CadrelVariant::micro);
    // The shortened program still passes the cache check. Otherwise a fetch would start and, with
    // nothing published, end as downloadFailed instead of corruptedModel.
    testing::truncateProgram(folder / "encoder.mlmodelc" / "model.mil");
    CadrelModelStore store(CadrelVariant::micro, models.path(), MLComputeUnits::cpuOnly);
    const auto corrupted = caught([&] { store.loadIfNeeded(); });
    EXPECT_EQ(corrupted.kind(), K::corruptedModel);
    EXPECT_EQ(corrupted.text(), "encoder.mlmodelc");
    EXPECT_EQ(corrupted.errorDescription().rfind("Cadrel model encoder.mlmodelc failed to load: ", 0), 0u);
    EXPECT_EQ(store.repoDirectory(), folder);  // known before the load failed

    // A bucket that vanished after the check, and one that does not load, add nothing.
    fs::remove_all(folder / "synthesizer_f512.mlmodelc");
    // The store already knows its folder, so it does not check the cache or fetch again; 500
    // frames choose the 512 bucket and its absence surfaces at load time.
    const auto missing = caught([&] { store.synthesizer(500); });
    EXPECT_EQ(missing.kind(), K::modelFileNotFound);
    EXPECT_EQ(missing.errorDescription(), "Cadrel model file not found: synthesizer_f512.mlmodelc");
    testing::truncateProgram(folder / "synthesizer_f768.mlmodelc" / "model.mil");
    // 700 frames choose the 768 bucket, whose file exists but cannot be loaded, so the error names
    // that bundle.
    EXPECT_EQ(caught([&] { store.synthesizer(700); }).text(), "synthesizer_f768.mlmodelc");
    EXPECT_TRUE(store.loadedBuckets().empty());
}

TEST_F(CadrelModelStoreTest, AStopDuringTheDownloadIsACancellationAndTheNextLoadStartsOver) {
    publish(CadrelVariant::micro);
    // The file whose transfer is interrupted by the stop; it belongs to a decoder bucket, so the
    // encoder's absence afterwards shows that nothing loads before the whole fetch is done.
    const std::string held = "synthesizer_f640.mlmodelc/model.mil";
    CadrelModelStore store(CadrelVariant::micro, models.path(), MLComputeUnits::cpuOnly);
    const auto thrown =
        testing::stopDuringTransfer(hub, held, [&](std::stop_token stop) { store.loadIfNeeded(stop); });
    // Must end the test when nothing was thrown, because rethrowing a null exception pointer is
    // undefined.
    ASSERT_TRUE(thrown);
    EXPECT_THROW(std::rethrow_exception(thrown), platform::dispatch::CancellationError);
    EXPECT_FALSE(fs::exists(repoFolder(CadrelVariant::micro) / held));
    // The download threw before the folder was recorded, unlike a failed encoder load, which
    // leaves it known.
    EXPECT_FALSE(store.repoDirectory());
    EXPECT_EQ(caught([&] { store.encoder(); }).kind(), K::notInitialized);

    // Nothing counts as loaded: the same store fetches the held file and loads.
    hub.clearRequests();
    store.loadIfNeeded();
    EXPECT_EQ(downloadsOf(held), 1u);
    EXPECT_NO_THROW(store.encoder());
    EXPECT_EQ(store.synthesizer(600).second, 640);
}

TEST_F(CadrelModelStoreTest, AGivenFolderIsUsedAsItIsAndOtherwiseTheSynthesisCache) {
    const testing::TemporaryDirectory home{"cadrel-home"};
    // Points the default cache at a temporary home, so the test neither reads nor fills the real
    // one.
    const testing::ScopedEnvironment homeVariable{"HOME", home.path().c_str()};
    const fs::path cacheRoot = home.path() / ".cache" / "aurelon" / "Models";
    writeCached(CadrelVariant::micro);
    CadrelModelStore given(CadrelVariant::micro, models.path(), MLComputeUnits::cpuOnly);
    given.loadIfNeeded();
    EXPECT_FALSE(fs::exists(home.path() / ".cache"));  // the default root is not even made

    publish(CadrelVariant::nano);
    CadrelModelStore byDefault(CadrelVariant::nano, std::nullopt, MLComputeUnits::cpuOnly);
    byDefault.loadIfNeeded();
    // The repository's folder name has two levels, with the variant as a subfolder below the
    // shared one.
    EXPECT_EQ(byDefault.repoDirectory(), cacheRoot / "cadrel-coreml" / "nano");
    EXPECT_TRUE(fs::exists(cacheRoot / "cadrel-coreml" / "nano" / "encoder.mlmodelc"));
}

}  // namespace
}  // namespace aurelon
