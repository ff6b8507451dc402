/*
 * Runs the decode half against a generated model set whose audio reveals the path it took. Most
 * tests encode token ids, decode them and read back the id that sounds in each frame; the tone's
 * amplitude, the keys in the stage timings and the log lines then tell which route and which
 * vocoder ran. The style's shift sets the durations, so tests use it to place a pass just below,
 * on or above a limit. Two tests go below the route level: one checks the resizing of arrays, the
 * other the refusal of inconsistent encoded records.
 */
#include <algorithm>
#include <cmath>

#include <gtest/gtest.h>

#include "aurelon/tts/kokoro/v3/KokoroAneV3Arrays.h"
#include "aurelon/tts/kokoro/v3/KokoroAneV3NativeSource.h"
#include "aurelon/tts/kokoro/v3/KokoroAneV3ReleasePipelineTestSupport.h"
#include "platform/coreml/MLMultiArray.h"
#include "testing/hub/HubTestSupport.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace cm = platform::coreml;
using Pipeline = KokoroAneV3ReleasePipeline;
using Set = testing::kokoro::KokoroV3ModelSet;
using Units = cm::MLComputeUnits;
using Precision = KokoroAneVocoderPrecision;
using KokoroAneV3DecodeTest = KokoroAneV3ReleasePipelineTest;

// Ids 2, 6, 12 with a shift of 3 frames: durations 3, 4, 4.
const std::vector<std::int32_t> kIds{2, 6, 12};

// The same three tokens go through both routes and must come out alike but for loudness, which is
// what tells the routes apart: 0.5 from the base chain, 1.0 from the source generator.
TEST_F(KokoroAneV3DecodeTest, BaseAndSourceGeneratorRoutesSoundEachFrameAtItsTokensFrequency) {
    const auto set = write();
    struct Route {
        const char* name;
        KokoroAneComputeUnits units;
        bool fast;
        double amplitude;
    };
    for (const auto& route : std::vector<Route>{{"base", KokoroAneComputeUnits::cpuOnly(), false, 0.5},
                                                {"source generator", KokoroAneComputeUnits::cpuAndGpu(), true, 1.0}}) {
        const auto pipeline = make(set, route.units);
        const auto encoded = pipeline->encode(kIds, Set::style(3), 1, {}, {});
        const auto result = pipeline->decode(encoded, {});
        ASSERT_EQ(result.samples.size(), 600u * 11) << route.name;
        EXPECT_EQ(result.acousticFrames, 11);
        EXPECT_EQ(result.durations, std::vector<std::int32_t>({3, 4, 4}));
        EXPECT_EQ(spelledIds(result.samples), expectedIds(kIds, result.durations)) << route.name;
        // Frames 0 to 2 belong to id 2, 3 to 6 to id 6 and 7 to 10 to id 12, so this looks at the
        // very last frame.
        EXPECT_NEAR(toneAmplitude(result.samples, 10, 12), route.amplitude, 0.03) << route.name;
        EXPECT_EQ(result.usedFastVocoder, route.fast);
        EXPECT_EQ(result.stageMilliseconds.contains("Decoder_120"), route.fast);
        EXPECT_EQ(result.stageMilliseconds.contains("NativeSource"), route.fast);
        // Each route gets a new pipeline, so the first fast pass has to load its bucket; the base
        // route loads none.
        EXPECT_EQ(result.stageMilliseconds.contains("BucketLoad"), route.fast);
        EXPECT_EQ(result.stageMilliseconds.contains("Vocoder"), !route.fast);
        EXPECT_TRUE(result.stageMilliseconds.contains("Prosody")) << "the encode timings carry on";
    }
}

