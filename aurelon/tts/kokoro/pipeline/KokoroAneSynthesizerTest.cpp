#include "aurelon/tts/kokoro/pipeline/KokoroAneSynthesizer.h"

#include <cmath>
#include <limits>
#include <string>

#include "aurelon/tts/kokoro/pipeline/KokoroAneArrays.h"
#include "aurelon/tts/kokoro/pipeline/KokoroAneSynthesizerTestSupport.h"
#include "platform/dispatch/TaskGroup.h"
#include "testing/coreml/MilText.h"

namespace aurelon {
namespace {

using platform::dispatch::CancellationError;
using Ids = std::vector<std::int32_t>;
using Precision = KokoroAneVocoderPrecision;

class KokoroAneSynthesizerTest : public KokoroAneChainTestBase {};

// The level of each part of each frame (audio × 1000, rounded): parts 0 and 1 carry the id through
// asr and through F0, part 2 carries N − 1.
std::vector<std::array<int, 3>> frameLevels(const std::vector<float>& samples) {
    std::vector<std::array<int, 3>> levels;
    for (std::size_t start = 0; start + tk::kSamplesPerFrame <= samples.size(); start += tk::kSamplesPerFrame) {
        std::array<int, 3> frame{};
        for (std::size_t part = 0; part < 3; ++part) {
            const std::size_t first = start + part * tk::kSamplesPerPart;
            const float level = samples[first];
            for (std::size_t k = first; k < first + tk::kSamplesPerPart; ++k)
                EXPECT_EQ(samples[k], level) << "sample " << k;
            frame[part] = static_cast<int>(std::lround(level * 1000));
        }
        levels.push_back(frame);
    }
    return levels;
}

// The ids repeated by their durations, each frame's three parts as given by `part`.
std::vector<std::array<int, 3>> spelled(const Ids& ids, const Ids& durations,
                                        const std::function<std::array<int, 3>(int id, int frame)>& part) {
    std::vector<std::array<int, 3>> levels;
    for (std::size_t k = 0; k < ids.size(); ++k)
        for (int f = 0; f < durations[k]; ++f) levels.push_back(part(ids[k], static_cast<int>(levels.size())));
    return levels;
}

std::array<int, 3> voiced(int id, int) {
    return {id, id, 0};
}

TEST_F(KokoroAneSynthesizerTest, TheAudioSpellsTheIdsForTheirDurations) {
    loadStages(withDurations({{43, 0.4f}, {61, 1.5f}, {5, 2.5f}}));
    const Ids ids{0, 43, 61, 5, 0};
    const auto result = run(ids);
    const Ids durations{2, 1, 2, 3, 2};
    EXPECT_EQ(result.predictedDurations, durations);
    EXPECT_EQ(result.acousticFrames, 10);
    EXPECT_EQ(result.encoderTokens, 5);
    EXPECT_EQ(result.inputIds, ids);
    EXPECT_EQ(result.sampleRate, 24000);
    EXPECT_FALSE(result.usedFastVocoder);
    EXPECT_EQ(result.normalizedText, std::nullopt);
    EXPECT_EQ(result.phonemes, "");
    ASSERT_EQ(result.samples.size(), 10u * tk::kSamplesPerFrame);
    EXPECT_EQ(frameLevels(result.samples), spelled(ids, durations, voiced));
    EXPECT_EQ(store->lastVocoderPrecision(), Precision::float16);

    // One millisecond per reading: six predictions and the alignment take one each, the vocoder one
    // more for obtaining its model.
    const KokoroAneStageTimings& t = result.timings;
    EXPECT_EQ((std::vector<double>{t.albert, t.postAlbert, t.alignment, t.prosody, t.noise, t.vocoder, t.tail}),
              (std::vector<double>{1, 1, 1, 1, 1, 2, 1}));
    EXPECT_EQ(t.nativeSource + t.decoder + t.generator, 0);
    EXPECT_EQ(t.totalMs(), 8);
    EXPECT_EQ(chainClock.readings(), 16);
}

// Speed divides what PostAlbert predicts (the chain passes it on and never scales itself); the
// scripted stage also scales by style_s[0], so a wrong style row shows.
TEST_F(KokoroAneSynthesizerTest, SpeedReachesPostAlbertOnly) {
    loadStages(withDurations({{43, 3}, {61, 6}}));
    const struct {
        float speed, style0;
        Ids durations;
    } cases[] = {{1, 1, {2, 3, 6, 2}}, {2, 1, {1, 2, 3, 1}}, {0.5f, 1, {4, 6, 12, 4}}, {1, 0.5f, {1, 2, 3, 1}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.speed) + " " + std::to_string(c.style0));
        styleS[0] = c.style0;
        const auto result = run({0, 43, 61, 0}, {}, c.speed);
        EXPECT_EQ(result.predictedDurations, c.durations);
        EXPECT_EQ(frameLevels(result.samples), spelled({0, 43, 61, 0}, c.durations, voiced));
    }
}

// PostAlbert reads the speed as a half: one it cannot hold would turn into infinity or 0 there and come
// back as durations of one frame or as non-finite ones blamed on the runtime. The ends of the half
// range still reach the model (65504 shrinks every duration to one frame, 2^-24 stretches them past
// the frame cap).
TEST_F(KokoroAneSynthesizerTest, ASpeedOutsideTheHalfRangeFailsBeforeAnyModel) {
    loadStages(withDurations({{43, 3}, {61, 6}}));
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        float speed;
        const char* shown;
    } refused[] = {{1e6f, "1e+06"}, {65536, "65536"}, {1e-9f, "1e-09"}, {0x1p-25f, "2.9802322e-08"},
                   {0, "0"},        {-1, "-1"},       {inf, "inf"},     {std::nanf(""), "nan"}};
    for (const auto& c : refused) {
        SCOPED_TRACE(c.shown);
        chainClock.reset();
        const auto error = kokoroError([&] { run({0, 43, 61, 0}, {}, c.speed); });
        if (!error) continue;
        EXPECT_EQ(error->kind(), KokoroAneError::Kind::inputProcessingFailed);
        EXPECT_EQ(error->text(),
                  std::string(
                      "Speed must be a finite number from 2^-24 to 65504 (the half-precision range), got ") +
                      c.shown);
        EXPECT_EQ(chainClock.readings(), 0) << "a model ran";
    }

