/*
 * Runs OfflineSegmentationProcessor against small scripted Core ML models and synthetic audio, and
 * compares the windows, weights, log-probabilities, reads and log lines it produces with values
 * worked out independently. Audio is rendered as constant levels that stand for speakers or
 * classes, so td::expectedSpeakerWeights can derive the right answer for a window from the same
 * samples the processor reads. Under the default configuration a window is 160,000 samples (10 s),
 * the hop is 32,000 samples (2 s) and a window yields 589 frames, which is where most of the
 * numbers below come from. Tests about access patterns wrap the source in a counting source and
 * record predictions into the same event log, so the order of reads and model calls can be
 * checked. The default model is loaded once and shared, while variants get a bundle of their own.
 */
#include "aurelon/diarizer/offline/segmentation/OfflineSegmentationProcessor.h"

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "aurelon/diarizer/offline/core/OfflineDiarizationError.h"
#include "aurelon/shared/AudioSampleSource.h"
#include "aurelon/shared/DecimalText.h"
#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLModel.h"
#include "platform/foundation/Signposter.h"
#include "testing/TemporaryDirectory.h"
#include "testing/diarizer/LevelCodeScript.h"
#include "testing/diarizer/OfflineStageProbes.h"
#include "testing/hub/HubTestSupport.h"

namespace aurelon {
namespace {

namespace td = testing::diarizer;
using platform::coreml::MLModel;

constexpr const char* kSegmentation = "Segmentation.mlmodelc";

// The static counter gives each bundle a numbered folder of its own, so a later call cannot
// overwrite a model that an earlier test still holds. The temporary folder is static as well,
// which keeps the bundles on disk until the process ends.
std::shared_ptr<MLModel> segmentationModel(const td::SegmentationOptions& options = {}) {
    static testing::TemporaryDirectory folder("offline-segmentation");
    static int written = 0;
    const auto bundle = folder / std::to_string(written++) / kSegmentation;
    td::writeSegmentationModel(bundle, options);
    return MLModel::load(bundle);
}

// Written and loaded on first use and then shared by the tests, so none of them may depend on
// being the first to run a prediction on it.
const std::shared_ptr<MLModel>& standardModel() {
    static const auto model = segmentationModel();
    return model;
}

// Changes the batch size alone, so two runs that differ in this argument should give equal output.
OfflineDiarizerConfig configWithBatch(std::int64_t batch) {
    auto config = OfflineDiarizerConfig::defaultConfig();
    config.segmentation.batchSize = batch;
    return config;
}

// Two speakers with a gap, an overlap and a third speaker in another slot: 25 s.
td::Script conversation() {
    // The entries read as speaker, start and end in seconds. Speakers 0 and 1 are both active from
    // 5 to 6 s, and the recording ends with a second of silence after 24 s.
    return {25.0, {{0, 0.5, 6.0}, {1, 5.0, 12.0}, {3, 13.0, 17.5}, {2, 18.0, 24.0}}};
}

// Pins the rule for the number of windows: a window starts at k * 32,000 for as long as that start
// lies before the end of the audio, even if most of the window is then padding.
TEST(OfflineSegmentationProcessorTest, WindowsStartEveryHopWhileInsideTheAudio) {
    struct Case {
        std::int64_t samples;
        std::vector<double> offsets;
    };
    // The pairs sit on both sides of a boundary. With 160,000 samples the starts 0 to 128,000
    // qualify and 160,000 does not, giving 5 windows; one more sample lets 160,000 in and makes 6.
    // In the same way 32,000 samples give one window and 32,001 give two. A single sample still
    // gets a whole window.
    const Case cases[] = {
        {1, {0.0}},
        {160000, {0.0, 2.0, 4.0, 6.0, 8.0}},
        {160001, {0.0, 2.0, 4.0, 6.0, 8.0, 10.0}},
        {32000, {0.0}},
        {32001, {0.0, 2.0}},
    };
    const OfflineSegmentationProcessor processor;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.samples);
        const ArrayAudioSampleSource source(std::vector<float>(static_cast<std::size_t>(c.samples), 0.1f));
        // No chunk handler is passed here, so this also covers the call that relies on the
        // returned output alone.
        const auto output =
            processor.process(source, *standardModel(), OfflineDiarizerConfig::defaultConfig());
        EXPECT_EQ(output.chunkOffsets, c.offsets);
        EXPECT_EQ(output.numChunks, static_cast<std::int64_t>(c.offsets.size()));
        EXPECT_EQ(output.numFrames, 589);
        EXPECT_EQ(output.numSpeakers, 3);
        // Frames divide the 10 s window evenly, about 0.017 s apiece, whatever the length of the
        // audio.
        EXPECT_DOUBLE_EQ(output.frameDuration, 10.0 / 589);
        // The part of a window past the audio is zero: speaker 1 (level 0.1, slot 1) only where the
        // frame's centre lies inside the audio.
        const std::vector<float> audio(static_cast<std::size_t>(c.samples), 0.1f);
        // The window index times 32,000 is the window's first sample, so the expected weights are
        // computed from the position the window should have and not from the offsets the processor
        // reported.
        for (std::size_t w = 0; w < c.offsets.size(); ++w) {
            EXPECT_EQ(output.speakerWeights[w],
                      td::expectedSpeakerWeights(audio, static_cast<std::int64_t>(w) * 32000));
        }
    }
}