// Four tokens of id 0 last as many frames each as the shift says, so shifts 25, 35 and 36 give
// 100, 140 and 144 frames against buckets 120 and 140.
TEST_F(KokoroAneV3DecodeTest, BucketEdgesFailuresAndTheMask) {
    testing::LogCapture log;
    Set::Options options;
    options.damagedDecoders = {120};
    options.decoderBuckets = {120, 140};
    const auto pipeline = make(write(options), KokoroAneComputeUnits::cpuAndGpu());

    // 100 frames: 120 fails to load, 140 takes the pass; one warning, never retried.
    const std::vector<std::int32_t> four{0, 0, 0, 0};
    for (int round = 0; round < 2; ++round) {
        const auto result = pass(*pipeline, four, Set::style(25));
        EXPECT_TRUE(result.usedFastVocoder);
        EXPECT_TRUE(result.stageMilliseconds.contains("Decoder_140"));
        // The first round pays for the failed try at 120 and the load of 140; the second finds 140
        // loaded.
        EXPECT_EQ(result.stageMilliseconds.contains("BucketLoad"), round == 0);
        EXPECT_EQ(spelledIds(result.samples), std::vector<int>(100, 0));
    }
    // Counted after both rounds, so a second try at the damaged bucket would show up as a second
    // warning.
    EXPECT_EQ(log.count("WARN KokoroAneV3Pipeline: ANE-v3 bucket 120 is unavailable ("), 1u);
    EXPECT_EQ(log.count("); passes up to 120 frames take the next bucket or the base chain"), 1u);
    // The size that failed has left the list the pipeline offers, so the next pass starts at 140.
    EXPECT_EQ(pipeline->decoderBuckets(), std::vector<int>({140}));
    EXPECT_EQ(log.count("INFO KokoroAneV3Pipeline: Loaded the ANE-v3 140-frame bucket (decoder) in "), 1u);

    // Exactly the bucket's frames: every frame is real, the last one sounds too.
    const auto full = pass(*pipeline, four, Set::style(35));
    // 140 frames in bucket 140 leave no padding: the limit is inclusive and the mask is all ones.
    ASSERT_EQ(full.acousticFrames, 140);
    EXPECT_NEAR(toneAmplitude(full.samples, 139, 0), 1.0, 0.03);
    EXPECT_TRUE(full.usedFastVocoder);

    // Above every bucket: the base chain, no bucket load.
    const auto over = pass(*pipeline, four, Set::style(36));
    EXPECT_FALSE(over.usedFastVocoder);
    EXPECT_FALSE(over.stageMilliseconds.contains("BucketLoad"));
    EXPECT_EQ(spelledIds(over.samples), std::vector<int>(144, 0));
}

// Compares the folded route with a reference worked out here from the same pitch curve, without
// the decoder or the generator packages. The two agree because this fold variant passes the
// spectrum through, so a fault in the input layout, the transform or buffer reuse would show as a
// difference.
TEST_F(KokoroAneV3DecodeTest, MirrorFoldsSoundTheInverseOfTheHarmonicSpectrum) {
    Set::Options options;
    options.foldBuckets = {120, 140};
    const auto set = write(options);
    const auto pipeline = make(set, KokoroAneComputeUnits::cpuOnly(), Precision::automatic, set.fold);
    // A 128-frame pass (bucket 140) and a 100-frame one first: the 11-frame one reuses the buffers
    // bucket 120 laid out over those the larger bucket used before.
    EXPECT_EQ(pass(*pipeline, {0, 0, 0, 0}, Set::style(32)).acousticFrames, 128);
    EXPECT_EQ(pass(*pipeline, {0, 0, 0, 0}, Set::style(25)).acousticFrames, 100);
    const auto encoded = pipeline->encode(kIds, Set::style(3), 1, {}, {});
    const auto result = pipeline->decode(encoded, {});
    EXPECT_TRUE(result.usedFastVocoder);
    for (const char* key : {"FoldedInputs", "FoldedGenerator", "FoldedTail", "NativeSource", "Decoder_120"})
        EXPECT_TRUE(result.stageMilliseconds.contains(key)) << key;

    const KokoroAneV3NativeSource source(set.fast / "native-source.json");
    // The spectrum has 22 rows of `steps` values, 1,321 steps for 11 frames.
    std::vector<float> logits = source.spectrum(source.waveform(Pipeline::encoding(encoded).f0));
    const std::size_t steps = logits.size() / 22;
    // tail() takes its first 11 rows as logarithms, so those are converted and the other 11 stay
    // as they are.
    for (std::size_t k = 0; k < 11 * steps; ++k) logits[k] = std::log(logits[k]);
    const auto expected = KokoroAneV3FoldedGenerator::tail(logits, static_cast<int>(steps));
    // An assertion rather than an expectation, because the loop below indexes both vectors by the
    // expected length.
    ASSERT_EQ(result.samples.size(), expected.size());
    double peak = 0, worst = 0;
    for (std::size_t k = 0; k < expected.size(); ++k) {
        peak = std::max(peak, std::abs(double(expected[k])));
        worst = std::max(worst, std::abs(double(expected[k]) - result.samples[k]));
    }
    // Shows that the reference is no near-silence, so that the relative tolerance below is
    // measured against a real signal.
    EXPECT_GT(peak, 0.01);
    EXPECT_LT(worst, 0.02 * peak);
}

