/*
 * Exercises the model store and the downloader it relies on against a test hub and a cache folder.
 * Tests publish the variants they need, fill the cache, sometimes damage a file in it, and then
 * check what was fetched, loaded or refused. Recorded hub requests and log lines serve as evidence
 * where the return value cannot show it, such as a cache hit or a model loaded just once.
 */
#include "aurelon/tts/supertonic3/Supertonic3ModelStore.h"

#include <gtest/gtest.h>

#include <fstream>

#include "aurelon/shared/download/HFClient.h"
#include "aurelon/shared/download/ModelNames.h"
#include "aurelon/tts/supertonic3/Supertonic3Error.h"
#include "aurelon/tts/supertonic3/Supertonic3ResourceDownloader.h"
#include "aurelon/tts/supertonic3/Supertonic3TestSupport.h"
#include "aurelon/tts/supertonic3/Supertonic3VoiceStyle.h"
#include "platform/coreml/MLModel.h"

namespace aurelon {
namespace {

using platform::coreml::MLComputeUnits;
using Q = Supertonic3Quantization;
using VE = Supertonic3VectorEstimator;
namespace ts = testing::supertonic3;

class Supertonic3ModelStoreTest : public supertonic3_test::Supertonic3HubTest {};

TEST_F(Supertonic3ModelStoreTest, DownloadsOnceThenFindsTheCache) {
    publish();
    const auto folder = Supertonic3ResourceDownloader::ensureModels(models.path(), "ane-int6");
    EXPECT_EQ(folder, repoFolder());
    for (const auto& name : ModelNames::Supertonic3::requiredFiles(std::string("ane-int6")))
        EXPECT_TRUE(std::filesystem::exists(folder / name)) << name;
    // The variant argument narrows the download: asking for the int6 buckets must not bring in the
    // int8 estimator.
    EXPECT_FALSE(
        std::filesystem::exists(folder / "VectorEstimatorVariants/VectorEstimator_v2_int8.mlmodelc"));
    // Clearing the record makes the empty list below evidence that the second call was answered
    // from the cache alone.
    hub.clearRequests();
    EXPECT_EQ(Supertonic3ResourceDownloader::ensureModels(models.path(), "ane-int6"), folder);
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(logs.contains("Supertonic-3 assets found in cache at " + folder.string()));

    // Another variant needs its own estimator, so the hub is asked again.
    Supertonic3ResourceDownloader::ensureModels(models.path(), "dyn-int8");
    EXPECT_GT(downloadsOf("VectorEstimator_v2_int8.mlmodelc/"), 0u);
    EXPECT_TRUE(std::filesystem::exists(folder / "VectorEstimatorVariants/VectorEstimator_v2_int8.mlmodelc"));
}

// Nothing is published first, so the hub has no files to offer and the failure must surface as the
// engine's own error type.
TEST_F(Supertonic3ModelStoreTest, ADownloadErrorBecomesDownloadFailed) {
    try {
        Supertonic3ResourceDownloader::ensureModels(models.path(), std::nullopt);
        FAIL();
    } catch (const Supertonic3Error& error) {
        EXPECT_EQ(error.kind(), Supertonic3Error::Kind::downloadFailed);
    }
}

TEST_F(Supertonic3ModelStoreTest, BucketsLoadLazilyOnceEach) {
    publish({.fp16Estimator = false, .dynamicQuantizations = {}, .bucketQuantizations = {"int6"}});
    Supertonic3ModelStore store(models.path(), MLComputeUnits::all, VE::aneBucketed(Q::int6));
    // Before loadIfNeeded() the getters throw instead of loading on demand.
    EXPECT_THROW(store.textEncoder(), Supertonic3Error);
    store.loadIfNeeded();
    // A bucketed store is fully loaded without any estimator; these appear as lengths are asked
    // for.
    EXPECT_TRUE(store.loadedBuckets().empty());
    EXPECT_EQ(store.textEncoder()->configuration().computeUnits, MLComputeUnits::all);
    struct Case {
        std::int64_t length, bucket;
    };
    // Tests both edges of the buckets: 128 still fits the first, 129 is the first length that
    // needs 256, and 257 the first that needs 512.
    for (const Case c :
         {Case{1, 128}, Case{128, 128}, Case{129, 256}, Case{256, 256}, Case{257, 512}, Case{512, 512}}) {
        const auto choice = store.vectorEstimator(c.length);
        EXPECT_EQ(choice.paddedLength, c.bucket) << c.length;
        EXPECT_EQ(choice.model->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    }
    EXPECT_EQ(store.loadedBuckets(), (std::vector<int>{128, 256, 512}));
    // Lengths 129 and 256 both use this bucket, so a single log line shows that the second request
    // came from the cached model.
    EXPECT_EQ(logs.count("Loaded VectorEstimatorVariants/VectorEstimator_v2_L256_int6.mlmodelc"), 1u);
    try {
        // One past the largest bucket, the smallest length that has to be refused.
        store.vectorEstimator(513);
        FAIL();
    } catch (const Supertonic3Error& error) {
        EXPECT_STREQ(error.what(),
                     "Supertonic3 vector_estimator inference failed: latent length 513 exceeds largest "
                     "ANE bucket 512; use a dynamic VectorEstimator");
    }
    store.unload();
    EXPECT_TRUE(store.loadedBuckets().empty());
    EXPECT_THROW(store.vocoder(), Supertonic3Error);
    // unload() drops models but not the folder, so the path is still answered.
    EXPECT_EQ(store.repoDir(), repoFolder());
}

TEST_F(Supertonic3ModelStoreTest, ABucketGoneFromTheCacheIsNamedWhenItIsFirstNeeded) {
    publish({.fp16Estimator = false, .dynamicQuantizations = {}, .bucketQuantizations = {"int6"}});
    Supertonic3ModelStore store(models.path(), MLComputeUnits::all, VE::aneBucketed(Q::int6));
    store.loadIfNeeded();
    const std::string bucket256 = "VectorEstimatorVariants/VectorEstimator_v2_L256_int6.mlmodelc";
    // Removed after loadIfNeeded(), which has already checked the files, so the gap can show up
    // only when the bucket is first needed.
    std::filesystem::remove_all(repoFolder() / bucket256);
    try {
        // 200 is above 128 and so needs the 256 bucket that was just deleted.
        store.vectorEstimator(200);
        FAIL();
    } catch (const Supertonic3Error& error) {
        EXPECT_EQ(error.kind(), Supertonic3Error::Kind::modelFileNotFound);
        EXPECT_EQ(error.what(), "Supertonic3 model file not found: " + bucket256);
    }
    // The failure caches nothing: the other buckets still load, and the lost one again fails.
    EXPECT_EQ(store.vectorEstimator(100).paddedLength, 128);
    EXPECT_EQ(store.loadedBuckets(), (std::vector<int>{128}));
    EXPECT_THROW(store.vectorEstimator(200), Supertonic3Error);
}

TEST_F(Supertonic3ModelStoreTest, ComputeUnitsPerModelAndConfig) {
    publish({.fp16Estimator = true, .dynamicQuantizations = {"int8"}, .bucketQuantizations = {}});
    struct Case {
        VE estimator;
        MLComputeUnits units, expected;
    };
    // The first two cases show that a quantized dynamic estimator swaps all for cpuAndGPU but
    // keeps cpuOnly. The third shows that the 16-bit one takes the caller's units unchanged.
    const Case cases[] = {
        {VE::dynamic(Q::int8), MLComputeUnits::all, MLComputeUnits::cpuAndGPU},
        {VE::dynamic(Q::int8), MLComputeUnits::cpuOnly, MLComputeUnits::cpuOnly},
        {VE::fp16Dynamic(), MLComputeUnits::cpuAndNeuralEngine, MLComputeUnits::cpuAndNeuralEngine},
    };
    for (const Case& c : cases) {
        Supertonic3ModelStore store(models.path(), c.units, c.estimator);
        store.loadIfNeeded();
        const auto choice = store.vectorEstimator(77);
        // Dynamic estimators accept the length as it is, so 77 comes back unpadded instead of
        // being raised to 128.
        EXPECT_EQ(choice.paddedLength, 77);
        EXPECT_EQ(choice.model->configuration().computeUnits, c.expected);
        // The vocoder keeps the caller's units even where the estimator's differ, as in the first
        // case.
        EXPECT_EQ(store.vocoder()->configuration().computeUnits, c.units);
        EXPECT_EQ(store.config(), Supertonic3Config::defaults());
    }
}

TEST_F(Supertonic3ModelStoreTest, ConfigWithoutTtlKeepsDefaultsWithAWarning) {
    publish({.fp16Estimator = true, .dynamicQuantizations = {}, .bucketQuantizations = {}});
    // Puts the files in the cache first, so that tts.json can be replaced before a store reads it.
    Supertonic3ResourceDownloader::ensureModels(models.path(), std::nullopt);
    std::ofstream(repoFolder() / "tts.json", std::ios::trunc)
        << R"({"ae":{"sample_rate":22050,"base_chunk_size":256}})";
    Supertonic3ModelStore store(models.path(), MLComputeUnits::all, VE::fp16Dynamic());
    store.loadIfNeeded();
    // The valid sample rate of 22050 is discarded along with the rest: a configuration is taken
    // whole or not at all.
    EXPECT_EQ(store.config(), Supertonic3Config::defaults());
    EXPECT_EQ(logs.count("Failed to decode tts.json ("), 1u);
    EXPECT_TRUE(logs.contains("; using compile-time defaults"));
    EXPECT_EQ(logs.countTimed("INFO Supertonic3ModelStore: Supertonic-3 models loaded in "), 1u);

    // The same audio section, now with the ttl section it lacked, so the file decodes and its
    // values replace the defaults.
    std::ofstream(repoFolder() / "tts.json", std::ios::trunc)
        << R"({"ae":{"sample_rate":22050,"base_chunk_size":256},"ttl":{"chunk_compress_factor":2,"latent_dim":4}})";
    // A new store is needed, because the first has its models loaded and would return before
    // reading the file again.
    Supertonic3ModelStore other(models.path(), MLComputeUnits::all, VE::fp16Dynamic());
    other.loadIfNeeded();
    EXPECT_EQ(other.config().ae.sampleRate, 22050);
    EXPECT_EQ(other.config().ttl.latentDim, 4);
}

TEST_F(Supertonic3ModelStoreTest, ADamagedModelIsReportedAndTheStoreStaysUnloaded) {
    publish({.fp16Estimator = true, .dynamicQuantizations = {}, .bucketQuantizations = {}});
    Supertonic3ResourceDownloader::ensureModels(models.path(), std::nullopt);
    // Broken on disk and on the hub, so a check that fetches the file again gets the same bytes.
    const std::string broken = "program(1.3) { broken";
    // The folder stays in place and only its content is damaged, so the error must be
    // corruptedModel and not modelFileNotFound.
    std::ofstream(repoFolder() / "Vocoder.mlmodelc" / "model.mil", std::ios::trunc) << broken;
    hub.addFile(
        Repo(Repo::supertonic3).remotePath(), "Vocoder.mlmodelc/model.mil", broken, {},
        ModelRegistry::mapRevision(Repo(Repo::supertonic3).remotePath(), Repo(Repo::supertonic3).revision()));
    Supertonic3ModelStore damaged(models.path(), MLComputeUnits::all, VE::fp16Dynamic());
    try {
        damaged.loadIfNeeded();
        FAIL();
    } catch (const Supertonic3Error& error) {
        EXPECT_EQ(error.kind(), Supertonic3Error::Kind::corruptedModel) << error.what();
        // The error carries the name of the failing bundle, so a user can tell which model to
        // replace.
        EXPECT_EQ(error.text(), "Vocoder.mlmodelc");
    }
    // The models loaded before the failure stay; the store is not counted as loaded.
    EXPECT_NO_THROW(damaged.textEncoder());
    // The vocoder loads after the text encoder and duration predictor, so it is the one left empty
    // while those two remain. A later loadIfNeeded() would try it again.
    EXPECT_THROW(damaged.vocoder(), Supertonic3Error);
}

TEST_F(Supertonic3ModelStoreTest, VoicesComeOneFileAtATime) {
    publish({.fp16Estimator = false, .dynamicQuantizations = {}, .bucketQuantizations = {}});
    const auto file = Supertonic3ResourceDownloader::downloadVoiceStyle(Supertonic3Voice::m3, models.path());
    EXPECT_EQ(file, repoFolder() / "voice_styles/M3.json");
    EXPECT_EQ(downloadsOf("voice_styles/M3.json"), 1u);
    // Fetching one voice must not pull in the others; this request count and the missing file
    // below both confirm it.
    EXPECT_EQ(downloadsOf("voice_styles/F1.json"), 0u);
    EXPECT_FALSE(std::filesystem::exists(repoFolder() / "voice_styles/F1.json"));
    // From here on, an empty request list means that loadVoiceStyle() used the file fetched above.
    hub.clearRequests();
    const auto style = Supertonic3ResourceDownloader::loadVoiceStyle(Supertonic3Voice::m3, models.path());
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(logs.contains("Supertonic-3 voice M3 found in cache"));
    EXPECT_EQ(style.name, "M3");
    // Comparing a value specific to M3 shows that the right voice was parsed, not just a file with
    // the right name.
    EXPECT_FLOAT_EQ(style.dpValues[0], ts::voiceDpOffset("M3"));

    // A hub that cannot be reached: the voice and the hub's own reason are both in the message.
    aurelon::HFClient::setOfflineMode(true);
    try {
        Supertonic3ResourceDownloader::downloadVoiceStyle(Supertonic3Voice::f1, models.path());
        FAIL();
    } catch (const Supertonic3Error& error) {
        // Only the beginning is fixed, since the rest is the hub client's own wording; the length
        // check then makes sure that some reason follows the prefix.
        const std::string prefix = "Supertonic3 download failed: voice F1: ";
        const std::string message = error.what();
        EXPECT_EQ(message.rfind(prefix, 0), 0u) << message;
        EXPECT_GT(message.size(), prefix.size()) << message;
    }
    // The switch is static and outlives the call, so it is turned back before the next case, which
    // needs a reachable hub to fail for its own reason.
    aurelon::HFClient::setOfflineMode(false);
    // A failed download must leave no file behind that a later call could take for a cached voice.
    EXPECT_FALSE(std::filesystem::exists(repoFolder() / "voice_styles/F1.json"));

    // The hub now answers but no longer has this voice, so the failure is noticed when the file is
    // still absent after the download.
    hub.removeFile(Repo(Repo::supertonic3).remotePath(), "voice_styles/F2.json");
    try {
        Supertonic3ResourceDownloader::downloadVoiceStyle(Supertonic3Voice::f2, models.path());
        FAIL();
    } catch (const Supertonic3Error& error) {
        EXPECT_STREQ(error.what(), "Supertonic3 download failed: voice F2 missing after download");
    }
}

}  // namespace
}  // namespace aurelon