    EXPECT_EQ(run({0, 43, 61, 0}, {}, 65504).predictedDurations, (Ids{1, 1, 1, 1}));
    const auto error = kokoroError([&] { run({0, 43, 61, 0}, {}, 0x1p-24f); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), KokoroAneError::Kind::acousticFramesExceedCap);
    EXPECT_EQ(error->count(), 8000);

    // The style rows are still checked first.
    styleS.resize(256, 1);
    EXPECT_EQ(kokoroError([&] { run({0, 1}, {}, 1e6f); })->kind(), KokoroAneError::Kind::invalidVoicePack);
}

// Durations round half away from zero into 1 ... 2,000; 2,000 frames pass, 2,001 do not, and the
// vocoder turns float32 at 640 frames on this route.
TEST_F(KokoroAneSynthesizerTest, DurationsAreRoundedClampedAndCapped) {
    loadStages(withDurations({{7, 2000.6f}, {8, 0.4f}, {9, 639}, {10, 640}, {11, 0.0f}, {12, 1.5f}}));
    const struct {
        Ids ids;
        Ids durations;
        Precision vocoder;
    } cases[] = {
        {{7}, {2000}, Precision::float32},
        {{9}, {639}, Precision::float16},
        {{10}, {640}, Precision::float32},
        {{8, 11, 12, 0}, {1, 1, 2, 2}, Precision::float16},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ids.front());
        const auto result = run(c.ids);
        EXPECT_EQ(result.predictedDurations, c.durations);
        EXPECT_EQ(store->lastVocoderPrecision(), c.vocoder);
        EXPECT_EQ(frameLevels(result.samples), spelled(c.ids, c.durations, voiced));
    }
    const auto error = kokoroError([&] { run({7, 8}); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), KokoroAneError::Kind::acousticFramesExceedCap);
    EXPECT_EQ(error->count(), 2001);
    EXPECT_EQ(error->cap(), 2000);
}

TEST_F(KokoroAneSynthesizerTest, ANonFiniteDurationAnywhereFails) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    loadStages(withDurations({{20, nan}, {21, inf}, {22, -inf}}));
    for (const Ids& ids : {Ids{20, 1, 1}, Ids{1, 1, 21}, Ids{1, 22, 1}}) {
        const auto error = kokoroError([&] { run(ids); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), KokoroAneError::Kind::nonFiniteModelOutput);
        EXPECT_EQ(error->text(), "postAlbert");
        EXPECT_EQ(error->output(), "duration");
    }
}

