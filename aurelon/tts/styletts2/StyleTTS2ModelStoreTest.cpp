/*
 * Runs the model store and its downloader against bundles written to a temporary models folder and
 * a test hub that records requests. The tests follow a bundle from disk or hub into the store and
 * judge the outcome by file names, download counts and log lines. They cover the choice of bucket,
 * fetching only what is missing, cancellation, compute units and recovery after a failed load.
 * Where a test calls publish(), the hub can supply files; the others must manage with what is on
 * disk.
 */
#include "aurelon/tts/styletts2/StyleTTS2ModelStore.h"

#include <gtest/gtest.h>

#include <functional>

#include "aurelon/tts/styletts2/StyleTTS2ResourceDownloader.h"
#include "aurelon/tts/styletts2/StyleTTS2TestSupport.h"
#include "platform/coreml/MLModel.h"
#include "platform/dispatch/TaskGroup.h"
#include "testing/hub/StopDuringTransfer.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace ts = testing::styletts2;
using platform::coreml::MLComputeUnits;
using styletts2_test::caught;

class StyleTTS2ModelStoreTest : public styletts2_test::StyleTTS2HubTest {
protected:
    // Identifies a model by the bundle it was loaded from, which is how the tests tell a default
    // from a bucket.
    std::string fileOf(const StyleTTS2ModelStore::Model& model) const {
        return model->url().filename().string();
    }
};

TEST_F(StyleTTS2ModelStoreTest, TokenCountsChooseTheDefaultOrTheSmallestBucketThatFits) {
    // Bucket bundles are written too, so none of the requests below needs the hub.
    ts::writeRepository(repoFolder());
    StyleTTS2ModelStore store(models.path(), MLComputeUnits::cpuOnly);
    store.loadIfNeeded();
    EXPECT_TRUE(logs.contains("StyleTTS2 default models found in cache at " + repoFolder().string()));
    const struct {
        int tokens;
        // The counts sit on both sides of every limit: 57 and 58, 64 and 65, 128 and 129, 256 and
        // 257.
        int bucket;  // 0: the default bundle; -1: none fits
    } cases[] = {{57, 0}, {58, 64}, {64, 64}, {65, 128}, {128, 128}, {129, 256}, {256, 256}, {257, -1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tokens);
        if (c.bucket < 0) {
            const auto error = caught([&] { store.bertModel(c.tokens); });
            EXPECT_EQ(error.kind(), StyleTTS2Error::Kind::noBucketAvailable);
            EXPECT_STREQ(error.what(), "No StyleTTS2 token-axis bucket fits 257 tokens (max bucket = 256).");
            EXPECT_EQ(caught([&] { store.samplerModel(c.tokens); }).kind(),
                      StyleTTS2Error::Kind::noBucketAvailable);
            continue;
        }
        const std::string suffix = c.bucket ? "_t" + std::to_string(c.bucket) + ".mlmodelc" : ".mlmodelc";
        EXPECT_EQ(fileOf(store.bertModel(c.tokens)), "bert_fp16" + suffix);
        EXPECT_EQ(fileOf(store.samplerModel(c.tokens)), "fused_diffusion_sampler_fp16" + suffix);
    }
    // Six of the counts need a bucket but share three sizes, so three entries remain.
    EXPECT_EQ(store.loadedBertBuckets(), (std::vector<int>{64, 128, 256}));
    EXPECT_EQ(StyleTTS2ModelStore::resolveBucket(1), 64);
    EXPECT_EQ(caught([] { StyleTTS2ModelStore::resolveBucket(257); }).tokenCount(), 257);
    EXPECT_EQ(downloadsOf(), 0u);

    // Unloading drops the models but not the folder, so the getter fails while repoDir() still
    // answers.
    store.unload();
    EXPECT_EQ(caught([&] { store.textEncoder(); }).kind(), StyleTTS2Error::Kind::notInitialized);
    EXPECT_EQ(store.repoDir(), repoFolder());
}