// Two failures at different moments: a refused placement while the bucket loads, and unusable
// audio after the decoder has already run. Both must end in the base chain's audio, one warning
// and folding off for good.
TEST_F(KokoroAneV3DecodeTest, AFailingFoldedGeneratorIsSwitchedOffOnceAndThePassEndsOnTheBaseChain) {
    Set::Options options;
    options.foldBuckets = {120, 140};
    options.foldVariant = testing::kokoro::FoldVariant::overflowOnMarkedStyle;
    const auto set = write(options);
    auto marked = Set::style(3);
    // The overflow variant reacts to this style entry, so the same model set serves the other case
    // unharmed with an ordinary style.
    marked[Set::kMarkedTimbre] = 100;

    KokoroAneV3ReleasePipeline::Hooks refusing;
    refusing.gateSystem = KokoroAneV3FoldedGenerator::GateSystem{};
    // The gate looks at compute plans only on a system that reports placement; the plan function
    // then throws, which the gate turns into a refusal.
    refusing.gateSystem->reportsPlacement = true;
    refusing.gateSystem->plans = [](const fs::path&, const cm::MLModelConfiguration&)
        -> KokoroAneV3FoldedGenerator::ComputePlan { throw std::runtime_error("no plan here"); };

    struct Case {
        const char* name;
        KokoroAneV3ReleasePipeline::Hooks hooks;
        std::vector<float> style;
        const char* cause;
    };
    for (const auto& c : std::vector<Case>{{"placement refused", refusing, Set::style(3), "has no compute plan"},
                                           {"infinite audio", {}, marked, "Folded generator audio is not finite"}}) {
        testing::LogCapture log;
        const auto pipeline = make(set, KokoroAneComputeUnits::cpuOnly(), Precision::automatic, set.fold, c.hooks);
        // The second round runs with folding already off: it must sound the same and add no
        // warning.
        for (int round = 0; round < 2; ++round) {
            const auto result = pass(*pipeline, kIds, c.style);
            EXPECT_FALSE(result.usedFastVocoder) << c.name;
            EXPECT_EQ(spelledIds(result.samples), expectedIds(kIds, result.durations)) << c.name;
            // 0.5 is the base chain's loudness, so the audio did not come from the generator that
            // failed.
            EXPECT_NEAR(toneAmplitude(result.samples, 0, 2), 0.5, 0.03) << c.name;
        }
        EXPECT_EQ(log.count("WARN KokoroAneV3Pipeline: ANE-v3 folded generator disabled: KokoroGeneratorFold_120 failed ("),
                  1u)
            << c.name;
        EXPECT_EQ(log.count(c.cause), 1u) << c.name;
        EXPECT_EQ(log.count("); this and later requests run the base Noise/Vocoder/Tail chain"), 1u);
        EXPECT_FALSE(pipeline->isFoldedGeneratorActive());
        // With folding off no bucket is offered, so later passes go to the base chain without
        // loading a decoder.
        EXPECT_TRUE(pipeline->decoderBuckets().empty());
    }
}

