// The release and the finish run: tail, end of the recording, transcript, tidy, clean-up waits,
// final text, insertion and the record of the dictation.

#include <algorithm>

#include "platform/foundation/Identifiers.h"
#include "platform/foundation/Unicode.h"
#include "voxtil/dictation/DictationController.h"
#include "voxtil/dictation/DictationControllerRun.h"
#include "voxtil/dictation/TextScan.h"

namespace voxtil {
namespace {

using std::chrono::milliseconds;

// Carries a released key through to typed text as a chain of short steps, each handing one shared
// FinishRun to the next directly, through a timer or when background work returns. The FinishRun
// collects what this release has produced, while the activity, the reuse cache and the maps of
// clean-up requests and results belong to the controller. The activity stays at working until the
// chain ends, so a second release meanwhile does nothing. The chain ends after the record is
// written, or earlier when the recording is too short or quiet, the transcription fails or the
// text tidies to nothing.
constexpr double minimumHoldMs = 200;
constexpr double sampleRate = 16'000;
constexpr double minimumAudioSeconds = 0.25;
constexpr float silencePeak = 0.0015f;
constexpr double onDeviceWaitMs = 900;
// The shortest poll step of the clean-up waits is 5 ms, so a smaller wait means that the results
// were there at the first check.
constexpr double readyAtReleaseMs = 5;

}  // namespace

// The limit is a tenth of the current peak but at least 0.005: a peak of 0.3 gives 0.03, while a
// peak of 0.02 gives 0.005 rather than 0.002, so faint noise in a quiet recording does not count
// as speech.
bool DictationController::nothingLoudSince(std::size_t sampleIndex) const {
    return s_.audio->peak(static_cast<long>(sampleIndex)) < std::max(0.1f * s_.audio->currentPeak(), 0.005f);
}

void DictationController::finish() {
    if (activity_ != Activity::listening) return;
    const double release = now();
    // The comparison is strict: 199 ms is dropped and exactly 200 ms goes on.
    if (release - pressedAt_ < minimumHoldMs) {
        cancel();
        return;
    }
    monitorTask_.cancel();
    activity_ = Activity::working;
    notify();
    s_.overlay->show(OverlayPanel::Mode::working);

    auto run = std::make_shared<FinishRun>();
    run->releaseTime = release;

    // Take the early result when it covers everything loud that was recorded.
    if (earlyDecode_ && nothingLoudSince(earlyDecodeCount_)) {
        // The early decode may still be running, and the recording goes on until
        // finishEndRecording. The loudness test is therefore repeated when the result arrives, now
        // from the sample count it really covers. A failed decode gives no result and takes the
        // tail route.
        earlyDecode_->then([this, run](const std::optional<EarlyResult>& early) {
            if (early && nothingLoudSince(early->sampleCount)) {
                run->output = early->output;
                run->decodeMs = early->decodeMs;
                run->usedEarly = true;
                finishEndRecording(run);
            } else {
                finishTail(run);
            }
        });
        return;
    }
    finishTail(run);
}

// After 160 ms of quiet the wait for a fresh buffer is skipped, and finishWaitTrailing then ends
// at once because its 60 ms are already met.
void DictationController::finishTail(std::shared_ptr<FinishRun> run) {
    // The key often goes up while the last word is still sounding.
    if (s_.audio->quietMilliseconds() < 160) {
        finishWaitFirstBuffer(std::move(run));
    } else {
        finishWaitTrailing(std::move(run));
    }
}

// Polls until a buffer has arrived after the release, because until then the quiet time describes
// only sound from before it. The 130-ms limit keeps a microphone that delivers nothing from
// holding up the run.
void DictationController::finishWaitFirstBuffer(std::shared_ptr<FinishRun> run) {
    if (s_.audio->lastBufferTime() < run->releaseTime && now() - run->releaseTime < 130) {
        after(milliseconds(5), [this, run] { finishWaitFirstBuffer(run); });
        return;
    }
    finishWaitTrailing(std::move(run));
}

// Ends after 60 ms of quiet or at the limit. The 240 ms count from the release, not from the end
// of the first wait, and the 10-ms step can overshoot them: entered at 15 ms, it still polls at
// 235 ms and ends at 245 ms.
void DictationController::finishWaitTrailing(std::shared_ptr<FinishRun> run) {
    if (s_.audio->quietMilliseconds() < 60 && now() - run->releaseTime < 240) {
        after(milliseconds(10), [this, run] { finishWaitTrailing(run); });
        return;
    }
    finishEndRecording(std::move(run));
}

void DictationController::finishEndRecording(std::shared_ptr<FinishRun> run) {
    run->tailEndTime = now();
    auto recording = s_.audio->endRecording();
    run->samples = std::move(recording.samples);
    run->recordingPeak = recording.peak;
    run->micStartDelay = hadPreRoll_ ? 0.0 : s_.audio->micStartDelay().value_or(0.0);
    scheduleMicStop();

    const double seconds = static_cast<double>(run->samples.size()) / sampleRate;
    // Both limits are exclusive: 4,000 samples are exactly 0.25 s and are dropped, 4,001 go on.
    if (!(seconds > minimumAudioSeconds && run->recordingPeak > silencePeak)) {
        s_.overlay->hide();
        activity_ = Activity::idle;
        notify();
        return;
    }
    run->reuse = reuse_;
    // An early result has to wait here too, since tidying needs the screen terms and the field
    // context.
    awaitPrepared(prepTask_, [this, run](const Prepared& prepared) {
        run->prepared = prepared;
        finishTranscript(run);
    });
}

void DictationController::finishTranscript(std::shared_ptr<FinishRun> run) {
    if (run->usedEarly) {
        finishTidy(std::move(run));
        return;
    }
    const double start = now();
    auto transcriber = s_.transcriber;
    struct Attempt {
        std::optional<Transcriber::Output> output;
        std::string failure;
    };
    // The work gets its own copies of the samples and the reuse handle and does not touch the
    // controller. The run keeps its samples because finishRecord derives the audio length from
    // them.
    background<Attempt>(
        WorkKind::transcribe,
        [transcriber, samples = run->samples, reuse = run->reuse]() -> Attempt {
            // A failure travels back as a value, so the completion step can report it and end the
            // run.
            try {
                return {transcriber->transcribe(samples, reuse.get()), {}};
            } catch (const std::exception& error) {
                return {std::nullopt, error.what()};
            } catch (...) {
                return {std::nullopt, "unknown error"};
            }
        },
        [this, run, start](Attempt attempt) {
            if (!attempt.output) {
                // Set before endRun, whose notification lets listeners pick up the problem.
                problem_ = "Could not transcribe: " + attempt.failure;
                endRun();
                return;
            }
            run->output = std::move(*attempt.output);
            run->decodeMs = now() - start;
            finishTidy(run);
        });
}

void DictationController::endRun() {
    reuse_.reset();
    s_.overlay->hide();
    activity_ = Activity::idle;
    notify();
}

// Makes two versions: cleanedText is what clean-up works on, and fittedText, adjusted to the
// field, is typed when there is no clean-up. The polisher stays in the run because the assembled
// pieces go through it again.
void DictationController::finishTidy(std::shared_ptr<FinishRun> run) {
    run->polisher = s_.makePolisher(dictionary_, run->prepared.screenTerms);
    run->cleanedText = run->polisher->clean(run->output.text);
    run->fittedText = run->polisher->fit(run->cleanedText, run->prepared.context);
    if (run->fittedText.empty()) {
        endRun();
        return;
    }
    finishCleanup(std::move(run));
}

// A piece that was never requested is not pending, so it cannot hold up a wait.
bool DictationController::pendingOnDevice(const std::string& piece) const {
    return localRequests_.count(piece) != 0 && localFinished_.count(piece) == 0;
}

// A failed request counts as settled, so a failure ends the wait as soon as a success would.
bool DictationController::pendingInCloud(const std::string& piece) const {
    return polishRequests_.count(piece) != 0 && polishDone_.count(piece) == 0 &&
           polishFailed_.count(piece) == 0;
}

void DictationController::finishCleanup(std::shared_ptr<FinishRun> run) {
    const FieldContext& context = run->prepared.context;
    run->mayPolish = canPolish(run->cleanedText, context);
    const bool onDevice = s_.settings.localCleanupEnabled() && localReady_;
    if (context.isSecureField || !(onDevice || run->mayPolish)) {
        run->outcome = "off";
        run->finalText = run->fittedText;
        finishInsert(std::move(run));
        return;
    }
    // Set before the clean-up starts, because an early decode can still come back later and must
    // not start one for its older text.
    finalCleanupStarted_ = true;
    run->pieces = startCleanup(run->cleanedText, context, run->prepared.termTexts);
    // Both waits count from here, so time spent on the device uses up the cloud's limit: with a
    // 400-ms limit, 100 ms of device wait leaves 300 ms.
    run->cleanupStart = now();
    run->waitForDevice = s_.settings.localCleanupEnabled() && localReady_;
    finishLocalWait(std::move(run));
}

void DictationController::finishLocalWait(std::shared_ptr<FinishRun> run) {
    if (run->waitForDevice && now() - run->cleanupStart < onDeviceWaitMs &&
        std::any_of(run->pieces.begin(), run->pieces.end(),
                    [this](const std::string& piece) { return pendingOnDevice(piece); })) {
        after(milliseconds(5), [this, run] { finishLocalWait(run); });
        return;
    }
    finishAfterLocal(std::move(run));
}

void DictationController::finishAfterLocal(std::shared_ptr<FinishRun> run) {
    std::vector<double> durations;
    for (const auto& piece : run->pieces) {
        if (auto found = localDone_.find(piece); found != localDone_.end())
            durations.push_back(found->second.ms);
    }
    // One piece with a device result is enough for the "tidied" label; the others may have none.
    const bool applied = !durations.empty();
    run->localLabel = applied ? "tidied on this computer" : "as spoken";
    run->fallbackLabel = applied ? "on-device text used" : "spoken text used";
    if (s_.settings.localCleanupEnabled() && localReady_) {
        const double slowest = applied ? *std::max_element(durations.begin(), durations.end()) : 0.0;
        appendLog(TimingLog::localLine(s_.clock.wallNow(), applied, run->pieces.size(), slowest,
                                       now() - run->cleanupStart));
    }
    if (!run->mayPolish) {
        run->outcome = run->localLabel;
        finishAssemble(std::move(run));
        return;
    }
    run->cloudLimit = static_cast<double>(rawValue(s_.settings.polishWait()));
    finishCloudWait(std::move(run));
}

void DictationController::finishCloudWait(std::shared_ptr<FinishRun> run) {
    if (now() - run->cleanupStart < run->cloudLimit &&
        std::any_of(run->pieces.begin(), run->pieces.end(),
                    [this](const std::string& piece) { return pendingInCloud(piece); })) {
        after(milliseconds(10), [this, run] { finishCloudWait(run); });
        return;
    }
    finishAfterCloud(std::move(run));
}

void DictationController::finishAfterCloud(std::shared_ptr<FinishRun> run) {
    const double waited = now() - run->cleanupStart;
    const std::size_t pieceCount = run->pieces.size();
    const bool pending = std::any_of(run->pieces.begin(), run->pieces.end(),
                                     [this](const std::string& piece) { return pendingInCloud(piece); });
    // Nothing is logged for this case here; swapPieces tells finishRecord to arrange a later swap
    // or to log why there is none.
    if (pending) {
        run->outcome = "cloud not ready, " + run->fallbackLabel;
        run->swapPieces = run->pieces;
    } else if (auto slowest = slowestPolishMs(run->pieces); !slowest) {
        run->outcome = "cloud failed, " + run->fallbackLabel;
        logPolish("failed", std::nullopt, pieceCount, waited);
    } else if (waited < readyAtReleaseMs) {
        run->outcome = "cloud, ready at release";
        logPolish("ready_at_release", slowest, pieceCount, waited);
    } else {
        run->outcome = "cloud, waited " + std::to_string(TimingLog::wholeMilliseconds(waited)) + " ms";
        logPolish("waited", slowest, pieceCount, waited);
    }
    // Requests for pieces of an earlier transcript of this press are of no use any more.
    for (auto& [piece, request] : polishRequests_) {
        // Requests for the current pieces keep running, since a later swap needs their answers.
        if (std::find(run->pieces.begin(), run->pieces.end(), piece) == run->pieces.end()) request->cancel();
    }
    finishAssemble(std::move(run));
}

void DictationController::finishAssemble(std::shared_ptr<FinishRun> run) {
    // The joined pieces are cleaned and fitted again because clean-up rewrote them: "Polished
    // first part." can become " polished first part." in the middle of a sentence. The result can
    // also be empty, as when the device answers "um uh" with a blank.
    run->finalText = run->polisher->fit(run->polisher->clean(assemble(run->pieces)), run->prepared.context);
    if (run->finalText.empty()) {
        endRun();
        return;
    }
    finishInsert(std::move(run));
}

void DictationController::finishInsert(std::shared_ptr<FinishRun> run) {
    run->insertStart = now();
    // The inserter may call back after the controller is gone, hence the weak pointer. Text for a
    // secure field is passed with the remember flag off.
    std::weak_ptr<DictationController> weak = weak_from_this();
    s_.inserter->insert(run->finalText, !run->prepared.context.isSecureField, [weak, run] {
        auto self = weak.lock();
        if (!self) return;
        run->insertEnd = self->now();
        self->finishRecord(run);
    });
}

void DictationController::finishRecord(std::shared_ptr<FinishRun> run) {
    const FieldContext& context = run->prepared.context;
    Timing timing;
    timing.audioSeconds = static_cast<double>(run->samples.size()) / sampleRate;
    timing.micStartMs = run->micStartDelay;
    timing.tailMs = run->tailEndTime - run->releaseTime;
    timing.decodeMs = run->decodeMs;
    timing.insertMs = run->insertEnd - run->insertStart;
    // Spans everything from the release to the end of the insertion: a tail of 245 ms, 150 ms of
    // decoding, 400 ms of clean-up and 20 ms of insertion give 815 ms.
    timing.totalMs = run->insertEnd - run->releaseTime;
    timing.usedEarly = run->usedEarly;
    timing.words = textscan::wordCount(run->finalText);
    timing.terms = run->prepared.termCount;
    timing.boosted = run->output.boosted.size();
    timing.contextRead = context.textBefore.has_value();
    timing.app = context.bundleID;
    record(timing);

    HistoryEntry entry;
    entry.id = platform::foundation::makeUuidString();
    entry.date = s_.clock.wallNow();
    entry.app = context.appName.value_or("Unknown");
    entry.words = timing.words;
    entry.audioSeconds = timing.audioSeconds;
    entry.totalMs = timing.totalMs;
    entry.text = context.isSecureField ? "(password field, not kept)" : run->finalText;
    entry.polish = run->outcome;
    // Newest first. Each dictation adds one entry, so removing one from the back is enough to keep
    // the limit.
    history_.insert(history_.begin(), entry);
    if (history_.size() > historyLimit) history_.pop_back();

    if (!run->swapPieces.empty()) {
        if (timing.contextRead) {
            std::optional<std::int32_t> pid;
            if (auto app = s_.workspace->frontmostApplication()) pid = app->processIdentifier;
            swapWhenPolished(run->swapPieces, run->finalText, run->insertEnd, run->polisher, context, pid,
                             entry.id);
        } else {
            // Without the text before the cursor the pasted text cannot be found again.
            logPolish("swap_skipped_unreadable_field", std::nullopt, run->swapPieces.size(), 0);
        }
    }

    notify();
    endRun();
}

}  // namespace voxtil