// A pause span lengthens its token; inside the silenced range F0 is 0 (both id parts silent) and N
// holds the silence level, the framing tokens' N of 1 (the N part silent too, where N is 1 + the id
// elsewhere).
TEST_F(KokoroAneSynthesizerTest, PauseFramesAreSilent) {
    tk::ModelSetOptions options;
    options.stageOptions.nFollowsIds = true;
    loadStages(options);
    const Ids ids{0, 43, 4, 61, 0};
    const std::vector<KokoroAnePauses::Span> pauses{{{2, 3}, 6, {1, 2}}};
    const auto result = run(ids, pauses);
    const Ids durations{2, 2, 6, 2, 2};
    EXPECT_EQ(result.predictedDurations, durations);
    EXPECT_EQ(result.acousticFrames, 14);
    // The pause lasts frames 4 ..< 10; one frame at each edge keeps its voice.
    EXPECT_EQ(frameLevels(result.samples), spelled(ids, durations, [](int id, int frame) {
                  return frame >= 5 && frame < 9 ? std::array<int, 3>{0, 0, 0} : std::array<int, 3>{id, id, id};
              }));

    // Pause frames count against the cap: 1,996 + 2 frames are fine, a 5-frame pause makes 2,001.
    loadStages(withDurations({{30, 1996}}));
    EXPECT_EQ(run({30, 4}).acousticFrames, 1998);
    const auto error = kokoroError([&] { run({30, 4}, {{{1, 2}, 5, {0, 1}}}); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), KokoroAneError::Kind::acousticFramesExceedCap);
    EXPECT_EQ(error->count(), 2001);
}

// A chunk after a longer one runs in the array blocks that one left, and sounds as it does in fresh
// ones.
TEST_F(KokoroAneSynthesizerTest, AChunkAfterALongerOneSoundsAsInFreshArrays) {
    loadStages(withDurations({{30, 600}, {43, 200}, {61, 150}}));
    const Ids longer{0, 30, 0};
    const Ids shorter{0, 43, 61, 43, 0};
    KokoroAneArrays::releaseCachedMemory();
    const auto fresh = run(shorter);
    KokoroAneArrays::releaseCachedMemory();
    EXPECT_EQ(run(longer).acousticFrames, 604);
    const std::size_t kept = KokoroAneArrays::cachedBytes();
    EXPECT_GT(kept, 0u);
    const auto reused = run(shorter);
    // Nothing new was mapped: the shorter chunk's large arrays all took the longer one's blocks.
    EXPECT_EQ(KokoroAneArrays::cachedBytes(), kept);
    EXPECT_EQ(reused.acousticFrames, 554);
    EXPECT_EQ(reused.samples, fresh.samples);
    EXPECT_EQ(frameLevels(reused.samples), spelled(shorter, {2, 200, 150, 200, 2}, voiced));
    KokoroAneArrays::releaseCachedMemory();
}

TEST_F(KokoroAneSynthesizerTest, MissingOutputsAndBrokenCurvesNameTheirStage) {
    const struct {
        std::string bundle, output, stage;
    } missing[] = {
        {"KokoroPostAlbert.mlmodelc", "duration", "postAlbert"},
        {"KokoroPostAlbert.mlmodelc", "t_en", "postAlbert"},
        {"KokoroProsody_v2.mlmodelc", "N", "prosody"},
        {"KokoroNoise_v2.mlmodelc", "x_source_1", "noise"},
    };
    for (const auto& c : missing) {
        SCOPED_TRACE(c.output);
        tk::ModelSetOptions options;
        options.stages.emplace(c.bundle, tk::withoutOutput(tk::defaultStage(c.bundle), c.output));
        loadStages(options);
        const auto error = kokoroError([&] { run({0, 43, 0}); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->kind(), KokoroAneError::Kind::unexpectedOutputShape);
        EXPECT_EQ(error->text(), c.stage);
        EXPECT_EQ(error->expected(), "MLMultiArray for '" + c.output + "'");
        EXPECT_EQ(error->got(), "nil");
    }

    // F0 one value longer than two per frame: the pause silencing refuses it, and without pauses the
    // vocoder's prediction fails, wrapped with its stage and the runtime's message.
    tk::ModelSetOptions options;
    options.stageOptions.extraCurveValues = 1;
    loadStages(options);
    auto error = kokoroError([&] { run({0, 43, 4, 0}, {{{2, 3}, 4, {1, 2}}}); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), KokoroAneError::Kind::unexpectedOutputShape);
    EXPECT_EQ(error->text(), "prosody");
    error = kokoroError([&] { run({0, 43, 4, 0}); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), KokoroAneError::Kind::predictionFailed);
    EXPECT_EQ(error->text(), "vocoder");
    ASSERT_TRUE(error->underlying());
    EXPECT_NE(std::string(error->what()).find("reshape"), std::string::npos) << error->what();
}

// A duration table of another length than the ids is refused before the pauses would place spans
// by it.
TEST_F(KokoroAneSynthesizerTest, ADurationTableOfAnotherLengthIsRefused) {
    namespace mil = testing::mil;
    tk::Stage post = tk::defaultStage("KokoroPostAlbert.mlmodelc");
    const std::string statement = mil::let("tensor<fp32, [1, ?]>", "duration", "mul(x = paced, y = style32)");
    const auto at = post.body.find(statement);
    ASSERT_NE(at, std::string::npos);
    post.body.replace(at, statement.size(),
                      mil::let("tensor<fp32, [1, ?]>", "scaled", "mul(x = paced, y = style32)") +
                          mil::let("tensor<fp32, [1, 1]>", "first",
                                   "slice_by_index(x = scaled, begin = " + mil::ints({0, 0}) +
                                       ", end = " + mil::ints({1, 1}) + ")") +
                          mil::let("tensor<fp32, [1, ?]>", "duration",
                                   "concat(values = (scaled, first), axis = int32(1), interleave = bool(false))"));
    tk::ModelSetOptions options;
    options.stages.emplace(post.bundleName, post);
    loadStages(options);
    const auto error = kokoroError([&] { run({0, 43, 4, 0}, {{{2, 3}, 6, {1, 2}}}); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), KokoroAneError::Kind::unexpectedOutputShape);
    EXPECT_EQ(error->text(), "postAlbert");
    EXPECT_EQ(error->expected(), "4 values for 'duration'");
    EXPECT_EQ(error->got(), "5");
}

// The style rows are checked before anything else: an unloaded store is never asked.
TEST_F(KokoroAneSynthesizerTest, StyleRowsAreCheckedBeforeAnyModelIsAsked) {
    store = makeStore();
    auto error = kokoroError([&] {
        KokoroAneSynthesizer::synthesize(Ids{0, 1}, std::vector<float>(256, 1), styleTimbre, 1, *store);
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), KokoroAneError::Kind::invalidVoicePack);
    EXPECT_STREQ(error->what(), "KokoroAne voice pack is invalid: style_s must be length 128, got 256");
    error = kokoroError([&] {
        KokoroAneSynthesizer::synthesize(Ids{0, 1}, styleS, std::vector<float>(127, 1), 1, *store);
    });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->text(), "style_timbre must be length 128, got 127");
    expectNotLoaded([&] { KokoroAneSynthesizer::synthesize(Ids{0, 1}, styleS, styleTimbre, 1, *store); },
                    "KokoroAlbert.mlmodelc");
}

