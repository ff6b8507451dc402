// Loading unified sets: names, compute units, log lines, failures that change nothing, cleanup, and
// downloads with recovery from a local hub.

#include <gtest/gtest.h>

#include <fstream>

#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "aurelon/asr/parakeet/unified/UnifiedManagerTestSupport.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLModelError.h"

namespace aurelon::unifiedtest {
namespace {

using platform::coreml::MLComputeUnits;
using platform::coreml::MLModelConfiguration;
using Language = NemotronUnifiedLanguage;
using StreamingUnifiedAsrManagerLoadingTest = UnifiedManagerTest;

// Loads small scripted model sets and checks the result by accessors, log lines and the text the
// recogniser then produces. The first tests load straight from folders made by the fixture. The
// later ones use a second fixture, where a set is written to a staging folder, served by a local
// hub and fetched into `models`. Tests of failure and recovery break a set on purpose, then decode
// again to see which models are really in place.
MLModelConfiguration unitsOf(MLComputeUnits units) {
    MLModelConfiguration configuration;
    configuration.computeUnits = units;
    return configuration;
}

// Nothing is loaded here, so the name, precision and compute units must all come from
// construction.
TEST_F(StreamingUnifiedAsrManagerLoadingTest, NamesAndDefaults) {
    struct Case {
        UnifiedConfig config;
        const char* name;
    };
    // In these cases the latency in brackets is 80 ms times the sum of the last two context
    // numbers: (2 + 2) x 80 = 320, (13 + 13) x 80 = 2080 and (7 + 7) x 80 = 1120.
    const Case cases[] = {
        {UnifiedConfig::parakeetUnified320ms(), "Parakeet Unified 0.6B (320ms)"},
        {UnifiedConfig::parakeetUnified2080ms(), "Parakeet Unified 0.6B (2080ms)"},
        {UnifiedConfig::standard(UnifiedModelFamily::nemotronMultilingual(Language::auto_), 70, 7, 7),
         "Nemotron Unified ASR 0.6B (auto) (1120ms)"},
    };
    for (const auto& c : cases) {
        StreamingUnifiedAsrManager manager(std::nullopt, c.config, UnifiedEncoderPrecision::fp16);
        EXPECT_EQ(manager.displayName(), c.name);
        EXPECT_EQ(manager.config(), c.config);
        EXPECT_EQ(manager.encoderPrecision(), UnifiedEncoderPrecision::fp16);
    }
    StreamingUnifiedAsrManager manager(std::nullopt, UnifiedConfig::parakeetUnified320ms(),
                                       UnifiedEncoderPrecision::int8);
    // No configuration was passed, so these are the defaults the recogniser chose itself.
    EXPECT_EQ(manager.mlConfiguration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(manager.mlConfiguration().allowLowPrecisionAccumulationOnGPU);
    EXPECT_FALSE(manager.encoderModel());
}

TEST_F(StreamingUnifiedAsrManagerLoadingTest, PlacesTheEncoderAndRunsTheSmallModelsOnTheCpu) {
    const auto config = UnifiedConfig::parakeetUnified320ms();
    struct Case {
        UnifiedEncoderPrecision precision;
        MLComputeUnits configured, encoder;
    };
    // Only int8 with `all` is moved, to the CPU and neural engine. A narrower choice such as
    // cpuAndGPU is kept, and fp16 keeps even `all`.
    const Case cases[] = {
        {UnifiedEncoderPrecision::int8, MLComputeUnits::all, MLComputeUnits::cpuAndNeuralEngine},
        {UnifiedEncoderPrecision::int8, MLComputeUnits::cpuAndGPU, MLComputeUnits::cpuAndGPU},
        {UnifiedEncoderPrecision::fp16, MLComputeUnits::all, MLComputeUnits::all},
        {UnifiedEncoderPrecision::fp16, MLComputeUnits::cpuOnly, MLComputeUnits::cpuOnly},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(rawValue(c.precision)) + " " + computeUnitsName(c.configured));
        StreamingUnifiedAsrManager manager(unitsOf(c.configured), config, c.precision);
        // Cleared for each case because the log is compared as a whole below: exactly two lines,
        // one before and one after the load.
        logs.clear();
        const fs::path folder = set(config, optionsFor(config, c.precision));
        manager.loadModels(folder);
        EXPECT_EQ(manager.encoderModel()->configuration().computeUnits, c.encoder);
        EXPECT_EQ(manager.decoderModel()->configuration().computeUnits, MLComputeUnits::cpuOnly);
        EXPECT_EQ(manager.jointDecisionModel()->configuration().computeUnits, MLComputeUnits::cpuOnly);
        EXPECT_EQ(manager.encoderModel()->url().filename(),
                  config.family().streamingEncoderFile(c.precision, "70_2_2"));
        EXPECT_EQ(logs.lines(),
                  (std::vector<std::string>{
                      "INFO UnifiedStreaming: Loading Parakeet Unified 0.6B CoreML models from " +
                          folder.string() + "...",
                      "INFO UnifiedStreaming: Parakeet Unified 0.6B models loaded (latency 320ms)."}));
    }
}

// Covers two points of failure: the encoder, which is loaded first, and the decoder, which fails
// when a new encoder is already in hand.
TEST_F(StreamingUnifiedAsrManagerLoadingTest, AFailedLoadChangesNothing) {
    const auto config = UnifiedConfig::parakeetUnified320ms();
    // A folder with the 2080 ms encoders only.
    const fs::path other = set(UnifiedConfig::parakeetUnified2080ms());
    // With this encoder added, the folder lacks the 320 ms geometry for both precisions, so each
    // pass of the loop fails on the context suffix and not on the precision.
    tu::writeEncoder(other, standardScript(),
                     optionsFor(UnifiedConfig::parakeetUnified2080ms(), UnifiedEncoderPrecision::fp16));
    for (const auto precision : {UnifiedEncoderPrecision::int8, UnifiedEncoderPrecision::fp16}) {
        SCOPED_TRACE(rawValue(precision));
        StreamingUnifiedAsrManager manager(std::nullopt, config, precision);
        manager.loadModels(set(config, optionsFor(config, precision)));
        const auto encoder = manager.encoderModel();
        // Fed before the failing load, so that finish() below can show that the stream's text and
        // decoder state survived it.
        feed(manager, spell(8, {{2, he}}));
        logs.clear();
        EXPECT_THROW(manager.loadModels(other), platform::coreml::MLModelError);
        const bool advised = logs.contains(
            "ERROR UnifiedStreaming: int8 unified encoder failed to load. On some A-series chips (A16 "
            "verified) it "
            "cannot build an execution plan on any compute unit even from an intact download \u2014 retry "
            "with "
            "encoderPrecision: .fp16. Underlying error: ");
        // The advice to retry with fp16 helps only a caller who is not using it yet, so the fp16
        // pass must not log it.
        EXPECT_EQ(advised, precision == UnifiedEncoderPrecision::int8);
        EXPECT_FALSE(logs.contains("models loaded"));
        // The stream goes on with the set it had.
        EXPECT_EQ(manager.encoderModel(), encoder);
        EXPECT_EQ(manager.finish(), "he");
    }
    // A decoder that will not load: the encoder loaded before it is not installed either.
    const fs::path broken = scratch / "broken";
    // The damage is done to a copy, which leaves the folder returned by set(config) whole.
    fs::create_directories(broken);
    for (const auto& entry : fs::directory_iterator(set(config)))
        fs::copy(entry.path(), broken / entry.path().filename(), fs::copy_options::recursive);
    // Only the decoder's program goes, so loading gets past the encoder before it throws.
    fs::remove_all(broken / config.family().decoderFile() / "model.mil");
    StreamingUnifiedAsrManager manager(std::nullopt, config, UnifiedEncoderPrecision::int8);
    EXPECT_THROW(manager.loadModels(broken), platform::coreml::MLModelError);
    EXPECT_FALSE(manager.encoderModel());
    // With no set installed, processing reports an ASRError of its own and not the model error of
    // the failed load.
    EXPECT_THROW(manager.processBufferedAudio(), ASRError);
}

TEST_F(StreamingUnifiedAsrManagerLoadingTest, CleanupDropsTheModelsAndKeepsTheCallbacks) {
    StreamingUnifiedAsrManager never(std::nullopt, UnifiedConfig::parakeetUnified320ms(),
                                     UnifiedEncoderPrecision::int8);
    // Clean-up is allowed before any load and still logs its one line.
    never.cleanup();
    EXPECT_EQ(
        logs.lines(),
        (std::vector<std::string>{"INFO UnifiedStreaming: StreamingUnifiedAsrManager resources cleaned up"}));

    auto manager = loaded();
    std::vector<std::string> partials;
    manager->setPartialTranscriptCallback([&](const std::string& text) { partials.push_back(text); });
    feed(*manager, spell(8, {{2, he}}));
    manager->cleanup();
    EXPECT_FALSE(manager->encoderModel());
    EXPECT_FALSE(manager->decoderModel());
    EXPECT_EQ(manager->getPartialTranscript(), "");
    EXPECT_EQ(manager->bufferedSampleCount(), 0);
    // After clean-up both calls throw as on a recogniser that was never loaded, although audio was
    // fed earlier.
    EXPECT_THROW(manager->processBufferedAudio(), ASRError);
    EXPECT_THROW(manager->finish(), ASRError);
    manager->loadModels(set());
    // The callback is not set again, so a second partial proves that it was kept. That partial is
    // "world" and not "he world", which shows that the old transcript is gone.
    feed(*manager, spell(8, {{2, world}}));
    EXPECT_EQ(partials, (std::vector<std::string>{"he", "world"}));
}

// Keeps the sets being served apart from `models`, so a file found under `models` must have been
// downloaded.
class StreamingUnifiedAsrManagerHubTest : public testing::HubTest {
protected:
    testing::TemporaryDirectory staging{"unified-staging"};
};

TEST_F(StreamingUnifiedAsrManagerHubTest, FetchesTheGeometryItNeedsAndKeepsAGivenConfiguration) {
    const auto config = UnifiedConfig::parakeetUnified320ms();
    // Two geometries are offered, so that the absence of the 70_13_13 encoder below shows that
    // only the needed one is fetched.
    serveModelSet(hub, staging.path(), config.family(),
                  {optionsFor(config), optionsFor(UnifiedConfig::parakeetUnified2080ms())});
    StreamingUnifiedAsrManager manager(unitsOf(MLComputeUnits::cpuOnly), config,
                                       UnifiedEncoderPrecision::int8);
    std::vector<DownloadProgress> progress;
    manager.loadModels(models.path(), std::nullopt,
                       [&](const DownloadProgress& p) { progress.push_back(p); });
    EXPECT_FALSE(progress.empty());
    const fs::path folder = models / "parakeet-unified";
    // Ties the literal folder name to the one the loader derives from the repo, so the file checks
    // look in the right place.
    EXPECT_EQ(folder, models / Repo(Repo::parakeetUnified).folderName());
    for (const char* file : {"parakeet_unified_encoder_streaming_70_2_2_int8.mlmodelc/coremldata.bin",
                             "parakeet_unified_decoder.mlmodelc/model.mil",
                             "parakeet_unified_joint_decision_single_step.mlmodelc/weights/weight.bin",
                             "vocab.json", "metadata.json"})
        EXPECT_TRUE(fs::exists(folder / file)) << file;
    EXPECT_FALSE(fs::exists(folder / "parakeet_unified_encoder_streaming_70_13_13_int8.mlmodelc"));
    // Passing nullopt must leave the configuration given to the constructor in force.
    EXPECT_EQ(manager.mlConfiguration().computeUnits, MLComputeUnits::cpuOnly);
    append(manager, spell(10, {{2, he}, {3, llo}}));
    EXPECT_EQ(manager.finish(), "hello");

    manager.loadModels(models.path(), unitsOf(MLComputeUnits::all));
    EXPECT_EQ(manager.mlConfiguration().computeUnits, MLComputeUnits::all);
    // The stored configuration stays `all` while the int8 encoder is placed on the CPU and neural
    // engine: placement is decided at each load and not written back.
    EXPECT_EQ(manager.encoderModel()->configuration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    manager.loadModels(models.path(), std::nullopt);
    EXPECT_EQ(manager.mlConfiguration().computeUnits, MLComputeUnits::all);  // kept for later loads
}

TEST_F(StreamingUnifiedAsrManagerHubTest, FetchesTheSixteenBitNemotronSet) {
    const auto config =
        UnifiedConfig::standard(UnifiedModelFamily::nemotronMultilingual(Language::fr), 70, 7, 1);
    // Only the fp16 encoder is served, which the int8 recogniser at the end of this test relies
    // on.
    serveModelSet(hub, staging.path(), config.family(), {optionsFor(config, UnifiedEncoderPrecision::fp16)});
    StreamingUnifiedAsrManager manager(std::nullopt, config, UnifiedEncoderPrecision::fp16);
    manager.loadModels(models.path(), std::nullopt);
    // The fp16 encoder's name carries no precision suffix, unlike the int8 names ending in
    // "_int8".
    EXPECT_TRUE(fs::exists(models / "nemotron-unified" / "multilingual" /
                           "nemotron_unified_encoder_streaming_70_7_1.mlmodelc" / "model.mil"));
    // The prompt entry is spelled out as the id the model was given, so "w8" shows that the
    // language's prompt id reached the model.
    append(manager, spell(12, {{3, prompt}, {8, world}}));
    EXPECT_EQ(manager.finish(), "w8 world");  // French prompts with 8

    // An 8-bit recogniser of the same geometry finds nothing to fetch on the hub.
    StreamingUnifiedAsrManager int8(std::nullopt, config, UnifiedEncoderPrecision::int8);
    // The fp16 set already cached under this root does not satisfy the load, because the required
    // encoder name depends on precision. The type of the exception is left open.
    EXPECT_ANY_THROW(int8.loadModels(models.path(), std::nullopt));
    EXPECT_FALSE(int8.encoderModel());
}

TEST_F(StreamingUnifiedAsrManagerHubTest, RecoversFromACorruptCachedEncoder) {
    const auto config = UnifiedConfig::parakeetUnified320ms();
    serveModelSet(hub, staging.path(), config.family(), {optionsFor(config)});
    StreamingUnifiedAsrManager first(std::nullopt, config, UnifiedEncoderPrecision::int8);
    first.loadModels(models.path(), std::nullopt);
    // An encoder program with an operation no runtime knows: the cache still looks complete.
    const fs::path program =
        models / "parakeet-unified" / "parakeet_unified_encoder_streaming_70_2_2_int8.mlmodelc" / "model.mil";
    std::string text;
    {
        // The block closes the input stream before the same file is rewritten.
        std::ifstream in(program, std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), {});
    }
    const auto at = text.find("gather(");
    // Stops the test if the operation is not in the program; replacing at npos would throw
    // instead.
    ASSERT_NE(at, std::string::npos);
    // The count 7 is the length of "gather(", so the call's arguments stay as they were.
    text.replace(at, 7, "gatherx(");
    // The temporary stream is flushed and closed at the end of this statement, before the second
    // recogniser reads the file.
    std::ofstream(program, std::ios::binary | std::ios::trunc) << text;

    // A new recogniser holds no models yet, so its text can only come from the recovered set.
    StreamingUnifiedAsrManager second(std::nullopt, config, UnifiedEncoderPrecision::int8);
    second.loadModels(models.path(), std::nullopt);  // deletes the cache, downloads again, loads
    append(second, spell(8, {{2, world}}));
    EXPECT_EQ(second.finish(), "world");
    // One request belongs to the first load and at least one more to the recovery.
    EXPECT_GE(hub.requests("parakeet_unified_encoder_streaming_70_2_2_int8.mlmodelc/model.mil").size(), 2u);
    EXPECT_TRUE(logs.contains("int8 unified encoder failed to load"));
}

TEST_F(StreamingUnifiedAsrManagerHubTest, TheDefaultRootIsUnderApplicationSupport) {
    // Redirects the per-user data folder, so the load without arguments resolves to a root inside
    // the test's own directory.
    testing::ScopedEnvironment xdg("XDG_DATA_HOME", models.path().c_str());
    const auto config = UnifiedConfig::parakeetUnified320ms();
    serveModelSet(hub, staging.path(), config.family(), {optionsFor(config)});
    StreamingUnifiedAsrManager manager(std::nullopt, config, UnifiedEncoderPrecision::int8);
    manager.loadModels();
    EXPECT_TRUE(fs::exists(models / "Aurelon" / "Models" / "parakeet-unified" / "vocab.json"));
    append(manager, spell(8, {{2, he}}));
    EXPECT_EQ(manager.finish(), "he");
}

}  // namespace
}  // namespace aurelon::unifiedtest
