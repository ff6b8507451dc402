/*
 * Checks the pipeline's construction, argument checks, duration rounding, pauses and per-model
 * settings against model sets written to a temporary folder. A test picks buckets and bundles
 * through the set's options, builds a pipeline over the written folders, then compares the message
 * of a thrown error or the fields of the encoded record. The pause test also decodes, and reads
 * the tones in the samples to tell silent frames from spoken ones. A folder has to be in its final
 * state before the pipeline is made, because the route and the bucket lists are settled in the
 * constructor.
 */
#include "aurelon/tts/kokoro/v3/KokoroAneV3ReleasePipeline.h"

#include <cmath>
#include <fstream>
#include <gtest/gtest.h>

#include "aurelon/tts/kokoro/KokoroAneError.h"
#include "aurelon/tts/kokoro/v3/KokoroAneV3Error.h"
#include "aurelon/tts/kokoro/v3/KokoroAneV3ReleasePipelineTestSupport.h"
#include "platform/coreml/MLModel.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace cm = platform::coreml;
using Pipeline = KokoroAneV3ReleasePipeline;
using Set = testing::kokoro::KokoroV3ModelSet;
using Units = cm::MLComputeUnits;
using KokoroAneV3PipelineFrameTest = KokoroAneV3ReleasePipelineTest;

TEST_F(KokoroAneV3PipelineFrameTest, ConstructionFindsBucketsAndChoosesTheDecoderRoute) {
    // A package beside the compiled bundle counts once; names without a number, with letters after
    // it, or with another extension are no buckets.
    Set::Options one;
    one.albertBuckets = {64};
    const auto set = write(one);
    // These entries go in after the set is written and before the first pipeline is made, so the
    // constructor's folder listing sees them beside the real 64-token bundle.
    for (const char* entry : {"KokoroAlbert_64.mlpackage", "KokoroAlbert_.mlmodelc", "KokoroAlbert_6x.mlmodelc",
                              "KokoroAlbert_32.bin"})
        fs::create_directories(set.fast / entry);
    EXPECT_EQ(make(set)->albertBuckets(), std::vector<int>({64}));
    EXPECT_EQ(make(set)->decoderBuckets(), std::vector<int>()) << "the base route offers no bucket";

    Set::Options none;
    none.albertBuckets = {};
    // With no Albert bucket the constructor throws on the base route too; missing decoder buckets
    // are tested with the tail on the GPU, the route that cannot do without them.
    EXPECT_EQ(error([&] { make(write(none)); }), "Static buckets");
    Set::Options noDecoders;
    noDecoders.decoderBuckets = {};
    EXPECT_EQ(error([&] { make(write(noDecoders), KokoroAneComputeUnits::cpuAndGpu()); }), "Static buckets");
    const auto missingTail = write();
    // The base route loads its Tail model during construction, so a removed bundle shows up here,
    // by name, and not at the first decode.
    fs::remove_all(missingTail.base / "KokoroTail_v2.mlmodelc");
    EXPECT_EQ(error([&] { make(missingTail); }), "KokoroTail_v2");

    Set::Options noGenerator;
    noGenerator.sourceGenerator = false;
    EXPECT_EQ(error([&] { make(write(noGenerator), KokoroAneComputeUnits::cpuAndGpu()); }), "KokoroSourceGenerator");
    Set::Options noSource;
    noSource.nativeSource = false;
    EXPECT_NE(error([&] { make(write(noSource), KokoroAneComputeUnits::cpuAndGpu()); }), "")
        << "the GPU route needs the harmonic source parameters";

    // The tail on the GPU: the source-generator route with every decoder bucket, the fold folder
    // dropped.
    Set::Options folded;
    folded.foldBuckets = {120, 140};
    const auto foldSet = write(folded);
    // The fold folder is passed in on purpose: with the tail on the GPU the source generator wins,
    // and foldDirectory() must come back empty even though both packages match a decoder bucket.
    const auto gpu = make(foldSet, KokoroAneComputeUnits::cpuAndGpu(), KokoroAneVocoderPrecision::automatic, foldSet.fold);
    EXPECT_FALSE(gpu->isFoldedGeneratorActive());
    EXPECT_FALSE(gpu->foldDirectory());
    EXPECT_EQ(gpu->decoderBuckets(), std::vector<int>({120, 140}));
    EXPECT_TRUE(gpu->hasModel("SourceGenerator"));
    // The same folders with CPU-only units take the folded route, so it is the units that decide
    // between the two pipelines.
    const auto cpuFolded = make(foldSet, KokoroAneComputeUnits::cpuOnly(), KokoroAneVocoderPrecision::automatic, foldSet.fold);
    EXPECT_TRUE(cpuFolded->isFoldedGeneratorActive());
    EXPECT_EQ(cpuFolded->decoderBuckets(), std::vector<int>({120, 140}));
    EXPECT_FALSE(cpuFolded->hasModel("SourceGenerator"));

    // Folds matching no decoder bucket: no fold folder, and the harmonic source is never read.
    Set::Options stray;
    stray.foldBuckets = {100};
    // Leaving the harmonic source out makes this a check in itself: if the constructor tried to
    // read it, as the GPU route does, make would throw.
    stray.nativeSource = false;
    const auto straySet = write(stray);
    const auto base = make(straySet, KokoroAneComputeUnits::cpuOnly(), KokoroAneVocoderPrecision::automatic, straySet.fold);
    EXPECT_FALSE(base->foldDirectory());
    EXPECT_FALSE(base->isFoldedGeneratorActive());
    EXPECT_TRUE(base->decoderBuckets().empty());
    EXPECT_FALSE(Pipeline::usesFoldedGenerator(KokoroAneComputeUnits::cpuOnly(), std::nullopt));
}

