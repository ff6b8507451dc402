/*
 * Exercises the whole-file diarizer end to end with generated model bundles and synthetic speaker
 * audio, along with direct checks of the input layout and of the speaker stitcher. A test usually
 * builds a diarizer with a chosen overlap, processes audio whose turns are known, and compares the
 * resulting segments within a tolerance. The number of windows is not part of the timeline, so it
 * is read back from the captured log, which has to be cleared between runs that are counted
 * separately. The hub tests redirect the data directory and cover download and cache recovery.
 */
#include "aurelon/diarizer/sortformer/offline/OfflineSortformerDiarizer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

#include "aurelon/diarizer/sortformer/SortformerError.h"
#include "aurelon/diarizer/sortformer/offline/SortformerSpeakerStitcher.h"
#include "aurelon/shared/AudioMelSpectrogram.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"
#include "platform/foundation/Directories.h"
#include "testing/TemporaryDirectory.h"
#include "testing/audio/WavBuilder.h"
#include "testing/diarizer/SortformerAudio.h"
#include "testing/diarizer/SortformerHub.h"
#include "testing/diarizer/SortformerModelSet.h"
#include "testing/hub/HubTestSupport.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace td = testing::diarizer;
using platform::coreml::MLComputeUnits;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Samples whose centred analysis has exactly `frames` mel frames.
std::size_t samplesForMelFrames(std::int64_t frames) {
    // The smallest sample count that reaches the given number of frames: 3072 frames need 3071 *
    // 160 - 112 = 491248 samples. The argument must be at least 2, since 1 would give a negative
    // count that wraps in the cast.
    return static_cast<std::size_t>((frames - 1) * 160 - 112);
}

std::vector<std::pair<float, float>> segmentsOf(const DiarizerTimeline& timeline, std::int64_t slot) {
    std::vector<std::pair<float, float>> out;
    const auto speakers = timeline.speakers();
    // A slot without a speaker entry counts as having no segments, so a silent slot can be
    // compared with an empty list.
    if (!speakers.count(slot)) return out;
    for (const auto& segment : speakers.at(slot)->finalizedSegments())
        out.emplace_back(segment.startTime(), segment.endTime());
    return out;
}

void expectSegments(const DiarizerTimeline& timeline, std::int64_t slot,
                    const std::vector<std::pair<float, float>>& expected) {
    SCOPED_TRACE(testing::Message() << "slot " << slot);
    const auto actual = segmentsOf(timeline, slot);
    // Stops before the loop could index past the shorter list. ASSERT leaves only this helper, so
    // the calling test goes on with its remaining checks.
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t i = 0; i < actual.size(); ++i) {
        // 0.17 s is slightly more than two output frames of 0.08 s, which leaves room for rounding
        // to frames and for soft edges around a turn.
        EXPECT_NEAR(actual[i].first, expected[i].first, 0.17f) << i;
        EXPECT_NEAR(actual[i].second, expected[i].second, 0.17f) << i;
    }
}

class OfflineSortformerTest : public ::testing::Test {
protected:
    testing::TemporaryDirectory tmp{"voxtil-offline-sortformer"};
    testing::LogCapture logs;

    OfflineSortformerModels models(
        const OfflineSortformerConfig& config = OfflineSortformerConfig::offlineV2_1(),
        const td::OfflineBundleOptions& options = {}) {
        // The counter gives each bundle its own directory, so a test that builds several diarizers
        // does not overwrite a bundle already in use.
        const auto bundle = tmp / ("Offline" + std::to_string(count++) + ".mlmodelc");
        td::writeOfflineBundle(bundle, options);
        return OfflineSortformerModels(config, platform::coreml::MLModel::load(bundle), 0.0);
    }

    // Builds a ready diarizer whose models share its configuration, so the overlap under test is
    // the same on both sides.
    std::unique_ptr<OfflineSortformerDiarizer> diarizer(std::int64_t overlap,
                                                        const td::OfflineBundleOptions& options = {}) {
        const OfflineSortformerConfig config(ModelNames::Sortformer::ModelPrecision::fp16, overlap);
        auto result = std::make_unique<OfflineSortformerDiarizer>(config);
        result->initialize(models(config, options));
        return result;
    }