// Checks the same windows twice, once as handed to the chunk handler and once in the returned
// output, and requires both to agree with the script.
TEST(OfflineSegmentationProcessorTest, ScriptedSpeakersBecomeTheirLocalSpeakers) {
    const auto audio = td::renderAudio(conversation());
    const ArrayAudioSampleSource source(audio);
    std::vector<SegmentationChunk> handed;
    const OfflineSegmentationProcessor processor;
    const auto output = processor.process(source, *standardModel(), OfflineDiarizerConfig::defaultConfig(),
                                          [&](const SegmentationChunk& chunk) {
                                              handed.push_back(chunk);
                                              return SegmentationChunkContinuation::proceed;
                                          });
    // The 25 s are 400,000 samples, and 400,000 / 32,000 = 12.5, so starts 0 to 384,000 give 13
    // windows.
    ASSERT_EQ(output.numChunks, 13);
    ASSERT_EQ(handed.size(), 13u);
    // Counts frames with two or more active speakers. Without the check at the end, a script that
    // lost its overlap would leave the overlap classes untested while the comparisons still
    // passed.
    int overlapFrames = 0;
    for (std::int64_t w = 0; w < output.numChunks; ++w) {
        SCOPED_TRACE(w);
        const auto expected = td::expectedSpeakerWeights(audio, w * 32000);
        EXPECT_EQ(output.speakerWeights[static_cast<std::size_t>(w)], expected);
        const auto& chunk = handed[static_cast<std::size_t>(w)];
        EXPECT_EQ(chunk.chunkIndex, w);
        EXPECT_DOUBLE_EQ(chunk.chunkOffsetSeconds, 2.0 * static_cast<double>(w));
        EXPECT_DOUBLE_EQ(chunk.frameDuration, 10.0 / 589);
        EXPECT_EQ(chunk.speakerWeights, expected);
        // The handler gets the very values that are stored, so a consumer that works chunk by
        // chunk sees what a consumer of the final output sees.
        EXPECT_EQ(chunk.logProbs, output.logProbs[static_cast<std::size_t>(w)]);
        for (const auto& row : expected) overlapFrames += (row[0] + row[1] + row[2]) >= 2 ? 1 : 0;
        // Log-probabilities are a log-softmax whose largest entry is the winning class.
        for (const auto& row : chunk.logProbs) {
            ASSERT_EQ(row.size(), 7u);
            double total = 0;
            // Undoing the logarithm must give probabilities that add up to one; raw scores passed
            // through without the softmax would fail here.
            for (float v : row) total += std::exp(static_cast<double>(v));
            EXPECT_NEAR(total, 1.0, 1e-3);  // single precision against scores of several hundred
        }
    }
    EXPECT_GT(overlapFrames, 0);  // speakers 0 and 1 overlap from 5 to 6 s
}