TEST_F(KokoroAneV3PipelineFrameTest, EncodeRefusesBadArgumentsBeforeAnyModelRuns) {
    const auto pipeline = make(write());
    const std::vector<float> style = Set::style();
    // One value short of 256, and a full-length style with a single NaN, so that the length check
    // and the finiteness check are each tried alone.
    std::vector<float> shortStyle(style.begin(), style.end() - 1), nanStyle = style;
    nanStyle[7] = NAN;
    const std::vector<std::int32_t> ok{0, 0};
    struct Case {
        const char* name;
        std::vector<std::int32_t> ids;
        std::vector<float> style;
        float speed;
        bool passes;
    };
    // The speed limits match half precision: 65504 is its largest finite value and 2^-24 its
    // smallest positive one, and both pass. 70000 would overflow to infinity and 1e-9 would round
    // to zero, so both are refused although they are finite and positive as floats. Ids run from 0
    // to 177, and token counts from 2 to 512.
    const std::vector<Case> cases{
        {"1 id", {0}, style, 1, false},
        {"513 ids", std::vector<std::int32_t>(513, 0), style, 1, false},
        {"id 178", {0, 178}, style, 1, false},
        {"id -1", {0, -1}, style, 1, false},
        {"255 style values", ok, shortStyle, 1, false},
        {"NaN in the style", ok, nanStyle, 1, false},
        {"speed 0", ok, style, 0, false},
        {"speed -1", ok, style, -1, false},
        {"speed infinity", ok, style, INFINITY, false},
        {"speed 70000", ok, style, 70000, false},
        {"speed 1e-9", ok, style, 1e-9f, false},
        {"speed 65504", ok, style, 65504, true},
        {"speed 2^-24", ok, style, 0x1p-24f, true},
        {"id 177", {0, 177}, style, 65504, true},
    };
    // Every refusal shares one message, so the case name is what tells a reader which row failed.
    for (const auto& c : cases) {
        const auto message = error([&] { pipeline->encode(c.ids, c.style, c.speed, {}, {}); });
        if (c.passes)
            EXPECT_EQ(message, "") << c.name;
        else
            EXPECT_EQ(message, "Expected 2...512 valid tokens, finite 256-value style and positive speed") << c.name;
    }
}

