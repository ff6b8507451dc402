// The release and the finish run on virtual time: early result or tail and full transcription, the
// clean-up waits, the final text, the timing log and the history.

#include <algorithm>

#include <gtest/gtest.h>

#include "testing/app/DictationRig.h"
#include "voxtil/dictation/DictationController.h"

namespace voxtil {
namespace {

using testing::app::DictationRig;
using ms = std::chrono::milliseconds;
using Activity = DictationController::Activity;

std::string words(const std::string& prefix, int count, const char* end) {
    std::string text;
    for (int i = 1; i <= count; ++i) text += (i > 1 ? " " : "") + prefix + std::to_string(i);
    return text + end;
}

// Makes cloud polish and on-device clean-up available.
void enableCleanup(DictationRig& rig) {
    rig.settings.setPolishEnabled(true);
    rig.polish->keyStored = true;
    rig.cleanupStore->current.kind = CleanupModelStore::State::Kind::installed;
}

TEST(DictationFinishTest, TheRoadOfOneDictationWithAnEarlyResult) {
    DictationRig rig;
    rig.field->setText("Dear team,");
    rig.backend->textFor = [](const std::vector<float>&) {
        return std::string("we ordered yeeros with kestrel");
    };
    rig.backend->rescoreFor = [](const std::string& text) {
        return SpeechBackend::RescoreOutput{
            "we ordered yeeros with Kestrel", {{"Kestrel", true}}, text == "we ordered yeeros with kestrel"};
    };
    rig.work.setLatency(WorkKind::transcribe, ms(100));
    rig.startReady();
    rig.writeDictionary("Kestrel\nyeeros => Gyros\n");  // two terms: Kestrel, and Gyros (heard as yeeros)
    rig.advance(ms(1000));

    rig.press();          // at 1,000 ms
    rig.speak(ms(1000));  // loud until 2,000 ms
    rig.pause(ms(300));   // quiet for 160 ms at 2,160 ms: an early decode starts, done 100 ms later
    EXPECT_EQ(rig.speechTranscriptions().size(), 1u);
    rig.release();  // at 2,300 ms: nothing loud since the early decode started, so its result is used
    EXPECT_EQ(rig.controller->activity(), Activity::working);
    EXPECT_EQ(rig.overlay->mode, OverlayPanel::Mode::working);
    rig.finishUntilIdle();

    // No second transcription and no tail.
    const auto transcriptions = rig.speechTranscriptions();
    ASSERT_EQ(transcriptions.size(), 1u);
    EXPECT_EQ(DictationRig::recordedLength(transcriptions[0]), 57u * 320);
    ASSERT_EQ(rig.inserter->insertions.size(), 1u);
    EXPECT_EQ(rig.inserter->insertions[0].text, " we ordered Gyros with Kestrel");
    EXPECT_TRUE(rig.inserter->insertions[0].remember);
    EXPECT_EQ(rig.field->textUtf8(), "Dear team, we ordered Gyros with Kestrel");
    EXPECT_EQ(rig.timingLog(),
              "2027-01-15T08:00:02Z audio_s=1.30 total_ms=20 decode_ms=100 ready_at_release=1 tail_ms=0 "
              "insert_ms=20 mic_start_ms=20 words=5 context=1 terms=2 boosted=1 app=org.example.Notes\n");
    EXPECT_EQ(rig.controller->lastSummary(), "Last: 1.3 s of speech, text 20 ms after release");

    ASSERT_EQ(rig.controller->history().size(), 1u);
    const auto& entry = rig.controller->history()[0];
    EXPECT_EQ(entry.app, "Notes");
    EXPECT_EQ(entry.words, 5u);
    EXPECT_DOUBLE_EQ(entry.audioSeconds, 1.3);
    EXPECT_DOUBLE_EQ(entry.totalMs, 20);
    EXPECT_EQ(entry.text, " we ordered Gyros with Kestrel");
    EXPECT_EQ(entry.polish, "off");
    EXPECT_EQ(entry.id.size(), 36u);
    EXPECT_EQ(entry.date, rig.loop.clock().wallNow());

    EXPECT_EQ(rig.controller->activity(), Activity::idle);
    EXPECT_FALSE(rig.overlay->visible);
    EXPECT_EQ(rig.controller->statusText(), "Ready. Hold Right Alt and speak.");
}

TEST(DictationFinishTest, TheRoadWithATailAFullTranscriptionAndCleanedPieces) {
    DictationRig rig;
    enableCleanup(rig);
    const std::string first = words("a", 30, ".");
    const std::string second = words("b", 30, ".");
    const std::string third = "see you soon";
    rig.backend->textFor = [&](const std::vector<float>&) { return first + " " + second + " " + third; };
    rig.cleaner->answers = {{first, {"Local first part.", 70}},
                            {second, {"Local second part.", 90.6}},
                            {third, {"See you soon.", 40}}};
    rig.polish->answers = {{first, {"Polished first part.", 380.9}}};  // the second piece's request fails
    rig.work.setLatency(WorkKind::transcribe, ms(150));
    rig.work.setLatency(WorkKind::cleaner, ms(100));
    rig.work.setLatency(WorkKind::polish, ms(400));
    rig.startReady();
    ASSERT_TRUE(rig.controller->localReady());
    ASSERT_TRUE(rig.controller->polishConfigured());
    rig.advance(ms(1000));

    rig.press();          // at 1,000 ms
    rig.speak(ms(1000));  // loud all the way: no pause, so no early decode
    rig.advance(ms(10));
    rig.release();       // at 2,010 ms, 10 ms after the last buffer
    rig.speak(ms(400));  // the last word still sounds: the tail runs to its 240-ms limit
    rig.finishUntilIdle();

    const auto transcriptions = rig.speechTranscriptions();
    ASSERT_EQ(transcriptions.size(), 1u);
    EXPECT_EQ(DictationRig::recordedLength(transcriptions[0]), 62u * 320);  // up to the buffer at 2,250 ms
    EXPECT_NE(transcriptions[0].reuse, nullptr);

    // Each piece gets its best result: the cloud's, else the device's, else itself.
    ASSERT_EQ(rig.inserter->insertions.size(), 1u);
    EXPECT_EQ(rig.inserter->insertions[0].text, " polished first part. Local second part. See you soon.");
    EXPECT_EQ(rig.polish->calls.size(), 2u);  // the three-word piece is not sent to the cloud
    EXPECT_EQ(rig.cleaner->calls.size(), 3u);

    // Tail until 2,255 ms; transcript at 2,405 ms; device results at 2,505 ms; cloud results at
    // 2,805 ms; typed at 2,825 ms.
    const auto lines = rig.timingLines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "2027-01-15T08:00:02Z local=applied pieces=3 slowest_piece_ms=90 waited_ms=100");
    EXPECT_EQ(lines[1],
              "2027-01-15T08:00:02Z polish=waited level=clean pieces=3 slowest_piece_ms=380 waited_ms=400");
    EXPECT_EQ(lines[2],
              "2027-01-15T08:00:02Z audio_s=1.24 total_ms=815 decode_ms=150 ready_at_release=0 tail_ms=245 "
              "insert_ms=20 mic_start_ms=20 words=9 context=1 terms=0 boosted=0 app=org.example.Notes");
    EXPECT_EQ(rig.controller->history()[0].polish, "cloud, waited 400 ms");
}

// The early decode and the final one run on threads of their own: when the final one comes back
// first and starts its clean-up, the early result arriving after it must not start a clean-up of its
// stale text (which cancelled the final text's request, so it went in as spoken).
TEST(DictationFinishTest, AnEarlyResultAfterTheFinalOneLeavesTheFinalCleanUpAlone) {
    DictationRig rig;
    rig.cleanupStore->current.kind = CleanupModelStore::State::Kind::installed;
    const std::string early = "early words only here";
    const std::string full = early + " and more words after";
    rig.backend->textFor = [&](const std::vector<float>& samples) {
        std::size_t n = samples.size();
        while (n > 0 && samples[n - 1] == 0.0f) --n;
        return n == 0 ? std::string() : n < 16000 ? early : full;
    };
    rig.cleaner->answers = {{full, {"Cleaned final text.", 30}}, {early, {"Cleaned early.", 30}}};
    rig.startReady();
    ASSERT_TRUE(rig.controller->localReady());
    rig.work.setLatency(WorkKind::cleaner, ms(100));
    rig.work.hold(WorkKind::transcribe);
    rig.advance(ms(1000));
    rig.press();
    rig.speak(ms(600));
    rig.pause(ms(200));  // the early decode is submitted and held
    ASSERT_EQ(rig.work.heldCount(WorkKind::transcribe), 1u);
    rig.speak(ms(300));
    rig.pause(ms(300));
    rig.release();  // speech after the early decode: a full transcription, held too
    for (int i = 0; i < 100 && rig.work.heldCount(WorkKind::transcribe) < 2; ++i) rig.advance(ms(5));
    ASSERT_EQ(rig.work.heldCount(WorkKind::transcribe), 2u);
    rig.work.setLatency(WorkKind::transcribe, ms(50));
    rig.work.releaseOne(WorkKind::transcribe);  // the early one: back in 50 ms
    rig.work.setLatency(WorkKind::transcribe, ms(0));
    rig.work.releaseOne(WorkKind::transcribe);  // the final one: back at once
    rig.finishUntilIdle();

    ASSERT_EQ(rig.inserter->insertions.size(), 1u);
    EXPECT_NE(rig.inserter->insertions[0].text.find("leaned final text."), std::string::npos)
        << rig.inserter->insertions[0].text;
    EXPECT_EQ(rig.cleaner->cancelledCalls, 0);
    EXPECT_EQ(std::count(rig.cleaner->calls.begin(), rig.cleaner->calls.end(), early), 0);
}

TEST(DictationFinishTest, LoudSpeechAfterTheEarlyDecodeMeansAFullTranscription) {
    DictationRig rig;
    rig.startReady();
    rig.press();
    rig.speak(ms(600));
    rig.pause(ms(200));  // early decode
    rig.speak(ms(300));  // then more speech before the release
    rig.pause(ms(100));
    rig.release();
    rig.finishUntilIdle();
    const auto transcriptions = rig.speechTranscriptions();
    ASSERT_EQ(transcriptions.size(), 2u);
    EXPECT_GT(DictationRig::recordedLength(transcriptions[1]),
              DictationRig::recordedLength(transcriptions[0]));
    EXPECT_EQ(transcriptions[0].reuse, transcriptions[1].reuse);  // one reuse cache per dictation
    EXPECT_NE(rig.timingLog().find(" ready_at_release=0 "), std::string::npos);
}

TEST(DictationFinishTest, LoudAudioArrivingWhileWaitingForTheEarlyResultDiscardsIt) {
    DictationRig rig;
    rig.work.setLatency(WorkKind::transcribe, ms(200));
    rig.startReady();
    rig.press();
    rig.speak(ms(600));
    rig.pause(ms(200));  // early decode starts at 760 ms, done at 960 ms
    rig.release();       // at 800 ms: nothing loud yet, so the run waits for the early result
    rig.speak(ms(100));  // but the speaker goes on meanwhile
    rig.finishUntilIdle();
    EXPECT_EQ(rig.speechTranscriptions().size(), 2u);
    EXPECT_NE(rig.timingLog().find(" ready_at_release=0 "), std::string::npos);
}

TEST(DictationFinishTest, SilenceAtTheReleaseMeansNoTail) {
    DictationRig rig;
    rig.startReady();
    rig.backend->transcribeError = std::make_exception_ptr(std::runtime_error("busy"));
    rig.press();
    rig.speak(ms(600));
    rig.pause(ms(400));  // the early decode fails: no early result
    rig.backend->transcribeError = nullptr;
    rig.release();
    rig.finishUntilIdle();
    EXPECT_NE(rig.timingLog().find(" ready_at_release=0 tail_ms=0 "), std::string::npos);
}

TEST(DictationFinishTest, TheTailWaitsAtMost130MsForTheFirstBufferAfterTheRelease) {
    DictationRig rig;
    rig.startReady();
    rig.press();
    rig.speak(ms(600));
    rig.advance(ms(10));
    rig.release();  // loud until the release, and then no buffer arrives at all
    rig.finishUntilIdle();
    // 5-ms steps while no buffer came, up to 130 ms; the speech was 140 ms ago by then, so the 60-ms
    // trailing test ends it at once.
    EXPECT_NE(rig.timingLog().find(" tail_ms=130 "), std::string::npos) << rig.timingLog();
}

TEST(DictationFinishTest, AShortPressIsDroppedAndTwoHundredMillisecondsCount) {
    DictationRig rig;
    rig.startReady();
    rig.press();
    rig.speak(ms(180));
    rig.advance(ms(19));
    rig.release();  // 199 ms
    EXPECT_EQ(rig.controller->activity(), Activity::idle);
    EXPECT_EQ(rig.overlay->changes,
              (std::vector<std::optional<OverlayPanel::Mode>>{OverlayPanel::Mode::listening, std::nullopt}));
    rig.press();
    rig.speak(ms(200));
    rig.release();  // exactly 200 ms: a dictation (too short to type anything)
    EXPECT_EQ(rig.controller->activity(), Activity::working);
    rig.finishUntilIdle();
    EXPECT_TRUE(rig.inserter->insertions.empty());
    EXPECT_EQ(rig.timingLog(), "");
}

TEST(DictationFinishTest, AReleaseWithoutADictationDoesNothing) {
    DictationRig rig;
    rig.startReady();
    const int changes = rig.changes;
    rig.release();
    EXPECT_TRUE(rig.overlay->changes.empty());
    EXPECT_EQ(rig.changes, changes);
    rig.work.setLatency(WorkKind::transcribe, ms(500));
    rig.press();
    rig.speak(ms(500));
    rig.release();
    rig.release();  // while working
    rig.finishUntilIdle();
    EXPECT_EQ(rig.inserter->insertions.size(), 1u);
}

TEST(DictationFinishTest, TooShortOrSilentRecordingsEndSilently) {
    struct Case {
        std::size_t samples;
        float level;
        bool typed;
    };
    const Case cases[] = {
        {4'000, 0.1f, false}, {4'001, 0.1f, true}, {16'000, 0.0015f, false}, {16'000, 0.0016f, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.samples) + " samples at " + std::to_string(c.level));
        DictationRig rig;
        rig.startReady();
        rig.controller->handle(HotkeyTap::Event::pressed);
        rig.audio->deliver(std::vector<float>(c.samples, c.level));
        rig.advance(ms(300));
        rig.release();
        rig.finishUntilIdle();
        EXPECT_TRUE(rig.idle());
        EXPECT_FALSE(rig.overlay->visible);
        EXPECT_EQ(rig.inserter->insertions.size(), c.typed ? 1u : 0u);
        EXPECT_EQ(rig.controller->history().size(), c.typed ? 1u : 0u);
        EXPECT_EQ(rig.timingLines().size(), c.typed ? 1u : 0u);
        EXPECT_EQ(rig.controller->problem(), std::nullopt);
    }
}