// Checks the limit from both sides, 639 and 640 frames, and the two settings that override it: a
// vocoder on the GPU and a fixed precision.
TEST_F(KokoroAneV3DecodeTest, TheFloat32VocoderTakesLongPassesOnTheCpuOnly) {
    const auto set = write();
    // One slot alone is on the GPU, the vocoder's, so this case differs from "640 frames" just in
    // where that model runs.
    const KokoroAneComputeUnits gpuVocoder(Units::cpuOnly, Units::cpuOnly, Units::cpuOnly, Units::cpuOnly,
                                           Units::cpuOnly, Units::cpuAndGPU, Units::cpuOnly);
    struct Case {
        const char* name;
        KokoroAneComputeUnits units;
        Precision precision;
        std::vector<std::int32_t> ids;
        float shift;
        Precision ran;
        double amplitude;
    };
    // 639 frames: 319 + 320; 640: 320 + 320.
    const std::vector<Case> cases{
        {"639 frames", KokoroAneComputeUnits::cpuOnly(), Precision::automatic, {0, 5}, 319, Precision::float16, 0.5},
        {"640 frames", KokoroAneComputeUnits::cpuOnly(), Precision::automatic, {0, 0}, 320, Precision::float32, 0.25},
        {"640 frames on the GPU", gpuVocoder, Precision::automatic, {0, 0}, 320, Precision::float16, 0.5},
        {"fixed float32", KokoroAneComputeUnits::cpuOnly(), Precision::float32, {0, 0}, 1, Precision::float32, 0.25},
    };
    for (const auto& c : cases) {
        testing::LogCapture log;
        const auto pipeline = make(set, c.units, c.precision);
        for (int round = 0; round < 2; ++round) {
            const auto result = pass(*pipeline, c.ids, Set::style(c.shift));
            EXPECT_EQ(result.vocoderPrecision, c.ran) << c.name;
            // The vocoders of the model set differ in loudness, 0.5 for float16 and 0.25 for
            // float32, so this proves which one ran instead of relying on the reported precision.
            EXPECT_NEAR(toneAmplitude(result.samples, 1, 0), c.amplitude, 0.02) << c.name;
            // Only the automatic setting loads the float32 vocoder during a pass, and only the
            // first time. A fixed float32 has it from construction, so even its first round shows
            // no load.
            const bool loads = c.ran == Precision::float32 && c.precision == Precision::automatic && round == 0;
            EXPECT_EQ(result.stageMilliseconds.contains("VocoderLoad"), loads) << c.name << " round " << round;
        }
        const bool logged = c.ran == Precision::float32 && c.precision == Precision::automatic;
        EXPECT_EQ(log.count("INFO KokoroAneV3Pipeline: Loaded KokoroVocoder_v2 (fp32) in "), logged ? 1u : 0u) << c.name;
        EXPECT_EQ(log.count(" ms for a 640-frame pass: from 640 acoustic frames the fp16 Vocoder corrupts the opening "
                            "on the Core ML CPU path"),
                  logged ? 1u : 0u);
    }
}

// Memory: a pipeline holds its stage models, the buckets passes took (not every bucket of the
// release) and, on the CPU, one float32 vocoder at most however many long passes ran.
TEST_F(KokoroAneV3DecodeTest, OnlyTheBucketsPassesTookAndOneFloat32VocoderStayLoaded) {
    // 240 is on offer in both bucket lists although no pass here needs it, so loading every bucket
    // up front would be noticed.
    Set::Options options;
    options.albertBuckets = {32};
    options.decoderBuckets = {120, 140, 240};
    options.foldBuckets = {120, 140, 240};
    const auto set = write(options);
    const std::vector<std::string> stages{"KokoroAlbert_32", "KokoroNoise_v2", "KokoroPostAlbert",
                                          "KokoroProsody_v2", "KokoroTail_v2"};
    // Adds the stage models common to every case and sorts, because the result is compared as a
    // whole with loadedModels().
    const auto with = [&](std::vector<std::string> extra) {
        extra.insert(extra.end(), stages.begin(), stages.end());
        std::sort(extra.begin(), extra.end());
        return extra;
    };
    const std::vector<std::int32_t> two{0, 0}, four{0, 0, 0, 0}, mixed{0, 5};
    struct Pass {
        const std::vector<std::int32_t>* ids;
        float shift;
    };
    // 100, 100 and 128 frames: buckets 120 and 140, never 240.
    const std::vector<Pass> short_{{&four, 25}, {&four, 25}, {&four, 32}};
    // 640, 639, 640 and 700 frames.
    const std::vector<Pass> long_{{&two, 320}, {&mixed, 319}, {&two, 320}, {&two, 350}};
    struct Case {
        const char* name;
        KokoroAneComputeUnits units;
        Precision precision;
        bool fold;
        std::vector<Pass> passes;
        std::vector<std::string> constructed, loaded;
    };
    const std::vector<Case> cases{
        {"source generator", KokoroAneComputeUnits::cpuAndGpu(), Precision::automatic, false, short_,
         with({"KokoroVocoder", "KokoroSourceGenerator"}),
         with({"KokoroVocoder", "KokoroSourceGenerator", "KokoroDecoderPre_120", "KokoroDecoderPre_140"})},
        {"folded", KokoroAneComputeUnits::cpuOnly(), Precision::automatic, true, short_, with({"KokoroVocoder"}),
         with({"KokoroVocoder", "KokoroDecoderPre_120", "KokoroDecoderPre_140", "KokoroGeneratorFold_120",
               "KokoroGeneratorFold_140"})},
        {"long passes on the base chain", KokoroAneComputeUnits::cpuOnly(), Precision::automatic, false, long_,
         with({"KokoroVocoder"}), with({"KokoroVocoder", "KokoroVocoder_v2"})},
        {"float32 asked for", KokoroAneComputeUnits::cpuOnly(), Precision::float32, false, long_,
         with({"KokoroVocoder_v2"}), with({"KokoroVocoder_v2"})},
    };
    for (const auto& c : cases) {
        const auto pipeline = make(set, c.units, c.precision, c.fold ? std::optional(set.fold) : std::nullopt);
        // Exact equality right after construction: a bucket or a second vocoder loaded too early
        // would already fail here.
        EXPECT_EQ(pipeline->loadedModels(), c.constructed) << c.name << ": construction loads no bucket";
        // The bucket routes decode every pass through a bucket, the others none.
        const bool buckets = std::any_of(c.loaded.begin(), c.loaded.end(),
                                         [](const std::string& n) { return n.starts_with("KokoroDecoderPre_"); });
        for (const auto& p : c.passes) {
            const auto result = pass(*pipeline, *p.ids, Set::style(p.shift));
            // Makes sure that the passes took the intended route; otherwise the list of models
            // below would prove little.
            EXPECT_EQ(result.usedFastVocoder, buckets) << c.name;
        }
        // The long passes need float32 three times, at 640, 640 and 700 frames, yet
        // KokoroVocoder_v2 appears once. In the short cases the repeated 100-frame pass adds
        // nothing, and 128 frames bring in bucket 140.
        EXPECT_EQ(pipeline->loadedModels(), c.loaded) << c.name;
    }
}