// Batching must change neither the result nor the amount of audio read. The 10 s recording has 5
// windows, few enough for one batch at size 32 and split into 2, 2 and 1 at size 2.
TEST(OfflineSegmentationProcessorTest, SmallBatchesGiveTheSameOutputAndReadOnlyEachHopsNewSamples) {
    const auto audio = td::renderAudio({10.0, {{0, 1.0, 4.0}, {4, 4.5, 9.0}}});
    const ArrayAudioSampleSource inner(audio);
    const OfflineSegmentationProcessor processor;
    // The reference run reads from the inner source and happens before the observers are in place,
    // so it adds nothing to the log or the interval count.
    const auto reference = processor.process(inner, *standardModel(), configWithBatch(32));

    td::StageEventLog log;
    const td::CountingAudioSource counting(inner, log);
    // The observer below holds a reference to this local, which is why it has to be replaced by an
    // empty function before the test returns.
    int intervals = 0;
    platform::foundation::Signposter::setObserver([&](const platform::foundation::Signposter::Event& e) {
        if (e.name == "Segmentation Model Prediction" &&
            e.kind == platform::foundation::Signposter::Event::Kind::begin)
            ++intervals;
    });
    SegmentationOutput output;
    {
        // The inner block ends the recorder's life before the log is examined, so the log then
        // holds the predictions of this one run.
        td::PredictionRecorder recorder(log);
        output = processor.process(counting, *standardModel(), configWithBatch(2));
    }
    platform::foundation::Signposter::setObserver({});
    EXPECT_EQ(output, reference);
    // One interval for each of the three batches. The log below has four predictions, so the
    // warm-up does not open an interval of this name.
    EXPECT_EQ(intervals, 3);
    // The warm-up (one window), then runs of 2, 2 and 1 windows.
    EXPECT_EQ(log.batchSizes(kSegmentation), (std::vector<std::int64_t>{1, 2, 2, 1}));
    // The first window reads its 160,000 samples; every later one, including the first window of the
    // second and third batch, only the 32,000 it adds (what lies past the audio is not read at all).
    std::vector<std::pair<std::int64_t, std::int64_t>> reads;
    // Holds, for each prediction, how many reads had happened before it. This turns the shared
    // event order into something that can be compared.
    std::vector<std::size_t> readsBeforePrediction;
    std::size_t readCount = 0;
    for (const auto& e : log.events()) {
        if (e.kind == td::StageEvent::Kind::read) {
            reads.emplace_back(e.offset, e.count);
            ++readCount;
        } else {
            readsBeforePrediction.push_back(readCount);
        }
    }
    // All 160,000 samples fit in window 0. Window 1 would add the samples from 160,000 on, but the
    // audio ends there, so the four later windows cause no read.
    EXPECT_EQ(reads, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 160000}}));
    // The leading 0 shows that the warm-up runs before any audio is read. The three batches then
    // all follow the single read.
    EXPECT_EQ(readsBeforePrediction, (std::vector<std::size_t>{0, 1, 1, 1}));
}

