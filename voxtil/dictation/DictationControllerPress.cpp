// The press, the preparation of a dictation, the early decodes while the key is held, the cancel
// path and the microphone stop rule.

#include <algorithm>
#include <unordered_set>

#include "platform/foundation/Unicode.h"
#include "voxtil/dictation/DictationController.h"
#include "voxtil/dictation/DictationControllerRun.h"
#include "voxtil/dictation/ScreenTerms.h"

namespace voxtil {
namespace {

namespace unicode = platform::foundation::unicode;

// Early-decode conditions are only looked at on this grid, so a decode can start up to one period
// after they hold: 160 ms of quiet reached at 660 ms is acted on at the 680 ms tick.
constexpr auto monitorPeriod = std::chrono::milliseconds(40);
constexpr std::size_t minimumEarlySamples = 6'400;  // more than 0.4 s
constexpr double pauseBeforeEarlyDecodeMs = 160;
constexpr std::size_t longDictationSamples = 256'000;  // 16 s
constexpr std::size_t longDictationGrowth = 192'000;   // 12 s
constexpr int reuseEntries = 16;
constexpr int screenTermLimit = 40;
constexpr auto micLinger = std::chrono::seconds(30);

}  // namespace

// Ignored unless idle with both permissions and the model ready, so a second press while listening
// changes nothing. Recording starts before anything else is set up; if it throws, the state of the
// previous dictation is left in place and the activity stays idle.
void DictationController::begin() {
    if (!microphoneGranted_ || !accessibilityGranted_ || !modelReady_ || activity_ != Activity::idle) return;
    pressedAt_ = now();
    micStopTimer_.cancel();
    try {
        hadPreRoll_ = s_.audio->beginRecording();
    } catch (const std::exception& error) {
        problem_ = error.what();
        notify();
        return;
    }
    problem_.reset();
    notice_.reset();
    activity_ = Activity::listening;
    notify();
    s_.overlay->show(OverlayPanel::Mode::listening);

    auto transcriber = s_.transcriber;
    s_.work.submit(WorkKind::warm, [transcriber] { transcriber->warm(); });

    // Results of the previous dictation are dropped here and nowhere else.
    ++dictation_;
    // Lets early decodes of the new dictation request cleanup again; the check in runEarlyDecode
    // refuses it while this is true.
    finalCleanupStarted_ = false;
    // Requests are cancelled before their map is cleared, because clearing alone would lose the
    // handles needed to stop them.
    for (auto& [piece, request] : polishRequests_) request->cancel();
    polishRequests_.clear();
    polishDone_.clear();
    polishFailed_.clear();
    for (auto& [piece, request] : localRequests_) request->cancel();
    localRequests_.clear();
    localDone_.clear();
    localFinished_.clear();

    if (s_.settings.polishEnabled()) {
        // Open the cloud connection while the user speaks.
        auto polish = s_.polish;
        std::weak_ptr<DictationController> weak = weak_from_this();
        platform::dispatch::MainLoop* loop = &s_.loop;
        s_.work.submit(WorkKind::polish, [polish, weak, loop] {
            if (!polish->isFixed()) polish->reloadSettings();
            const bool configured = polish->hasApiKey();
            // The key is looked up on the worker, but the flag is written on the main loop, and
            // only if the controller still exists.
            loop->post([weak, configured] {
                if (auto self = weak.lock()) self->polishConfigured_ = configured;
            });
            polish->warm();
        });
    }

    const auto app = s_.workspace->frontmostApplication();
    prepareAccessibility(app);
    dictionary_ = UserDictionary(supportFile("dictionary.txt"));
    // Must follow the dictionary reload above, since the terms are copied into the preparation
    // here.
    prepTask_ = prepare(app, dictionary_.terms);
    // One window cache per dictation, handed to each of its early decodes, which decode the
    // recording again from its start.
    reuse_ = s_.transcriber->backend().makeWindowReuse(reuseEntries);
    earlyDecode_.reset();
    earlyDecodeCount_ = 0;
    earlyDecodeStartedAt_ = pressedAt_;
    earlyDecodeRunning_ = false;
    monitorTask_ = s_.loop.scheduleRepeating(monitorPeriod, [this] { monitorTick(); });
}

// Runs in four hops: read the field on the context queue, merge terms on the loop, build the
// vocabulary on its own queue, then resolve on the loop. Both worker steps swallow exceptions, so
// a failure in either still leads to a resolved future.
std::shared_ptr<DictationController::PreparedFuture> DictationController::prepare(
    const std::optional<RunningApplication>& app, const std::vector<VocabTerm>& dictionaryTerms) {
    auto future = PreparedFuture::make();
    auto reader = s_.contextReader;
    auto transcriber = s_.transcriber;
    std::optional<std::string> name, bundle;
    std::optional<std::int32_t> pid;
    if (app) {
        name = app->localizedName;
        bundle = app->bundleIdentifier;
        pid = app->processIdentifier;
    }
    platform::dispatch::MainLoop* loop = &s_.loop;
    WorkQueue* work = &s_.work;
    // The preparation holds only what it was given, so it finishes even for a dictation that is over.
    work->submit(WorkKind::context, [=] {
        // The preparation has no failure path: a reader that fails gives a context without texts.
        FieldContext context;
        // Set before the read so that a throwing reader still leaves the application's name and
        // bundle in the context.
        context.appName = name;
        context.bundleID = bundle;
        try {
            context = reader->read(name, bundle, pid);
        } catch (...) {
        }
        loop->post([=] {
            std::unordered_set<std::string> known;
            for (const auto& term : dictionaryTerms) known.insert(unicode::lowercased(term.text));
            std::vector<VocabTerm> terms = dictionaryTerms;
            std::vector<std::string> screenTerms;
            for (auto& word : ScreenTerms::extract(context.surroundingText.value_or(""), screenTermLimit)) {
                // Compares in lower case against dictionary terms and words already taken. With
                // "Kestrel" in the dictionary and "KesTrel", "Osaka", "OSAKA" on screen, only
                // "Osaka" is added.
                if (!known.insert(unicode::lowercased(word)).second) continue;
                terms.push_back(VocabTerm{word, {}});
                screenTerms.push_back(word);
            }
            Prepared prepared;
            prepared.context = context;
            prepared.termCount = terms.size();
            prepared.screenTerms = screenTerms;
            for (const auto& term : terms) prepared.termTexts.push_back(term.text);
            work->submit(WorkKind::vocabulary, [=] {
                try {
                    transcriber->prepareVocabulary(terms);
                } catch (...) {
                    // Without a session the dictation is simply not boosted.
                }
                loop->post([=] { future->resolve(prepared); });
            });
        });
    });
    return future;
}

// Without a preparation the callback runs at once, inside this call, with an empty Prepared.
void DictationController::awaitPrepared(const std::shared_ptr<PreparedFuture>& prepared,
                                        std::function<void(const Prepared&)> then) {
    if (!prepared) {
        then(Prepared{});
        return;
    }
    prepared->then(std::move(then));
}

void DictationController::monitorTick() {
    // The timer ends itself on the first tick after listening is over, however it ended.
    if (activity_ != Activity::listening) {
        monitorTask_.cancel();
        return;
    }
    if (s_.audio->sampleCount() >= s_.maximumRecordingSamples) {
        // The release never came (or the user fell asleep on the key): finish what was said.
        finish();
        return;
    }
    decodeEarlyIfUseful();
}

// Starts a decode of everything recorded so far, either at a pause that follows new loud sound or
// when a long recording has grown enough without one.
void DictationController::decodeEarlyIfUseful() {
    // Skipped ticks lose nothing, as the next one tests again: a 13 s decode started at 16,040 ms
    // delays the one due at 28,040 ms to 29,040 ms.
    if (earlyDecodeRunning_) return;
    const std::size_t n = s_.audio->sampleCount();
    if (n <= minimumEarlySamples) return;
    const float peak = s_.audio->currentPeak();
    const double quiet = s_.audio->quietMilliseconds();
    const bool paused = quiet >= pauseBeforeEarlyDecodeMs;
    // Only sound since the last early decode counts, so a continuing pause does not trigger a
    // second one. The threshold is a tenth of the current peak but at least 0.005: a peak of 0.3
    // asks for 0.03, a peak of 0.02 for 0.005. The floor keeps near-silence from passing as
    // speech.
    const bool loud =
        paused && s_.audio->peak(static_cast<long>(earlyDecodeCount_)) >= std::max(0.1f * peak, 0.005f);
    // With 320-sample buffers the first such decode takes 256,320 samples; the next is due at
    // 448,320, which is 192,000 more.
    const bool longGrowth = n > longDictationSamples && n >= earlyDecodeCount_ + longDictationGrowth;
    if (!(paused && loud) && !longGrowth) return;

    std::vector<float> samples = s_.audio->recordedSamples();
    earlyDecodeRunning_ = true;
    // Taken from the copy rather than from n, so the mark matches exactly the audio being decoded
    // even if the recording has grown in between.
    earlyDecodeCount_ = samples.size();
    earlyDecodeStartedAt_ = now();
    earlyDecode_ = runEarlyDecode(prepTask_, std::move(samples), reuse_);
}

// Waits for the preparation, transcribes on the worker and reports back through the returned
// future. A decode that throws resolves it with nullopt, so whoever waits on it is not left
// hanging.
std::shared_ptr<DictationController::EarlyFuture> DictationController::runEarlyDecode(
    std::shared_ptr<PreparedFuture> prepared, std::vector<float> samples,
    std::shared_ptr<SpeechBackend::WindowReuse> reuse) {
    auto future = EarlyFuture::make();
    const std::uint64_t dictation = dictation_;
    // Waits in the preparation's future, which the controller owns: hold the controller weakly there.
    std::weak_ptr<DictationController> weak = weak_from_this();
    awaitPrepared(
        prepared, [weak, future, dictation, samples = std::move(samples), reuse](const Prepared& p) {
            auto self = weak.lock();
            if (!self) return;
            // Taken after the preparation is ready, so the reported duration leaves out that wait
            // but includes time spent queued for the worker.
            const double start = self->now();
            auto transcriber = self->s_.transcriber;
            const std::size_t count = samples.size();
            self->background<std::optional<Transcriber::Output>>(
                WorkKind::transcribe,
                [transcriber, samples, reuse]() -> std::optional<Transcriber::Output> {
                    try {
                        return transcriber->transcribe(samples, reuse.get());
                    } catch (...) {
                        return std::nullopt;
                    }
                },
                [self, future, dictation, p, start, count](std::optional<Transcriber::Output> output) {
                    // Only the decode the current dictation started may clear the flag; a late one from an
                    // earlier dictation must not let two decodes of this one overlap.
                    if (self->earlyDecode_ == future) self->earlyDecodeRunning_ = false;
                    if (!output) {
                        future->resolve(std::nullopt);
                        return;
                    }
                    // Cleanup starts ahead of the release, but not for an older dictation or once
                    // the final cleanup has begun. A cancelled dictation still passes until the
                    // next press, because cancel() leaves the number unchanged.
                    if (dictation == self->dictation_ && !self->finalCleanupStarted_) {
                        auto polisher = self->s_.makePolisher(self->dictionary_, p.screenTerms);
                        self->startCleanup(polisher->clean(output->text), p.context, p.termTexts);
                    }
                    // The sample count travels with the text to show how much of the recording it
                    // covers.
                    future->resolve(EarlyResult{count, *output, self->now() - start});
                });
        });
    return future;
}

// Stops the recording but not work already queued: the preparation and a running early decode
// finish on their own, and begin() discards their leftovers.
void DictationController::cancel() {
    if (activity_ != Activity::listening) return;
    monitorTask_.cancel();
    s_.audio->endRecording();
    scheduleMicStop();
    s_.overlay->hide();
    activity_ = Activity::idle;
    notify();
}

void DictationController::scheduleMicStop() {
    // Replaces a pending stop, so the linger time counts from the latest call.
    micStopTimer_.cancel();
    switch (s_.settings.micReadiness()) {
        case MicReadiness::onDemand:
            s_.audio->stop();
            break;
        case MicReadiness::linger: {
            std::weak_ptr<DictationController> weak = weak_from_this();
            micStopTimer_ = s_.loop.schedule(micLinger, [weak] {
                auto self = weak.lock();
                // Checked again when the timer fires, so that the microphone is not closed under
                // an active dictation.
                if (self && self->activity_ == Activity::idle) self->s_.audio->stop();
            });
            break;
        }
        case MicReadiness::always:
            break;
    }
}

}  // namespace voxtil