// Covers the generator's possible outputs and input layouts. The weights are tried as rows without
// ref_s and as columns with it, so the case with both shows that the ref_s layout does not lose
// the weight inputs.
TEST_F(KokoroAneV3DecodeTest, SourceGeneratorLayoutsAndOutputs) {
    using Output = Set::GeneratorOutput;
    using Weights = Set::GeneratorWeights;
    struct Case {
        const char* name;
        Output output;
        bool refS;
        Weights weights;
        double amplitude;
    };
    // The amplitude gives away the path: 0.5 for x_pre through the Tail model, 1.0 for direct
    // audio. A model that offers both must therefore come out at 1.0.
    const std::vector<Case> cases{
        {"waveform", Output::waveform, false, Weights::none, 1.0},
        {"x_pre through the tail", Output::xPre, false, Weights::none, 0.5},
        {"audio and x_pre", Output::audioAndXPre, false, Weights::none, 1.0},
        {"ref_s", Output::audio, true, Weights::none, 1.0},
        {"weight rows", Output::audio, false, Weights::rows, 1.0},
        {"weight columns", Output::audio, true, Weights::columns, 1.0},
    };
    for (const auto& c : cases) {
        Set::Options options;
        options.albertBuckets = {32};
        options.decoderBuckets = {120};
        options.generatorOutput = c.output;
        options.generatorRefS = c.refS;
        options.generatorWeights = c.weights;
        const auto pipeline = make(write(options), KokoroAneComputeUnits::cpuAndGpu());
        const auto result = pass(*pipeline, kIds, Set::style(3));
        EXPECT_TRUE(result.usedFastVocoder) << c.name;
        EXPECT_EQ(spelledIds(result.samples), expectedIds(kIds, result.durations)) << c.name;
        EXPECT_NEAR(toneAmplitude(result.samples, 4, 6), c.amplitude, 0.03) << c.name;
        // The Tail model must be skipped whenever the generator returns audio, also when x_pre
        // lies beside it.
        EXPECT_EQ(result.stageMilliseconds.contains("Tail"), c.output == Output::xPre) << c.name;
        EXPECT_TRUE(result.stageMilliseconds.contains("SourceGenerator")) << c.name;
    }
}

