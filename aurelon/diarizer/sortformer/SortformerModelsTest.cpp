/*
 * Checks model loading, input filling, output fallback and compute unit choice against generated
 * bundles whose answers can be worked out by hand. One set of inputs carries its own expected
 * probabilities: cache and FIFO rows hold theirs in their first values, and the chunk has one loud
 * mel band per encoder frame. The first fixture writes bundles to a temporary directory and
 * captures the log. The second serves bundles from a local hub to exercise download and caching.
 * Options on the bundle writer switch single outputs or metadata to reach each fallback.
 */
#include "aurelon/diarizer/sortformer/SortformerModels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "aurelon/diarizer/sortformer/SortformerError.h"
#include "aurelon/diarizer/sortformer/SortformerTestModels.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"
#include "testing/TemporaryDirectory.h"
#include "testing/diarizer/SortformerModelSet.h"
#include "testing/hub/HubTestSupport.h"
#include "testing/streaming/ScriptedStreaming.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace td = testing::diarizer;
using platform::coreml::MLComputeUnits;

constexpr std::int64_t D = 512;
constexpr std::int64_t S = 4;
constexpr std::int64_t kBand0 = 60;  // tone 0's mel band: slot 0

float sigmoid(float x) {
    return 1.0f / (1.0f + std::exp(-x));
}

// One inference's inputs with known answers: 3 cache rows and 2 FIFO rows whose first four values are
// their probabilities, and a 104-frame chunk in which slot (t mod 4) is loud during encoder frame t.
struct Inputs {
    // 104 mel frames of 128 values are 13 encoder frames of 8 mel frames each; everything starts
    // at the quiet level of -16.
    std::vector<float> chunk = std::vector<float>(104 * 128, -16.0f);
    std::vector<float> cache = std::vector<float>(3 * D, 0.0f);
    std::vector<float> fifo = std::vector<float>(2 * D, 0.0f);

    Inputs() {
        // Slots lie 4 bands apart from band 60. For t = 5 and m = 0 the slot is 1, so mel frame 40
        // gets 6 in band 64, which is index 40 * 128 + 64 = 5184.
        for (std::int64_t t = 0; t < 13; ++t)
            for (std::int64_t m = 0; m < 8; ++m)
                chunk[static_cast<std::size_t>((t * 8 + m) * 128 + kBand0 + 4 * (t % 4))] = 6.0f;
        // Row 2, slot 3 holds 0.1 * 3 + 0.03 = 0.33. Cache values stay at or below that and FIFO
        // values start at 0.5, so swapped blocks would show.
        for (std::int64_t r = 0; r < 3; ++r)
            for (std::int64_t s = 0; s < S; ++s)
                cache[static_cast<std::size_t>(r * D + s)] = 0.1f * static_cast<float>(r + 1) + 0.01f * s;
        for (std::int64_t r = 0; r < 2; ++r)
            for (std::int64_t s = 0; s < S; ++s)
                fifo[static_cast<std::size_t>(r * D + s)] = 0.5f + 0.1f * r + 0.01f * s;
    }

    // The probabilities the model owes: cache rows, FIFO rows, then the chunk's 13 frames.
    std::vector<float> expected() const {
        // Ends with (3 + 2 + 13) * 4 = 72 values; the order is the one the model promises.
        std::vector<float> out;
        for (std::int64_t r = 0; r < 3; ++r)
            out.insert(out.end(), cache.begin() + r * D, cache.begin() + r * D + S);
        for (std::int64_t r = 0; r < 2; ++r)
            out.insert(out.end(), fifo.begin() + r * D, fifo.begin() + r * D + S);
        // Mirrors how the chunk was filled: frame t is loud in slot t % 4 and quiet in the other
        // three, so frame 5 uses the level 6 in slot 1 and -16 elsewhere.
        for (std::int64_t t = 0; t < 13; ++t)
            for (std::int64_t s = 0; s < S; ++s)
                out.push_back(sigmoid(td::kGain * ((s == t % 4 ? 6.0f : -16.0f) - td::kActiveLevel)));
        return out;
    }
};

