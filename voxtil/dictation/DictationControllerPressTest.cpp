// The press, the preparation and the early decodes while the key is held, on virtual time. The rig
// delivers one 20-ms buffer (320 samples) after every 20 ms; the monitor looks every 40 ms from the
// press, before that instant's buffer arrives.

#include <gtest/gtest.h>

#include "testing/app/DictationRig.h"
#include "voxtil/dictation/DictationController.h"

namespace voxtil {
namespace {

using testing::app::DictationRig;
using ms = std::chrono::milliseconds;
using Activity = DictationController::Activity;

std::vector<std::size_t> recordedLengths(const DictationRig& rig) {
    std::vector<std::size_t> lengths;
    for (const auto& call : rig.speechTranscriptions()) lengths.push_back(DictationRig::recordedLength(call));
    return lengths;
}

TEST(DictationPressTest, APressStartsRecordingAndSetsThePreparationGoing) {
    DictationRig rig;
    rig.startReady();
    rig.writeDictionary("Kestrel\n");
    rig.press();
    auto& controller = *rig.controller;
    EXPECT_EQ(controller.activity(), Activity::listening);
    EXPECT_TRUE(rig.overlay->visible);
    EXPECT_EQ(rig.overlay->mode, OverlayPanel::Mode::listening);
    EXPECT_TRUE(rig.audio->isRecording());
    EXPECT_EQ(controller.dictionary().terms,
              (std::vector<VocabTerm>{{"Kestrel", {}}}));  // reloaded at the press
    EXPECT_EQ(rig.work.submittedCount(WorkKind::warm), 1u);
    EXPECT_EQ(rig.backend->reuseSizes(), (std::vector<int>{16}));
    rig.loop.runPending();
    ASSERT_EQ(rig.contextReader->calls.size(), 1u);
    EXPECT_EQ(rig.contextReader->calls[0].appName, "Notes");
    EXPECT_EQ(rig.contextReader->calls[0].bundleID, "org.example.Notes");
    EXPECT_EQ(rig.contextReader->calls[0].pid, 777);

    // A second press while listening is ignored.
    rig.press();
    EXPECT_EQ(rig.backend->reuseSizes().size(), 1u);
}

TEST(DictationPressTest, APressThatCannotRecordShowsTheCaptureError) {
    const std::pair<CaptureError, const char*> cases[] = {
        {CaptureError::noInputDevice(), "No microphone is available."},
        {CaptureError::converterUnavailable(), "The microphone format could not be converted."}};
    for (const auto& [error, text] : cases) {
        DictationRig rig;
        rig.startReady();
        rig.audio->startError = std::make_exception_ptr(error);
        rig.press();
        EXPECT_EQ(rig.controller->activity(), Activity::idle);
        EXPECT_FALSE(rig.overlay->visible);
        EXPECT_EQ(rig.controller->problem(), text);
        EXPECT_EQ(rig.controller->statusText(), text);

        // The next press that records clears it.
        rig.audio->startError = nullptr;
        rig.press();
        EXPECT_EQ(rig.controller->problem(), std::nullopt);
        EXPECT_EQ(rig.controller->statusText(), "Listening");
    }
}

TEST(DictationPressTest, NoEarlyDecodeUntilTheRecordingHoldsMoreThanFourTenthsOfASecond) {
    struct Case {
        ms speech;
        std::vector<double> starts;
        std::vector<std::size_t> lengths;
    };
    const Case cases[] = {
        // The pause qualifies at 280 ms, but 13 buffers are only 4,160 samples; 21 buffers pass 6,400.
        {ms(100), {440}, {21 * 320}},
        // 0.3 s of speech: more than 0.4 s by 440 ms, but only 140 ms quiet; at 480 ms both hold.
        {ms(300), {480}, {23 * 320}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.speech.count());
        DictationRig rig;
        rig.startReady();
        const double pressedAt = rig.now();
        rig.press();
        rig.speak(c.speech);
        rig.pause(ms(1000));
        std::vector<double> starts;
        for (double t : rig.work.submissionTimes(WorkKind::transcribe)) starts.push_back(t - pressedAt);
        EXPECT_EQ(starts, c.starts);  // one pause after speech: one early decode
        EXPECT_EQ(recordedLengths(rig), c.lengths);
    }
}

TEST(DictationPressTest, PreRollCountsTowardsTheMinimum) {
    DictationRig rig;
    rig.settings.setMicReadiness(MicReadiness::always);
    rig.startReady();
    ASSERT_TRUE(rig.audio->isRunning());
    rig.pause(ms(500));  // the open microphone keeps the last half second
    const double pressedAt = rig.now();
    rig.press();
    rig.speak(ms(20));
    rig.pause(ms(400));
    // 4,000 samples of pre-roll: 4,000 + 9 buffers pass 6,400 at the tick 200 ms after the press.
    ASSERT_EQ(rig.work.submissionTimes(WorkKind::transcribe).size(), 1u);
    EXPECT_EQ(rig.work.submissionTimes(WorkKind::transcribe)[0] - pressedAt, 200);
    EXPECT_EQ(recordedLengths(rig), (std::vector<std::size_t>{4'000 + 9 * 320}));
}

TEST(DictationPressTest, OnlyNewLoudSpeechBeforeAPauseStartsAnotherEarlyDecode) {
    DictationRig rig;
    rig.startReady();
    const double pressedAt = rig.now();
    rig.press();
    rig.speak(ms(500));
    rig.pause(ms(300));  // quiet for 160 ms at 660 ms; the monitor sees it at 680 ms
    rig.pause(ms(500));  // a longer pause without new speech starts nothing
    rig.speak(ms(400));  // 1,300 to 1,700 ms
    rig.pause(ms(300));
    std::vector<double> starts;
    for (double t : rig.work.submissionTimes(WorkKind::transcribe)) starts.push_back(t - pressedAt);
    EXPECT_EQ(starts, (std::vector<double>{680, 1880}));
    // The second covers the whole recording again.
    EXPECT_EQ(recordedLengths(rig), (std::vector<std::size_t>{33 * 320, 93 * 320}));
}

TEST(DictationPressTest, SilenceAloneNeverStartsAnEarlyDecode) {
    DictationRig rig;
    rig.startReady();
    rig.press();
    rig.pause(ms(3000));
    EXPECT_TRUE(rig.work.submissionTimes(WorkKind::transcribe).empty());
}

TEST(DictationPressTest, LongSpeechIsDecodedEveryTwelveSecondsAfterSixteen) {
    struct Case {
        ms latency;
        std::vector<double> starts;
    };
    const Case cases[] = {
        {ms(0), {16'040, 28'040, 40'040}},
        // A decode that takes 13 s holds the next one back until it is done.
        {ms(13'000), {16'040, 29'040, 42'040}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.latency.count());
        DictationRig rig;
        rig.work.setLatency(WorkKind::transcribe, c.latency);
        rig.startReady();
        const double pressedAt = rig.now();
        rig.press();
        rig.speak(ms(45'000));
        std::vector<double> starts;
        for (double t : rig.work.submissionTimes(WorkKind::transcribe)) starts.push_back(t - pressedAt);
        EXPECT_EQ(starts, c.starts);
    }
}

TEST(DictationPressTest, ThePreparationAddsNewScreenTermsAfterTheDictionaryTerms) {
    DictationRig rig;
    rig.contextReader->field.surroundingText = "Trip notes\nmet KesTrel in Osaka and OSAKA";
    rig.startReady();
    rig.writeDictionary("Kestrel\n");
    rig.press();
    rig.speak(ms(600));
    rig.pause(ms(200));
    rig.release();
    rig.finishUntilIdle();
    const auto sessions = rig.backend->sessionsBuilt();
    ASSERT_FALSE(sessions.empty());
    ASSERT_EQ(sessions.back().terms.size(), 2u);
    EXPECT_EQ(sessions.back().terms[0].text, "Kestrel");
    EXPECT_EQ(sessions.back().terms[1].text, "Osaka");
    EXPECT_EQ(rig.polishers.built.back()->screenTerms(), (std::vector<std::string>{"Osaka"}));
    EXPECT_NE(rig.timingLog().find(" terms=2 "), std::string::npos);
}

TEST(DictationPressTest, TheMicrophoneStopsAsTheReadinessSettingSays) {
    {
        DictationRig rig;  // linger: open for 30 s after a dictation
        rig.startReady();
        rig.press();
        rig.speak(ms(600));
        rig.release();
        rig.finishUntilIdle();
        EXPECT_TRUE(rig.audio->isRunning());
        rig.pause(ms(10'000));
        rig.press();  // within 30 s: starts with pre-roll, and the stop is called off
        rig.speak(ms(600));
        rig.release();
        rig.finishUntilIdle();
        EXPECT_EQ(rig.audio->stopCount, 0);
        rig.advance(ms(29'000));
        EXPECT_TRUE(rig.audio->isRunning());
        rig.advance(ms(2'000));
        EXPECT_FALSE(rig.audio->isRunning());
        const auto lines = rig.timingLines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_NE(lines[0].find(" mic_start_ms=20 "),
                  std::string::npos);  // first buffer 20 ms after the start
        EXPECT_NE(lines[1].find(" mic_start_ms=0 "), std::string::npos);  // pre-roll: no start delay
        rig.press();
        EXPECT_EQ(rig.audio->startCount, 2);  // started afresh, without pre-roll
    }
    {
        DictationRig rig;
        rig.settings.setMicReadiness(MicReadiness::onDemand);
        rig.startReady();
        rig.press();
        rig.speak(ms(100));
        rig.release();  // under 200 ms: cancelled
        EXPECT_FALSE(rig.audio->isRunning());
    }
    {
        DictationRig rig;
        rig.settings.setMicReadiness(MicReadiness::always);
        rig.startReady();
        rig.press();
        rig.speak(ms(100));
        rig.release();
        rig.advance(ms(60'000));
        EXPECT_TRUE(rig.audio->isRunning());
    }
}

TEST(DictationPressTest, ACancelledDictationsEarlyDecodeStillRequestsCleanupUntilTheNextPress) {
    DictationRig rig;
    rig.settings.setPolishEnabled(true);
    rig.polish->keyStored = true;
    rig.backend->textFor = [](const std::vector<float>&) {
        return std::string("please send the report today");
    };
    rig.polish->answers["please send the report today"] = {"Please send the report today.", 300};
    rig.work.setLatency(WorkKind::transcribe, ms(300));
    rig.work.hold(WorkKind::polish);
    rig.startReady();

    rig.press();
    rig.speak(ms(600));
    rig.pause(ms(200));  // an early decode starts
    rig.tap().emit(HotkeyTap::Event::interrupted);
    ASSERT_EQ(rig.controller->activity(), Activity::idle);
    rig.advance(ms(400));  // the decode finishes after the cancel and asks for its polish
    const std::size_t stale = rig.work.heldCount(WorkKind::polish);
    EXPECT_EQ(stale, 2u);  // the press's cloud warm-up and the stale request

    // The next press cancels the stale request; its empty result is not taken for this dictation.
    rig.settings.setPolishWait(PolishWait::long_);
    rig.press();
    rig.speak(ms(600));
    rig.release();
    rig.advance(ms(50));
    for (std::size_t i = 0; i < stale; ++i) rig.work.releaseOne(WorkKind::polish);
    rig.advance(ms(100));
    EXPECT_EQ(rig.polish->cancelledCalls, 1);
    EXPECT_EQ(rig.controller->activity(), Activity::working);  // still waiting for its own request
    rig.work.release(WorkKind::polish);
    rig.finishUntilIdle();
    ASSERT_EQ(rig.inserter->insertions.size(), 1u);
    EXPECT_EQ(rig.inserter->insertions[0].text, " please send the report today.");
    ASSERT_EQ(rig.controller->history().size(), 1u);
    EXPECT_EQ(rig.controller->history()[0].polish.rfind("cloud, waited ", 0), 0u);
}

TEST(DictationPressTest, AFieldThatCannotBeReadStillGivesADictation) {
    DictationRig rig;
    rig.contextReader->failure = std::make_exception_ptr(std::runtime_error("the application hung"));
    rig.startReady();
    rig.press();
    rig.speak(ms(600));
    rig.release();
    rig.finishUntilIdle();
    ASSERT_EQ(rig.inserter->insertions.size(), 1u);
    EXPECT_EQ(rig.inserter->insertions[0].text, "hello world ");  // unknown text before the cursor
    EXPECT_NE(rig.timingLog().find(" context=0 terms=0 boosted=0 app=org.example.Notes\n"),
              std::string::npos);
}

TEST(DictationPressTest, ARecordingThatNeverEndsIsFinishedAtItsLimit) {
    DictationRig rig;
    rig.maximumRecordingSamples = 16'000;
    rig.startReady();
    rig.press();
    rig.speak(ms(1'020));
    // 1 s of audio is reached by the buffer at 1,000 ms; the monitor sees it at 1,040 ms.
    EXPECT_EQ(rig.controller->activity(), Activity::listening);
    rig.speak(ms(20));
    EXPECT_NE(rig.controller->activity(), Activity::listening);
    rig.pause(ms(2'000));
    EXPECT_TRUE(rig.idle());
    ASSERT_EQ(rig.inserter->insertions.size(), 1u);
    rig.release();  // the late release finds nothing to finish
    EXPECT_EQ(rig.timingLines().size(), 1u);
}

}  // namespace
}  // namespace voxtil
