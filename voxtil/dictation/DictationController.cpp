/*
 * Ties the dictation services together on the main loop. start() installs the callbacks and starts
 * the first loads; syncTap() then keeps the hotkey tap in step with the accessibility permission,
 * and the tap's events reach handle(), which begins, finishes or cancels a dictation. Slow work
 * goes through background() or the work queue with copies of the service pointers, and the second
 * callback of background() stores the result in the controller's fields. statusText() derives the
 * visible status from those fields on demand, so a change to them is followed by notify().
 */
#include "voxtil/dictation/DictationController.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "platform/foundation/FileIO.h"
#include "platform/foundation/UserDefaults.h"
#include "voxtil/dictation/DictationControllerRun.h"

namespace voxtil {
namespace {

// The text the speed test polishes: 124 characters, 24 words.
constexpr const char* speedTestSample =
    "So I was thinking we should move the launch to Friday. No wait, I mean Thursday, because the design "
    "review are on Wednesday.";

void writeIfMissing(const std::filesystem::path& file, std::string_view contents) {
    std::error_code error;
    // A check that itself fails also ends here: when it is unknown whether the user's file exists,
    // nothing is written.
    if (std::filesystem::exists(file, error) || error) return;
    try {
        // Absent a moment ago is no promise: the write itself never replaces what stands there now.
        platform::foundation::writeFileIfAbsent(file, contents);
    } catch (...) {
        // A support file that cannot be written is recreated at the next start.
    }
}

}  // namespace

DictationController::DictationController(Services services) : s_(std::move(services)) {
    dictionary_ = UserDictionary(supportFile("dictionary.txt"));
}

DictationController::~DictationController() {
    // The tap's handler holds a weak pointer, which no longer locks once destruction has begun, so
    // a late event is dropped.
    if (tap_) tap_->stop();
}

std::filesystem::path DictationController::supportFile(const char* name) const {
    return Settings::supportDirectory() / name;
}

void DictationController::notify() {
    if (onChange_) onChange_();
}

void DictationController::after(std::chrono::milliseconds delay, std::function<void()> fn) {
    // Ids count upwards and are not reused, so a firing timer erases its own entry and not that of
    // a later one. The entry is gone before `fn` runs, which lets `fn` schedule a new timer
    // through after().
    const std::uint64_t id = nextTimer_++;
    timers_[id] = s_.loop.schedule(delay, [this, id, fn = std::move(fn)] {
        // The timer map owns the timer object; erasing it here is safe because the loop holds the
        // firing entry until the task returns.
        timers_.erase(id);
        fn();
    });
}

// The controller must already be owned by a shared_ptr, because shared_from_this() throws
// otherwise; this work therefore cannot move into the constructor. Callbacks that stay installed
// hold weak pointers, so that the services the controller keeps do not in turn keep the controller
// alive.
void DictationController::start() {
    std::weak_ptr<DictationController> weak = weak_from_this();
    s_.overlay->setLevelSource([weak]() -> float {
        auto self = weak.lock();
        return self ? self->s_.audio->currentLevel() : 0.0f;
    });

    // When the reported path is the settings file itself, the file still stands in its place, and
    // the notice says that nothing will be saved. Otherwise the notice gives the name of the file
    // it was kept as.
    if (auto aside = s_.settings.defaults().setAsideFile()) {
        // The store kept the user's file aside instead of overwriting it; say where, once.
        notice_ =
            *aside == s_.settings.defaults().file()
                ? std::string("Settings file unreadable; using defaults without saving")
                : "Settings file unreadable; kept as " + aside->filename().string() + ", using defaults";
    }
    writeIfMissing(supportFile("dictionary.txt"), UserDictionary::templateText);
    // Comes before polishSettingsChanged(), which makes the polisher reload its settings. The
    // function is optional and may be empty.
    if (s_.writeDefaultPolishConfig) s_.writeDefaultPolishConfig();
    writeIfMissing(supportFile("style.txt"), Settings::styleTemplate);

    polishSettingsChanged();

    // The store may report "installed" more than once; the flags checked in localSettingsChanged()
    // keep that from starting a second load.
    s_.cleanupStore->setOnChange([weak] {
        auto self = weak.lock();
        if (!self) return;
        if (self->s_.cleanupStore->state().kind == CleanupModelStore::State::Kind::installed) {
            self->localSettingsChanged();
        }
        self->notify();
    });
    // The callback above runs on changes alone, so a model that was installed before this start is
    // picked up here.
    localSettingsChanged();

    s_.workspace->onApplicationActivated([weak](std::optional<RunningApplication> app) {
        if (auto self = weak.lock()) self->prepareAccessibility(app);
    });

    // The answer may come on any thread; the controller's fields change only on the main loop.
    auto self = shared_from_this();
    // The callback holds a strong pointer, unlike the others here, so the controller stays alive
    // until the answer has been handled on the loop.
    platform::dispatch::MainLoop* loop = &s_.loop;
    s_.permissions->requestMicrophoneAccess([self, loop](bool granted) {
        loop->post([self, granted] {
            self->microphoneGranted_ = granted;
            if (granted && self->s_.settings.micReadiness() == MicReadiness::always) {
                try {
                    self->s_.audio->start();
                } catch (...) {
                    // The next press starts the capture again.
                }
            }
            self->notify();
        });
    });

    // Set before syncTap(), which compares against it and would otherwise report a change of
    // permission that did not happen.
    accessibilityGranted_ = s_.permissions->isAccessibilityTrusted(true);
    syncTap();
    // The permission can be granted or withdrawn while the application runs, and a tap can fail to
    // start; polling every two seconds handles both.
    healthTimer_ = s_.loop.scheduleRepeating(std::chrono::seconds(2), [weak] {
        if (auto self = weak.lock()) self->syncTap();
    });

    // Does the port check of syncTap() right after waking instead of leaving the hotkey dead until
    // the next tick.
    s_.workspace->onWake([weak] {
        auto self = weak.lock();
        if (!self || !self->tap_) return;
        if (self->tap_->hasPort() && !self->tap_->isPortEnabled()) self->tap_->enablePort();
    });

    loadModel();
}

// Can be called at any time and repeatedly: it compares the current permission with the tap and
// does what is needed to match them. Without permission the tap is stopped and dropped; with it, a
// missing tap is created and a disabled port switched on again.
void DictationController::syncTap() {
    const bool trusted = s_.permissions->isAccessibilityTrusted(false);
    if (trusted != accessibilityGranted_) {
        accessibilityGranted_ = trusted;
        notify();
    }
    if (!trusted) {
        if (tap_) {
            tap_->stop();
            tap_.reset();
        }
        return;
    }
    // Covers the application that was already in front before any activation was reported. The set
    // stays empty while that is this process or none, so the attempt repeats at the next tick.
    if (preparedApps_.empty()) prepareAccessibility(s_.workspace->frontmostApplication());
    if (tap_) {
        if (tap_->hasPort() && !tap_->isPortEnabled()) tap_->enablePort();
        return;
    }
    // The hold key is fixed when the tap is made, so a new key needs a new tap. No tap may come
    // back, in which case the next tick asks again.
    auto tap = s_.makeTap(s_.settings.holdKey());
    if (!tap) return;
    std::weak_ptr<DictationController> weak = weak_from_this();
    tap->setHandler([weak](HotkeyTap::Event event) {
        if (auto self = weak.lock()) self->handle(event);
    });
    // A tap that could not start is dropped; the next upkeep tick tries again.
    if (tap->start()) tap_ = std::move(tap);
}

// Prepares a process at most once, keyed by its process identifier. The permission is checked
// before the identifier is stored: an application activated too early is not remembered and can
// still be prepared later.
void DictationController::prepareAccessibility(const std::optional<RunningApplication>& app) {
    if (!accessibilityGranted_ || !app) return;
    if (app->processIdentifier == s_.workspace->currentProcessIdentifier()) return;
    if (!preparedApps_.insert(app->processIdentifier).second) return;
    auto enabler = s_.accessibilityEnabler;
    s_.work.submit(WorkKind::accessibility,
                   [enabler, pid = app->processIdentifier, bundle = app->bundleIdentifier] {
                       enabler->prepare(pid, bundle);
                   });
}

// The first matching condition wins, so the order is the priority: a failed model load hides a
// missing permission, and both hide the notice. While a notice is set, the activity is not shown.
std::string DictationController::statusText() const {
    if (problem_) return *problem_;
    if (!microphoneGranted_) return "Microphone access is needed";
    if (!accessibilityGranted_) return "Accessibility access is needed";
    if (notice_) return *notice_;
    if (modelReady_) {
        switch (activity_) {
            case Activity::listening:
                return "Listening";
            case Activity::working:
                return "Writing";
            case Activity::idle:
                return "Ready. Hold " + std::string(displayName(s_.settings.holdKey())) + " and speak.";
        }
    }
    // At 1.0 the download is over but the model is not ready yet, so the text moves on to
    // "Preparing speech model".
    if (modelProgress_ && *modelProgress_ < 1.0) {
        // Cut off rather than rounded, so 0.999 shows as 99% and 100% does not appear while the
        // download is still running.
        const long percent = static_cast<long>(std::trunc(*modelProgress_ * 100.0));
        return "Downloading speech model, " + std::to_string(percent) + "%";
    }
    return "Preparing speech model";
}

// Dropping the tap first is what makes syncTap() build one for the new key; with a tap in place it
// would keep the old one.
void DictationController::holdKeyChanged() {
    if (tap_) tap_->stop();
    tap_.reset();
    syncTap();
    notify();
}

void DictationController::micReadinessChanged() {
    // A stop still pending from the earlier setting would otherwise close a microphone that is now
    // meant to stay open.
    micStopTimer_.cancel();
    if (s_.settings.micReadiness() == MicReadiness::always) {
        if (microphoneGranted_) {
            try {
                s_.audio->start();
            } catch (...) {
            }
        }
    } else if (activity_ == Activity::idle) {
        // Reached in the idle state alone, so changing the setting does not cut off a dictation in
        // progress.
        s_.audio->stop();
    }
}

// Brings the clean-up model in line with the setting and the store; called at start, on store
// changes and again from its own completion. Switching off during a load does nothing at first,
// since `localReady_` is still false; the completion then does the unloading. A failed load leaves
// both flags false, so the next call tries again.
void DictationController::localSettingsChanged() {
    if (s_.settings.localCleanupEnabled() &&
        s_.cleanupStore->state().kind == CleanupModelStore::State::Kind::installed) {
        if (!localReady_ && !localLoading_) {
            localLoading_ = true;
            auto cleaner = s_.cleaner;
            const auto path = s_.cleanupStore->directory() / CleanupModelStore::modelFileName;
            background<bool>(
                WorkKind::cleanerModel, [cleaner, path] { return cleaner->load(path); },
                [this](bool loaded) {
                    localLoading_ = false;
                    // Both flags must be settled before the nested call below. With the setting
                    // off, that call takes the other branch and unloads only if it finds
                    // `localReady_` true.
                    localReady_ = loaded;
                    // Switched off while loading: unload at once.
                    if (!s_.settings.localCleanupEnabled()) localSettingsChanged();
                    notify();
                });
        }
    } else if (localReady_) {
        // Cleared before the unload is queued, so the main loop stops counting on the model at
        // once.
        localReady_ = false;
        auto cleaner = s_.cleaner;
        s_.work.submit(WorkKind::cleanerModel, [cleaner] { cleaner->unload(); });
    }
    notify();
}

void DictationController::polishSettingsChanged() {
    auto polish = s_.polish;
    background<bool>(
        WorkKind::polishSettings,
        [polish] {
            // A fixed polisher keeps the settings it has; others reload first, so that the key
            // check reflects the current ones.
            if (!polish->isFixed()) polish->reloadSettings();
            return polish->hasApiKey();
        },
        [this](bool configured) {
            polishConfigured_ = configured;
            notify();
        });
}

// Starts loading the chosen speech model and clears the result of the previous attempt, so an old
// failure no longer heads the status text.
void DictationController::loadModel() {
    modelReady_ = false;
    modelProgress_.reset();
    problem_.reset();
    notify();

    const ModelChoice choice = s_.settings.model();
    // Numbers the loads. If load 1 is still running when another choice starts load 2,
    // `modelLoad_` is 2 when load 1 completes, and neither its success nor its error reaches the
    // status.
    const std::uint64_t load = ++modelLoad_;
    auto transcriber = s_.transcriber;
    std::weak_ptr<DictationController> weak = weak_from_this();
    platform::dispatch::MainLoop* loop = &s_.loop;
    // Goes through the loop because the fields may change only there, whichever thread reports the
    // progress.
    auto progress = [weak, loop](double fraction) {
        loop->post([weak, fraction] {
            if (auto self = weak.lock()) {
                self->modelProgress_ = fraction;
                self->notify();
            }
        });
    };
    background<std::optional<std::string>>(
        WorkKind::modelLoad,
        [transcriber, choice, progress]() -> std::optional<std::string> {
            // Exceptions are turned into a value here: an empty optional means success, and a text
            // is the reason shown after "Speech model failed to load".
            try {
                transcriber->load(choice, progress);
                return std::nullopt;
            } catch (const std::exception& error) {
                return std::string(error.what());
            } catch (...) {
                return std::string("unknown error");
            }
        },
        [this, load, transcriber](std::optional<std::string> failure) {
            // A load that a later choice overtook says nothing about the model now wanted.
            if (load == modelLoad_) {
                if (!failure) {
                    modelReady_ = true;
                } else {
                    problem_ = "Speech model failed to load: " + *failure;
                }
                notify();
            }
            // The name-boosting model is loaded even when the speech model failed.
            s_.work.submit(WorkKind::vocabularyModel, [transcriber] { transcriber->loadVocabularyModel(); });
        });
}

// Sends the sample three times, one request after the other, and passes `done` a report ready for
// display. Failed requests are skipped: if two succeed in 420 and 610 ms, the report gives those
// as fastest and slowest over 2 requests.
void DictationController::measurePolishSpeed(std::function<void(std::string)> done) {
    auto polish = s_.polish;
    Settings* settings = &s_.settings;
    background<std::string>(
        WorkKind::polish,
        [polish, settings]() -> std::string {
            if (!polish->isFixed()) polish->reloadSettings();
            if (!polish->hasApiKey()) return "No API key is stored yet.";
            // Runs before the requests, and its own duration is not among the reported times.
            polish->warm();
            std::vector<double> times;
            std::string lastText;
            for (int i = 0; i < 3; ++i) {
                auto result = polish->polish(speedTestSample, {}, settings->polishLevel(), {});
                if (!result) continue;
                times.push_back(result->ms);
                lastText = result->text;
            }
            const std::string model = polish->model();
            // One success is enough for a speed report; the status codes below are consulted only
            // when all three requests failed.
            if (!times.empty()) {
                // Sorting puts the fastest time first and the slowest last. `lastText` is
                // unaffected and belongs to the last request that succeeded.
                std::sort(times.begin(), times.end());
                return "Model: " + model + "\nFastest " +
                       std::to_string(TimingLog::wholeMilliseconds(times.front())) + " ms, slowest " +
                       std::to_string(TimingLog::wholeMilliseconds(times.back())) + " ms over " +
                       std::to_string(times.size()) + " requests of 24 words.\n\nResult: " + lastText;
            }
            // No status means that no answer came back at all, which is reported as a connection
            // problem rather than a refusal.
            const auto status = polish->lastStatus();
            if (!status) return "Could not reach the provider. Check the connection and Provider Settings.";
            if (*status == 401 || *status == 403) return "The provider rejected the API key.";
            if (*status == 404)
                return "The provider does not know the model " + model + ". Check Provider Settings.";
            if (*status == 429)
                return "The provider is rate limiting this key, or the account has no credit.";
            return "The provider answered with status " + std::to_string(*status) + " for " + model + ".";
        },
        [done = std::move(done)](std::string report) { done(std::move(report)); });
}

// Blocks the caller while the application ends, so the wait has a limit. The unload runs on a
// detached thread that holds its own copies of the cleaner pointer and the stop source, so it does
// not touch the controller if it takes longer than the wait.
void DictationController::shutdownBlocking() {
    localReady_ = false;
    // A model still downloading would hold the ending application for as long as the transfer
    // takes; it resumes from its partial file at the next start.
    if (s_.transcriber) s_.transcriber->stopDownloads();
    // Serves as a one-time signal: copies of a stop_source share one state, so the request made on
    // the thread's copy ends the sleep below. The request stays set, so an unload that finishes
    // before the wait begins is noticed too.
    std::stop_source unloaded;
    auto cleaner = s_.cleaner;
    std::thread([cleaner, unloaded]() mutable {
        cleaner->unload();
        unloaded.request_stop();
    }).detach();
    // Returns as soon as the unload is done, and after 3 s at the latest.
    s_.clock.sleepFor(std::chrono::seconds(3), unloaded.get_token());
}

void DictationController::handle(HotkeyTap::Event event) {
    switch (event) {
        case HotkeyTap::Event::pressed:
            begin();
            break;
        case HotkeyTap::Event::released:
            finish();
            break;
        case HotkeyTap::Event::interrupted:
            cancel();
            break;
    }
}

// The summary is stored before notify(), so a listener that reads it in the callback sees the new
// one.
void DictationController::record(const Timing& timing) {
    lastSummary_ = TimingLog::summary(timing);
    appendLog(TimingLog::timingLine(s_.clock.wallNow(), timing));
    notify();
}

// `ms` may be absent, for an outcome without a measured request. The polish level is the one set
// when the line is written.
void DictationController::logPolish(const std::string& outcome, std::optional<double> ms, std::size_t pieces,
                                    double waitMs) {
    appendLog(
        TimingLog::polishLine(s_.clock.wallNow(), outcome, s_.settings.polishLevel(), ms, pieces, waitMs));
    notify();
}

void DictationController::appendLog(const std::string& line) {
    TimingLog::append(TimingLog::location(), line);
}

}  // namespace voxtil