TEST_F(KokoroAneV3PipelineFrameTest, EncodePicksTheAlbertBucketAndRoundsTheDurations) {
    const auto set = write();
    const auto pipeline = make(set);
    const auto style = Set::style();

    const std::vector<std::int32_t> forty(40, 3);
    // Forty tokens need the 64 bucket, the smallest that holds them. The timing keys double as a
    // record of which models ran, and they are copied here because the temporary Encoded is gone
    // after this statement.
    const auto keys = Pipeline::encoding(pipeline->encode(forty, style, 1, {}, {})).stageMilliseconds;
    for (const char* key : {"Albert_64", "PostAlbert", "Alignment", "Prosody"}) EXPECT_TRUE(keys.contains(key)) << key;
    for (const char* key : {"Albert_32", "Albert_128", "Albert"}) EXPECT_FALSE(keys.contains(key)) << key;

    const std::vector<std::int32_t> long129(129, 3);
    // 129 tokens fit no static bucket, and without a base Albert the encode fails naming that
    // model. Once it is installed, the same ids go through it.
    EXPECT_EQ(error([&] { pipeline->encode(long129, style, 1, {}, {}); }), "Albert");
    pipeline->installBaseAlbert(Pipeline::loadModel(set.base, "KokoroAlbert", Units::cpuOnly, true).model);
    // The Encoded is kept in a named variable because encoding() returns a reference to the record
    // it carries.
    const auto viaBaseEncoded = pipeline->encode(long129, style, 1, {}, {});
    const auto& viaBase = Pipeline::encoding(viaBaseEncoded);
    EXPECT_TRUE(viaBase.stageMilliseconds.contains("Albert"));
    EXPECT_EQ(viaBase.acousticFrames, 129);

    // The expected durations in this test fit a predicted length of the style's mark plus a tenth
    // of the id. Here that gives 0.4, 0.5 and 2.5, which become 1, 1 and 3: halves round up and no
    // token gets less than one frame.
    const std::vector<std::int32_t> ids{4, 5, 25};
    const auto roundedEncoded = pipeline->encode(ids, style, 1, {}, {});
    const auto& rounded = Pipeline::encoding(roundedEncoded);
    EXPECT_EQ(rounded.durations, std::vector<std::int32_t>({1, 1, 3}));
    EXPECT_EQ(rounded.acousticFrames, 5);
    EXPECT_EQ(rounded.asrChannels, 6);
    // Six channels of five frames make 30 values, while F0 has two values per frame and so 10.
    EXPECT_EQ(rounded.asr.size(), 30u);
    EXPECT_EQ(rounded.f0.size(), 10u);
    // The token owning each half-frame sets its F0.
    EXPECT_EQ(rounded.f0[0], Set::frequency(4));
    // The last token owns frames 2 to 4, that is half-frames 4 to 9, so the final F0 value belongs
    // to id 25.
    EXPECT_EQ(rounded.f0[9], Set::frequency(25));

    auto negated = style;
    negated[Set::kNegateMark] = 1;  // durations of −0
    // Negative zero counts as zero and is raised to one frame, unlike -0.1 below, which is
    // refused.
    EXPECT_EQ(Pipeline::encoding(pipeline->encode(std::vector<std::int32_t>{0, 0}, negated, 1, {}, {})).durations,
              std::vector<std::int32_t>({1, 1}));

    auto nan = style;
    // The mark itself is finite, so the style passes the argument check and the NaN only appears
    // in the predicted durations.
    nan[Set::kNanMark] = 65504;
    struct Bad {
        const char* name;
        std::vector<float> style;
        std::vector<std::int32_t> ids;
    };
    // Values are judged before rounding: -0.1 would otherwise round to zero and be raised to one
    // frame. The 2000.5 row is reported as an invalid duration, not as too many frames in total.
    for (const auto& bad : std::vector<Bad>{{"2000.5", Set::style(2000), {0, 5}},
                                            {"-0.1", Set::style(-0.1f), {0, 0}},
                                            {"NaN", nan, {0, 0}}})
        EXPECT_EQ(error([&] { pipeline->encode(bad.ids, bad.style, 1, {}, {}); }), "Invalid predicted durations")
            << bad.name;

    // 999.5 and 1000.0 both become 1000 frames, which reaches the cap of 2000 exactly and is still
    // accepted.
    EXPECT_EQ(Pipeline::encoding(pipeline->encode(std::vector<std::int32_t>{0, 5}, Set::style(999.5f), 1, {}, {}))
                  .acousticFrames,
              2000);
    // Id 10 predicts 1000.5, which rounds to 1001 and brings the sum to 2001. The exception is
    // caught by type here because its kind, count and cap matter, not just its message.
    try {
        pipeline->encode(std::vector<std::int32_t>{0, 10}, Set::style(999.5f), 1, {}, {});
        ADD_FAILURE() << "2001 frames encoded";
    } catch (const KokoroAneError& capped) {
        EXPECT_EQ(capped.kind(), KokoroAneError::Kind::acousticFramesExceedCap);
        EXPECT_EQ(capped.count(), 2001);
        EXPECT_EQ(capped.cap(), 2000);
    }
}

