// The offline recogniser's arithmetic: windows of a recording, configurations it refuses, token
// timings, the detailed confidence and how a rescoring output enters a result.

#include <gtest/gtest.h>

#include <limits>

#include "aurelon/asr/parakeet/unified/UnifiedAsrManager.h"

namespace aurelon {
namespace {

// Only these two values shape the batch layout. The context frames stay at 70, 13 and 13, whose
// streaming window of 122,880 samples plays no part in the 15 s windows tested here.
UnifiedConfig withRateAndFrame(std::int64_t sampleRate, std::int64_t frameSamples, bool realign = true) {
    return UnifiedConfig(70, 13, 13, sampleRate, frameSamples, 128, 2, 640, std::nullopt, 10, realign,
                         UnifiedModelFamily::parakeetEnglish());
}

// A window is the whole frames that fit in 15 s: 240,000 / 1280 = 187.5, so 187 frames or 239,360
// samples. The overlap is 2 s, exactly 25 frames, and the stride is the difference, 162 frames.
TEST(UnifiedBatchLayoutTest, WindowsOfARecording) {
    const UnifiedBatchLayout layout(UnifiedConfig::parakeetUnifiedOffline15s());
    EXPECT_EQ(layout.windowSamples(), 239'360);
    EXPECT_EQ(layout.overlapSamples(), 32'000);
    EXPECT_EQ(layout.strideSamples(), 207'360);
    struct Case {
        std::int64_t total;
        std::vector<std::int64_t> starts;
    };
    // A further window starts one stride on only while the previous one ends before the recording
    // does. That is why 207,360 samples, a full stride, still need one window, and why nothing is
    // laid out for zero or negative lengths.
    const Case cases[] = {
        {-5, {}},
        {0, {}},
        {1, {0}},
        {207'360, {0}},
        {239'360, {0}},
        {239'361, {0, 207'360}},  // a second window for one new sample
        {446'720, {0, 207'360}},  // the third would add nothing
        {446'721, {0, 207'360, 414'720}},
        {480'000, {0, 207'360, 414'720}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.total);
        // At 480,000 samples the last window begins at 414,720 and holds only 65,280 new and
        // shared samples, 51 frames. Short last windows are expected and are not moved back to
        // fill them.
        EXPECT_EQ(layout.chunkStarts(c.total), c.starts);
    }
}

// Window and overlap are each rounded down to whole frames, separately, and the stride follows
// from them.
TEST(UnifiedBatchLayoutTest, OtherRatesAndFrames) {
    struct Case {
        std::int64_t rate, frame, window, overlap;
    };
    // In the first row 15 s are 60,000 samples, or 46.9 frames, giving 46 x 1280 = 58,880, and the
    // 8,000 samples of overlap give 6 x 1280 = 7,680. A frame longer than 2 s rounds the overlap
    // to zero, so windows then only touch.
    const Case cases[] = {
        {4'000, 1'280, 58'880, 7'680},  // 2 s of 4 kHz rounded down to whole frames
        {16'000, 160'000, 160'000, 0},  // 2 s is less than one frame: no overlap
        {16'000, 240'000, 240'000, 0},  // one frame of exactly 15 s
        {1, 1, 15, 2},                  // 2 s at 1 Hz
        {1'000, 500, 15'000, 2'000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + "/" + std::to_string(c.frame));
        const UnifiedBatchLayout layout(withRateAndFrame(c.rate, c.frame));
        EXPECT_EQ(layout.windowSamples(), c.window);
        EXPECT_EQ(layout.overlapSamples(), c.overlap);
        // With a stride of zero the starts would never move on through the recording.
        EXPECT_GT(layout.strideSamples(), 0);
        // Every window reaches past the previous one's end, and the last reaches the end.
        const std::int64_t total = 5 * c.window + 3;
        // Three samples past five windows makes the end fall inside a window. For the 1 Hz row the
        // total is 78 and the stride 13, so the starts run 0, 13, 26, 39, 52, 65.
        const auto starts = layout.chunkStarts(total);
        // The end of a window is capped at the total before comparing. In the 1 Hz row the last
        // window would end at 80 but counts as 78, still beyond the 67 where the one before it
        // ends.
        for (std::size_t i = 1; i < starts.size(); ++i)
            EXPECT_GT(std::min(total, starts[i] + c.window), starts[i - 1] + c.window);
        EXPECT_GE(starts.back() + c.window, total);
    }
}

// UnifiedConfig accepts both of these configurations, since their streaming values fit in 64 bits.
// The refusal comes from the recogniser, which needs at least one whole frame in 15 s.
TEST(UnifiedBatchLayoutTest, TheRecogniserRefusesWindowsThatCannotBeLaidOut) {
    EXPECT_THROW(
        UnifiedAsrManager(std::nullopt, withRateAndFrame(16'000, 240'001), UnifiedEncoderPrecision::int8),
        std::invalid_argument);
    // Here the frame is ordinary but the rate is so large that 15 times it no longer fits in 64
    // bits.
    EXPECT_THROW(
        UnifiedAsrManager(std::nullopt, withRateAndFrame(std::numeric_limits<std::int64_t>::max() / 10, 1280),
                          UnifiedEncoderPrecision::int8),
        std::invalid_argument);
    try {
        UnifiedAsrManager manager(std::nullopt, withRateAndFrame(16'000, 240'001),
                                  UnifiedEncoderPrecision::int8);
        FAIL() << "accepted";
    } catch (const std::invalid_argument& error) {
        // The words "for whole recordings" tell this refusal from those of the UnifiedConfig
        // constructor, which also throws invalid_argument.
        EXPECT_STREQ(
            error.what(),
            "Invalid unified configuration for whole recordings: frameSamples (240001) is longer than 15 s");
    }
    // The edge: one frame of exactly 15 s.
    EXPECT_NO_THROW(
        UnifiedAsrManager(std::nullopt, withRateAndFrame(16'000, 240'000), UnifiedEncoderPrecision::int8));
}

// A token starts at its frame times the frame length and ends one frame later, or at the next
// token's start if that is sooner. The clip then limits the last end, and no end may come before
// its own start.
TEST(UnifiedAsrManagerTimingsTest, TokenTimingsFromFrames) {
    // The marker at the head of a piece becomes a space in the timing's text, while pieces without
    // it stay bare and so join the word before them.
    const Tokenizer::Vocabulary vocabulary{
        {1, "\xE2\x96\x81he"}, {2, "llo"}, {3, "\xE2\x96\x81world"}, {4, "!"}};
    using Tokens = std::vector<DecodedToken>;
    struct Expected {
        std::string token;
        double start, end;
    };
    struct Case {
        const char* name;
        Tokens tokens;
        std::optional<double> clip;
        std::vector<Expected> timings;
    };
    // Frame 199 starts at 15.92 s and would end at 16.0 s. A clip of 15.95 shortens it, and a clip
    // of 15.9 lies before the start, so the token keeps zero length instead of a negative one.
    const Case cases[] = {
        {"one frame each",
         {{1, 10, 0.5f, 0}, {2, 12, 0.5f, 0}},
         std::nullopt,
         {{" he", 0.8, 0.88}, {"llo", 0.96, 1.04}}},
        {"the same frame: zero length",
         {{1, 10, 0.5f, 0}, {2, 10, 0.5f, 0}},
         std::nullopt,
         {{" he", 0.8, 0.8}, {"llo", 0.8, 0.88}}},
        {"never before its own start",
         {{1, 10, 0.5f, 0}, {2, 9, 0.5f, 0}},
         std::nullopt,
         {{" he", 0.8, 0.8}, {"llo", 0.72, 0.8}}},
        {"ids without a piece are skipped",
         {{1, 10, 0.5f, 0}, {99, 11, 0.5f, 0}, {3, 12, 0.5f, 0}},
         std::nullopt,
         {{" he", 0.8, 0.88}, {" world", 0.96, 1.04}}},
        {"a clip past the end changes nothing", {{3, 199, 0.5f, 0}}, 16.0, {{" world", 15.92, 16.0}}},
        {"the last end is clipped", {{4, 199, 0.5f, 0}}, 15.95, {{"!", 15.92, 15.95}}},
        {"never clipped before its start", {{4, 199, 0.5f, 0}}, 15.9, {{"!", 15.92, 15.92}}},
        {"nothing", {}, 1.0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 0.08 s is one frame of 1280 samples at 16 kHz.
        const auto timings = UnifiedAsrManager::tokenTimings(c.tokens, 0.08, vocabulary, c.clip);
        // Tokens with an unknown id leave no entry, so the count may be smaller than the number of
        // tokens passed in, and an index into one list need not fit the other.
        ASSERT_EQ(timings.size(), c.timings.size());
        for (std::size_t i = 0; i < timings.size(); ++i) {
            EXPECT_EQ(timings[i].token, c.timings[i].token);
            EXPECT_NEAR(timings[i].startTime, c.timings[i].start, 1e-9);
            EXPECT_NEAR(timings[i].endTime, c.timings[i].end, 1e-9);
            EXPECT_FLOAT_EQ(timings[i].confidence, 0.5f);
        }
    }
    // The table above uses one confidence throughout, so a different value here shows that it is
    // copied from the token, together with the id.
    const auto ids = UnifiedAsrManager::tokenTimings({{3, 1, 0.25f, 0}}, 0.08, vocabulary, std::nullopt);
    EXPECT_EQ(ids.front().tokenId, 3);
    EXPECT_FLOAT_EQ(ids.front().confidence, 0.25f);
}

// The text is looked at first: when it is blank the result is 0.1, whatever the tokens say.
// Otherwise the mean of the tokens is kept between 0.1 and 1, and text without tokens gets 0.5.
TEST(UnifiedAsrManagerTimingsTest, DetailedConfidence) {
    // Only the confidence matters to the mean, so the id and the frame are fixed.
    const auto tokens = [](std::vector<float> confidences) {
        std::vector<DecodedToken> out;
        for (const float c : confidences) out.push_back({1, 0, c, 0});
        return out;
    };
    struct Case {
        const char* name;
        std::string text;
        std::vector<DecodedToken> merged;
        float confidence;
    };
    // The third row has a mean of 1.25, which is cut to 1. The fourth and fifth have a mean of 0.9
    // that is ignored.
    const Case cases[] = {
        {"the mean", "a b", tokens({0.4f, 0.8f}), 0.6f},
        {"a low mean is raised", "a", tokens({0.05f, 0.05f}), 0.1f},
        {"a mean above one is cut", "a", tokens({1.5f, 1.0f}), 1.0f},
        {"empty text", "", tokens({0.9f}), 0.1f},
        {"only line breaks and spaces", "\n \t\n", tokens({0.9f}), 0.1f},
        {"no tokens", "a", {}, 0.5f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FLOAT_EQ(UnifiedAsrManager::detailedConfidence(c.text, c.merged), c.confidence);
    }
}

// The rescoring output supplies the text and the three rescoring fields; the remaining values are
// carried over from the base result.
TEST(UnifiedAsrManagerTimingsTest, ApplyingARescoringOutput) {
    const ASRResult base("hello wrld", 0.7f, 2.0, 0.5,
                         std::vector<TokenTiming>{TokenTiming(" hello", 1, 0, 0.08, 1)});
    RescoringResult applied;
    applied.originalWord = "wrld";
    applied.replacementWord = "world";
    applied.shouldReplace = true;
    // Marked for replacement but without a new word. It belongs in the list of replacements, yet
    // has no term to report as applied.
    RescoringResult withoutWord = applied;
    withoutWord.originalWord = "x";
    withoutWord.replacementWord.reset();
    // Carries a replacement word but is not marked for use, so it must appear in neither list.
    RescoringResult rejected = applied;
    rejected.originalWord = "hello";
    rejected.replacementWord = "Hallo";
    rejected.shouldReplace = false;

    const VocabularyRescorer::RescoreOutput output{
        "hello world", {rejected, applied, withoutWord}, true, {"world"}};
    const ASRResult result = UnifiedAsrManager::applying(output, base);
    EXPECT_EQ(result.text, "hello world");
    EXPECT_EQ(result.ctcDetectedTerms, (std::vector<std::string>{"world"}));
    // Kept in their given order with the rejected one left out, hence two entries here but one
    // applied term below.
    EXPECT_EQ(result.ctcReplacements, (std::vector<RescoringResult>{applied, withoutWord}));
    EXPECT_EQ(result.ctcAppliedTerms, (std::vector<std::string>{"world"}));
    EXPECT_FLOAT_EQ(result.confidence, 0.7f);
    EXPECT_EQ(result.duration, 2.0);
    EXPECT_EQ(result.processingTime, 0.5);
    // The timings still describe the tokens as they were recognised, even though the text has
    // changed.
    EXPECT_EQ(result.tokenTimings, base.tokenTimings);

    // Nothing to apply: the detected terms (even none) are reported, the other two stay absent.
    const ASRResult plain = UnifiedAsrManager::applying(
        VocabularyRescorer::RescoreOutput{"hello wrld", {rejected}, false, {}}, base);
    EXPECT_EQ(plain.text, "hello wrld");
    // An empty list says that rescoring ran and found no term, which an absent value would not.
    ASSERT_TRUE(plain.ctcDetectedTerms);
    EXPECT_TRUE(plain.ctcDetectedTerms->empty());
    // The output did hold a result, but a rejected one; with nothing left after filtering, the
    // field is absent and not an empty list.
    EXPECT_FALSE(plain.ctcReplacements);
    EXPECT_FALSE(plain.ctcAppliedTerms);
}

}  // namespace
}  // namespace aurelon
