#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/dispatch/Clock.h"
#include "platform/dispatch/MainLoop.h"
#include "voxtil/dictation/AudioCapture.h"
#include "voxtil/dictation/CleanupModelStore.h"
#include "voxtil/dictation/ContextReader.h"
#include "voxtil/dictation/FieldContext.h"
#include "voxtil/dictation/FieldEditor.h"
#include "voxtil/dictation/HotkeyTap.h"
#include "voxtil/dictation/LocalCleaner.h"
#include "voxtil/dictation/MainFuture.h"
#include "voxtil/dictation/OverlayPanel.h"
#include "voxtil/dictation/PolishClient.h"
#include "voxtil/dictation/Settings.h"
#include "voxtil/dictation/TextInserter.h"
#include "voxtil/dictation/TextPolisher.h"
#include "voxtil/dictation/TimingLog.h"
#include "voxtil/dictation/Transcriber.h"
#include "voxtil/dictation/UserDictionary.h"
#include "voxtil/dictation/WorkQueue.h"
#include "voxtil/dictation/Workspace.h"

namespace voxtil {

// The engine of the menu-bar application: owns every long-lived piece of the dictation road, holds
// the visible state (activity, permissions, model readiness, problem text, history) and drives each
// dictation from the key press to the inserted text. Everything here runs on the main loop; blocking
// work goes to the work queue and reports back through the loop. Create it with std::make_shared.
class DictationController : public std::enable_shared_from_this<DictationController> {
public:
    enum class Activity { idle, listening, working };

    // One finished dictation as the dashboard lists it.
    struct HistoryEntry {
        std::string id;  // UUID
        std::chrono::system_clock::time_point date;
        std::string app;
        std::size_t words = 0;
        double audioSeconds = 0;
        double totalMs = 0;
        std::string text;
        std::string polish;  // what the cloud polish did
        bool operator==(const HistoryEntry&) const = default;
    };

    // What the controller works with. The desktop supplies the real pieces; tests supply fakes.
    struct Services {
        platform::dispatch::MainLoop& loop;
        // The monotonic clock of the press, the capture and every wait.
        platform::dispatch::Clock& clock;
        Settings& settings;
        WorkQueue& work;
        std::shared_ptr<TextInserter> inserter;
        std::shared_ptr<AudioCapture> audio;
        std::shared_ptr<Transcriber> transcriber;
        std::shared_ptr<OverlayPanel> overlay;
        HotkeyTapFactory makeTap;
        std::shared_ptr<PolishClient> polish;
        // Writes the default provider settings file when it is missing.
        std::function<void()> writeDefaultPolishConfig;
        std::shared_ptr<CleanupModelStore> cleanupStore;
        std::shared_ptr<LocalCleaner> cleaner;
        std::shared_ptr<ContextReader> contextReader;
        std::shared_ptr<AccessibilityEnabler> accessibilityEnabler;
        std::shared_ptr<FocusedElementSource> focusedElements;
        std::shared_ptr<Workspace> workspace;
        std::shared_ptr<Permissions> permissions;
        TextPolisherFactory makePolisher;
        // A held key whose release never arrives must not record forever: at this many samples the
        // dictation finishes as if the key had been let go. Ten minutes by default.
        std::size_t maximumRecordingSamples = 16'000 * 60 * 10;
    };

    explicit DictationController(Services services);
    ~DictationController();
    DictationController(const DictationController&) = delete;
    DictationController& operator=(const DictationController&) = delete;

    // Brings the controller up once after launch: support files, provider settings, the clean-up
    // model, permissions, the key tap and its upkeep timer, the speech model.
    void start();
    std::string statusText() const;

    // Reactions to setting changes, called after the setting was written.
    void holdKeyChanged();
    void loadModel();
    void micReadinessChanged();
    void localSettingsChanged();
    void polishSettingsChanged();

    // The "Test Speed" run; `done` gets the report on the main loop.
    void measurePolishSpeed(std::function<void(std::string)> done);
    // Stops the model downloads and unloads the clean-up model, waiting at most 3 s; blocks the
    // calling (main) thread.
    void shutdownBlocking();

    // A key event from the tap.
    void handle(HotkeyTap::Event event);