TEST_F(StyleTTS2ModelStoreTest, ABucketIsFetchedOnceWithOnlyItsMissingBundle) {
    publish();
    // The false leaves the bucket bundles out; the next line adds just the BERT one for 256, so
    // the sampler is the only part of that bucket still to fetch.
    ts::writeRepository(repoFolder(), {}, false);
    ts::writeBundle(repoFolder(), "bert_fp16_t256.mlmodelc");
    StyleTTS2ModelStore store(models.path(), MLComputeUnits::cpuOnly);
    store.loadIfNeeded();
    EXPECT_EQ(downloadsOf(), 0u);

    // A size without bundles fails before anything looks at the disk.
    const fs::path nowhere = models.path() / "nowhere";
    // ensureBucket() wants an exact bucket size: 100 is refused here, whereas resolveBucket()
    // would round it up to 128.
    const auto odd = caught([&] { StyleTTS2ResourceDownloader::ensureBucket(100, nowhere); });
    EXPECT_EQ(odd.kind(), StyleTTS2Error::Kind::noBucketAvailable);
    EXPECT_EQ(odd.tokenCount(), 100);
    EXPECT_FALSE(fs::exists(nowhere));

    // 200 tokens do not fit 128, so they need bucket 256.
    const auto sampler = store.samplerModel(200);
    EXPECT_EQ(fileOf(sampler), "fused_diffusion_sampler_fp16_t256.mlmodelc");
    EXPECT_EQ(logs.count("Fetching StyleTTS2 bucket T=256 (1 bundles)"), 1u);
    EXPECT_GT(downloadsOf("fused_diffusion_sampler_fp16_t256.mlmodelc"), 0u);
    // The BERT bundle was already on disk and the smaller buckets were not asked for, so neither
    // may cause a request.
    EXPECT_EQ(downloadsOf("bert_fp16_t256.mlmodelc"), 0u);
    EXPECT_EQ(downloadsOf("_t64"), 0u);
    EXPECT_EQ(downloadsOf("_t128"), 0u);

    // Once loaded, the bucket is served from memory: no check of the folder, no request.
    hub.clearRequests();
    // With the bundle deleted, only the copy in memory can answer. Comparing the shared pointers
    // shows that it is the same object and not a second load.
    fs::remove_all(repoFolder() / "fused_diffusion_sampler_fp16_t256.mlmodelc");
    EXPECT_EQ(store.samplerModel(256), sampler);
    EXPECT_TRUE(hub.requests().empty());
    // Searches for the message without its size, so a fetch of any other bucket would be counted
    // as well.
    EXPECT_EQ(logs.count("Fetching StyleTTS2 bucket"), 1u);
}