// Uses a recording longer than one window, so that later windows do have new samples to fetch. The
// overlap with the previous window has to be shifted within memory, as a second read of it would
// show up in the log.
TEST(OfflineSegmentationProcessorTest, ShiftPathReadsOnlyTheNewHopFromALongRecording) {
    const auto audio = td::renderAudio({30.0, {{0, 1.0, 29.0}}});
    const ArrayAudioSampleSource inner(audio);
    td::StageEventLog log;
    const td::CountingAudioSource counting(inner, log);
    const OfflineSegmentationProcessor processor;
    const auto output = processor.process(counting, *standardModel(), configWithBatch(4));
    // 30 s are 480,000 samples, and 480,000 / 32,000 = 15 window starts.
    EXPECT_EQ(output.numChunks, 15);
    const auto reads = log.reads();
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(reads.front().offset, 0);
    EXPECT_EQ(reads.front().count, 160000);
    // Windows 1 ... 10 each read the 32,000 samples after the previous window's end; the remaining
    // windows end past the audio and read what is left (nothing once it is spent).
    for (std::size_t k = 1; k < reads.size(); ++k) {
        SCOPED_TRACE(k);
        // Read k belongs to window k and starts where window k - 1 ended: read 1 at 160,000, read
        // 2 at 192,000, and read 10 at 448,000, which takes the last 32,000 samples.
        EXPECT_EQ(reads[k].offset, 160000 + static_cast<std::int64_t>(k - 1) * 32000);
        EXPECT_EQ(reads[k].count, std::min<std::int64_t>(32000, 480000 - reads[k].offset));
    }
    // The total equals the length of the recording, 160,000 + 10 * 32,000, so no sample is
    // requested twice.
    EXPECT_EQ(counting.samplesRequested(), 480000);
}

// With a step as long as the window, neighbouring windows share no samples and there is nothing to
// carry over. Every window must then be read in full from its own start.
TEST(OfflineSegmentationProcessorTest, AStepOfAWholeWindowNeverShifts) {
    const auto audio = td::renderAudio({35.0, {{1, 2.0, 30.0}}});
    const ArrayAudioSampleSource inner(audio);
    td::StageEventLog log;
    const td::CountingAudioSource counting(inner, log);
    auto config = configWithBatch(2);
    // A ratio of 1.0 makes the hop 160,000 samples. The 35 s are 560,000 samples, so the windows
    // start at 0, 160,000, 320,000 and 480,000.
    config.segmentation.stepRatio = 1.0;
    const OfflineSegmentationProcessor processor;
    const auto output = processor.process(counting, *standardModel(), config);
    EXPECT_EQ(output.chunkOffsets, (std::vector<double>{0.0, 10.0, 20.0, 30.0}));
    std::vector<std::pair<std::int64_t, std::int64_t>> reads;
    for (const auto& e : log.reads()) reads.emplace_back(e.offset, e.count);
    // The last window asks for the 80,000 samples that remain and no more; the other half of it is
    // padding.
    EXPECT_EQ(reads, (std::vector<std::pair<std::int64_t, std::int64_t>>{
                         {0, 160000}, {160000, 160000}, {320000, 160000}, {480000, 80000}}));
    for (std::size_t w = 0; w < 4; ++w)
        EXPECT_EQ(output.speakerWeights[w],
                  td::expectedSpeakerWeights(audio, static_cast<std::int64_t>(w) * 160000));
}

// The position in the table is the class index, so class 4 means speakers 0 and 1 together. The
// order has to match the class order of the model, because weights are derived from the index
// alone.
TEST(OfflineSegmentationProcessorTest, PowersetTableAndWinningClass) {
    EXPECT_EQ(OfflineSegmentationProcessor::powerset(),
              (std::vector<std::vector<int>>{{}, {0}, {1}, {2}, {0, 1}, {0, 2}, {1, 2}, {0, 1, 2}}));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::vector<float> scores;
        std::size_t winner;
    };
    // Beyond plain maxima, the cases fix what happens to unusual scores. NaN does not win against
    // a number, so {nan, 2, 3} gives 2. If no entry beats the others, or the list is empty, the
    // answer is class 0, which is silence. An infinite score wins like any other maximum.
    const Case cases[] = {
        {{0.3f, 0.3f, 0.3f, 0.3f, 0.3f, 0.3f, 0.3f}, 0},  // equal scores: class 0, weights [0, 0, 0]
        {{0.1f, 0.9f, 0.9f, 0.2f}, 1},                    // the first maximum wins
        {{nan, nan, nan}, 0},
        {{nan, 2.0f, 3.0f}, 2},
        {{-inf, -inf, -inf}, 0},
        {{-inf, -3.0e38f, -inf}, 1},
        {{1.0f, inf, 2.0f}, 1},
        {{}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.scores));
        EXPECT_EQ(OfflineSegmentationProcessor::winningClass(c.scores), c.winner);
    }
}

