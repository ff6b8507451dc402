/*
 * Checks the transcription manager against small scripted Core ML model sets, whose outputs reveal
 * what each window was given, so expected values can be worked out by hand. A test makes a
 * waveform, loads a model set into a manager, and compares the stitched states, token ids, words
 * or error messages with numbers derived from the window plan. The scripted sets live in one
 * temporary folder shared by the suite, and a set has to be written there before it is loaded.
 * Window planning, normalisation, word assembly and the result types are checked on plain values,
 * with no prediction run.
 */
#include "aurelon/asr/nemotron_transcribe_lite/NemotronTranscribeLiteManager.h"

#include <cmath>

#include <gtest/gtest.h>

#include "aurelon/asr/nemotron_transcribe_lite/NemotronTranscribeLiteConfig.h"
#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "aurelon/shared/AudioMelSpectrogram.h"
#include "platform/accelerate/Float16.h"
#include "testing/TemporaryDirectory.h"
#include "testing/audio/WavBuilder.h"
#include "testing/coreml/BundleWriter.h"
#include "testing/coreml/MilText.h"
#include "testing/nemotron_lite/NemotronLiteModelSet.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace tl = testing::nemotron_lite;
using platform::coreml::MLComputeUnits;
using Manager = NemotronTranscribeLiteManager;

// The slow second sine moves the level between 0.5 and 1.5 times 0.3, so stretches of a long
// recording differ and a window cut at the wrong place shows. The peak stays at or below 0.45,
// which leaves room within the 16-bit range when the samples are written as a WAV. Equal counts
// give equal samples, and a shorter call is a prefix of a longer one.
std::vector<float> audio(std::size_t count) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        const float t = static_cast<float>(i);
        samples[i] = 0.3f * std::sin(0.05f * t) * (1.0f + 0.5f * std::sin(t / 8000.0f));
    }
    return samples;
}

// Gives the thrown message, or a fixed text when nothing was thrown, so a missing error fails the
// comparison with a readable difference. Anything not derived from std::exception passes through.
std::string messageOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no error";
}

// Scripted sets written once for the suite.
class NemotronTranscribeLiteManagerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir = new ::testing::TemporaryDirectory("voxtil-lite-manager");
        tl::writeModelSet(*dir / "probe");
        // The states have 616 frames per channel, more than the 600 a full window yields (4800 mel
        // frames / 8). Reading them as if channels lay 600 values apart would mix channels.
        tl::writeModelSet(*dir / "fp16", {.fp16States = true, .statesFrames = 616});
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    // Loads anew on each call, and the set must already be in the shared folder. Prediction counts
    // belong to the manager, so a test with its own manager starts from zero.
    static NemotronTranscribeLiteModels set(const std::string& name) {
        return NemotronTranscribeLiteModels::load(*dir / name, MLComputeUnits::cpuOnly);
    }
    // The normalised band-major log-mel of `samples`, computed apart from the manager.
    static std::vector<float> referenceMel(std::span<const float> samples, int& frames) {
        AudioMelSpectrogram mel(16000, 128, 512, 160, 400, 0.97f, 1, std::ldexp(1.0f, -24),
                                AudioMelSpectrogram::LogFloorMode::additive, false, tl::melWindow(),
                                tl::melFilterbank());
        // Centre padding gives one frame more than there are whole hops of 160 samples. That last
        // frame is computed but kept out of the mean and variance: 640,160 samples give 4,001
        // valid frames of 4,002. Callers need `frames`, not `valid`, as the distance between
        // bands.
        const int valid = static_cast<int>(samples.size() / 160);
        frames = valid + 1;
        const auto flat =
            mel.computeFlatTransposed(samples, 0.0f, AudioMelSpectrogram::PaddingMode::center, frames);
        return Manager::normalizePerFeature(flat.mel, frames, valid, 128);
    }
    static inline ::testing::TemporaryDirectory* dir = nullptr;
};