// The store loses its models while the alignment runs: Albert, PostAlbert and the alignment ran,
// Prosody finds no model.
TEST_F(KokoroAneSynthesizerTest, AMissingProsodyModelFailsAfterThreeStages) {
    loadStages();
    chainClock.actAt = 6;
    chainClock.action = [&] { store->cleanup(); };
    expectNotLoaded([&] { run({0, 43, 0}); }, "KokoroProsody_v2.mlmodelc");
    EXPECT_EQ(chainClock.readings(), 6);
}

// A stop requested at a reading is seen at the next check; nothing is measured after it. Reading 0:
// stopped before the call.
TEST_F(KokoroAneSynthesizerTest, CancellationStopsAtEachCheck) {
    loadStages();
    // After the style checks, Albert, the d and t_en copies, the alignment, Prosody, Noise, the vocoder.
    for (const int reading : {0, 2, 4, 6, 8, 10, 14}) {
        SCOPED_TRACE(reading);
        chainClock.reset();
        chainClock.stopAt = reading;
        if (reading == 0) chainClock.stopSource.request_stop();
        EXPECT_THROW(run({0, 43, 0}), CancellationError);
        EXPECT_EQ(chainClock.readings(), reading);
    }
}

// A prediction that fails once the stop was requested ends as the cancellation, not as its failure.
TEST_F(KokoroAneSynthesizerTest, AFailingPredictionOfACancelledRunIsTheCancellation) {
    tk::ModelSetOptions options;
    options.stageOptions.extraCurveValues = 1;
    loadStages(options);
    chainClock.stopAt = 13;  // as the vocoder's prediction starts
    EXPECT_THROW(run({0, 43, 0}), CancellationError);
}

// Run on its own with AURELON_KOKORO_INPUT_ALLOCATION=guard (a ctest entry of its own): every input
// ends at a page without access, so a stage reading past one faults.
TEST_F(KokoroAneSynthesizerTest, GuardPagesBehindEveryInput) {
    loadStages(withDurations({{43, 3}, {61, 700}}));
    const Ids ids{0, 43, 4, 61, 0};
    const auto result = run(ids, {{{2, 3}, 7, {1, 2}}});
    EXPECT_EQ(result.acousticFrames, 2 + 3 + 7 + 700 + 2);
    EXPECT_EQ(frameLevels(result.samples).front(), (std::array<int, 3>{0, 0, 0}));
    EXPECT_EQ(frameLevels(result.samples)[2], (std::array<int, 3>{43, 43, 0}));
    EXPECT_EQ(frameLevels(result.samples)[13], (std::array<int, 3>{61, 61, 0}));
}

}  // namespace
}  // namespace aurelon