TEST_F(KokoroAneV3PipelineFrameTest, PauseFramesAreSilent) {
    const auto pipeline = make(write());
    const std::vector<std::int32_t> ids{0, 20, 20, 20, 0};
    KokoroAnePauses::Span pause;
    // The range is half-open, so it covers just the token at index 2, the middle one of the three
    // 20s.
    pause.tokens = {2, 3};
    pause.frames = 8;
    const auto encoded = pipeline->encode(ids, Set::style(2), 1, std::span<const KokoroAnePauses::Span>(&pause, 1), {});
    const auto& e = Pipeline::encoding(encoded);
    // This has to be an ASSERT, since front() on an empty vector is undefined.
    ASSERT_FALSE(e.silentFrames.empty());
    const auto silent = e.silentFrames.front();
    for (std::int64_t f = 0; f < e.acousticFrames; ++f) {
        const bool quiet = silent.contains(f);
        // F0 holds two values per frame, hence the index 2 * f. Comparing in both directions also
        // catches a voiced frame that was silenced by mistake.
        EXPECT_EQ(e.f0[2 * f] == 0, quiet) << f;
    }
    const auto pass = pipeline->decode(encoded, {});
    // A decoded pass has 600 samples per acoustic frame, so entry f of heard lines up with frame f
    // of the silent range; -1 means no tone was loud enough.
    const auto heard = spelledIds(pass.samples);
    for (std::int64_t f = silent.lowerBound; f < silent.upperBound; ++f) EXPECT_EQ(heard[f], -1) << f;
}


TEST_F(KokoroAneV3PipelineFrameTest, ModelsCarryTheirUnitsAndABucketThatAnswersTooLittleIsNamed) {
    // The values all and cpuAndGPU each appear once, so a model given another stage's units would
    // be noticed. A tail on the GPU also selects the source-generator route, which is why that
    // model is among the cases.
    const KokoroAneComputeUnits units(Units::cpuOnly, Units::cpuOnly, Units::cpuOnly, Units::cpuOnly, Units::all,
                                      Units::cpuOnly, Units::cpuAndGPU);
    const auto pipeline = make(write(), units);
    struct Case {
        const char* key;
        Units units;
        bool lowPrecision;
    };
    // Albert_64 is expected on the neural engine although no stage above asks for it: static
    // buckets do not follow the configured units. They and the source generator also run without
    // low-precision accumulation.
    for (const auto& c : std::vector<Case>{{"PostAlbert", Units::cpuOnly, true},
                                           {"Noise", Units::all, true},
                                           {"Tail", Units::cpuAndGPU, true},
                                           {"Albert_64", Units::cpuAndNeuralEngine, false},
                                           {"SourceGenerator", Units::cpuAndGPU, false}}) {
        const auto model = pipeline->model(c.key);
        ASSERT_TRUE(model) << c.key;
        EXPECT_EQ(model->configuration().computeUnits, c.units) << c.key;
        EXPECT_EQ(model->configuration().allowLowPrecisionAccumulationOnGPU, c.lowPrecision) << c.key;
    }
    // The bucket is loaded by this call; 100 frames go to 120, the smallest size that holds them.
    const auto bucket = pipeline->loadedBucket(100);
    ASSERT_TRUE(bucket);
    EXPECT_EQ(bucket->frames, 120);
    EXPECT_EQ(bucket->decoder->configuration().computeUnits, Units::cpuAndNeuralEngine);

    // 30 ids need 30 × 768 values of the 32-token bucket, which answers 32 × 700.
    Set::Options narrow;
    narrow.albertBuckets = {32};
    narrow.albertWidth = 700;
    const auto short32 = make(write(narrow));
    // The 30 ids fit the bucket by token count, so the shortfall is only found in the model's
    // answer: 32 × 700 = 22400 against 30 × 768 = 23040.
    EXPECT_EQ(error([&] { short32->encode(std::vector<std::int32_t>(30, 3), Set::style(), 1, {}, {}); }),
              "bert_dur of Albert_32 holds 22400 values, fewer than 23040");
    // Two ids need 2 × 768 = 1536 values, which the same narrow output covers. The size needed
    // depends on the ids passed, not on the bucket's full length.
    EXPECT_EQ(Pipeline::encoding(short32->encode(std::vector<std::int32_t>{3, 3}, Set::style(), 1, {}, {})).acousticFrames,
              2);
}

}  // namespace
}  // namespace aurelon