class SortformerModelsTest : public ::testing::Test {
protected:
    testing::TemporaryDirectory tmp{"voxtil-sortformer-models-test"};
    testing::LogCapture logs;
    // Numbers the bundles, so one test can build several without writing over an earlier one.
    int bundles = 0;

    SortformerModels models(const td::StreamingBundleOptions& options) {
        const auto path = tmp / ("Model" + std::to_string(bundles++) + ".mlmodelc");
        td::writeStreamingBundle(path, options);
        return SortformerModels(SortformerConfig::defaultConfig(), platform::coreml::MLModel::load(path),
                                0.0);
    }

    static SortformerModels::MainModelOutput run(SortformerModels& set, const Inputs& in) {
        return set.runMainModel(in.chunk, 104, in.cache, 3, in.fifo, 2, SortformerConfig::defaultConfig());
    }
};

void expectNear(const std::vector<float>& actual, const std::vector<float>& expected, float tolerance) {
    // The output may be longer than the known answers; what follows them is not compared. A failed
    // assertion leaves this helper only, and the calling test goes on.
    ASSERT_GE(actual.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        ASSERT_NEAR(actual[i], expected[i], tolerance) << "at " << i;
}

TEST_F(SortformerModelsTest, ReadsTheSuffixedOutputsFirstAndFallsBackPerOutput) {
    struct Case {
        const char* name;
        td::StreamingBundleOptions options;
        bool acceptsHalf = true;
        float tolerance = 1e-6f;
    };
    std::vector<Case> cases(6);
    cases[0] = {"suffixed", {}};
    cases[1].name = "plain";
    cases[1].options.names = td::OutputNames::plain;
    cases[2].name = "both: the suffixed win over decoys";
    cases[2].options.names = td::OutputNames::both;
    cases[3].name = "empty suffixed length: the plain one";
    cases[3].options.emptySuffixedLengths = true;
    cases[4].name = "fp16 embeddings, widened";
    cases[4].options.fp16Embeddings = true;
    // Half floats carry 11 significant bits, so values between 0.5 and 1 lie about 0.0005 apart;
    // 0.004 leaves room for that rounding.
    cases[4].tolerance = 4e-3f;
    cases[5].name = "fp16 embeddings not accepted: the plain fp32 ones";
    cases[5].options.names = td::OutputNames::both;
    cases[5].options.fp16Embeddings = true;
    cases[5].acceptsHalf = false;
    const Inputs in;
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto set = models(c.options);
        set.setAcceptsHalfPrecisionEmbeddings(c.acceptsHalf);
        const auto out = run(set, in);
        EXPECT_EQ(out.chunkLength, 13);
        expectNear(out.predictions, in.expected(), 1e-6f);
        // 14 rows against 13 valid ones: the embeddings come back whole, not cut to chunkLength.
        ASSERT_EQ(out.chunkEmbeddings.size(), static_cast<std::size_t>(14 * D));
        // Frame 5's embedding: its slot probabilities, then the mean of each band.
        const auto expected = in.expected();
        // The 3 cache and 2 FIFO rows come first in the expected list, so frame 5 is row 10 and
        // starts at value 40.
        for (std::int64_t s = 0; s < S; ++s)
            EXPECT_NEAR(out.chunkEmbeddings[5 * D + s], expected[(5 + 5) * S + s], c.tolerance);
        // Frame 5 is loud in slot 1, which is band 64, and quiet in band 60. The band means follow
        // the 4 probabilities, so band 64 sits at 5 * 512 + 4 + 64 = 2628. Rounding grows with the
        // size of a value, hence the wider tolerance.
        EXPECT_NEAR(out.chunkEmbeddings[5 * D + S + kBand0 + 4], 6.0f, c.tolerance * 10);
        EXPECT_NEAR(out.chunkEmbeddings[5 * D + S + kBand0], -16.0f, c.tolerance * 10);
    }
}