    // Returns the count from the last matching log line, or 0 when there is none. A stale line
    // from an earlier run would be picked up too, hence the logs.clear() calls in the tests that
    // run twice.
    std::size_t windowsLogged() {
        std::size_t windows = 0;
        for (const auto& line : logs.lines()) {
            const std::string prefix = "INFO OfflineSortformerDiarizer: Offline diarization: ";
            // rfind from position 0 is a prefix test. stoul then stops at the first character that
            // is not a digit, so "2 window(s), 651 frames" gives 2.
            if (line.rfind(prefix, 0) == 0) windows = std::stoul(line.substr(prefix.size()));
        }
        return windows;
    }

    int count = 0;
};

TEST_F(OfflineSortformerTest, ThePresetAndItsGeometry) {
    const auto& preset = OfflineSortformerConfig::offlineV2_1();
    EXPECT_EQ(preset.precision, ModelNames::Sortformer::ModelPrecision::fp16);
    EXPECT_EQ(preset.overlapOutputFrames, 100);
    EXPECT_EQ(preset.windowOutputFrames, 384);
    EXPECT_EQ(preset.windowMelFrames(), 3072);
    // Exact equality holds because 1280 and 16000 are both exact in single precision and the
    // division is correctly rounded, giving the same float as the literal.
    EXPECT_EQ(preset.frameDurationSeconds(), 0.08f);
    EXPECT_EQ(ModelNames::Sortformer::offlineBundle(ModelNames::Sortformer::ModelPrecision::palettized),
              "v3/palettized/SortformerOffline_v2.1.mlmodelc");
}

TEST_F(OfflineSortformerTest, AWindowIsSentBandMajorWithItsLengthAndZerosBehind) {
    auto set = models();
    // A first, full window of ones, then 1000 valid frames where frame i, band b holds i + b / 1000.
    set.runOffline(std::vector<float>(3072 * 128, 1.0f), 3072);
    // 1200 frames are supplied but only 1000 declared valid. Frames 1000 to 1199 are nonzero, so
    // copying by buffer size instead of by valid length would show up in the zero checks.
    std::vector<float> mel(1200 * 128);
    for (std::int64_t i = 0; i < 1200; ++i)
        for (std::int64_t b = 0; b < 128; ++b)
            mel[static_cast<std::size_t>(i * 128 + b)] = static_cast<float>(i) + b / 1000.0f;
    const auto out = set.runOffline(mel, 1000);
    EXPECT_EQ(set.melLengthArray()->value(0), 1000);
    const auto& array = *set.melArray();
    EXPECT_EQ(array.shape(), (std::vector<std::int64_t>{1, 128, 3072}));
    for (std::int64_t b : {0, 60, 127}) {
        // 999 is the last valid frame and 1000 the first that must be zero. The earlier window of
        // ones makes any value left behind visible there and at the far end.
        for (std::int64_t i : {0, 1, 999})
            EXPECT_EQ(array.value({0, b, i}), mel[static_cast<std::size_t>(i * 128 + b)]);
        for (std::int64_t i : {1000, 1500, 3071}) EXPECT_EQ(array.value({0, b, i}), 0.0) << b << " " << i;
    }
    // The model stops reporting at ceil(1000 / 8) = 125 frames.
    ASSERT_EQ(out.size(), 384u * 4u);
    // Each frame has 4 values, so the silent part starts at index 500.
    EXPECT_TRUE(std::all_of(out.begin() + 125 * 4, out.end(), [](float v) { return v == 0.0f; }));
}

