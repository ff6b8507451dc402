/*
 * Checks how class scores per frame become three 0/1 speaker values, and how a segmentation model
 * is run to get those scores. The first tests feed small score arrays straight to the two
 * conversions, optimized and fallback, which must give equal results and refuse the same bad
 * shape. The later ones go through getSegments with rendered audio and test models, so that
 * cutting or padding to the chunk size, reading the output and reporting unreadable outputs are
 * covered too.
 */
#include "aurelon/diarizer/segmentation/SegmentationProcessor.h"

#include <random>

#include <gtest/gtest.h>

#include "aurelon/diarizer/core/DiarizerError.h"
#include "platform/coreml/MLModel.h"
#include "testing/diarizer/ChunkedStageModels.h"

namespace aurelon {
namespace {

namespace td = testing::diarizer;

// Reads batch 0 only, which is enough for the tests that use it because they have a single batch.
std::vector<float> frameSpeakers(const BinarizedSegments& segments, std::int64_t frame) {
    return {segments(0, frame, 0), segments(0, frame, 1), segments(0, frame, 2)};
}

// Class 0 is silence, classes 1 to 3 are one speaker and classes 4 to 6 are the pairs (0,1), (0,2)
// and (1,2). With 0.7 in both class 2 and class 4, a conversion that let a later equal score win
// would report speakers 0 and 1 instead of speaker 1 alone.
TEST(SegmentationProcessorTest, EachClassMarksItsSpeakersAndTiesGoToTheLowestClass) {
    struct Case {
        std::vector<float> scores;
        std::vector<float> speakers;
    };
    const Case cases[] = {
        {{0.1f, 0.9f, 0, 0, 0, 0, 0}, {1, 0, 0}},
        {{0.9f, 0.1f, 0, 0, 0, 0, 0}, {0, 0, 0}},
        {{0, 0, 0.9f, 0, 0, 0, 0}, {0, 1, 0}},
        {{0, 0, 0, 0.9f, 0, 0, 0}, {0, 0, 1}},
        {{0, 0, 0, 0, 0.9f, 0, 0}, {1, 1, 0}},
        {{0, 0, 0, 0, 0, 0.9f, 0}, {1, 0, 1}},
        {{0, 0, 0, 0, 0, 0, 0.9f}, {0, 1, 1}},
        {{0, 0, 0.7f, 0, 0.7f, 0, 0}, {0, 1, 0}},  // classes 2 and 4 tie: class 2
        {{0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f}, {0, 0, 0}},
    };
    const SegmentationProcessor processor;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.scores));
        const auto optimized = processor.powersetConversionOptimized(c.scores, 1, 1, 7);
        const auto fallback = SegmentationProcessor::powersetConversionFallback(c.scores, 1, 1, 7);
        EXPECT_EQ(frameSpeakers(optimized, 0), c.speakers);
        EXPECT_EQ(frameSpeakers(fallback, 0), c.speakers);
    }
}

TEST(SegmentationProcessorTest, BothConversionsAgreeOnRandomScoresOfSeveralBatches) {
    std::mt19937 random(44);
    std::uniform_int_distribution<int> coarse(0, 4);  // few distinct values: many ties
    const std::int64_t batches = 3, frames = 589;
    std::vector<float> scores(static_cast<std::size_t>(batches * frames * 7));
    // Multiples of 0.25 are exact in a float, so equal draws are exact ties and the two
    // conversions must break them in the same way.
    for (auto& s : scores) s = static_cast<float>(coarse(random)) * 0.25f;
    const SegmentationProcessor processor;
    const auto optimized = processor.powersetConversionOptimized(scores, batches, frames, 7);
    const auto fallback = SegmentationProcessor::powersetConversionFallback(scores, batches, frames, 7);
    EXPECT_EQ(optimized, fallback);
    EXPECT_EQ(optimized.values.size(), static_cast<std::size_t>(batches * frames * 3));
    // Not all silent: the random scores pick every class somewhere.
    EXPECT_GT(std::count(optimized.values.begin(), optimized.values.end(), 1.0f), 100);
}

TEST(SegmentationProcessorTest, MoreThanSevenClassesAreRefusedBeforeAnyRead) {
    const SegmentationProcessor processor;
    // Eight scores fill a 1 x 1 x 8 shape exactly, so the class count alone can be the reason for
    // the first two refusals.
    const std::vector<float> scores(8, 0.0f);
    EXPECT_THROW(processor.powersetConversionOptimized(scores, 1, 1, 8), DiarizerError);
    EXPECT_THROW(SegmentationProcessor::powersetConversionFallback(scores, 1, 1, 8), DiarizerError);
    // Fewer scores than the shape claims would read past them.
    EXPECT_THROW(SegmentationProcessor::powersetConversionFallback(scores, 2, 1, 7), DiarizerError);
}