// Taking out the suffixed output is enough, as the default bundle has no plain one to fall back
// on.
TEST_F(SortformerModelsTest, AMissingOutputIsAnInferenceFailure) {
    struct Case {
        td::StreamingBundleOptions options;
        bool acceptsHalf;
        std::string message;
    };
    std::vector<Case> cases(4);
    cases[0].options.omittedOutputs = {"speaker_preds_out"};
    cases[0].message = "Inference failed: Missing speaker_preds or speaker_preds_out";
    cases[1].options.omittedOutputs = {"chunk_pre_encoder_lengths_out"};
    cases[1].message = "Inference failed: Missing chunk_pre_encoder_lengths or chunk_pre_encoder_lengths_out";
    cases[2].options.omittedOutputs = {"chunk_pre_encoder_embs_out"};
    cases[2].message = "Inference failed: Missing chunk_pre_encoder_embs_out";
    // Half-precision embeddings on a platform that cannot hand them out.
    cases[3].options.fp16Embeddings = true;
    cases[3].acceptsHalf = false;
    cases[3].message = "Inference failed: Missing chunk_pre_encoder_embs_out";
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].message);
        auto set = models(cases[i].options);
        set.setAcceptsHalfPrecisionEmbeddings(i == 3 ? false : true);
        // Caught by hand to check kind and text together; without ADD_FAILURE a call that throws
        // nothing would pass unnoticed.
        try {
            run(set, Inputs());
            ADD_FAILURE() << "no error";
        } catch (const SortformerError& error) {
            EXPECT_EQ(error.kind(), SortformerError::Kind::inferenceFailed);
            EXPECT_EQ(std::string(error.what()), cases[i].message);
        }
    }
}

// Both runs use one set, since only then can leftovers of the first show up in the second.
TEST_F(SortformerModelsTest, InputsAreCutToTheArraysOrZeroFilledBehind) {
    auto set = models({});
    const Inputs in;
    // 41 FIFO rows and 190 cache rows: one too many each; every row numbered in its first value.
    std::vector<float> longFifo(41 * D), longCache(190 * D);
    // Row r holds r + 0.5 here and r + 0.25 in the cache, so the last value kept names both its
    // row and its array. These fractions are exact in binary, which lets the checks below use
    // equality.
    for (std::size_t i = 0; i < longFifo.size(); ++i) longFifo[i] = static_cast<float>(i / D) + 0.5f;
    for (std::size_t i = 0; i < longCache.size(); ++i) longCache[i] = static_cast<float>(i / D) + 0.25f;
    set.runMainModel(in.chunk, 104, longCache, 188, longFifo, 40, SortformerConfig::defaultConfig());
    const auto fifo = set.fifoArray()->toFloatVector();
    const auto cache = set.spkcacheArray()->toFloatVector();
    ASSERT_EQ(fifo.size(), 40u * D);
    ASSERT_EQ(cache.size(), 188u * D);
    EXPECT_EQ(fifo.back(), 39.5f);
    EXPECT_EQ(cache.back(), 187.25f);
    EXPECT_EQ(set.fifoLengthArray()->value(0), 40);
    EXPECT_EQ(set.spkcacheLengthArray()->value(0), 188);

    // Shorter inputs next: nothing of the earlier ones stays behind them.
    const auto out = run(set, in);
    const auto shortFifo = set.fifoArray()->toFloatVector();
    const auto shortCache = set.spkcacheArray()->toFloatVector();
    // Rows 2 to 39 of the FIFO and 3 to 187 of the cache held numbers a moment ago and must be
    // zero now.
    EXPECT_TRUE(std::all_of(shortFifo.begin() + 2 * D, shortFifo.end(), [](float v) { return v == 0.0f; }));
    EXPECT_TRUE(std::all_of(shortCache.begin() + 3 * D, shortCache.end(), [](float v) { return v == 0.0f; }));
    EXPECT_EQ(set.chunkLengthArray()->value(0), 104);
    const auto chunk = set.chunkArray()->toFloatVector();
    // Past the 104 frames the filler is 0, not the quiet level of -16 that Inputs uses.
    EXPECT_TRUE(std::all_of(chunk.begin() + 104 * 128, chunk.end(), [](float v) { return v == 0.0f; }));
    expectNear(out.predictions, in.expected(), 1e-6f);
}