// Replaces the set's CTC head with one whose every id is the sum of channel 0 over all 600 input frames,
// so values left in the input past a window's frames show in its ids.
// `floatScale`: the ids are given as 32-bit floats, the sums times it.
void writeSummingCtcHead(const fs::path& set, std::optional<float> floatScale = std::nullopt) {
    namespace mil = ::testing::mil;
    const fs::path bundle = set / "coreml" / "lite_ctc_head_w48.mlmodelc";
    // The old bundle is removed first so nothing of it mixes with the new one, which takes the
    // same path. This has to happen before the set is loaded.
    fs::remove_all(bundle);
    ::testing::BundleWriter writer(bundle);
    // Summing over axes 1 and 2 without keeping them leaves shape [1], so the sum is reshaped to
    // [1, 1] before it can be tiled to 1,200 ids. The body does not read enc_len, so the model
    // cannot hide input past the window's frames.
    const std::string body =
        mil::let(mil::f32({1, 1, 600}), "first",
                 "slice_by_index(x = states, begin = " + mil::ints({0, 0, 0}) +
                     ", end = " + mil::ints({1, 1, 600}) + ")") +
        mil::let(mil::f32({1}), "total",
                 "reduce_sum(x = first, axes = " + mil::ints({1, 2}) + ", keep_dims = bool(false))") +
        mil::let(mil::f32({1, 1}), "cell", "reshape(x = total, shape = " + mil::ints({1, 1}) + ")") +
        mil::let(mil::f32({1, 1200}), "tiled", "tile(x = cell, reps = " + mil::ints({1, 1200}) + ")") +
        (floatScale
             ? mil::let(mil::f32({1, 1200}), "token_ids",
                        "mul(x = tiled, y = " + mil::fp32(*floatScale) + ")")
             : mil::let(mil::i32({1, 1200}), "token_ids", "cast(x = tiled, dtype = string(\"int32\"))"));
    writer.program(
        mil::program("tensor<fp32, [1, 1280, 600]> states, tensor<int32, [1]> enc_len", body, "token_ids"));
    writer.author("Aurelon test fixtures");
    writer.write();
}

// The distance between channels is the recording's frame count, not a window's: with 501 frames,
// channel 2 frame 0 is at 1002. There is no range check, and a frame index past the end would read
// the next channel.
float state(const Manager::EncodedStates& encoded, int channel, int frame) {
    return encoded.states[static_cast<std::size_t>(channel) * static_cast<std::size_t>(encoded.frames) +
                          static_cast<std::size_t>(frame)];
}

TEST_F(NemotronTranscribeLiteManagerTest, WindowPlansAtTheirBoundaries) {
    using W = Manager::Window;
    EXPECT_EQ(Manager::encoderWindows(2), (std::vector<W>{{0, 2, 0, 2}}));
    // 4,000 mel frames are exactly one core, so no second window is made and the context is
    // clipped to the recording at both ends.
    EXPECT_EQ(Manager::encoderWindows(4000), (std::vector<W>{{0, 4000, 0, 4000}}));
    // One frame past the core gets a window of its own. It still takes 400 frames of context on
    // the left, so the model sees 401 frames for a core of 1.
    EXPECT_EQ(Manager::encoderWindows(4001), (std::vector<W>{{0, 4000, 0, 4001}, {4000, 4001, 3600, 4001}}));
    // The middle window has context on both sides, 3600 to 8400, which fills the full 4,800
    // frames. The outer windows lose the side that lies outside the recording.
    EXPECT_EQ(Manager::encoderWindows(8800),
              (std::vector<W>{{0, 4000, 0, 4400}, {4000, 8000, 3600, 8400}, {8000, 8800, 7600, 8800}}));
    EXPECT_EQ(Manager::ctcWindows(501), (std::vector<W>{{0, 500, 0, 501}, {500, 501, 450, 501}}));
    EXPECT_TRUE(Manager::ctcWindows(0).empty());
}