TEST(DictationFinishTest, AFailedTranscriptionIsTheProblemText) {
    DictationRig rig;
    rig.startReady();
    rig.backend->transcribeError = std::make_exception_ptr(std::runtime_error("The decoder gave up."));
    rig.press();
    rig.speak(ms(600));
    rig.release();
    rig.finishUntilIdle();
    EXPECT_EQ(rig.controller->problem(), "Could not transcribe: The decoder gave up.");
    EXPECT_EQ(rig.controller->statusText(), "Could not transcribe: The decoder gave up.");
    EXPECT_TRUE(rig.inserter->insertions.empty());
    EXPECT_EQ(rig.timingLog(), "");
    EXPECT_TRUE(rig.controller->history().empty());
    EXPECT_FALSE(rig.overlay->visible);

    // The recogniser's own message comes through unchanged.
    rig.backend->transcribeError = std::make_exception_ptr(TranscriberError::notInitialized());
    rig.press();  // a press that records clears the problem
    EXPECT_EQ(rig.controller->problem(), std::nullopt);
    rig.speak(ms(600));
    rig.release();
    rig.finishUntilIdle();
    EXPECT_EQ(rig.controller->statusText(),
              "Could not transcribe: AsrManager not initialized. Call initialize() first.");
}

TEST(DictationFinishTest, ATranscriptThatTidiesToNothingTypesNothing) {
    DictationRig rig;
    rig.backend->textFor = [](const std::vector<float>&) { return std::string("   "); };
    rig.startReady();
    rig.press();
    rig.speak(ms(600));
    rig.release();
    rig.finishUntilIdle();
    EXPECT_TRUE(rig.inserter->insertions.empty());
    EXPECT_EQ(rig.timingLog(), "");
    EXPECT_TRUE(rig.controller->history().empty());
    EXPECT_TRUE(rig.idle());
}

