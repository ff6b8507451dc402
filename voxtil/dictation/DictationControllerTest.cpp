/*
 * Drives a DictationController through a rig of fakes for the key tap, permissions, microphone,
 * speech backend, cleanup model and polish provider, and checks its state, status line and the
 * calls those fakes recorded. A test usually starts the controller, changes a setting or a fake,
 * then runs the loop so that queued work and its answers arrive. Time moves when the test advances
 * it, and a kind of work can be held or given a latency to look at states in between. Most setting
 * changes are followed by an explicit call of the matching reaction method, because the tests
 * stand in for whoever announces the change.
 */
#include "voxtil/dictation/DictationController.h"

#include <gtest/gtest.h>

#include <thread>

#include "testing/app/DictationRig.h"

namespace voxtil {
namespace {

using testing::app::DictationRig;
using ms = std::chrono::milliseconds;
using Event = HotkeyTap::Event;

bool contains(const std::vector<std::string>& list, const std::string& text) {
    return std::find(list.begin(), list.end(), text) != list.end();
}

TEST(DictationControllerTest, CreatingItStartsNothing) {
    DictationRig rig;
    auto& controller = rig.make();
    // Running the loop before checking also catches work that the constructor might have posted
    // for later.
    rig.loop.runPending();
    EXPECT_TRUE(rig.taps.taps.empty());
    EXPECT_TRUE(rig.work.submitted().empty());
    EXPECT_EQ(rig.loop.pendingTimerCount(), 0u);
    EXPECT_EQ(controller.activity(), DictationController::Activity::idle);
    // Nothing has been asked yet, and an unanswered microphone permission counts as not granted,
    // so its text shows although the model is not loaded either.
    EXPECT_EQ(controller.statusText(), "Microphone access is needed");
}

TEST(DictationControllerTest, StartWritesMissingSupportFilesAndKeepsEditedOnes) {
    {
        DictationRig rig;
        rig.startReady();
        EXPECT_EQ(platform::foundation::readFile(rig.supportFile("dictionary.txt")),
                  UserDictionary::templateText);
        EXPECT_EQ(platform::foundation::readFile(rig.supportFile("style.txt")), Settings::styleTemplate);
        EXPECT_EQ(rig.polishDefaultsWritten, 1);

        // The next launch leaves the user's edits alone.
        platform::foundation::writeFileAtomically(rig.supportFile("dictionary.txt"), "Kestrel\n");
        platform::foundation::writeFileAtomically(rig.supportFile("style.txt"), "Be brief.\n");
        // Dropping the controller and starting another on the same rig stands for a relaunch over
        // the same support folder.
        rig.controller.reset();
        rig.startReady();
        EXPECT_EQ(platform::foundation::readFile(rig.supportFile("dictionary.txt")), "Kestrel\n");
        EXPECT_EQ(platform::foundation::readFile(rig.supportFile("style.txt")), "Be brief.\n");
        // The edited file is also read at the start: its one line becomes one term without
        // alternatives.
        EXPECT_EQ(rig.controller->dictionary().terms, (std::vector<VocabTerm>{{"Kestrel", {}}}));
    }
    {
        // Links whose targets are not there yet (a synced folder still offline) are the user's
        // files all the same: neither template takes their place.
        DictationRig rig;
        // The link exists but its target does not. An existence check that follows links would
        // call the file missing and let the template be written.
        for (const char* name : {"dictionary.txt", "style.txt"}) {
            std::filesystem::create_symlink(rig.supportFile("offline") / name, rig.supportFile(name));
        }
        rig.startReady();
        for (const char* name : {"dictionary.txt", "style.txt"}) {
            SCOPED_TRACE(name);
            // symlink_status looks at the link itself. Following it would end at the missing
            // target, and a template written in its place would have left a regular file here.
            EXPECT_TRUE(std::filesystem::is_symlink(std::filesystem::symlink_status(rig.supportFile(name))));
        }
    }
}

TEST(DictationControllerTest, StartBringsEverythingUp) {
    DictationRig rig;
    // Stored before the start, so the start itself has to find the key for polishConfigured to be
    // true below.
    rig.polish->keyStored = true;
    auto& controller = rig.startReady();
    EXPECT_TRUE(controller.microphoneGranted());
    EXPECT_TRUE(controller.accessibilityGranted());
    EXPECT_EQ(rig.permissions->promptedChecks, 1);  // the start asks with the system prompt, once
    EXPECT_TRUE(controller.modelReady());
    EXPECT_TRUE(controller.polishConfigured());
    ASSERT_EQ(rig.taps.taps.size(), 1u);
    EXPECT_EQ(rig.tap().key, HoldKey::rightOption);
    EXPECT_TRUE(rig.tap().started);
    // 777 is the process of the application that is frontmost in the rig. It is prepared at the
    // start, without waiting for a switch of applications.
    EXPECT_EQ(rig.enabler->prepared, (std::vector<std::int32_t>{777}));
    EXPECT_EQ(rig.backend->ctcLoads(), 1);
    EXPECT_EQ(controller.statusText(), "Ready. Hold Right Alt and speak.");
    // The overlay reads the capture's level through the controller.
    ASSERT_TRUE(rig.overlay->levelSource);
    EXPECT_EQ(rig.overlay->levelSource(), 0.0f);
    // With readiness "linger" the microphone waits for the first press.
    EXPECT_FALSE(rig.audio->isRunning());
}

TEST(DictationControllerTest, AnUnreadableSettingsFileIsKeptAsideAndSaidOnceOnTheStatusLine) {
    DictationRig rig;
    // The trailing comma makes this invalid JSON. The hold key in it differs from the default, so
    // a partly applied file would show in the status text at the end.
    const std::string users = "{\"holdKey\": \"rightCommand\", \"model\": \"x\",}\n";
    platform::foundation::writeFileAtomically(rig.defaults.file(), users);
    rig.defaults.reload();
    const auto aside = rig.defaults.setAsideFile();
    ASSERT_TRUE(aside);
    auto& controller = rig.startReady();
    EXPECT_EQ(controller.statusText(),
              "Settings file unreadable; kept as " + aside->filename().string() + ", using defaults");
    // A settings change writes a new file; the user's stays as it was.
    rig.settings.setMicReadiness(MicReadiness::always);
    EXPECT_EQ(platform::foundation::readFile(*aside), users);
    // One complete dictation is enough to retire the message: afterwards the status is the
    // ordinary ready text, still with the default key and not the one named in the unreadable
    // file.
    rig.press();
    rig.speak(ms(400));
    rig.release();
    rig.finishUntilIdle();
    EXPECT_EQ(controller.statusText(), "Ready. Hold Right Alt and speak.");
}

TEST(DictationControllerTest, MicrophoneReadyAlwaysStartsTheCaptureWhenGranted) {
    DictationRig rig;
    rig.settings.setMicReadiness(MicReadiness::always);
    // Holding the answer back separates the two steps: the start alone must not open the
    // microphone, the granted answer must.
    rig.permissions->answerAtOnce = false;
    auto& controller = rig.startReady();
    EXPECT_EQ(controller.statusText(), "Microphone access is needed");
    rig.permissions->answerMicrophone(true);
    rig.loop.runPending();
    EXPECT_TRUE(controller.microphoneGranted());
    EXPECT_TRUE(rig.audio->isRunning());
}

// Several conditions are unmet at once here, and they are lifted one by one to show which text
// wins: microphone first, then accessibility, then the speech model.
TEST(DictationControllerTest, StatusTexts) {
    DictationRig rig;
    rig.permissions->answerAtOnce = false;
    rig.permissions->trusted = false;
    rig.work.hold(WorkKind::modelLoad);
    auto& controller = rig.startReady();
    EXPECT_EQ(controller.statusText(), "Microphone access is needed");
    rig.permissions->answerMicrophone(true);
    rig.loop.runPending();
    EXPECT_EQ(controller.statusText(), "Accessibility access is needed");
    rig.permissions->trusted = true;
    // The permission is looked at again every 2 s, so the new answer shows after one such step.
    rig.advance(ms(2000));
    EXPECT_EQ(controller.statusText(), "Preparing speech model");

    // Percentages are cut, not rounded: 0.457 gives 45% and 0.999 gives 99%, so the line does not
    // claim 100% before the download is done.
    rig.backend->progressSteps = {0.457, 0.999, 1.0};
    rig.work.release(WorkKind::modelLoad);
    rig.loop.runPending();
    EXPECT_TRUE(contains(rig.statuses, "Downloading speech model, 45%"));
    EXPECT_TRUE(contains(rig.statuses, "Downloading speech model, 99%"));
    const auto ready =
        std::find(rig.statuses.begin(), rig.statuses.end(), "Ready. Hold Right Alt and speak.");
    ASSERT_NE(ready, rig.statuses.end());
    EXPECT_EQ(*(ready - 1), "Preparing speech model");  // a progress of 1.0 no longer shows a percentage

    const std::pair<HoldKey, const char*> keys[] = {
        {HoldKey::rightOption, "Ready. Hold Right Alt and speak."},
        {HoldKey::rightCommand, "Ready. Hold Right Super and speak."},
        {HoldKey::fn, "Ready. Hold Fn and speak."}};
    // The status text reads the hold key from the settings at each call, so it follows without
    // holdKeyChanged, which is what replaces the tap.
    for (auto [key, text] : keys) {
        rig.settings.setHoldKey(key);
        EXPECT_EQ(controller.statusText(), text);
    }
    rig.settings.setHoldKey(HoldKey::rightOption);

    // The latency keeps the transcription unfinished after the release, which leaves the dictation
    // in its writing state long enough to be read.
    rig.work.setLatency(WorkKind::transcribe, ms(500));
    rig.press();
    EXPECT_EQ(controller.statusText(), "Listening");
    rig.speak(ms(600));
    rig.release();
    EXPECT_EQ(controller.statusText(), "Writing");
    rig.finishUntilIdle();
    EXPECT_EQ(controller.statusText(), "Ready. Hold Right Alt and speak.");
}

// The two models load independently: a failure of the speech model must not keep the vocabulary
// model from loading, which ctcLoads counts.
TEST(DictationControllerTest, AFailedModelLoadShowsItsProblemAndStillLoadsTheVocabularyModel) {
    DictationRig rig;
    rig.backend->downloadError = std::make_exception_ptr(std::runtime_error("The hub could not be reached."));
    auto& controller = rig.startReady();
    EXPECT_FALSE(controller.modelReady());
    EXPECT_EQ(controller.statusText(), "Speech model failed to load: The hub could not be reached.");
    EXPECT_EQ(rig.backend->ctcLoads(), 1);

    // A press does nothing while the model is not ready.
    rig.press();
    EXPECT_EQ(controller.activity(), DictationController::Activity::idle);
    EXPECT_FALSE(rig.overlay->visible);

    // Choosing a model again clears the problem and loads.
    rig.backend->downloadError = nullptr;
    rig.settings.setModel(ModelChoice::v2);
    controller.loadModel();
    // Checked before the loop runs: the old problem is dropped when the load is requested, not
    // when it succeeds.
    EXPECT_EQ(controller.statusText(), "Preparing speech model");
    rig.loop.runPending();
    EXPECT_TRUE(controller.modelReady());
    EXPECT_EQ(rig.transcriber->loaded(), ModelChoice::v2);
}

TEST(DictationControllerTest, OnlyTheLatestModelLoadDecidesTheState) {
    DictationRig rig;
    auto& controller = rig.startReady();
    // Both loads stay queued, so the second request is made while the first is still outstanding.
    rig.work.hold(WorkKind::modelLoad);
    rig.settings.setModel(ModelChoice::v2);
    controller.loadModel();
    rig.settings.setModel(ModelChoice::summit);
    controller.loadModel();
    rig.work.releaseOne(WorkKind::modelLoad);  // the earlier load finishes first
    rig.loop.runPending();
    // The v2 load has succeeded and its model is in the transcriber, but a newer request is
    // pending. Reporting ready here would let a dictation run on a model that is no longer chosen.
    EXPECT_FALSE(controller.modelReady());
    EXPECT_EQ(rig.transcriber->loaded(), ModelChoice::v2);
    rig.work.release(WorkKind::modelLoad);
    rig.loop.runPending();
    EXPECT_TRUE(controller.modelReady());
    EXPECT_EQ(rig.transcriber->loaded(), ModelChoice::summit);
}

TEST(DictationControllerTest, TheKeyTapFollowsTheAccessibilityPermission) {
    DictationRig rig;
    rig.permissions->trusted = false;
    auto& controller = rig.startReady();
    EXPECT_TRUE(rig.taps.taps.empty());
    EXPECT_TRUE(rig.enabler->prepared.empty());
    EXPECT_EQ(controller.statusText(), "Accessibility access is needed");

    // Granted while running: within 2 s the tap exists and the frontmost application is prepared.
    rig.permissions->trusted = true;
    const int changes = rig.changes;
    // One millisecond short of the 2 s check nothing may have changed yet; the next step reaches
    // it.
    rig.advance(ms(1999));
    EXPECT_FALSE(controller.hasTap());
    rig.advance(ms(1));
    rig.loop.runPending();
    EXPECT_TRUE(controller.accessibilityGranted());
    EXPECT_GT(rig.changes, changes);
    EXPECT_TRUE(controller.hasTap());
    // The start skipped this preparation for lack of permission, so it has to be made up for when
    // the permission arrives.
    EXPECT_EQ(rig.enabler->prepared, (std::vector<std::int32_t>{777}));

    // Revoked: the tap is stopped and dropped within 2 s.
    rig.permissions->trusted = false;
    rig.advance(ms(2000));
    EXPECT_FALSE(controller.hasTap());
    // The rig keeps a tap in its list after the controller has let go of it, so the old one can
    // still be asked whether it was stopped.
    EXPECT_TRUE(rig.taps.taps[0]->stopped);
    EXPECT_EQ(controller.statusText(), "Accessibility access is needed");
}

TEST(DictationControllerTest, ATapThatFailsToStartIsRetriedAndADisabledOneEnabled) {
    DictationRig rig;
    rig.taps.startSucceeds = false;
    auto& controller = rig.startReady();
    EXPECT_FALSE(controller.hasTap());
    EXPECT_EQ(controller.statusText(), "Ready. Hold Right Alt and speak.");  // no message for it
    rig.taps.startSucceeds = true;
    rig.advance(ms(2000));
    EXPECT_TRUE(controller.hasTap());
    // A tap that failed to start is not started again: the retry makes a new one, hence two in the
    // list.
    EXPECT_EQ(rig.taps.taps.size(), 2u);

    // A tap that did start but was disabled is kept and enabled again, so the list does not grow
    // in this part.
    rig.tap().portEnabled = false;
    rig.advance(ms(2000));
    EXPECT_TRUE(rig.tap().portEnabled);
    rig.tap().portEnabled = false;
    rig.workspace->woke();  // waking the machine enables it at once
    EXPECT_TRUE(rig.tap().portEnabled);
    // One enabling came from the 2 s check and one from waking, which did not wait for the next
    // check.
    EXPECT_EQ(rig.tap().enableCount, 2);
}

TEST(DictationControllerTest, ChangingTheHoldKeyReplacesTheTap) {
    DictationRig rig;
    auto& controller = rig.startReady();
    rig.settings.setHoldKey(HoldKey::fn);
    controller.holdKeyChanged();
    // The key is fixed when a tap is made, so a new key needs a second tap. The first must be
    // stopped, or both keys would start dictations.
    ASSERT_EQ(rig.taps.taps.size(), 2u);
    EXPECT_TRUE(rig.taps.taps[0]->stopped);
    EXPECT_EQ(rig.tap().key, HoldKey::fn);
    EXPECT_TRUE(rig.tap().started);
}

TEST(DictationControllerTest, EachApplicationIsPreparedOnceAndNeverThisOne) {
    DictationRig rig;
    rig.startReady();
    rig.workspace->activate({"Mail", "org.example.Mail", 31});
    // This application has another name but the process number 777 that was prepared at the start.
    // Applications are told apart by process, so it is not prepared twice.
    rig.workspace->activate({"Notes", "org.example.Notes", 777});
    rig.workspace->activate({"Voxtil", "dev.voxtil.app", rig.workspace->ownPid});
    rig.workspace->activate({"Mail", "org.example.Mail", 31});
    rig.loop.runPending();
    EXPECT_EQ(rig.enabler->prepared, (std::vector<std::int32_t>{777, 31}));
}

// The reaction compares the setting with what the capture is doing now: "always" opens the
// microphone at once and "onDemand" closes it, unless a dictation needs it.
TEST(DictationControllerTest, MicrophoneReadinessReaction) {
    DictationRig rig;
    auto& controller = rig.startReady();
    rig.settings.setMicReadiness(MicReadiness::always);
    controller.micReadinessChanged();
    EXPECT_TRUE(rig.audio->isRunning());
    rig.settings.setMicReadiness(MicReadiness::onDemand);
    controller.micReadinessChanged();
    EXPECT_FALSE(rig.audio->isRunning());
    // While a dictation runs the microphone is left alone.
    rig.press();
    // The setting is still onDemand, which closed the idle microphone a moment ago. Doing so now
    // would cut off the words being spoken.
    controller.micReadinessChanged();
    EXPECT_TRUE(rig.audio->isRunning());
}

TEST(DictationControllerTest, TheOnDeviceModelFollowsItsSettingAndItsStore) {
    DictationRig rig;
    rig.cleanupStore->folder = "/data/Voxtil/Models";
    auto& controller = rig.startReady();
    EXPECT_FALSE(controller.localReady());
    // The setting allows the model but the store has no installed file yet, so not even an attempt
    // to load is made.
    EXPECT_EQ(rig.cleaner->loads, 0);

    // The download finishing makes the store installed: the model loads.
    rig.cleanupStore->change(CleanupModelStore::State::Kind::installed);
    rig.loop.runPending();
    EXPECT_TRUE(controller.localReady());
    // The path is the store's folder joined with the model's file name.
    EXPECT_EQ(rig.cleaner->loadPaths,
              (std::vector<std::filesystem::path>{"/data/Voxtil/Models/cleanup-1-q8_0.gguf"}));

    rig.settings.setLocalCleanupEnabled(false);
    controller.localSettingsChanged();
    rig.loop.runPending();
    EXPECT_FALSE(controller.localReady());
    EXPECT_EQ(rig.cleaner->unloads, 1);

    // Switched off while loading: the load finishes, then the model is unloaded at once.
    rig.settings.setLocalCleanupEnabled(true);
    rig.work.hold(WorkKind::cleanerModel);
    controller.localSettingsChanged();
    controller.localSettingsChanged();  // a second call while loading starts nothing
    // The setting changes during the load without another reaction call, so the controller must
    // look at it again when the load ends.
    rig.settings.setLocalCleanupEnabled(false);
    rig.work.release(WorkKind::cleanerModel);
    rig.loop.runPending();
    // One load followed the download and one followed switching the model on again. The repeated
    // call during the held load added none.
    EXPECT_EQ(rig.cleaner->loads, 2);
    EXPECT_FALSE(controller.localReady());
    EXPECT_EQ(rig.cleaner->unloads, 2);

    // A model that fails to load leaves it not ready, silently.
    rig.settings.setLocalCleanupEnabled(true);
    rig.cleaner->loadSucceeds = false;
    controller.localSettingsChanged();
    rig.loop.runPending();
    EXPECT_FALSE(controller.localReady());
    // Dictation works without this model, so its failure must not take over the status line as a
    // speech model failure does.
    EXPECT_EQ(controller.problem(), std::nullopt);
}

TEST(DictationControllerTest, PolishSettingsReactionReloadsUnlessFixed) {
    DictationRig rig;
    auto& controller = rig.startReady();
    EXPECT_FALSE(controller.polishConfigured());
    rig.polish->keyStored = true;
    controller.polishSettingsChanged();
    rig.loop.runPending();
    EXPECT_TRUE(controller.polishConfigured());

    // A fixed configuration is not reloaded: the count stays the same, and polishing remains
    // configured although the key is gone.
    rig.polish->fixed = true;
    rig.polish->keyStored = false;
    const int reloads = rig.polish->reloads;
    controller.polishSettingsChanged();
    rig.loop.runPending();
    EXPECT_EQ(rig.polish->reloads, reloads);
    EXPECT_TRUE(controller.polishConfigured());
}

TEST(DictationControllerTest, SpeedTestReports) {
    using Result = PolishClient::Result;
    struct Case {
        bool key;
        // Answers are handed out in order, one per request. A missing entry, or a request past the
        // end of the list, counts as a failed request.
        std::vector<std::optional<Result>> answers;
        std::optional<int> status;
        std::string report;
    };
    // Any answer at all gives the timing report, which leaves failed requests out and cuts
    // milliseconds: 512.7 and 301.2 around one failure read as 512 and 301 over 2 requests.
    // Without an answer the provider's status picks the text, and no status means that it was not
    // reached.
    const Case cases[] = {
        {false, {}, std::nullopt, "No API key is stored yet."},
        {true,
         {Result{"first", 512.7}, std::nullopt, Result{"Let's move the launch to Thursday.", 301.2}},
         200,
         "Model: test-model\nFastest 301 ms, slowest 512 ms over 2 requests of 24 words.\n\n"
         "Result: Let's move the launch to Thursday."},
        {true, {}, std::nullopt, "Could not reach the provider. Check the connection and Provider Settings."},
        {true, {}, 401, "The provider rejected the API key."},
        {true, {}, 403, "The provider rejected the API key."},
        {true, {}, 404, "The provider does not know the model test-model. Check Provider Settings."},
        {true, {}, 429, "The provider is rate limiting this key, or the account has no credit."},
        {true, {}, 500, "The provider answered with status 500 for test-model."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.report);
        DictationRig rig;
        rig.settings.setPolishLevel(PolishLevel::grammar);
        auto& controller = rig.startReady();
        // The key is set after the start, so the speed test has to find out for itself whether
        // there is one when it is called.
        rig.polish->keyStored = c.key;
        rig.polish->status = c.status;
        std::size_t call = 0;
        rig.polish->respond = [&](const std::string&) {
            return call < c.answers.size() ? c.answers[call++] : std::nullopt;
        };
        std::optional<std::string> report;
        controller.measurePolishSpeed([&](std::string text) { report = std::move(text); });
        rig.loop.runPending();
        EXPECT_EQ(report, c.report);
        if (!c.key) {
            // Without a key it reports at once; no connection is warmed and no request goes out.
            EXPECT_TRUE(rig.polish->calls.empty());
            EXPECT_EQ(rig.polish->warms, 0);
            continue;
        }
        // Three requests are sent even when each of them fails. The connection is warmed once for
        // the whole test, not once per request.
        ASSERT_EQ(rig.polish->calls.size(), 3u);
        EXPECT_EQ(
            rig.polish->calls[0].piece,
            "So I was thinking we should move the launch to Friday. No wait, I mean Thursday, because the "
            "design review are on Wednesday.");
        EXPECT_EQ(rig.polish->calls[0].level, PolishLevel::grammar);
        EXPECT_TRUE(rig.polish->calls[0].terms.empty());
        EXPECT_EQ(rig.polish->warms, 1);
        EXPECT_EQ(rig.timingLog(), "");  // the speed test leaves no trace in the log
        EXPECT_TRUE(controller.history().empty());
    }
}

TEST(DictationControllerTest, ShutdownStopsTheDownloadsAndWaitsForTheUnloadAtMostThreeSeconds) {
    DictationRig rig;
    rig.cleanupStore->current.kind = CleanupModelStore::State::Kind::installed;
    auto& controller = rig.startReady();
    ASSERT_TRUE(controller.localReady());
    // The stop tokens are taken before the shutdown, so the same downloads can be checked before
    // and after it.
    const auto stops = rig.backend->downloadStops();
    ASSERT_FALSE(stops.empty());
    EXPECT_FALSE(stops.back().stop_requested());
    controller.shutdownBlocking();  // returns once unloaded
    EXPECT_FALSE(controller.localReady());
    EXPECT_EQ(rig.cleaner->unloads, 1);
    // A model download still running when the application ends is told to stop.
    for (const auto& stop : stops) EXPECT_TRUE(stop.stop_requested());

    // An unload that hangs: the wait gives up after 3 s of (virtual) time.
    std::mutex mutex;
    std::condition_variable letGo;
    bool released = false;
    // Keeps the unload stuck on its worker until the test lets it go. The fake counts an unload
    // after this callback, so the count stays at 1 while it hangs.
    rig.cleaner->duringUnload = [&] {
        std::unique_lock lock(mutex);
        letGo.wait(lock, [&] { return released; });
    };
    // shutdownBlocking occupies this thread, so another one has to move the clock. It first waits
    // until someone sleeps on the clock; advancing before the wait began would leave the shutdown
    // waiting for time that has already passed.
    std::thread clockHand([&] {
        rig.loop.clock().waitForSleepers(1);
        rig.loop.clock().advance(std::chrono::seconds(3));
    });
    controller.shutdownBlocking();
    clockHand.join();
    // Still 1: the shutdown came back because of its time limit, not because the unload was done.
    EXPECT_EQ(rig.cleaner->unloads, 1);
    {
        std::lock_guard lock(mutex);
        released = true;
    }
    // The stuck unload uses the mutex, the condition and the flag, which are locals of this test.
    // The loop below stays until it has finished, so that they are not destroyed under it.
    letGo.notify_all();
    while (rig.cleaner->unloads < 2) std::this_thread::yield();
}

TEST(DictationControllerTest, AnInterruptionOnlyCancelsWhileListening) {
    DictationRig rig;
    auto& controller = rig.startReady();
    rig.tap().emit(Event::interrupted);
    EXPECT_EQ(controller.activity(), DictationController::Activity::idle);
    // An interruption while idle must not even flash the overlay, so the list of its changes is
    // checked and not just its visibility.
    EXPECT_TRUE(rig.overlay->changes.empty());

    rig.press();
    rig.speak(ms(500));
    rig.tap().emit(Event::interrupted);
    EXPECT_EQ(controller.activity(), DictationController::Activity::idle);
    EXPECT_FALSE(rig.overlay->visible);
    EXPECT_FALSE(rig.audio->isRecording());
    rig.release();  // the release after an interruption does nothing
    rig.finishUntilIdle();
    EXPECT_TRUE(rig.inserter->insertions.empty());
    // A cancelled dictation leaves no timing entry, just as it inserts nothing.
    EXPECT_EQ(rig.timingLog(), "");

    // The latency holds the dictation in its working state, so that the interruption arrives after
    // the release and before the insertion.
    rig.work.setLatency(WorkKind::transcribe, ms(300));
    rig.press();
    rig.speak(ms(500));
    rig.release();
    ASSERT_EQ(controller.activity(), DictationController::Activity::working);
    rig.tap().emit(Event::interrupted);
    // Once the key is released the words are complete, so a later interruption no longer discards
    // them: the text is still inserted once.
    EXPECT_EQ(controller.activity(), DictationController::Activity::working);
    rig.finishUntilIdle();
    EXPECT_EQ(rig.inserter->insertions.size(), 1u);
}

}  // namespace
}  // namespace voxtil