// The probe models show what each window was given and where its output went.
TEST_F(NemotronTranscribeLiteManagerTest, EncoderAndCtcWindowsProvedByTheOutputs) {
    // As the checks below show, channel 0 holds the output frame's number within its window,
    // channel 2 the enc_len, channel 3 the band mean at mel frame 8 x e, and channel 1 the mean of
    // the whole input. The head's ids combine the step number with channel 0 at frame step / 2.
    Manager manager(set("probe"));
    EXPECT_THROW(
        {
            try {
                // 319 samples hold one whole hop of 160, and 320, the next case, hold two and are
                // accepted. The inner catch checks the kind, then rethrows so that the outer macro
                // still sees the type.
                manager.encode(audio(319));
            } catch (const ASRError& e) {
                EXPECT_EQ(e.kind(), ASRError::Kind::invalidAudioData);
                throw;
            }
        },
        ASRError);

    // 320 samples: V 2, one window of enc_len 1, E 1, two ids.
    const auto tiny = manager.encode(audio(320));
    // Two mel frames round up to one encoder frame: (2 + 7) / 8 = 1.
    ASSERT_EQ(tiny.frames, 1);
    EXPECT_EQ(state(tiny, 2, 0), 1.0f);
    EXPECT_EQ(state(tiny, 0, 0), 0.0f);
    EXPECT_EQ(manager.runCtcHead(tiny.states, tiny.frames), (std::vector<std::int32_t>{0, tl::kProbeStep}));
    // The refused call above is not counted, so it ended before any prediction.
    EXPECT_EQ(manager.predictionCounts().encoder, 1u);

    // 640,000 samples: one window, E 500, enc_len 500 everywhere.
    const auto single = manager.encode(audio(640000));
    // 640,000 / 160 = 4,000 mel frames, and (4000 + 7) / 8 = 500 encoder frames.
    ASSERT_EQ(single.frames, 500);
    EXPECT_EQ(manager.predictionCounts().encoder, 2u);
    for (int e : {0, 250, 499}) {
        EXPECT_EQ(state(single, 2, e), 500.0f);
        EXPECT_EQ(state(single, 0, e), static_cast<float>(e));
    }

    // 4,001 x 160 samples: windows (0, 4000, 0, 4001) and (4000, 4001, 3600, 4001).
    const auto samples = audio(4001 * 160);
    const auto two = manager.encode(samples);
    ASSERT_EQ(two.frames, 501);
    EXPECT_EQ(manager.predictionCounts().encoder, 4u);
    EXPECT_EQ(state(two, 2, 499), 501.0f);  // (4001 + 7) / 8
    EXPECT_EQ(state(two, 0, 499), 499.0f);
    EXPECT_EQ(state(two, 2, 500), 51.0f);  // (401 + 7) / 8
    // The second window's context starts at mel frame 3600, which is encoder frame 450, so
    // recording frame 500 is 500 - 450 = 50 there.
    EXPECT_EQ(state(two, 0, 500), 50.0f);  // output frame 50 of the second window
    // In this channel the probe gives channel number plus window frame, 1279 + 50, so the last
    // channel is shown to be copied from the right place too.
    EXPECT_EQ(state(two, 1279, 500), 1329.0f);

    // The mel each window saw: normalised over the whole recording, cut at the window's context.
    int F = 0;
    const auto mel = referenceMel(samples, F);
    // Mel frame `frame` averaged over the 128 bands. The bands lie F values apart, and F includes
    // the extra padded frame.
    auto bandMean = [&](int frame) {
        double sum = 0;
        for (int b = 0; b < 128; ++b) sum += mel[static_cast<std::size_t>(b) * F + frame];
        return sum / 128;
    };
    // Frame 500 checks mel frame 4000, which the second window holds at 4000 - 3600 = 400 = 8 x
    // 50. Statistics taken per window instead of over the recording would give other values here.
    for (int e : {0, 1, 250, 499, 500}) EXPECT_NEAR(state(two, 3, e), bandMean(8 * e), 1e-4) << e;
    double secondWindow = 0;
    for (int f = 3600; f < 4001; ++f) secondWindow += bandMean(f) * 128;
    // The divisor is the full input of 128 x 4800 although only 401 frames are filled, so the rest
    // must be zero. Values remaining there from the longer first window would move this mean.
    EXPECT_NEAR(state(two, 1, 500), secondWindow / (128.0 * 4800.0), 1e-5);
    double firstWindow = 0;
    for (int f = 0; f < 4001; ++f) firstWindow += bandMean(f) * 128;
    EXPECT_NEAR(state(two, 1, 0), firstWindow / (128.0 * 4800.0), 1e-5);

    // CTC windows (0, 500, 0, 501) and (500, 501, 450, 501): ids 1,000 and 1,001 from steps 100, 101.
    const auto ids = manager.runCtcHead(two.states, two.frames);
    ASSERT_EQ(ids.size(), 1002u);
    EXPECT_EQ(ids[0], 0);
    // The last id of the first window comes from step 999, which is frame 499. Frame 500 was also
    // given to that window, but only as context, so its two ids are taken from the second window.
    EXPECT_EQ(ids[999], 999 * tl::kProbeStep + 499);
    EXPECT_EQ(ids[1000], 100 * tl::kProbeStep + 50);
    EXPECT_EQ(ids[1001], 101 * tl::kProbeStep + 50);
    // One head prediction for the tiny recording and two here. The encode calls added none.
    EXPECT_EQ(manager.predictionCounts().ctcHead, 3u);
}