// Feeds the level of class 7 to a model whose highest class is 6, then to one that does have class
// 7.
TEST(OfflineSegmentationProcessorTest, SevenClassesNeverGiveAllThreeSpeakers) {
    // The all-three overlap code exists only in models of eight classes or more; a seven-class model
    // gives its nearest class instead.
    std::vector<float> audio(64000, td::classLevel(7));
    const ArrayAudioSampleSource source(audio);
    const OfflineSegmentationProcessor processor;
    const auto output = processor.process(source, *standardModel(), OfflineDiarizerConfig::defaultConfig());
    // A row adds up to the number of active speakers, so a sum below 3 rules out the triple
    // overlap.
    for (const auto& window : output.speakerWeights)
        for (const auto& row : window) EXPECT_LT(row[0] + row[1] + row[2], 3.0f);

    // The last value is the number of classes. With eight, index 7 exists and maps to the table's
    // final entry {0, 1, 2}.
    const auto eight = segmentationModel({td::SegmentationOptions::Batch::range, 32, "segments", 8});
    const auto all = processor.process(source, *eight, OfflineDiarizerConfig::defaultConfig());
    EXPECT_EQ(all.speakerWeights[0][0], (std::vector<float>{1.0f, 1.0f, 1.0f}));
}

// Index 8 has no entry in the eight-entry table. The processor still has to give weights for such
// frames, and it reports the mismatch once for the run and not once per frame.
TEST(OfflineSegmentationProcessorTest, ClassesBeyondThePowersetMeanAllThreeSpeakersWithAnErrorLine) {
    testing::LogCapture logs;
    // The audio is 2 s long: 8,000 samples of speaker 2 followed by 24,000 at the level of class
    // 8. The other 8 s of the window are padding, so one window shows all three outcomes.
    std::vector<float> audio(32000, td::classLevel(8));
    std::fill(audio.begin(), audio.begin() + 8000, td::speakerLevel(2));
    const ArrayAudioSampleSource source(audio);
    const auto nine = segmentationModel({td::SegmentationOptions::Batch::range, 32, "segments", 9});
    const OfflineSegmentationProcessor processor;
    const auto output = processor.process(source, *nine, OfflineDiarizerConfig::defaultConfig());
    ASSERT_EQ(output.numChunks, 1);
    EXPECT_EQ(output.logProbs[0][0].size(), 9u);
    const auto& weights = output.speakerWeights[0];
    EXPECT_EQ(weights[0], (std::vector<float>{0.0f, 0.0f, 1.0f}));    // speaker 2 in slot 2
    // A frame spans about 271.6 samples, so the centre of frame 100 is near sample 27,300, inside
    // the class-8 part. Frame 300 would be near 81,600, well past the 32,000 samples of audio.
    EXPECT_EQ(weights[100], (std::vector<float>{1.0f, 1.0f, 1.0f}));  // class 8
    EXPECT_EQ(weights[300], (std::vector<float>{0.0f, 0.0f, 0.0f}));  // past the audio
    EXPECT_EQ(
        logs.count("ERROR OfflineSegmentation: Segmentation model returned 9 classes but only 8 powerset "
                   "entries available"),
        1u);
    // Class-8 frames are not counted as winning classes: 29 frames of speaker 2 and 471 silent ones.
    EXPECT_EQ(logs.count("Segmentation histogram: speechFrames=29 totalFrames=500 speechRatio=0.058"), 1u);
}