TEST(SegmentationProcessorTest, ScriptedAudioGivesTheScriptedSpeakersAndAShortChunkIsZeroPadded) {
    // 100,000 samples: speaker 0, then speakers 1 and 2 together; the model sees 60,000 zeros after.
    const td::Script script{6.25, {{0, 0.5, 3.0}, {1, 3.5, 6.25}, {2, 4.0, 6.25}}};
    const auto audio = td::renderAudio(script);
    ASSERT_EQ(audio.size(), 100000u);
    const SegmentationProcessor processor;
    const auto output = processor.getSegments(audio, *td::standardChunkedSet().segmentation, 160000);
    ASSERT_EQ(output.segments.batches, 1);
    ASSERT_EQ(output.segments.frames, td::kSegmentationFrames);
    const auto expected = td::expectedSpeakerWeights(audio, 0);
    int silentTail = 0, overlapping = 0;
    for (std::int64_t f = 0; f < output.segments.frames; ++f) {
        SCOPED_TRACE(f);
        ASSERT_EQ(frameSpeakers(output.segments, f), expected[static_cast<std::size_t>(f)]);
        // A frame centred at or past sample 100,000 looks mainly at padding. The padding is 60,000
        // of 160,000 samples, about 220 of 589 frames, hence the bound of 200 below. The overlap
        // from 4.0 to 6.25 seconds covers about 132 frames, hence the bound of 100.
        if (td::frameCentre(f) >= 100000)
            silentTail += frameSpeakers(output.segments, f) == std::vector<float>{0, 0, 0};
        overlapping += frameSpeakers(output.segments, f) == std::vector<float>{0, 1, 1};
    }
    EXPECT_GT(silentTail, 200);
    EXPECT_GT(overlapping, 100);
    // Asserted rather than expected, because the next line dereferences it.
    ASSERT_TRUE(output.featureProvider);
    EXPECT_TRUE(output.featureProvider->featureValue("segments").has_value());
}

TEST(SegmentationProcessorTest, ALongerSliceReachesTheModelOnlyUpToTheChunkSize) {
    // Speaker 1 starts right after the first 160,000 samples: the model never hears it.
    const auto audio = td::renderAudio({12.0, {{0, 1.0, 10.0}, {1, 10.0, 12.0}}});
    const SegmentationProcessor processor;
    const auto output = processor.getSegments(audio, *td::standardChunkedSet().segmentation, 160000);
    float speakerOne = 0;
    // The values are 0 or 1, so a sum of zero means that no frame has speaker 1.
    for (std::int64_t f = 0; f < output.segments.frames; ++f) speakerOne += output.segments(0, f, 1);
    EXPECT_EQ(speakerOne, 0.0f);
    // Frame 300 of 589 lies near 5.1 seconds, well inside speaker 0's turn, which shows that the
    // zero sum above does not come from an output that is silent throughout.
    EXPECT_GT(output.segments(0, 300, 0), 0.0f);
}

TEST(SegmentationProcessorTest, OutputsItCannotReadAreProcessingFailures) {
    struct Case {
        const char* name;
        td::ChunkedModelSetOptions options;
        std::string message;
    };
    // Starts from fresh default options and applies one change, so a case differs from a working
    // model in a single respect.
    auto with = [](auto change) {
        td::ChunkedModelSetOptions options;
        change(options.segmentation);
        return options;
    };
    const Case cases[] = {
        {"no segments output", with([](td::SegmentationOptions& o) { o.outputName = "scores"; }),
         "Processing failed: Missing segments output from segmentation model"},
        {"rank 2", with([](td::SegmentationOptions& o) { o.outputRank = 2; }),
         "Processing failed: Segmentation output has shape [589, 7], expected [batch, frames, classes]"},
        {"eight classes", with([](td::SegmentationOptions& o) { o.classes = 8; }),
         "Processing failed: Segmentation output has 8 classes per frame, expected at most 7"},
        // Its frames and classes are there, its scores are not: read, they were memory past the array.
        {"a batch of none", with([](td::SegmentationOptions& o) { o.emptyBatch = true; }),
         "Processing failed: Segmentation output has shape [0, 589, 7], expected [batch, frames, classes]"},
    };
    const auto audio = td::renderAudio({10.0, {{0, 1.0, 9.0}}});
    const SegmentationProcessor processor;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto set = td::loadChunkedSet(c.options);
        try {
            processor.getSegments(audio, *set.segmentation, 160000);
            // Reached only when getSegments returns normally. It records the failure without
            // leaving the loop, so the remaining cases still run.
            ADD_FAILURE() << "no error";
        } catch (const DiarizerError& error) {
            EXPECT_EQ(error.kind(), DiarizerError::Kind::processingFailed);
            EXPECT_STREQ(error.what(), c.message.c_str());
        }
    }
}

TEST(SegmentationProcessorTest, NotANumberSamplesDoNotCrash) {
    std::vector<float> audio(160000, std::numeric_limits<float>::quiet_NaN());
    const SegmentationProcessor processor;
    const auto output = processor.getSegments(audio, *td::standardChunkedSet().segmentation, 160000);
    EXPECT_EQ(output.segments.frames, td::kSegmentationFrames);
    // NaN equals neither 0 nor 1, so this also fails if a NaN gets through to the output.
    for (float v : output.segments.values) EXPECT_TRUE(v == 0.0f || v == 1.0f);
}

}  // namespace
}  // namespace aurelon