TEST_F(SortformerModelsTest, TheGeometryComesFromTheCreatorMetadata) {
    struct Case {
        const char* name;
        bool metadata;
        std::map<std::string, std::string> extra;
        std::optional<SortformerModels::EmbeddedConfig> expected;
    };
    // With metadata on, an extra key replaces the written one, as the signs case shows. The -1
    // comes back as it is: parsing checks the form of a number, not whether it makes sense as a
    // context length.
    const Case cases[] = {
        {"all five keys", true, {}, SortformerModels::EmbeddedConfig{6, 1, 7, 40, 188}},
        {"signs",
         true,
         {{"chunk_len", "+6"}, {"chunk_left_context", "-1"}},
         SortformerModels::EmbeddedConfig{6, -1, 7, 40, 188}},
        {"no metadata", false, {}, std::nullopt},
        {"one key missing",
         false,
         {{"chunk_len", "6"}, {"chunk_left_context", "1"}, {"chunk_right_context", "7"}, {"fifo_len", "40"}},
         std::nullopt},
        {"not a number", true, {{"fifo_len", "40 frames"}}, std::nullopt},
        {"empty", true, {{"spkcache_len", ""}}, std::nullopt},
        {"a lone sign", true, {{"spkcache_len", "+"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        td::StreamingBundleOptions options;
        options.metadata = c.metadata;
        options.extraMetadata = c.extra;
        EXPECT_EQ(models(options).embeddedConfig(), c.expected);
    }
}

TEST_F(SortformerModelsTest, LargeHighContextHeadsRunOnTheCpuOnSmallMachines) {
    using P = ModelNames::Sortformer::ModelPrecision;
    const std::uint64_t GiB = 1ull << 30;
    const std::string warning =
        "WARN SortformerModels: Loading large fp16 highContextV2_1 head on a 4.0GB device with .cpuOnly to "
        "avoid "
        "the multi-minute ANE compile hang. Use SortformerConfig.precision = .palettized for an ANE-friendly "
        "~330MB build, or pass computeUnits explicitly to override.";
    struct Case {
        SortformerConfig config;
        std::uint64_t memory;
        MLComputeUnits units;
        bool warns;
    };
    auto palettized = SortformerConfig::highContextV2();
    palettized.precision = P::palettized;
    auto custom = SortformerConfig::highContextV2_1();
    // Same geometry, no variant: the choice rests on the variant, so this one gets all units.
    custom.modelVariant.reset();
    // The cases after the first probe the edges of the rule: 7.5 GiB is still under the limit, 8
    // GiB is not, and at 4 GiB a palettized head, another variant or no variant is not held to the
    // CPU.
    const Case cases[] = {
        {SortformerConfig::highContextV2_1(), 4 * GiB, MLComputeUnits::cpuOnly, true},
        {SortformerConfig::highContextV2(), 7 * GiB + GiB / 2, MLComputeUnits::cpuOnly, false},
        {SortformerConfig::highContextV2_1(), 8 * GiB, MLComputeUnits::all, false},
        {palettized, 4 * GiB, MLComputeUnits::all, false},
        {SortformerConfig::fastV2_1(), 4 * GiB, MLComputeUnits::all, false},
        {custom, 4 * GiB, MLComputeUnits::all, false},
    };
    for (const auto& c : cases) {
        logs.clear();
        EXPECT_EQ(SortformerModels::recommendedComputeUnits(c.config, c.memory), c.units);
        if (c.warns) {
            EXPECT_EQ(logs.lines(), std::vector<std::string>{warning});
        } else if (c.units == MLComputeUnits::cpuOnly) {
            // This CPU-only case warns as well, but only the start of the text is compared: the
            // variant name and the size to one decimal, 7 + 0.5 GiB shown as 7.5GB.
            EXPECT_EQ(logs.count("Loading large fp16 highContextV2 head on a 7.5GB device"), 1u);
        } else {
            EXPECT_TRUE(logs.lines().empty());
        }
    }
}

TEST_F(SortformerModelsTest, TheDefaultConfigurationFollowsTheCiVariable) {
    {
        testing::ScopedEnvironment ci("CI", "true");
        const auto configuration = SortformerModels::defaultConfiguration();
        EXPECT_EQ(configuration.computeUnits, MLComputeUnits::cpuAndNeuralEngine);
        EXPECT_TRUE(configuration.allowLowPrecisionAccumulationOnGPU);
    }
    {
        // An empty value still counts as set.
        testing::ScopedEnvironment ci("CI", "");
        EXPECT_EQ(SortformerModels::defaultConfiguration().computeUnits, MLComputeUnits::cpuAndNeuralEngine);
    }
    testing::ScopedEnvironment noCi("CI", nullptr);
    EXPECT_EQ(SortformerModels::defaultConfiguration().computeUnits, MLComputeUnits::all);
}

TEST_F(SortformerModelsTest, LoadsACompiledBundleOrCompilesAPackage) {
    const auto bundle = tmp / "Local.mlmodelc";
    td::writeStreamingBundle(bundle);
    const auto package = tmp / "Packaged.mlpackage";
    td::writeStreamingPackage(package);
    const auto textPackage = tmp / "Texted.mlpackage";
    td::writeStreamingPackage(textPackage, {}, testing::BundleWriter::PackageForm::milText);
    struct Case {
        fs::path path;
        std::optional<MLComputeUnits> units;
        MLComputeUnits expected;
    };
    // Given units must reach the model unchanged; without them the default configuration is
    // expected to get all units. The two packages go through the compile step, the bundle does
    // not, and all must answer alike.
    const Case cases[] = {{bundle, std::nullopt, MLComputeUnits::all},
                          {bundle, MLComputeUnits::cpuOnly, MLComputeUnits::cpuOnly},
                          {package, MLComputeUnits::cpuAndNeuralEngine, MLComputeUnits::cpuAndNeuralEngine},
                          {textPackage, std::nullopt, MLComputeUnits::all}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.filename().string());
        logs.clear();
        auto set = SortformerModels::load(SortformerConfig::defaultConfig(), c.path, c.units);
        EXPECT_EQ(set.mainModel()->configuration().computeUnits, c.expected);
        EXPECT_GE(set.compilationDuration(), 0.0);
        EXPECT_EQ(set.embeddedConfig(), (SortformerModels::EmbeddedConfig{6, 1, 7, 40, 188}));
        expectNear(run(set, Inputs()).predictions, Inputs().expected(), 1e-6f);
        const auto lines = logs.lines();
        // Fatal, because the lines are indexed next; more than four are allowed, so other log
        // output after them does no harm.
        ASSERT_GE(lines.size(), 4u);
        EXPECT_EQ(
            lines[0],
            "INFO SortformerModels: Loading Sortformer models from local paths (combined pipeline mode)");
        EXPECT_EQ(lines[1], "INFO SortformerModels: Compiling main model...");
        EXPECT_EQ(lines[2], "INFO SortformerModels: Loaded main Sortformer model (computeUnits=" +
                                std::to_string(static_cast<int>(c.expected)) + ")");
        // The time differs from run to run, so only the text before it and the closing unit are
        // compared.
        EXPECT_EQ(lines[3].rfind("INFO SortformerModels: Models loaded in ", 0), 0u);
        EXPECT_EQ(lines[3].back(), 's');
    }
    // The package's compiled copy is not left next to it.
    EXPECT_FALSE(fs::exists(tmp / "Packaged.mlmodelc"));
    EXPECT_FALSE(fs::exists(tmp / "Texted.mlmodelc"));
    // load() passes the model loader's error on as it is, so only the common base class is asked
    // for.
    EXPECT_THROW(SortformerModels::load(SortformerConfig::defaultConfig(), tmp / "Missing.mlmodelc"),
                 std::exception);
}

// The Sortformer repository on a local hub.
class SortformerModelsHubTest : public testing::HubTest {
protected:
    // Kept apart from the directory that loads download into, so a load cannot find a staged
    // bundle without asking the hub.
    testing::TemporaryDirectory staging{"voxtil-sortformer-staging"};

    void publish() {
        td::writeVariantBundle(staging.path(), SortformerConfig::defaultConfig());
        auto palettized = SortformerConfig::balancedV2();
        palettized.precision = ModelNames::Sortformer::ModelPrecision::palettized;
        td::writeVariantBundle(staging.path(), palettized);
        td::serveOnHub(hub, staging.path());
    }
};

TEST_F(SortformerModelsHubTest, DownloadsTheVariantsBundleInItsPrecision) {
    publish();
    auto set = SortformerModels::loadFromHuggingFace(SortformerConfig::defaultConfig(), models.path(),
                                                     std::nullopt, {}, config);
    EXPECT_EQ(set.mainModel()->url(), models / "sortformer" / "v3" / "fp16" / "Sortformer_v2.1.mlmodelc");
    EXPECT_EQ(set.mainModel()->configuration().computeUnits, MLComputeUnits::all);
    EXPECT_TRUE(logs.contains("INFO SortformerModels: Loading Sortformer models from HuggingFace..."));
    EXPECT_TRUE(
        logs.contains("INFO SortformerModels: Downloading Sortformer models from HuggingFace from bundle: "
                      "v3/fp16/Sortformer_v2.1.mlmodelc..."));
    EXPECT_TRUE(logs.contains("INFO SortformerModels: Sortformer models loaded from HuggingFace in "));
    // Requests with /resolve/ are the file downloads, so there must be some now and none once the
    // files are cached.
    EXPECT_FALSE(hub.requests("/resolve/").empty());
    // The spans point into temporary Inputs objects, which live until the end of the full
    // expression and so through the call.
    expectNear(set.runMainModel(Inputs().chunk, 104, Inputs().cache, 3, Inputs().fifo, 2,
                                SortformerConfig::defaultConfig())
                   .predictions,
               Inputs().expected(), 1e-6f);

    auto palettized = SortformerConfig::balancedV2();
    palettized.precision = ModelNames::Sortformer::ModelPrecision::palettized;
    auto other =
        SortformerModels::loadFromHuggingFace(palettized, models.path(), MLComputeUnits::cpuOnly, {}, config);
    EXPECT_EQ(other.mainModel()->url(),
              models / "sortformer" / "v3" / "palettized" / "SortformerZuzevoLow_v2.mlmodelc");
    EXPECT_EQ(other.mainModel()->configuration().computeUnits, MLComputeUnits::cpuOnly);
    // The FIFO length is 188 here, not 40: the metadata comes with the variant's bundle, not from
    // a default.
    EXPECT_EQ(other.embeddedConfig(), (SortformerModels::EmbeddedConfig{6, 1, 7, 188, 188}));

    // Cached now: a second load asks the hub for no file.
    hub.clearRequests();
    SortformerModels::loadFromHuggingFace(SortformerConfig::defaultConfig(), models.path(), std::nullopt, {},
                                          config);
    EXPECT_TRUE(hub.requests("/resolve/").empty());
}

TEST_F(SortformerModelsHubTest, ACustomConfigurationHasNoBundle) {
    // The hub does have bundles, so the failure can only come from the missing variant.
    publish();
    auto custom = SortformerConfig::defaultConfig();
    custom.modelVariant.reset();
    try {
        SortformerModels::loadFromHuggingFace(custom, models.path(), std::nullopt, {}, config);
        ADD_FAILURE() << "no error";
    } catch (const SortformerError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "Failed to load Sortformer model: Unsupported Sortformer configuration");
    }
    // No request of any kind, which shows the check comes before the hub is contacted.
    EXPECT_TRUE(hub.requests().empty());
}

}  // namespace
}  // namespace aurelon