// Varies the output's name, element type, rank and batch constraint one model at a time. The
// decoded speakers must match those of the standard model in each case.
TEST(OfflineSegmentationProcessorTest, OutputsAreFoundByNameAndReadThroughTheirType) {
    const auto audio = td::renderAudio(conversation());
    const ArrayAudioSampleSource source(audio);
    const OfflineSegmentationProcessor processor;
    const auto reference =
        processor.process(source, *standardModel(), OfflineDiarizerConfig::defaultConfig());
    struct Case {
        const char* name;
        td::SegmentationOptions options;
    };
    td::SegmentationOptions logProbs;
    logProbs.outputName = "log_probs";
    logProbs.extraOutputs = {"aaa"};  // sorts first, but "log_probs" is preferred
    td::SegmentationOptions other;
    other.outputName = "scores";
    td::SegmentationOptions half;
    half.outputDataType = "Float16";
    td::SegmentationOptions single;
    single.batch = td::SegmentationOptions::Batch::fixedOne;
    // Rank 2 has no batch dimension, so it can describe one window at most. That is why it is
    // combined with a batch fixed at one.
    single.outputRank = 2;
    td::SegmentationOptions enumerated;
    enumerated.batch = td::SegmentationOptions::Batch::enumerated;
    const Case cases[] = {{"log_probs", logProbs},
                          {"other name", other},
                          {"half precision", half},
                          {"rank 2", single},
                          {"enumerated", enumerated}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto config = OfflineDiarizerConfig::defaultConfig();
        // A model fixed at one window per prediction cannot take the default batch, so the
        // configuration has to follow the model.
        if (c.options.batch == td::SegmentationOptions::Batch::fixedOne) config.segmentation.batchSize = 1;
        const auto output = processor.process(source, *segmentationModel(c.options), config);
        // Weights and offsets are compared, but not log-probabilities: half precision rounds the
        // scores, while the winning class stays the same.
        EXPECT_EQ(output.speakerWeights, reference.speakerWeights);
        EXPECT_EQ(output.chunkOffsets, reference.chunkOffsets);
    }
}

// Covers the two ways an output can be unusable: no array among the outputs at all, and an array
// of a rank that cannot be read as windows, frames and classes. Both messages must carry enough to
// identify the model's real outputs.
TEST(OfflineSegmentationProcessorTest, UnreadableOutputsAreRefusedWithTheirShapeOrNames) {
    // Both features hold values that are not arrays, so the search has candidates by name but none
    // of a usable type.
    platform::coreml::MLDictionaryFeatureProvider noArrays(
        {{"count", platform::coreml::MLFeatureValue::fromInt64(3)},
         {"label", platform::coreml::MLFeatureValue::fromString("x")}});
    try {
        OfflineSegmentationProcessor::segmentationArray(noArrays);
        // Records a failure when the call returns normally; without it, a missing exception would
        // let the test pass.
        ADD_FAILURE() << "no error";
    } catch (const OfflineDiarizationError& e) {
        EXPECT_EQ(e.kind(), OfflineDiarizationError::Kind::processingFailed);
        EXPECT_STREQ(e.what(),
                     "Processing failed: Segmentation model missing expected multiarray output. "
                     "Available: [\"count\", \"label\"]");
    }

    td::SegmentationOptions rank4;
    rank4.outputRank = 4;
    // 50,000 samples give two windows, at 0 and 32,000, which is the leading 2 in the expected
    // shape.
    const ArrayAudioSampleSource source(std::vector<float>(50000, 0.1f));
    const OfflineSegmentationProcessor processor;
    try {
        processor.process(source, *segmentationModel(rank4), OfflineDiarizerConfig::defaultConfig());
        ADD_FAILURE() << "no error";
    } catch (const OfflineDiarizationError& e) {
        EXPECT_STREQ(e.what(), "Processing failed: Unexpected segmentation output shape [2, 1, 589, 7]");
    }
}

// Zero samples mean zero windows, and that must be noticed ahead of the warm-up prediction too.
TEST(OfflineSegmentationProcessorTest, AnEmptyRecordingFailsBeforeAnyModelCall) {
    td::StageEventLog log;
    td::PredictionRecorder recorder(log);
    const ArrayAudioSampleSource empty(std::vector<float>{});
    const OfflineSegmentationProcessor processor;
    try {
        processor.process(empty, *standardModel(), OfflineDiarizerConfig::defaultConfig());
        ADD_FAILURE() << "no error";
    } catch (const OfflineDiarizationError& e) {
        EXPECT_EQ(e.kind(), OfflineDiarizationError::Kind::noSpeechDetected);
    }
    // The source is not a counting one, so what the empty log proves is that no prediction was
    // made.
    EXPECT_TRUE(log.events().empty());
}