TEST_F(KokoroAneV3DecodeTest, ResizeTimeCropsPadsAndRefusesOtherArrays) {
    const std::vector<std::int64_t> shape{1, 2, 3};
    const std::vector<float> values{1, 2, 3, 4, 5, 6};
    const auto array = KokoroAneV3Arrays::float16Array(shape, values);
    // Cropping works per channel: {1, 2, 3} and {4, 5, 6} each lose their last value, not the flat
    // list its last two.
    EXPECT_EQ(KokoroAneV3Arrays::readFloats(*Pipeline::resizeTime(*array, 2)), std::vector<float>({1, 2, 4, 5}));
    const auto padded = Pipeline::resizeTime(*array, 5);
    EXPECT_EQ(padded->shape(), std::vector<std::int64_t>({1, 2, 5}));
    // The zeros follow each channel, so the second one now starts at index 5 instead of 3.
    EXPECT_EQ(KokoroAneV3Arrays::readFloats(*padded), std::vector<float>({1, 2, 3, 0, 0, 4, 5, 6, 0, 0}));
    const auto row = KokoroAneV3Arrays::float16Array(std::vector<std::int64_t>{1, 3}, std::vector<float>{7, 8, 9});
    EXPECT_EQ(KokoroAneV3Arrays::readFloats(*Pipeline::resizeTime(*row, 4)), std::vector<float>({7, 8, 9, 0}));

    const std::vector<float> four(4, 1.0f);
    // Wrong element type, too few dimensions, too many, and a first dimension other than 1. The
    // requested length of 3 is valid, so the array itself has to be the cause.
    const std::vector<std::pair<const char*, std::shared_ptr<cm::MLMultiArray>>> bad{
        {"float32", KokoroAneV3Arrays::float32Array(std::vector<std::int64_t>{1, 4}, four)},
        {"rank 1", KokoroAneV3Arrays::float16Array(std::vector<std::int64_t>{4}, four)},
        {"rank 4", KokoroAneV3Arrays::float16Array(std::vector<std::int64_t>{1, 1, 1, 4}, four)},
        {"first dimension 2", KokoroAneV3Arrays::float16Array(std::vector<std::int64_t>{2, 2}, four)},
    };
    for (const auto& [name, input] : bad)
        EXPECT_EQ(error([&] { Pipeline::resizeTime(*input, 3); }), "Invalid resize shape") << name;
    // The row is a valid input, as the crop and pad checks show, so here the length alone is
    // refused.
    EXPECT_EQ(error([&] { Pipeline::resizeTime(*row, 0); }), "Invalid resize shape");
}

// A record is damaged in one field at a time and must be refused with a message that names the
// disagreement, before any model sees it.
TEST_F(KokoroAneV3DecodeTest, EncodedRecordsThatDisagreeAreRefusedByName) {
    const auto pipeline = make(write());
    const auto good = pipeline->encode(kIds, Set::style(3), 1, {}, {});
    // A reference into `good`, which therefore has to stay alive; the copies made from it below
    // are what gets damaged.
    const auto& e = Pipeline::encoding(good);
    struct Case {
        const char* name;
        std::function<void(Pipeline::Encoding&)> damage;
        const char* message;
    };
    // One more frame also breaks the asr size, yet the message must be the one about durations, so
    // that check comes first. The f0 rate case corrects f0Shape to the 23 values it now has, which
    // gets it past the shape check and leaves 23 against 2 x 11 as the fault.
    const std::vector<Case> cases{
        {"asr", [](auto& r) { r.asr.pop_back(); }, "Encoded asr does not hold asrChannels x acousticFrames values"},
        {"voice", [](auto& r) { r.voice.resize(127); }, "Encoded voice holds fewer than 128 values"},
        {"frames", [](auto& r) { r.acousticFrames += 1; }, "Encoded acousticFrames does not match its durations"},
        {"f0 shape", [](auto& r) { r.f0Shape = {1, 3}; }, "Encoded f0 does not match f0Shape"},
        {"f0 rate", [](auto& r) { r.f0.push_back(0); r.f0Shape = {1, static_cast<std::int64_t>(r.f0.size())}; },
         "Encoded f0 is not 2 x acousticFrames long"},
        {"noise", [](auto& r) { r.noise.pop_back(); }, "Encoded noise does not match noiseShape"},
    };
    for (const auto& c : cases) {
        // A new copy for each case keeps the damage of one from reaching the next.
        auto damaged = std::make_shared<Pipeline::Encoding>(e);
        c.damage(*damaged);
        const KokoroAneV3Pipeline::Encoded encoded{good.inputIds, damaged};
        EXPECT_EQ(error([&] { pipeline->decode(encoded, {}); }), c.message) << c.name;
    }
    // Decodes the untouched record on the same pipeline, so a refusal that left a lock held or a
    // buffer broken would show here.
    EXPECT_EQ(pipeline->decode(good, {}).samples.size(), 600u * 11) << "the pipeline stays usable";

    // A Prosody answering at another rate than two values per frame never reaches a model.
    Set::Options wrongRate;
    // One surplus value breaks the rule of two per frame, this time in what the model answers and
    // not in a record changed by hand.
    wrongRate.extraCurveValues = 1;
    const auto skewed = make(write(wrongRate));
    EXPECT_EQ(error([&] { pass(*skewed, kIds, Set::style(3)); }), "Encoded f0 is not 2 x acousticFrames long");
}

}  // namespace
}  // namespace aurelon