    // Clean-up and polish bookkeeping of the current dictation.
    std::vector<std::string> startCleanup(const std::string& text, const FieldContext& context,
                                          const std::vector<std::string>& terms);
    bool canPolish(const std::string& text, const FieldContext& context) const;
    std::string assemble(const std::vector<std::string>& pieces) const;
    std::optional<double> slowestPolishMs(const std::vector<std::string>& pieces) const;

    // Timing log writers.
    void record(const Timing& timing);
    void logPolish(const std::string& outcome, std::optional<double> ms, std::size_t pieces, double waitMs);
    void appendLog(const std::string& line);

    // Visible state.
    Activity activity() const { return activity_; }
    bool microphoneGranted() const { return microphoneGranted_; }
    bool accessibilityGranted() const { return accessibilityGranted_; }
    bool modelReady() const { return modelReady_; }
    std::optional<double> modelProgress() const { return modelProgress_; }
    const std::optional<std::string>& problem() const { return problem_; }
    const std::optional<std::string>& lastSummary() const { return lastSummary_; }
    const std::vector<HistoryEntry>& history() const { return history_; }
    bool polishConfigured() const { return polishConfigured_; }
    bool localReady() const { return localReady_; }
    bool hasTap() const { return tap_ != nullptr; }
    TextInserter& inserter() { return *s_.inserter; }
    CleanupModelStore& cleanupStore() { return *s_.cleanupStore; }
    const UserDictionary& dictionary() const { return dictionary_; }
    void setOnChange(std::function<void()> onChange) { onChange_ = std::move(onChange); }

    static constexpr std::size_t historyLimit = 200;

private:
    struct Prepared {
        FieldContext context;
        std::size_t termCount = 0;
        std::vector<std::string> screenTerms;
        std::vector<std::string> termTexts;
    };

    struct EarlyResult {
        std::size_t sampleCount = 0;
        Transcriber::Output output;
        double decodeMs = 0;
    };

    using PreparedFuture = MainFuture<Prepared>;
    using EarlyFuture = MainFuture<std::optional<EarlyResult>>;
    using LocalRequest = MainFuture<std::optional<LocalCleaner::Result>>;
    using PolishRequest = MainFuture<std::optional<PolishClient::Result>>;

    struct FinishRun;

    double now() const { return s_.clock.milliseconds(); }
    void notify();
    // Runs `fn` after `delay` on the main loop, for as long as the controller lives.
    void after(std::chrono::milliseconds delay, std::function<void()> fn);
    // Runs `job` on the work queue and `then` with its result on the main loop (dropped when the
    // controller has gone).
    template <class R>
    void background(std::string_view kind, std::function<R()> job, std::function<void(R)> then);

    void syncTap();
    void prepareAccessibility(const std::optional<RunningApplication>& app);

    // The press and the hold.
    void begin();
    void cancel();
    void scheduleMicStop();
    std::shared_ptr<PreparedFuture> prepare(const std::optional<RunningApplication>& app,
                                            const std::vector<VocabTerm>& dictionaryTerms);
    void monitorTick();
    void decodeEarlyIfUseful();
    std::shared_ptr<EarlyFuture> runEarlyDecode(std::shared_ptr<PreparedFuture> prepared,
                                                std::vector<float> samples,
                                                std::shared_ptr<SpeechBackend::WindowReuse> reuse);
    void awaitPrepared(const std::shared_ptr<PreparedFuture>& prepared,
                       std::function<void(const Prepared&)> then);

    // The release and the finish run.
    void finish();
    bool nothingLoudSince(std::size_t sampleIndex) const;
    void finishTail(std::shared_ptr<FinishRun> run);
    void finishWaitFirstBuffer(std::shared_ptr<FinishRun> run);
    void finishWaitTrailing(std::shared_ptr<FinishRun> run);
    void finishEndRecording(std::shared_ptr<FinishRun> run);
    void finishTranscript(std::shared_ptr<FinishRun> run);
    void finishTidy(std::shared_ptr<FinishRun> run);
    void finishCleanup(std::shared_ptr<FinishRun> run);
    void finishLocalWait(std::shared_ptr<FinishRun> run);
    void finishAfterLocal(std::shared_ptr<FinishRun> run);
    void finishCloudWait(std::shared_ptr<FinishRun> run);
    void finishAfterCloud(std::shared_ptr<FinishRun> run);
    void finishAssemble(std::shared_ptr<FinishRun> run);
    void finishInsert(std::shared_ptr<FinishRun> run);
    void finishRecord(std::shared_ptr<FinishRun> run);
    void endRun();
    bool pendingOnDevice(const std::string& piece) const;
    bool pendingInCloud(const std::string& piece) const;