TEST(DictationFinishTest, APasswordFieldIsTypedButNeverCleanedOrKept) {
    DictationRig rig;
    enableCleanup(rig);
    rig.contextReader->field = FieldContext{};
    rig.contextReader->field.isSecureField = true;
    rig.backend->textFor = [](const std::vector<float>&) {
        return std::string("correct horse battery staple");
    };
    rig.startReady();
    rig.press();
    rig.speak(ms(600));
    rig.release();
    rig.finishUntilIdle();
    ASSERT_EQ(rig.inserter->insertions.size(), 1u);
    EXPECT_EQ(rig.inserter->insertions[0].text, "correct horse battery staple ");
    EXPECT_FALSE(rig.inserter->insertions[0].remember);
    EXPECT_EQ(rig.inserter->lastText(), std::nullopt);
    EXPECT_TRUE(rig.polish->calls.empty());
    EXPECT_TRUE(rig.cleaner->calls.empty());
    ASSERT_EQ(rig.timingLines().size(), 1u);  // only the timing line
    EXPECT_NE(rig.timingLog().find(" context=0 "), std::string::npos);
    EXPECT_EQ(rig.controller->history()[0].text, "(password field, not kept)");
    EXPECT_EQ(rig.controller->history()[0].polish, "off");
}

TEST(DictationFinishTest, OutcomesOfTheCleanupStages) {
    const std::string text = "please send the report to Anna today";
    struct Case {
        const char* name;
        bool local;                       // on-device model loaded and enabled
        bool localAnswers;                // it cleans the piece
        bool cloud;                       // cloud polish enabled and configured
        std::optional<int> cloudLatency;  // nothing: the request fails
        PolishWait wait;
        std::string outcome;
        std::vector<std::string> lines;  // besides the timing line, in order (without dates)
    };
    const Case cases[] = {
        {"nothing allowed", false, false, false, {}, PolishWait::long_, "off", {}},
        {"device only",
         true,
         true,
         false,
         {},
         PolishWait::long_,
         "tidied on this computer",
         {"local=applied pieces=1 slowest_piece_ms=50 waited_ms=60"}},
        {"device without a result",
         true,
         false,
         false,
         {},
         PolishWait::long_,
         "as spoken",
         {"local=none pieces=1 slowest_piece_ms=0 waited_ms=60"}},
        {"cloud in time",
         false,
         false,
         true,
         300,
         PolishWait::long_,
         "cloud, waited 300 ms",
         {"polish=waited level=clean pieces=1 slowest_piece_ms=250 waited_ms=300"}},
        {"cloud failed",
         true,
         true,
         true,
         std::nullopt,
         PolishWait::long_,
         "cloud failed, on-device text used",
         {"local=applied pieces=1 slowest_piece_ms=50 waited_ms=60",
          "polish=failed level=clean pieces=1 slowest_piece_ms=none waited_ms=60"}},
        {"cloud failed, nothing else",
         false,
         false,
         true,
         std::nullopt,
         PolishWait::long_,
         "cloud failed, spoken text used",
         {"polish=failed level=clean pieces=1 slowest_piece_ms=none waited_ms=10"}},
        {"cloud late with a short wait",
         false,
         false,
         true,
         1000,
         PolishWait::short_,
         "cloud not ready, spoken text used",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DictationRig rig;
        if (c.local) rig.cleanupStore->current.kind = CleanupModelStore::State::Kind::installed;
        if (c.localAnswers) rig.cleaner->answers[text] = {"Please send the report to Anna today.", 50};
        rig.settings.setPolishEnabled(c.cloud);
        rig.polish->keyStored = c.cloud;
        if (c.cloudLatency) rig.polish->answers[text] = {"Please send Anna the report today.", 250};
        rig.settings.setPolishWait(c.wait);
        rig.work.setLatency(WorkKind::cleaner, ms(60));
        rig.work.setLatency(WorkKind::polish, ms(c.cloudLatency.value_or(0)));
        rig.contextReader->field.textBefore = std::nullopt;  // no correction afterwards
        rig.backend->textFor = [&](const std::vector<float>&) { return text; };
        rig.startReady();
        rig.press();
        rig.speak(ms(600));
        rig.release();
        rig.finishUntilIdle();
        ASSERT_EQ(rig.controller->history().size(), 1u);
        EXPECT_EQ(rig.controller->history()[0].polish, c.outcome);
        auto lines = rig.timingLines();
        std::vector<std::string> others;
        for (const auto& line : lines) {
            if (line.find(" audio_s=") == std::string::npos) others.push_back(line.substr(21));
        }
        if (c.outcome.rfind("cloud not ready", 0) == 0) {
            // Written after the timing line, since no correction can find the text again.
            ASSERT_EQ(lines.size(), 2u);
            EXPECT_EQ(lines[1].substr(21),
                      "polish=swap_skipped_unreadable_field level=clean pieces=1 slowest_piece_ms=none "
                      "waited_ms=0");
        } else {
            EXPECT_EQ(others, c.lines);
            EXPECT_NE(lines.back().find(" audio_s="), std::string::npos);  // the timing line comes last
        }
    }
}

TEST(DictationFinishTest, CloudResultsReadyAtTheReleaseNeedNoWait) {
    DictationRig rig;
    enableCleanup(rig);
    rig.cleanupStore->current.kind = CleanupModelStore::State::Kind::missing;
    const std::string text = "please send the report to Anna today";
    rig.backend->textFor = [&](const std::vector<float>&) { return text; };
    rig.polish->answers[text] = {"Please send Anna the report today.", 120};
    rig.work.setLatency(WorkKind::polish, ms(120));
    rig.startReady();
    rig.press();
    rig.speak(ms(600));
    rig.pause(ms(400));  // the early decode asks for the polish while the key is held
    rig.release();
    rig.finishUntilIdle();
    EXPECT_EQ(rig.polish->calls.size(), 1u);  // the final text's piece was already requested
    EXPECT_EQ(rig.controller->history()[0].polish, "cloud, ready at release");
    EXPECT_EQ(rig.timingLines()[0].substr(21),
              "polish=ready_at_release level=clean pieces=1 slowest_piece_ms=120 waited_ms=0");
    EXPECT_EQ(rig.inserter->insertions[0].text, " please send Anna the report today.");
}

TEST(DictationFinishTest, TheDeviceSettingOffSkipsItsWaitAndLine) {
    DictationRig rig;
    rig.cleanupStore->current.kind = CleanupModelStore::State::Kind::installed;
    rig.startReady();
    ASSERT_TRUE(rig.controller->localReady());
    rig.settings.setLocalCleanupEnabled(false);  // written, the reaction not yet called
    rig.press();
    rig.speak(ms(600));
    rig.release();
    rig.finishUntilIdle();
    EXPECT_TRUE(rig.cleaner->calls.empty());
    EXPECT_EQ(rig.timingLines().size(), 1u);
    EXPECT_EQ(rig.controller->history()[0].polish, "off");
}

TEST(DictationFinishTest, CloudRequestsForPiecesOfAnEarlierTranscriptAreCancelledAfterTheWait) {
    DictationRig rig;
    enableCleanup(rig);
    rig.cleanupStore->current.kind = CleanupModelStore::State::Kind::missing;
    rig.settings.setPolishWait(PolishWait::short_);
    rig.backend->textFor = [](const std::vector<float>& samples) {
        return std::string(DictationRig::recordedLength({samples.size(), samples}) < 20'000
                               ? "please send the report"
                               : "please send the report to Anna");
    };
    rig.polish->answers["please send the report to Anna"] = {"Please send the report to Anna.", 80};
    rig.work.setLatency(WorkKind::polish, ms(2'000));
    rig.startReady();
    rig.press();
    rig.speak(ms(600));
    rig.pause(ms(200));  // the early transcript's piece is requested at 760 ms, to run at 2,760 ms
    rig.speak(ms(600));
    rig.release();
    rig.finishUntilIdle();  // the 400-ms wait ends near 1,900 ms and cancels the early request
    EXPECT_EQ(rig.controller->history()[0].polish, "cloud not ready, spoken text used");
    rig.advance(ms(3'000));
    ASSERT_EQ(rig.polish->calls.size(), 2u);
    EXPECT_EQ(rig.polish->calls[0].piece, "please send the report");
    EXPECT_EQ(rig.polish->calls[1].piece, "please send the report to Anna");
    EXPECT_EQ(rig.polish->cancelledCalls, 1);  // only the early piece's request
}

TEST(DictationFinishTest, HistoryKeepsTheNewest200) {
    DictationRig rig;
    int dictation = 0;
    rig.backend->textFor = [&](const std::vector<float>&) {
        return "dictation " + std::to_string(dictation);
    };
    rig.startReady();
    for (dictation = 1; dictation <= 201; ++dictation) {
        rig.press();
        rig.speak(ms(300));
        rig.release();
        rig.finishUntilIdle();
    }
    const auto& history = rig.controller->history();
    ASSERT_EQ(history.size(), 200u);
    EXPECT_EQ(history.front().text, " dictation 201");
    EXPECT_EQ(history.back().text, " dictation 2");
    EXPECT_EQ(rig.timingLines().size(), 201u);
}

TEST(DictationFinishTest, UnnamedApplicationsAndWordCounts) {
    DictationRig rig;
    rig.workspace->frontmost = RunningApplication{std::nullopt, std::nullopt, 99};
    rig.backend->textFor = [](const std::vector<float>&) { return std::string("first\nsecond third"); };
    rig.startReady();
    rig.press();
    rig.speak(ms(600));
    rig.release();
    rig.finishUntilIdle();
    EXPECT_EQ(rig.controller->history()[0].app, "Unknown");
    EXPECT_EQ(rig.controller->history()[0].words, 2u);  // a line break does not separate words
    EXPECT_NE(rig.timingLog().find(" words=2 context=1 terms=0 boosted=0 app=unknown\n"), std::string::npos);
}

TEST(DictationFinishTest, AssembledTextThatTidiesToNothingIsNotTyped) {
    DictationRig rig;
    rig.cleanupStore->current.kind = CleanupModelStore::State::Kind::installed;
    rig.backend->textFor = [](const std::vector<float>&) { return std::string("um uh"); };
    rig.cleaner->answers["um uh"] = {" ", 30};
    rig.startReady();
    rig.press();
    rig.speak(ms(600));
    rig.release();
    rig.finishUntilIdle();
    EXPECT_TRUE(rig.inserter->insertions.empty());
    EXPECT_TRUE(rig.controller->history().empty());
    const auto lines = rig.timingLines();
    ASSERT_EQ(lines.size(), 1u);  // the on-device line stays
    EXPECT_EQ(lines[0].substr(21), "local=applied pieces=1 slowest_piece_ms=30 waited_ms=5");
    EXPECT_TRUE(rig.idle());
}

}  // namespace
}  // namespace voxtil