TEST_F(NemotronTranscribeLiteManagerTest, CtcWindowsSeeZerosPastTheirFrames) {
    // 1,001 frames: windows of 550, 551 and 51 frames; the last one is given after longer ones.
    ::testing::TemporaryDirectory tmp{"voxtil-lite-summing"};
    tl::writeModelSet(tmp / "set");
    writeSummingCtcHead(tmp / "set");
    Manager manager(NemotronTranscribeLiteModels::load(tmp / "set", MLComputeUnits::cpuOnly));
    const int frames = 1001;
    std::vector<float> states(1280 * static_cast<std::size_t>(frames), 0.0f);
    // In channel-major order the first `frames` values are channel 0. With ones only there, a
    // window's sum is the number of frames it was given.
    std::fill(states.begin(), states.begin() + frames, 1.0f);
    const auto ids = manager.runCtcHead(states, frames);
    ASSERT_EQ(ids.size(), 2002u);
    EXPECT_EQ(ids[0], 550);
    EXPECT_EQ(ids[1999], 551);
    // The core of the last window is one frame, with 50 frames of context before it. Ones
    // remaining from the window of 551 frames would raise this sum.
    EXPECT_EQ(ids[2000], 51);
    EXPECT_EQ(ids[2001], 51);
}

TEST_F(NemotronTranscribeLiteManagerTest, FloatIdsNoIdCanBeAreBlanks) {
    // A window of 51 frames sums to 51: as a float that is id 51; times 1e12 no 32-bit id, so a
    // blank (its cast was undefined and gave INT_MIN).
    for (const auto& [scale, id] :
         {std::pair{1.0f, 51}, std::pair{1e12f, NemotronTranscribeLiteConfig::blankId}}) {
        // Names the scale in a failure, since both rounds run the same check.
        SCOPED_TRACE(scale);
        ::testing::TemporaryDirectory tmp{"voxtil-lite-float-ids"};
        tl::writeModelSet(tmp / "set");
        writeSummingCtcHead(tmp / "set", scale);
        Manager manager(NemotronTranscribeLiteModels::load(tmp / "set", MLComputeUnits::cpuOnly));
        std::vector<float> states(1280 * 51, 0.0f);
        std::fill(states.begin(), states.begin() + 51, 1.0f);
        // 51 frames fit one window and give 2 x 51 ids, each the same sum. With the large scale
        // that sum is about 5.1e13, far above the 32-bit limit of about 2.1e9.
        EXPECT_EQ(manager.runCtcHead(states, 51), std::vector<std::int32_t>(102, id));
    }
}