TEST_F(OfflineSortformerTest, TheStitcherFindsThePermutationThatCorrelatesBest) {
    struct Case {
        const char* name;
        std::vector<float> global, window;
        std::int64_t frames, speakers;
        std::vector<std::int64_t> expected;
    };
    // Each group of three values is one frame. The last frame has two voices at once, so the
    // columns are not told apart by single-speaker frames alone.
    const std::vector<float> a = {0.9f, 0.0f, 0.0f, 0.0f, 0.8f, 0.0f, 0.0f, 0.0f, 0.7f, 0.6f, 0.0f, 0.5f};
    // The same voices with columns 0 and 2 swapped.
    const std::vector<float> swapped = {0.0f, 0.0f, 0.9f, 0.0f, 0.8f, 0.0f,
                                        0.7f, 0.0f, 0.0f, 0.5f, 0.0f, 0.6f};
    const std::vector<float> zeros(12, 0.0f);
    // Apart from the swap, the cases expect the identity: a silent overlap gives no reason to
    // prefer another order, and five frames of three speakers would need 15 values where only 12
    // are given. Without speakers the result is empty.
    const Case cases[] = {
        {"same order", a, a, 4, 3, {0, 1, 2}},
        {"swapped", a, swapped, 4, 3, {2, 1, 0}},
        {"silent overlap", zeros, swapped, 4, 3, {0, 1, 2}},
        {"no frames", a, swapped, 0, 3, {0, 1, 2}},
        {"too few values", a, swapped, 5, 3, {0, 1, 2}},
        {"no speakers", {}, {}, 3, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(SortformerSpeakerStitcher::alignment(c.global, c.window, c.frames, c.speakers), c.expected);
    }
    // A NaN score never wins over the identity.
    const std::vector<float> nanGlobal = {kNaN, 1.0f, 0.0f};
    // Window column 2 would match global column 1, but a full assignment also has to pair the NaN
    // column with something, and NaN times zero is still NaN. Comparisons with NaN are false, so
    // no candidate can replace the identity.
    const std::vector<float> nanWindow = {0.0f, 0.0f, 1.0f};
    EXPECT_EQ(SortformerSpeakerStitcher::alignment(nanGlobal, nanWindow, 1, 3),
              (std::vector<std::int64_t>{0, 1, 2}));
    // Four speakers: window 0 -> 3, 1 -> 0, 2 -> 1, 3 -> 2.
    const std::vector<float> g4 = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    const std::vector<float> w4 = {0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0};
    // Unlike the swap above, this permutation differs from its inverse, {1, 2, 3, 0}, so the check
    // also fixes the direction: the index is the window column and the value the global one.
    EXPECT_EQ(SortformerSpeakerStitcher::alignment(g4, w4, 4, 4), (std::vector<std::int64_t>{3, 0, 1, 2}));
}

TEST_F(OfflineSortformerTest, SwappedColumnsAreSwappedBackAcrossWindows) {
    // Voice A (slot 0's tone) talks across the first window's end; the marker makes the second window
    // report it in column 1, and voice B in column 0.
    const std::vector<td::Turn> turns = {
        {5.0, 15.0, 1}, {20.0, 40.0, 0}, {35.0, 36.0, td::kSwapMarkerTone}, {45.0, 50.0, 1}};
    // The first window ends at 30.72 s and the second starts at 22.72 s, so the marker at 35 s is
    // heard by the second alone. Voice A fills the whole shared stretch, which gives the stitcher
    // a clear match between slot 0 and the second window's column 1.
    const auto audio = td::speakerAudio(52.0, turns);
    auto stitched = diarizer(100);
    const auto timeline = stitched->processComplete(audio);
    EXPECT_EQ(windowsLogged(), 2u);
    // 52 s are 832000 samples, which give 5201 mel frames and, rounded up in groups of 8, 651
    // output frames.
    EXPECT_EQ(timeline->numFinalizedFrames(), (832'112 / 160 + 1 + 7) / 8);
    EXPECT_EQ(timeline->numTentativeFrames(), 0);
    // Voice A comes out as a single segment across the window boundary, which holds only if the
    // second window's columns were swapped back.
    expectSegments(*timeline, 0, {{20.0f, 40.0f}});
    expectSegments(*timeline, 1, {{5.0f, 15.0f}, {45.0f, 50.0f}});

    // Abutting windows are not aligned: the second window's columns stay as it reported them.
    logs.clear();
    auto abutting = diarizer(0);
    const auto raw = abutting->processComplete(audio);
    EXPECT_EQ(windowsLogged(), 2u);
    // With no overlap the second window starts at 30.72 s. Its columns stay swapped, so voice A
    // continues in slot 1 from there and voice B's last turn lands in slot 0.
    expectSegments(*raw, 0, {{20.0f, 30.72f}, {45.0f, 50.0f}});
    expectSegments(*raw, 1, {{5.0f, 15.0f}, {30.72f, 40.0f}});
}

TEST_F(OfflineSortformerTest, WindowsCoverTheRecordingAsTheOverlapSays) {
    struct Case {
        std::int64_t overlap;
        std::int64_t melFrames;
        std::size_t windows;
    };
    // With an overlap of 100 the windows start every 2272 mel frames, and a further one follows
    // while the current one is full. At 2272 + 3071 the second window is one frame short and is
    // the last; one more frame makes it full and adds a third. Overlaps of 384 and 1000 are both
    // cut to 383, so 3152 frames are walked in steps of 8 until the start reaches 88, the twelfth
    // window.
    const Case cases[] = {
        {100, 3071, 1},  // shorter than a window
        {100, 3072, 2},  // exactly one window: a second one over the last 800 mel frames
        {100, 3073, 2},        {100, 2272 + 3071, 2}, {100, 2272 + 3072, 3}, {0, 3072 * 2, 2},  // abutting
        {384, 3072 + 80, 12},                      // 383 shared frames: one output frame further each time
        {1000, 3072 + 80, 12}, {-5, 3072 * 2, 2},  // no negative overlap
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.overlap << " " << c.melFrames);
        logs.clear();
        auto d = diarizer(c.overlap);
        const auto audio = td::speakerAudio(static_cast<double>(samplesForMelFrames(c.melFrames)) / 16000.0,
                                            {{1.0, 20.0, 2}});
        // Guards the premise of the case: the length goes through seconds and back, and being off
        // by one mel frame would change the expected number of windows.
        ASSERT_EQ(AudioMelSpectrogram().computeFlatTransposed(audio, 0.0f).melLength, c.melFrames);
        const auto timeline = d->processComplete(audio);
        EXPECT_EQ(windowsLogged(), c.windows);
        // The timeline's length depends only on the mel frames, not on how many windows covered
        // them.
        EXPECT_EQ(timeline->numFinalizedFrames(), (c.melFrames + 7) / 8);
        expectSegments(*timeline, 2, {{1.0f, 20.0f}});
        EXPECT_TRUE(logs.contains("window(s), " + std::to_string((c.melFrames + 7) / 8) + " frames"));
    }
}

// The model's output is scaled by the window's length here, so the last, shorter window differs
// slightly from the others and the weight given to each window becomes measurable.
TEST_F(OfflineSortformerTest, SharedFramesAreTheMeanOfEveryWindowThatSawThem) {
    // 383 shared frames: the 4 windows over 3,088 mel frames all see the middle frames; the last one
    // heard 3,064 mel frames and reports 3,064 / 3,072 of what the others do.
    td::OfflineBundleOptions options;
    options.lengthScaled = true;
    const auto audio =
        td::speakerAudio(static_cast<double>(samplesForMelFrames(3088)) / 16000.0, {{2.0, 30.0, 3}});
    // What one full window says of frame 200 (16 s, loud in slot 3).
    const float single = diarizer(0, options)->processComplete(audio)->probability(3, 200);
    // A probability near zero would make both ways of averaging agree and the comparison below
    // meaningless.
    ASSERT_GT(single, 0.9f);

    logs.clear();
    auto d = diarizer(383, options);
    const auto timeline = d->processComplete(audio);
    // The windows start at mel frames 0, 8, 16 and 24. The first three are full and the last holds
    // 3088 - 24 = 3064 frames.
    ASSERT_EQ(windowsLogged(), 4u);
    const float last = 3064.0f / 3072.0f;
    // The equal mean is about 0.99935 of the single value and the pairwise average about 0.99870.
    // The difference is hundreds of times the tolerance, so the two cannot be confused.
    const float mean = single * (3.0f + last) / 4.0f;
    const float pairwise = single * ((((1.0f + 1.0f) / 2 + 1.0f) / 2 + last) / 2);
    EXPECT_NEAR(timeline->probability(3, 200), mean, 2e-6f)
        << "a pairwise running average gives " << pairwise;
}

TEST_F(OfflineSortformerTest, EmptyOrUninitialisedOrBadRates) {
    auto config = DiarizerTimelineConfig::defaultConfig(4, 0.08f);
    // Differs from the default, so the comparison with the empty timeline's configuration below
    // shows that the caller's settings survive the early return as well.
    config.onsetThreshold = 0.6f;
    OfflineSortformerDiarizer custom(OfflineSortformerConfig::offlineV2_1(), config);
    EXPECT_FALSE(custom.isAvailable());
    // Written out instead of using EXPECT_THROW because the kind of the error matters, not just
    // its type.
    try {
        custom.processComplete(std::vector<float>(16000, 0.0f));
        ADD_FAILURE() << "no error";
    } catch (const SortformerError& error) {
        EXPECT_EQ(error.kind(), SortformerError::Kind::notInitialized);
    }
    custom.initialize(models());
    EXPECT_TRUE(custom.isAvailable());
    // Runs after initialize because the check for models comes before the one for empty samples.
    const auto empty = custom.processComplete(std::vector<float>{});
    EXPECT_EQ(empty->numFrames(), 0);
    EXPECT_EQ(empty->config(), config);
    EXPECT_EQ(OfflineSortformerDiarizer().timelineConfig(), DiarizerTimelineConfig::defaultConfig(4, 0.08f));
    // Zero and -1 are finite but not positive, while infinity is positive but not finite, so both
    // halves of the rate check are covered.
    for (const double rate : {0.0, -1.0, std::numeric_limits<double>::infinity()})
        EXPECT_THROW(custom.processComplete(std::vector<float>(100, 0.1f), rate), SortformerError);

    // Another rate is converted: the same voice at 44.1 kHz.
    const auto timeline = custom.processComplete(td::speakerAudio(10.0, {{2.0, 8.0, 1}}, 44100.0), 44100.0);
    expectSegments(*timeline, 1, {{2.0f, 8.0f}});
    // The file has a third rate and goes through the path overload, which takes the rate from the
    // file rather than from an argument.
    testing::writeWav16(tmp / "voice.wav", td::speakerAudio(10.0, {{2.0, 8.0, 1}}, 22050.0), 22050.0);
    expectSegments(*custom.processComplete(tmp / "voice.wav"), 1, {{2.0f, 8.0f}});
}

TEST_F(OfflineSortformerTest, LoadsABundleInPlaceAndCompilesAPackage) {
    const auto bundle = tmp / "Local.mlmodelc";
    td::writeOfflineBundle(bundle);
    const auto package = tmp / "Packaged.mlpackage";
    td::writeOfflinePackage(package);
    auto fromBundle = OfflineSortformerModels::load(OfflineSortformerConfig::offlineV2_1(), bundle);
    // The unchanged URL shows that a compiled bundle is used where it lies, without a copy.
    EXPECT_EQ(fromBundle.mainModel()->url(), bundle);
    EXPECT_EQ(fromBundle.mainModel()->configuration().computeUnits, MLComputeUnits::all);
    EXPECT_TRUE(logs.contains("INFO OfflineSortformerModels: Loaded offline Sortformer model in "));
    // The log prints the enum's integer value: 2 for all units here, and 0 for cpuOnly below.
    EXPECT_TRUE(logs.contains("s (computeUnits=2)"));
    auto fromPackage = OfflineSortformerModels::load(OfflineSortformerConfig::offlineV2_1(), package,
                                                     MLComputeUnits::cpuOnly);
    EXPECT_NE(fromPackage.mainModel()->url(), bundle);
    // A package is compiled into a separate copy, which must be gone after loading even though the
    // model keeps its URL.
    EXPECT_FALSE(fs::exists(fromPackage.mainModel()->url())) << "the compiled copy was left behind";
    EXPECT_EQ(fromPackage.mainModel()->configuration().computeUnits, MLComputeUnits::cpuOnly);
    EXPECT_TRUE(logs.contains("s (computeUnits=0)"));

    OfflineSortformerDiarizer d;
    d.initialize(package, MLComputeUnits::cpuOnly);
    // Runs the model loaded from the package, showing that it still works after its compiled files
    // have been removed.
    expectSegments(*d.processComplete(td::speakerAudio(5.0, {{1.0, 4.0, 0}})), 0, {{1.0f, 4.0f}});
}

class OfflineSortformerHubTest : public testing::HubTest {
protected:
    testing::TemporaryDirectory staging{"voxtil-offline-sortformer-staging"};
    // The diarizer passes no cache directory to the loader, so redirecting the data home is what
    // keeps the default models directory inside the test's own. The base class is constructed
    // first, so models already exists here.
    platform::foundation::ScopedDirectoryOverride dataHome{platform::foundation::Directories::Kind::dataHome,
                                                           models.path()};

    // Where the default models directory ends up under the redirected data home. It must match the
    // hub's own layout, or the broken copy would be planted where the loader does not look.
    fs::path cached() const {
        return models / "Aurelon" / "Models" / "sortformer" / "v3" / "fp16" /
               "SortformerOffline_v2.1.mlmodelc";
    }
};

TEST_F(OfflineSortformerHubTest, DownloadsTheWholeFileModelAndRecoversFromABrokenCache) {
    // An intact bundle is staged and served by the test hub, ready for the second load attempt.
    td::writeOfflineRepositoryBundle(staging.path(), ModelNames::Sortformer::ModelPrecision::fp16);
    td::serveOnHub(hub, staging.path());

    // A cached copy the runtime cannot load (an op it does not know) but whose layout looks complete.
    td::writeOfflineBundle(cached());
    std::stringstream program;
    program << std::ifstream(cached() / "model.mil").rdbuf();
    std::string text = program.str();
    // If the text did not contain the op, find would return npos and replace would throw, so the
    // test cannot go on with a bundle that was never broken.
    text.replace(text.find("sigmoid("), 8, "sigmoidx(");
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the loader reads it.
    std::ofstream(cached() / "model.mil", std::ios::trunc) << text;

    OfflineSortformerDiarizer d;
    // This config is the download configuration from the hub fixture, not a diarizer
    // configuration.
    d.initializeFromHuggingFace(MLComputeUnits::cpuOnly, {}, config);
    EXPECT_TRUE(d.isAvailable());
    EXPECT_TRUE(
        logs.contains("INFO OfflineSortformerModels: Downloading offline Sortformer model: "
                      "v3/fp16/SortformerOffline_v2.1.mlmodelc..."));
    // Exactly one failure is expected: the broken copy fails once and the fresh download loads.
    EXPECT_EQ(logs.count("First load failed: "), 1u);
    EXPECT_TRUE(logs.contains("Deleting v3/fp16/SortformerOffline_v2.1.mlmodelc and re-downloading\u2026"));
    EXPECT_TRUE(
        logs.contains("INFO OfflineSortformerModels: Offline Sortformer model loaded from HuggingFace in "));
    std::stringstream now;
    now << std::ifstream(cached() / "model.mil").rdbuf();
    // Reading the cached program again shows that the file on disk was replaced, not merely that
    // some model got loaded.
    EXPECT_EQ(now.str().find("sigmoidx"), std::string::npos) << "the broken copy is still cached";
    expectSegments(*d.processComplete(td::speakerAudio(5.0, {{1.0, 4.0, 3}})), 3, {{1.0f, 4.0f}});
}

}  // namespace
}  // namespace aurelon
