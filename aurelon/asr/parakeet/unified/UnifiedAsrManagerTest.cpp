// Whole recordings with the offline unified set: windows decoded from a fresh state and joined at
// their seams by the long-audio merge, timings, failures, the Nemotron prompt and vocabulary
// rescoring over the test CTC pair.

#include <gtest/gtest.h>

#include "aurelon/asr/parakeet/ctc/CtcModels.h"
#include "aurelon/asr/parakeet/ctc/CtcTokenizer.h"
#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "aurelon/asr/parakeet/unified/UnifiedOfflineTestSupport.h"
#include "aurelon/asr/parakeet/vocabulary/CustomVocabularyContext.h"
#include "aurelon/asr/parakeet/vocabulary/VocabularyTestAudio.h"
#include "platform/dispatch/TaskGroup.h"
#include "testing/ctc/CtcModelPair.h"

namespace aurelon::unifiedtest {
namespace {

using UnifiedAsrManagerTest = UnifiedOfflineTest;
using Seam = ChunkProcessor::SeamWindows;

// 30 s (375 frames, windows [0, 187), [162, 349), [324, 375)) with words in both overlaps and next to
// the seams.
const std::vector<std::pair<std::size_t, int>> kThirtySeconds{
    {5, hello},  {40, world},  {90, pair},   {150, wrld}, {170, he},    {171, llo},
    {185, bang}, {200, world}, {260, hello}, {330, wrld}, {345, world}, {360, bang}};
// The pieces at 170 and 171 join into one word, as llo carries no space of its own, and bang adds
// the mark after it at 185. These three lie in both windows 0 and 1, and the words at 330 and 345
// in both windows 1 and 2, so a merge that kept both copies would repeat words here.
const char* const kThirtySecondsText = "hello world two tokens wrld hello! world hello wrld world!";

// Holds the same numbers as parakeetUnifiedOffline15s() with only the seam flag turned off, so a
// difference between the two cases below can come from nothing but that flag.
UnifiedConfig withoutRealignment() {
    return UnifiedConfig(70, 13, 13, 16'000, 1280, 128, 2, 640, std::nullopt, 10, false,
                         UnifiedModelFamily::parakeetEnglish());
}

// Runs one script through two and then three windows, with and without realignment. The words and
// times must agree in both modes; only the recorded seam may differ.
TEST_F(UnifiedAsrManagerTest, JoinsTheWindowsOfALongRecording) {
    const auto audio = spell(375, kThirtySeconds);
    // 375 frames of 1280 samples. The window bounds used below are counted in these frames, so the
    // script and the seams share one scale.
    ASSERT_EQ(audio.size(), 480'000u);
    struct Case {
        const char* name;
        UnifiedConfig config;
        std::optional<Seam> lastSeam;
    };
    // The seam is recorded only when realignment is on, so the second case expects none although
    // it merges just as often.
    const Case cases[] = {
        {"realigned", UnifiedConfig::parakeetUnifiedOffline15s(), Seam{{162, 349}, {324, 375}}},
        {"not realigned", withoutRealignment(), std::nullopt},
    };
    // Two whole windows: the seam of windows 0 and 1.
    {
        UnifiedAsrManager manager(std::nullopt, UnifiedConfig::parakeetUnifiedOffline15s(),
                                  UnifiedEncoderPrecision::int8);
        manager.loadModels(offlineSet());
        // 446,720 samples are 349 frames, exactly where window 1 ends (162 + 187). No third window
        // is needed, and the bang at frame 360 is cut off, which is why the expected text lacks
        // the last mark.
        const std::vector<float> twoWindows(audio.begin(), audio.begin() + 446'720);
        EXPECT_EQ(manager.transcribe(twoWindows),
                  "hello world two tokens wrld hello! world hello wrld world");
        EXPECT_EQ(manager.statistics().encoderCalls, 2);
        // Window 1 starts at 162 because neighbours share 25 frames: 187 - 25 = 162. Each pair is
        // a first frame and the frame after the last.
        EXPECT_EQ(manager.statistics().lastSeam, (Seam{{0, 187}, {162, 349}}));
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UnifiedAsrManager manager(std::nullopt, c.config, UnifiedEncoderPrecision::int8);
        manager.loadModels(offlineSet());
        const auto result = manager.transcribeWithTimings(audio);
        EXPECT_EQ(result.text, kThirtySecondsText);
        EXPECT_EQ(manager.statistics().encoderCalls, 3);
        // Windows are joined one after another, so three of them need two merges, and lastSeam
        // keeps the bounds of the second.
        EXPECT_EQ(manager.statistics().merges, 2);
        EXPECT_EQ(manager.statistics().lastSeam, c.lastSeam);
        // One timing per token, at its global frame.
        const std::vector<std::pair<std::string, double>> expected{
            {" hello", 0.4}, {" world", 3.2},  {" two", 7.2}, {" tokens", 7.2}, {" wrld", 12.0},
            {" he", 13.6},   {"llo", 13.68},   {"!", 14.8},   {" world", 16.0}, {" hello", 20.8},
            {" wrld", 26.4}, {" world", 27.6}, {"!", 28.8}};
        // Twelve scripted entries give thirteen timings, since pair puts two tokens on frame 90.
        // Stopping on a wrong size keeps the indexing below within bounds.
        ASSERT_EQ(result.tokenTimings.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(result.tokenTimings[i].token, expected[i].first);
            // A start is the frame in the whole recording times 0.08 s, not the frame within its
            // window: the last mark at frame 360 starts at 28.8 s, though it is frame 36 of window
            // 2.
            EXPECT_NEAR(result.tokenTimings[i].startTime, expected[i].second, 1e-9);
        }
        // A token lasts one frame unless the next one starts sooner. Both tokens start at 7.2 s,
        // so the first has no length and the second runs to 7.28 s.
        EXPECT_NEAR(result.tokenTimings[2].endTime, 7.2, 1e-9);  // two tokens on one frame
        EXPECT_NEAR(result.tokenTimings[3].endTime, 7.28, 1e-9);
        EXPECT_NEAR(result.tokenTimings.back().endTime, 28.88, 1e-9);
    }
}

// The last frame of the first window is 186, so world at frame 180 is heard by that window and,
// when there is one, by the second window from frame 162 too. The text must stay the same, which
// shows the merge drops the second copy.
TEST_F(UnifiedAsrManagerTest, OneSampleMoreMakesASecondWindow) {
    auto manager = offline();
    for (const auto& [samples, windows] : {std::pair<std::size_t, std::int64_t>{239'360, 1}, {239'361, 2}}) {
        SCOPED_TRACE(samples);
        auto audio = spell(188, {{10, hello}, {180, world}});
        // Cuts the 188 frames (240,640 samples) down to the exact edge: 187 whole frames, or one
        // sample beyond them.
        audio.resize(samples);
        // The statistics add up over the calls on one manager, so the windows of this recording
        // are the difference from the count before it.
        const auto before = manager->statistics().encoderCalls;
        EXPECT_EQ(manager->transcribe(audio), "hello world");
        EXPECT_EQ(manager->statistics().encoderCalls - before, windows);
    }
}

// A loaded manager answers empty audio without running the encoder, while a manager without models
// refuses it, so the check for the tokenizer comes before the one for emptiness.
TEST_F(UnifiedAsrManagerTest, EmptyAudioNeedsOnlyTheTokenizer) {
    auto manager = offline();
    const ASRResult result = manager->transcribeDetailed({});
    EXPECT_EQ(result.text, "");
    // Blank text gets the lowest confidence that a detailed result can have, not zero.
    EXPECT_FLOAT_EQ(result.confidence, 0.1f);
    EXPECT_EQ(result.duration, 0.0);
    // The timings are present but empty here, which is different from an absent optional.
    EXPECT_EQ(result.tokenTimings, std::vector<TokenTiming>{});
    EXPECT_EQ(manager->transcribe(std::vector<float>{}), "");
    EXPECT_EQ(manager->statistics().encoderCalls, 0);

    // Without a tokenizer nothing runs, not even for empty audio.
    UnifiedAsrManager unloaded(std::nullopt, UnifiedConfig::parakeetUnifiedOffline15s(),
                               UnifiedEncoderPrecision::int8);
    // Both inputs must fail alike through all three entry points, so empty audio is no shortcut
    // around loading.
    for (const auto& audio : {std::vector<float>{}, spell(10, {{2, he}})}) {
        try {
            unloaded.transcribeDetailed(audio);
            // Records the failure without leaving the test, so the other entry points and the
            // second input are still tried.
            ADD_FAILURE() << "transcribed";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.kind(), ASRError::Kind::notInitialized);
        }
        EXPECT_THROW(unloaded.transcribe(audio), ASRError);
        EXPECT_THROW(unloaded.transcribeWithTimings(audio), ASRError);
    }
}

// Twenty frames fit in one window, so these values come straight from the decoder with no merge
// between: 20 x 1280 / 16,000 gives 1.6 s, and the mean of the three probabilities is 0.8.
TEST_F(UnifiedAsrManagerTest, DetailedResults) {
    auto manager = offline();
    const auto audio = spell(20, {{2, he}, {3, llo}, {10, world}});
    const ASRResult result = manager->transcribeDetailed(audio);
    EXPECT_EQ(result.text, "hello world");
    EXPECT_NEAR(result.confidence, (0.9f + 0.8f + 0.7f) / 3, 1e-6);  // the script's probabilities
    EXPECT_DOUBLE_EQ(result.duration, 1.6);
    EXPECT_GE(result.processingTime, 0.0);
    ASSERT_TRUE(result.tokenTimings);
    ASSERT_EQ(result.tokenTimings->size(), 3u);
    EXPECT_EQ((*result.tokenTimings)[0].token, " he");  // pieces keep their space
    EXPECT_NEAR((*result.tokenTimings)[2].startTime, 0.8, 1e-9);
    EXPECT_NEAR((*result.tokenTimings)[2].endTime, 0.88, 1e-9);
    // Without vocabulary boosting the three rescoring fields are absent, not empty.
    EXPECT_FALSE(result.ctcDetectedTerms);
    EXPECT_FALSE(result.ctcAppliedTerms);
    EXPECT_FALSE(result.ctcReplacements);
}

// Covers an encoder output that is missing and a joint failure in a later window. In both cases
// the caller gets an exception and no partial text.
TEST_F(UnifiedAsrManagerTest, FailingWindowsEndTheTranscription) {
    auto noLength = offlineOptions();
    // The encoder model still loads without this output, so the failure appears at transcription
    // and not in loadModels.
    noLength.omittedEncoderOutputs = {"encoder_length"};
    UnifiedAsrManager manager(std::nullopt, UnifiedConfig::parakeetUnifiedOffline15s(),
                              UnifiedEncoderPrecision::int8);
    manager.loadModels(offlineSet(UnifiedConfig::parakeetUnifiedOffline15s(), UnifiedEncoderPrecision::int8,
                                  noLength, "no-length"));
    try {
        manager.transcribe(spell(10, {{2, he}}));
        FAIL() << "transcribed";
    } catch (const ASRError& error) {
        EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
        EXPECT_EQ(error.detail(), "Unified encoder failed to produce output");
    }
    // A failure in the second window ends everything with its error.
    auto good = offline();
    // 300 frames make two windows, and frame 250 lies only in the second, since the first ends at
    // 187. The hello already decoded by the first window is not handed back.
    EXPECT_THROW(good->transcribe(spell(300, {{5, hello}, {250, failJoint}})), std::exception);
    // The same manager is used again on purpose: nothing from the failed call may remain in the
    // next one.
    EXPECT_EQ(good->transcribe(spell(300, {{5, hello}, {250, world}})), "hello world");
}

TEST_F(UnifiedAsrManagerTest, AStopRequestEndsBetweenWindows) {
    auto manager = offline();
    std::stop_source stop;
    // The handler runs after the first of three windows. Its own check would also fail on a second
    // call, which would report 2/3.
    manager->setProgressHandler([&](double fraction) {
        EXPECT_NEAR(fraction, 1.0 / 3, 1e-12);
        stop.request_stop();
    });
    EXPECT_THROW(manager->transcribe(spell(375, kThirtySeconds), stop.get_token()),
                 platform::dispatch::CancellationError);
    // The stop is noticed before the next window starts, so the encoder has run exactly once.
    EXPECT_EQ(manager->statistics().encoderCalls, 1);
}

// The language chosen in the family decides both the prompt id and the display name. The name is
// read before loadModels, so it needs only the configuration.
TEST_F(UnifiedAsrManagerTest, TheFrenchNemotronSetPromptsWithEight) {
    const auto config = UnifiedConfig::standard(
        UnifiedModelFamily::nemotronMultilingual(NemotronUnifiedLanguage::fr), 70, 13, 13);
    UnifiedAsrManager manager(std::nullopt, config, UnifiedEncoderPrecision::int8);
    EXPECT_EQ(manager.displayName(), "Nemotron Unified ASR 0.6B (fr) (offline 15s batch)");
    manager.loadModels(offlineSet(config));
    EXPECT_EQ(manager.promptId(), 8);
    // The digit in the first word matches the prompt id checked above.
    EXPECT_EQ(manager.transcribe(spell(20, {{3, prompt}, {12, world}})), "w8 world");
    EXPECT_EQ(UnifiedAsrManager(std::nullopt, UnifiedConfig::parakeetUnifiedOffline15s(),
                                UnifiedEncoderPrecision::int8)
                  .displayName(),
              "Parakeet Unified 0.6B (offline 15s batch)");
}

// Adds a CTC model pair on disk to the offline fixture, along with audio that the two recognisers
// hear differently.
class UnifiedAsrManagerVocabularyTest : public UnifiedOfflineTest {
protected:
    void SetUp() override {
        // The pair has to be written first, because the tokenizer is read from its folder.
        testing::ctc::writeModelPair(pairFolder);
        tokenizer = CtcTokenizer::load(pairFolder);
    }
    // "hello world" for the CTC pair, with the recogniser's tones saying hello and wrld inside it.
    std::vector<float> helloWrld() const {
        const auto utterance = testaudio::say(*tokenizer, {"hello", "world"});
        auto audio = spell(19, {{4, hello}, {11, wrld}});
        // Mixes the two signals sample by sample up to the shorter length. The result stays at 19
        // frames, 1.52 s, and any longer tail of the utterance is dropped.
        for (std::size_t i = 0; i < utterance.audio.size() && i < audio.size(); ++i)
            audio[i] += utterance.audio[i];
        return audio;
    }

    testing::TemporaryDirectory pairTmp{"unified-offline-ctc"};
    // Built from pairTmp, so it must stay declared after it: members are initialised in
    // declaration order.
    fs::path pairFolder = pairTmp / "parakeet-ctc-110m-coreml";
    std::shared_ptr<const CtcTokenizer> tokenizer;
};

// The plain result is taken first, to show that the later change from wrld to world comes from the
// vocabulary alone.
TEST_F(UnifiedAsrManagerVocabularyTest, RescoresTheTextButNotTheTimings) {
    auto manager = offline();
    const auto audio = helloWrld();
    EXPECT_EQ(manager->transcribe(audio), "hello wrld");
    // Empties the log so that the message found below can only come from the configuring call.
    logs.clear();
    manager->configureVocabularyBoosting(CustomVocabularyContext{{CustomVocabularyTerm("world")}},
                                         CtcModels::loadDirect(pairFolder));
    EXPECT_TRUE(logs.contains("INFO UnifiedOffline: Vocabulary boosting configured with 1 terms"));
    EXPECT_EQ(manager->transcribe(audio), "hello world");

    const auto withTimings = manager->transcribeWithTimings(audio);
    EXPECT_EQ(withTimings.text, "hello world");
    ASSERT_EQ(withTimings.tokenTimings.size(), 2u);
    // Rescoring replaces words in the text but leaves the tokens alone. Text and timings may
    // therefore disagree, and joining the tokens does not give the final text.
    EXPECT_EQ(withTimings.tokenTimings[1].token, " wrld");

    const ASRResult detailed = manager->transcribeDetailed(audio);
    EXPECT_EQ(detailed.text, "hello world");
    // Checked with an assertion because the next line dereferences the optional.
    ASSERT_TRUE(detailed.ctcAppliedTerms);
    EXPECT_EQ(*detailed.ctcAppliedTerms, (std::vector<std::string>{"world"}));
    ASSERT_TRUE(detailed.ctcReplacements);
    ASSERT_EQ(detailed.ctcReplacements->size(), 1u);
    EXPECT_EQ(detailed.ctcReplacements->front().originalWord, "wrld");
    EXPECT_EQ((*detailed.tokenTimings)[1].token, " wrld");

    // No word like a term and none heard: no rescoring output, the fields stay absent.
    const ASRResult plain = manager->transcribeDetailed(spell(19, {{4, hello}, {11, bang}}));
    EXPECT_EQ(plain.text, "hello!");
    EXPECT_FALSE(plain.ctcDetectedTerms);
    EXPECT_FALSE(plain.ctcAppliedTerms);
    EXPECT_FALSE(plain.ctcReplacements);

    // finish() rescores as well.
    append(*manager, audio);
    // The streaming-style path through append and finish shares the boosting set up earlier on
    // this manager.
    EXPECT_EQ(manager->finish(), "hello world");
}

}  // namespace
}  // namespace aurelon::unifiedtest