// Runs three kinds of fetch through the same steps: stop in the middle of a transfer, check that
// nothing is left under the final name, then fetch again without a stop.
TEST_F(StyleTTS2ModelStoreTest, AStopDuringAFetchIsACancellationAndTheNextCallFetchesAgain) {
    publish();
    publishFrontEnd();
    using Fetch = std::function<void(const fs::path& root, std::stop_token stop)>;
    const struct {
        const char* name;
        bool cachedDefaults;  // the eight default bundles are in place before the fetch
        std::string held;     // the file whose transfer is stopped, below the models root
        Fetch fetch;
    } cases[] = {
        {"default models", false, "styletts2/text_encoder_fp16.mlmodelc/model.mil",
         [](const fs::path& root, std::stop_token stop) {
             StyleTTS2ResourceDownloader::ensureDefaultModels(root, {}, stop);
         }},
        {"bucket", true, "styletts2/bert_fp16_t128.mlmodelc/model.mil",
         [](const fs::path& root, std::stop_token stop) {
             StyleTTS2ResourceDownloader::ensureBucket(128, root / "styletts2", stop);
         }},
        {"grapheme-to-phoneme assets", false, "kokoro/g2p_vocab.json",
         [](const fs::path& root, std::stop_token stop) {
             StyleTTS2ResourceDownloader::ensureG2PAssets(root, {}, stop);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for each case, so files from an earlier one cannot satisfy the fetch.
        const testing::TemporaryDirectory root{"styletts2-stop"};
        if (c.cachedDefaults) ts::writeRepository(root.path() / "styletts2", {}, false);
        // The hub path lacks the local top folder: styletts2/bert_fp16_t128.mlmodelc/model.mil is
        // requested as bert_fp16_t128.mlmodelc/model.mil.
        const std::string remote = c.held.substr(c.held.find('/') + 1);
        const auto thrown = testing::stopDuringTransfer(
            hub, remote, [&](std::stop_token stop) { c.fetch(root.path(), stop); });
        // Must be an ASSERT, because rethrowing a null exception_ptr is undefined behaviour.
        ASSERT_TRUE(thrown);
        EXPECT_THROW(std::rethrow_exception(thrown), platform::dispatch::CancellationError);
        // A partial file under the final name could pass for a finished download on the next call.
        EXPECT_FALSE(fs::exists(root.path() / c.held));

        // Forgets the stopped attempt, so the count of one below belongs to the second fetch
        // alone.
        hub.clearRequests();
        // An empty stop token can never be triggered, so this fetch runs to its end.
        c.fetch(root.path(), {});
        EXPECT_EQ(downloadsOf(remote), 1u);
        EXPECT_TRUE(fs::exists(root.path() / c.held));
    }
}

TEST_F(StyleTTS2ModelStoreTest, EachBundleGetsItsUnitsUnlessTheCallerChoseTheCpuOnly) {
    ts::writeRepository(repoFolder());
    // Matched by position with the list of loaded models below, so both must keep the same order.
    const std::pair<std::string, MLComputeUnits> fixed[] = {
        {"text_encoder_fp16.mlmodelc", MLComputeUnits::cpuOnly},
        {"bert_fp16.mlmodelc", MLComputeUnits::all},
        {"ref_encoder_fp16.mlmodelc", MLComputeUnits::cpuAndGPU},
        {"fused_diffusion_sampler_fp16.mlmodelc", MLComputeUnits::all},
        {"duration_predictor_fp16.mlmodelc", MLComputeUnits::cpuOnly},
        {"fused_f0n_har_source.mlmodelc", MLComputeUnits::cpuOnly},
        {"decoder_pre_fp16.mlmodelc", MLComputeUnits::cpuAndNeuralEngine},
        {"decoder_upsample_fp16.mlmodelc", MLComputeUnits::cpuOnly},
        {"bert_fp16_t128.mlmodelc", MLComputeUnits::all},
        {"fused_diffusion_sampler_fp16_t128.mlmodelc", MLComputeUnits::all},
    };
    // cpuAndGPU shows that a choice other than CPU only is not passed on: decoder_pre still gets
    // the Neural Engine, and BERT gets all units.
    for (const auto units : {MLComputeUnits::cpuAndGPU, MLComputeUnits::cpuOnly}) {
        StyleTTS2ModelStore store(models.path(), units);
        store.loadIfNeeded();
        // 100 tokens are over the default limit and resolve to bucket 128, which matches the last
        // two rows of the table.
        const std::vector<StyleTTS2ModelStore::Model> loaded{
            store.textEncoder(),       store.bert(),
            store.refEncoder(),        store.fusedDiffusionSampler(),
            store.durationPredictor(), store.fusedF0nHarSource(),
            store.decoderPre(),        store.decoderUpsample(),
            store.bertModel(100),      store.samplerModel(100)};
        for (std::size_t k = 0; k < loaded.size(); ++k) {
            SCOPED_TRACE(fixed[k].first);
            EXPECT_EQ(fileOf(loaded[k]), fixed[k].first);
            const auto expected =
                units == MLComputeUnits::cpuOnly ? MLComputeUnits::cpuOnly : fixed[k].second;
            // The first check reads the configuration the model was really loaded with, the second
            // what the store reports; the two must agree.
            EXPECT_EQ(loaded[k]->configuration().computeUnits, expected);
            EXPECT_EQ(store.computeUnits(fixed[k].first), expected);
        }
    }
}

TEST_F(StyleTTS2ModelStoreTest, APartWayFailureIsCompletedByTheNextLoad) {
    // Complete by the cache's rules, but a program the runtime cannot read.
    ts::writeRepository(repoFolder(), {}, false);
    testing::truncateProgram(repoFolder() / "decoder_pre_fp16.mlmodelc" / "model.mil");
    StyleTTS2ModelStore store(models.path(), MLComputeUnits::cpuOnly);
    const auto error = caught([&] { store.loadIfNeeded(); });
    EXPECT_EQ(error.kind(), StyleTTS2Error::Kind::corruptedModel);
    EXPECT_EQ(error.text(), "decoder_pre_fp16.mlmodelc");
    EXPECT_EQ(
        std::string(error.what()).rfind("StyleTTS2 model appears corrupted: decoder_pre_fp16.mlmodelc (", 0),
        0u);
    // The broken bundle is seventh in loading order, so six were loaded before it and
    // decoder_upsample was not tried.
    EXPECT_EQ(logs.count("INFO StyleTTS2ModelStore: Loaded "), 6u);
    EXPECT_NO_THROW(store.textEncoder());
    EXPECT_EQ(caught([&] { store.decoderPre(); }).kind(), StyleTTS2Error::Kind::notInitialized);

    // The next call loads only what is missing.
    fs::remove_all(repoFolder() / "decoder_pre_fp16.mlmodelc");
    ts::writeBundle(repoFolder(), "decoder_pre_fp16.mlmodelc");
    store.loadIfNeeded();
    EXPECT_NO_THROW(store.decoderPre());
    EXPECT_NO_THROW(store.decoderUpsample());
    // Six from the first call and two from the second; loading everything again would have logged
    // fourteen.
    EXPECT_EQ(logs.count("INFO StyleTTS2ModelStore: Loaded "), 8u);
    // The truncated program still counted as present, so even the failed attempt asked the hub for
    // nothing.
    EXPECT_EQ(downloadsOf(), 0u);
}

TEST_F(StyleTTS2ModelStoreTest, AHalfDownloadedBundleIsFetchedAgain) {
    publish();
    ts::writeRepository(repoFolder(), {}, false);
    // The bundle's folder remains and only its program is gone, so a check that merely looked for
    // the folder would miss the gap.
    fs::remove(repoFolder() / "bert_fp16.mlmodelc" / "model.mil");
    StyleTTS2ModelStore store(models.path(), MLComputeUnits::cpuOnly);
    store.loadIfNeeded();
    EXPECT_GT(downloadsOf("bert_fp16.mlmodelc/model.mil"), 0u);
    // Shows that the repaired bundle was also loaded, not just downloaded.
    EXPECT_NO_THROW(store.bert());
}

}  // namespace
}  // namespace aurelon