TEST_F(NemotronTranscribeLiteManagerTest, Fp16StatesOnPaddedStridesEqualFp32States) {
    Manager fp32(set("probe"));
    Manager fp16(set("fp16"));
    // Two encoder windows, so the half-precision path is checked where outputs are joined as well
    // as within one window.
    const auto samples = audio(4001 * 160);
    const auto wide = fp32.encode(samples);
    const auto half = fp16.encode(samples);
    ASSERT_EQ(half.frames, wide.frames);
    std::size_t differences = 0;
    for (std::size_t i = 0; i < wide.states.size(); ++i) {
        // The full-precision value is rounded to half and back, because half precision cannot hold
        // every band mean. After that the two must be exactly equal, with no tolerance.
        const float rounded =
            platform::accelerate::halfBitsToFloat(platform::accelerate::floatToHalfBits(wide.states[i]));
        if (half.states[i] != rounded) ++differences;
    }
    // Counting gives one failure line instead of one for each of up to 1280 x 501 values.
    EXPECT_EQ(differences, 0u);
    // Channel 0 holds whole numbers up to 499, which half precision represents exactly, so the ids
    // built from them can match.
    EXPECT_EQ(fp16.runCtcHead(half.states, half.frames), fp32.runCtcHead(wide.states, wide.frames));
}

TEST_F(NemotronTranscribeLiteManagerTest, NormalizePerFeatureUsesTheUnbiasedVariance) {
    // Frame-major: frames (1, 10), (3, 30), (99, 99); two valid.
    const std::vector<float> input{1, 10, 3, 30, 99, 99};
    const auto out = Manager::normalizePerFeature(input, 3, 2, 2);
    // Band 0 has 1 and 3: mean 2, deviations -1 and 1, variance (1 + 1) / (2 - 1) = 2. Band 1 has
    // 10 and 30: mean 20, deviations of 10, variance 200. Dividing by 2 instead of 1 would give 1
    // and 100. The 99s are past the valid frames and must affect neither the mean nor the output.
    const double s0 = std::sqrt(2.0) + 0.00001, s1 = std::sqrt(200.0) + 0.00001;
    const std::vector<float> expected{static_cast<float>(-1 / s0),  static_cast<float>(1 / s0),  0.0f,
                                      static_cast<float>(-10 / s1), static_cast<float>(10 / s1), 0.0f};
    EXPECT_EQ(out, expected);
    // One valid frame has no spread: 0, not NaN.
    EXPECT_EQ(Manager::normalizePerFeature(input, 3, 1, 2), std::vector<float>(6, 0.0f));
    // With no valid frame there is nothing to average, and the output is still full-sized and
    // zero.
    EXPECT_EQ(Manager::normalizePerFeature(input, 3, 0, 2), std::vector<float>(6, 0.0f));
}