// Stopping ends the notifications, not the segmentation: the returned output must still cover the
// whole recording.
TEST(OfflineSegmentationProcessorTest, AHandlerThatStopsHearsNothingMoreButTheOutputIsWhole) {
    const auto audio = td::renderAudio(conversation());
    const ArrayAudioSampleSource source(audio);
    std::vector<std::int64_t> heard;
    const OfflineSegmentationProcessor processor;
    const auto output =
        processor.process(source, *standardModel(), configWithBatch(4), [&](const SegmentationChunk& chunk) {
            heard.push_back(chunk.chunkIndex);
            return SegmentationChunkContinuation::stop;
        });
    // The batch holds four windows, yet a single chunk is heard. The stop therefore takes effect
    // between chunks of one batch and also holds for the later batches.
    EXPECT_EQ(heard, (std::vector<std::int64_t>{0}));
    EXPECT_EQ(output.numChunks, 13);
    EXPECT_EQ(output.speakerWeights.size(), 13u);
}

// The log text is treated as part of the behaviour, so changes to wording, rounding or number
// format fail here. Expected counts are derived from the audio and not from the processor's
// output.
TEST(OfflineSegmentationProcessorTest, WritesItsSummaryLines) {
    testing::LogCapture logs;
    const auto audio = td::renderAudio({10.0, {{0, 0.0, 10.0}}});
    const ArrayAudioSampleSource source(audio);
    const OfflineSegmentationProcessor processor;
    processor.process(source, *standardModel(), configWithBatch(32));
    // Speaker 0 talks throughout, so a frame is speech unless it lies past the audio. The five
    // windows hold 10, 8, 6, 4 and 2 s of audio, which makes 589 + 471 + 353 + 236 + 118 = 1,767
    // speech frames.
    std::int64_t speech = 0;
    for (std::int64_t w = 0; w < 5; ++w)
        for (const auto& row : td::expectedSpeakerWeights(audio, w * 32000)) speech += row[0] > 0 ? 1 : 0;
    const std::string count = std::to_string(speech);
    // 2,945 is 5 windows times 589 frames. With 1,767 speech frames the ratio is 0.600.
    const std::string ratio = fixedDecimal(static_cast<double>(speech) / 2945.0, 3);
    EXPECT_TRUE(
        logs.contains("DEBUG OfflineSegmentation: Offline segmentation: chunkSize=160000, stepSize=32000, "
                      "totalSamples=160000"));
    // Window 0 lies fully inside the audio, so all 589 frames belong to speaker 0.
    EXPECT_TRUE(logs.contains("DEBUG OfflineSegmentation: Chunk 0 speaker frame counts: [589, 0, 0]"));
    EXPECT_TRUE(logs.contains("Segmentation histogram: speechFrames=" + count +
                              " totalFrames=2945 speechRatio=" + ratio + " avgNonSpeechProb="));
    EXPECT_TRUE(logs.contains("Segmentation mask speech frames = " + count + " / 2945 (ratio=" + ratio +
                              ", speechSeconds\u2248" +
                              fixedDecimal(10.0 / 589 * static_cast<double>(speech), 1) + "s)"));
    // Speaker 0's code scores 5 above silence and above speaker 1's: e^5 / (e^5 + 2) = 0.987.
    EXPECT_TRUE(logs.contains("Winning probability distribution \u22650.500:" + count +
                              ", \u22650.700:" + count + ", \u22650.800:" + count + ", \u22650.900:" + count +
                              ", \u22650.950:" + count + ", \u22650.980:" + count +
                              ", \u22650.990:0, \u22650.995:0, \u22650.999:0"));
    // Only the start of the line is matched, because what follows are measured times that differ
    // from run to run.
    EXPECT_TRUE(logs.contains("Segmentation timings: windows=5 prepareTotal="));
}

}  // namespace
}  // namespace aurelon