    // Clean-up requests.
    std::shared_ptr<LocalRequest> requestLocal(const std::string& piece);
    std::shared_ptr<PolishRequest> requestPolish(const std::string& piece,
                                                 const std::vector<std::string>& terms);

    // In-place correction of pasted text.
    struct Swap;
    void swapWhenPolished(std::vector<std::string> pieces, std::string pasted, double pastedAt,
                          std::shared_ptr<const TextPolisher> polisher, FieldContext context,
                          std::optional<std::int32_t> pid, std::string entry);
    void swapAwaitPieces(std::shared_ptr<Swap> swap, std::size_t index);
    void swapAfterResults(std::shared_ptr<Swap> swap);
    void swapWhenDue(std::shared_ptr<Swap> swap);
    void swapWithOutcome(std::shared_ptr<Swap> swap, FieldEditor::Outcome outcome);

    std::filesystem::path supportFile(const char* name) const;

    Services s_;

    Activity activity_ = Activity::idle;
    bool microphoneGranted_ = false;
    bool accessibilityGranted_ = false;
    bool modelReady_ = false;
    std::optional<double> modelProgress_;
    std::optional<std::string> problem_;
    // Said on the status line until the first dictation: the settings file could not be read.
    std::optional<std::string> notice_;
    std::optional<std::string> lastSummary_;
    std::function<void()> onChange_;

    std::unique_ptr<HotkeyTap> tap_;
    platform::dispatch::Timer healthTimer_;
    platform::dispatch::Timer micStopTimer_;
    double pressedAt_ = 0;
    bool hadPreRoll_ = false;
    std::shared_ptr<SpeechBackend::WindowReuse> reuse_;
    UserDictionary dictionary_;
    std::shared_ptr<PreparedFuture> prepTask_;
    platform::dispatch::Timer monitorTask_;
    std::shared_ptr<EarlyFuture> earlyDecode_;
    std::size_t earlyDecodeCount_ = 0;
    double earlyDecodeStartedAt_ = 0;
    bool earlyDecodeRunning_ = false;
    // The finish has started the clean-up of the final text: an early decode that ends after it
    // must not start its own (which would cancel the final text's requests for its stale pieces).
    bool finalCleanupStarted_ = false;
    std::set<std::int32_t> preparedApps_;

    bool polishConfigured_ = false;
    std::map<std::string, std::shared_ptr<PolishRequest>> polishRequests_;
    std::map<std::string, PolishClient::Result> polishDone_;
    std::set<std::string> polishFailed_;
    bool localReady_ = false;
    bool localLoading_ = false;
    std::map<std::string, std::shared_ptr<LocalRequest>> localRequests_;
    std::map<std::string, LocalCleaner::Result> localDone_;
    std::set<std::string> localFinished_;

    std::vector<HistoryEntry> history_;

    // Each press starts a new dictation; results of requests made for an earlier one are not
    // recorded into the current one's bookkeeping.
    std::uint64_t dictation_ = 0;
    // Each loadModel() call; only the latest one's outcome changes the visible state.
    std::uint64_t modelLoad_ = 0;

    std::uint64_t nextTimer_ = 0;
    std::map<std::uint64_t, platform::dispatch::Timer> timers_;
};

}  // namespace voxtil

namespace voxtil {

template <class R>
void DictationController::background(std::string_view kind, std::function<R()> job,
                                     std::function<void(R)> then) {
    std::weak_ptr<DictationController> weak = weak_from_this();
    platform::dispatch::MainLoop* loop = &s_.loop;
    s_.work.submit(kind, [weak, loop, job = std::move(job), then = std::move(then)]() mutable {
        R result = job();
        loop->post([weak, then = std::move(then), result = std::move(result)]() mutable {
            if (auto self = weak.lock()) then(std::move(result));
        });
    });
}

}  // namespace voxtil