TEST_F(NemotronTranscribeLiteManagerTest, GreedyWordsCollapseRepeatsAndAssemblePieces) {
    // The UTF-8 bytes of the word mark "▁". It is a separate string because a hex escape takes in
    // any hex digits after it, so writing "a" or "b" directly behind \x81 would change the escape.
    const std::string m = "\xE2\x96\x81";
    // The ids are the positions 0 to 7, so 8 is the first one out of range. Entries 0 and 7 are
    // specials and give no text.
    const std::vector<std::string> vocabulary{"<unk>", m + "a", m, "he", "llo", m + m + "b", "c", "<pad>"};
    using T = Manager::TimedText;
    struct Case {
        std::string name;
        std::vector<std::int32_t> ids;
        std::vector<T> words;
    };
    // Lies outside this vocabulary, so it adds no text and only separates repeats.
    const std::int32_t blank = 23862;
    // Starts are step x 0.04 s, and skipped ids still take up their step: after three bad ids the
    // word starts at 3 x 0.04 = 0.12. A word starts at its mark, not its first letters, so "hello"
    // starts at step 1. A mark with no text before the next mark gives an empty word, which is
    // dropped, and a piece with two marks loses both.
    const Case cases[] = {
        {"repeat split by a blank", {1, 1, blank, 1}, {{0.0, "a"}, {0.12, "a"}}},
        {"repeat split by a special", {1, 0, 1}, {{0.0, "a"}, {0.08, "a"}}},
        {"mark then pieces", {blank, 2, 3, 4}, {{0.04, "hello"}}},
        {"first piece without a mark", {6, 1}, {{0.0, "c"}, {0.04, "a"}}},
        {"marks only, then a word", {2, blank, 2, 5}, {{0.12, "b"}}},
        {"out of range and negative", {-1, 8, 99999, 1}, {{0.12, "a"}}},
        {"nothing", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto words = Manager::greedyWords(c.ids, vocabulary);
        // Stops the test on a count mismatch, as the loop indexes both lists.
        ASSERT_EQ(words.size(), c.words.size());
        for (std::size_t i = 0; i < words.size(); ++i) {
            EXPECT_EQ(words[i].text, c.words[i].text);
            EXPECT_DOUBLE_EQ(words[i].start, c.words[i].start);
        }
    }
}

TEST_F(NemotronTranscribeLiteManagerTest, TranscribesSamplesAndFilesIntoTimedWords) {
    // Two seconds of audio are 200 mel frames, 25 encoder frames and so 50 steps. The scripted ids
    // must lie below step 50 to be read, and the steps around them are blank.
    std::vector<std::int32_t> script(1200, tl::kBlank);
    script[2] = 2;  // "▁" opens a word the next pieces fill
    script[3] = 400;
    script[4] = 401;
    // Steps 8 and 9 collapse into one word at 8 x 0.04 = 0.32. The blank at step 10 makes step 11
    // a second word at 0.44.
    script[8] = script[9] = 300;
    script[11] = 300;
    tl::ModelSetOptions options{.ctc = tl::CtcMode::script, .script = script};
    auto vocabulary = tl::defaultVocabulary();
    vocabulary[400] = "he";
    vocabulary[401] = "llo";
    tl::writeModelSet(*dir / "words", options, vocabulary);
    Manager manager(set("words"));
    const auto samples = audio(32000);
    const auto result = manager.transcribe(samples);
    const std::vector<NemotronTranscribeLiteWord> expected{
        {"hello", 0.08, std::nullopt}, {"w300", 0.32, std::nullopt}, {"w300", 0.44, std::nullopt}};
    EXPECT_EQ(result.words, expected);
    EXPECT_EQ(result.text(), "hello w300 w300");
    EXPECT_DOUBLE_EQ(result.durationSeconds, 2.0);
    // Set only when the diarizer runs, which plain transcription does not do.
    EXPECT_FALSE(result.timings.diarizerSeconds);
    EXPECT_GE(result.timings.totalSeconds, result.timings.encoderSeconds);

    const fs::path wav = *dir / "speech.wav";
    testing::writeWav16(wav, samples, 16000);
    // The scripted head returns the same ids for other samples, so the rounding to 16 bits in the
    // file cannot change the words.
    EXPECT_EQ(manager.transcribe(wav).text(), "hello w300 w300");
    EXPECT_ANY_THROW(manager.transcribe(*dir / "missing.wav"));
    EXPECT_EQ(manager.transcribe(samples).words, expected);  // still usable
}

TEST_F(NemotronTranscribeLiteManagerTest, WarmupRunsEachModelOnce) {
    Manager manager(set("probe"));
    manager.warmup();
    EXPECT_EQ(manager.predictionCounts().encoder, 1u);
    EXPECT_EQ(manager.predictionCounts().ctcHead, 1u);
}

TEST_F(NemotronTranscribeLiteManagerTest, StepSecondsSeparateThePredictionsFromTheOwnSteps) {
    // The widening step takes time only with half-precision states, so the full-precision set
    // could not satisfy the last check.
    Manager manager(set("fp16"));
    manager.warmup();
    const auto warm = manager.stepSeconds();
    EXPECT_GT(warm.encoderPredictions, 0.0);
    EXPECT_GT(warm.ctcHeadPredictions, 0.0);
    // An exact comparison holds because warming up adds to the prediction times alone and each of
    // the other fields is still its initial zero.
    EXPECT_EQ(warm.own(), 0.0);
    manager.transcribe(audio(16000 * 2));
    // The times accumulate over the manager's life, so the run is judged against the values read
    // after the warm-up.
    const auto after = manager.stepSeconds();
    EXPECT_GT(after.encoderPredictions, warm.encoderPredictions);
    EXPECT_GT(after.ctcHeadPredictions, warm.ctcHeadPredictions);
    for (const double own : {after.mel, after.normalization, after.windowFills, after.stateCopies,
                             after.fp16Widening, after.ctcFeeding, after.words})
        EXPECT_GT(own, 0.0);
}

TEST_F(NemotronTranscribeLiteManagerTest, MissingOrSmallOutputsFailNamingTheModel) {
    const std::string p = "ASR processing failed: ";
    struct Case {
        std::string name;
        tl::ModelSetOptions options;
        std::size_t samples;
        std::string message;
    };
    // The sample counts are picked so that the small output is really too small. 160,000 samples
    // are 1,000 mel frames and 125 encoder frames, more than the 100 given. 400,000 samples are
    // 2,500 mel frames, 313 encoder frames and 626 steps, more than the 600 given.
    const Case cases[] = {
        {"no states", {.missingOutput = "states"}, 320, p + "Encoder returned no states"},
        {"no token ids", {.missingOutput = "token_ids"}, 320, p + "CTC head returned no token_ids"},
        {"fewer channels",
         {.statesChannels = 640},
         320,
         p + "Encoder lite_encoder_w48 returned states [1, 640, 600], needs 1280 channels and 1 frames"},
        {"fewer frames",
         {.statesFrames = 100},
         160000,
         p + "Encoder lite_encoder_w48 returned states [1, 1280, 100], needs 1280 channels and 125 frames"},
        {"short token ids",
         {.tokenSteps = 600},
         400000,
         p + "CTC head lite_ctc_head_w48 returned token_ids [1, 600], needs 626 steps"},
        // A batch of none names its channels, frames and steps and holds none of them: read, they
        // were memory past the output.
        {"states of a batch of none",
         {.emptyBatchOutput = "states"},
         320,
         p + "Encoder lite_encoder_w48 returned states [0, 1280, 600], needs 1280 channels and 1 frames"},
        {"half-precision states of a batch of none",
         {.fp16States = true, .emptyBatchOutput = "states"},
         320,
         p + "Encoder lite_encoder_w48 returned states [0, 1280, 600], needs 1280 channels and 1 frames"},
        {"token ids of a batch of none",
         {.emptyBatchOutput = "token_ids"},
         320,
         p + "CTC head lite_ctc_head_w48 returned token_ids [0, 1200], needs 2 steps"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The case's position in the array gives each set its own folder. This works because `c`
        // is a reference into the array, not a copy.
        const fs::path folder = *dir / ("misfit-" + std::to_string(&c - cases));
        tl::writeModelSet(folder, c.options);
        // Loading is outside the message check, so these sets must load without error and fail
        // only when their outputs are read.
        Manager manager(NemotronTranscribeLiteModels::load(folder, MLComputeUnits::cpuOnly));
        EXPECT_EQ(messageOf([&] { manager.transcribe(audio(c.samples)); }), c.message);
    }
}

TEST_F(NemotronTranscribeLiteManagerTest, TablesOfTheWrongSizeAreRefusedAtConstruction) {
    auto models = set("probe");
    models.melWindow.resize(399);
    // The expected filter bank size is 128 bands x 257 bins, with 512 / 2 + 1 = 257. Passing
    // `models` by name copies it into the manager.
    EXPECT_EQ(messageOf([&] { Manager manager(models); }),
              "ASR processing failed: Unexpected mel table sizes: window 399, filterbank 32896");
    // Loaded again to restore the 400-value window, so that only the filter bank is wrong this
    // time.
    models = set("probe");
    models.melFilterbank.clear();
    EXPECT_EQ(messageOf([&] { Manager manager(models); }),
              "ASR processing failed: Unexpected mel table sizes: window 400, filterbank 0");
}

TEST(NemotronTranscribeLiteResultTest, WordsEncodeTheirKeysAndTurnsFollowSpeakers) {
    // A word without a speaker leaves the key out instead of writing null.
    EXPECT_EQ((NemotronTranscribeLiteWord{"hi", 0.5, std::nullopt}.toJson()), R"({"text":"hi","start":0.5})");
    EXPECT_EQ((NemotronTranscribeLiteWord{"hi", 0.5, 3}.toJson()),
              R"({"text":"hi","start":0.5,"speaker":3})");
    // Keys may come in any order, and a null speaker reads the same as a missing one.
    EXPECT_EQ(NemotronTranscribeLiteWord::fromJson(R"({"start": 1.25, "text": "a", "speaker": null})"),
              (NemotronTranscribeLiteWord{"a", 1.25, std::nullopt}));
    // A whole number is accepted as the start time.
    EXPECT_EQ(NemotronTranscribeLiteWord::fromJson(R"({"start": 1, "text": "a", "speaker": 7})"),
              (NemotronTranscribeLiteWord{"a", 1.0, 7}));
    EXPECT_THROW(NemotronTranscribeLiteWord::fromJson(R"({"text": "a"})"), std::invalid_argument);
    EXPECT_THROW(NemotronTranscribeLiteWord::fromJson(R"({"start": 1})"), std::invalid_argument);
    // A speaker number past an int is refused, not cut to another speaker's (2^32 + 1 was 1).
    EXPECT_EQ(
        NemotronTranscribeLiteWord::fromJson(R"({"start": 1, "text": "a", "speaker": 2147483647})").speaker,
        2147483647);
    // One past 2^32, the largest unsigned 64-bit value, and one below the smallest int, so both
    // ends of the range are covered.
    for (const char* speaker : {"4294967297", "18446744073709551615", "-2147483649"}) {
        EXPECT_THROW(NemotronTranscribeLiteWord::fromJson(
                         std::string(R"({"start": 1, "text": "a", "speaker": )") + speaker + "}"),
                     std::invalid_argument)
            << speaker;
    }

    NemotronTranscribeLiteResult result;
    result.durationSeconds = 2;
    // The total time is still zero here, and the factor is 0 instead of a division by zero. Below,
    // 2 s of audio in 0.5 s gives 4.
    EXPECT_EQ(result.rtfx(), 0.0);
    result.timings.totalSeconds = 0.5;
    EXPECT_EQ(result.rtfx(), 4.0);
    EXPECT_TRUE(result.turns().empty());

    result.words = {{"a", 0, std::nullopt}, {"b", 1, std::nullopt}};
    ASSERT_EQ(result.turns().size(), 1u);
    // Neighbouring words without a speaker share one turn, which has no speaker either.
    EXPECT_EQ(result.turns()[0], (NemotronTranscribeLiteResult::Turn{std::nullopt, 0, result.words}));

    // A turn ends wherever the speaker changes, and having no speaker counts as a change. Speaker
    // 1 returns at "e" and gets a new turn, not an addition to the first: a b, c, d, e.
    result.words = {{"a", 0, 1}, {"b", 1, 1}, {"c", 2, 0}, {"d", 3, std::nullopt}, {"e", 4, 1}};
    const auto turns = result.turns();
    ASSERT_EQ(turns.size(), 4u);
    EXPECT_EQ(turns[0].speaker, 1);
    EXPECT_EQ(turns[0].text(), "a b");
    // A turn starts when its first word does.
    EXPECT_EQ(turns[1].start, 2.0);
    EXPECT_EQ(turns[1].speaker, 0);
    EXPECT_EQ(turns[2].speaker, std::nullopt);
    EXPECT_EQ(turns[3].text(), "e");
}

}  // namespace
}  // namespace aurelon
