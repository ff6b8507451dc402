/*
 * Turns samples into text through a backend, and manages the recogniser, CTC pair and boosting
 * session this needs. Loading installs a recogniser under the state lock; transcribing copies the
 * shared pointer out under that lock and works on the copy, so slow backend calls don't hold it
 * and an object in use outlives its replacement. Preparing a vocabulary needs the CTC pair first:
 * a call made before the pair is loaded leaves no session and has to be repeated afterwards.
 * Recognition errors reach the caller, while a failed warm-up, session build or rescoring is
 * swallowed.
 */
#include "voxtil/dictation/Transcriber.h"

namespace voxtil {
namespace {

const char* describe(TranscriberError::Kind kind) {
    switch (kind) {
        case TranscriberError::Kind::notInitialized:
            return "AsrManager not initialized. Call initialize() first.";
        case TranscriberError::Kind::superseded:
            return "The speech model load was replaced by a later one.";
    }
    // Reached only by a value outside the enumerators. The switch has no default, so a compiler
    // can warn when a new kind lacks its case.
    return "AsrManager not initialized. Call initialize() first.";
}

// Vocabulary settings of every boosting session.
constexpr double boostAlpha = 0.5;
constexpr double boostMinCtcScore = -12.0;
constexpr double boostMinSimilarity = 0.52;
constexpr double boostMinCombinedConfidence = 0.54;
constexpr int boostMinTermLength = 3;

}  // namespace

TranscriberError::TranscriberError(Kind kind) : aurelon::Error(describe(kind)), kind_(kind) {}

Transcriber::Transcriber(std::shared_ptr<SpeechBackend> backend, platform::dispatch::Clock& clock)
    : backend_(std::move(backend)), clock_(clock) {}

SpeechBackend::ModelVersion Transcriber::modelVersion(ModelChoice choice) {
    switch (choice) {
        case ModelChoice::wren3Clean:
            return SpeechBackend::ModelVersion::wren3Clean;
        case ModelChoice::v2:
            return SpeechBackend::ModelVersion::v2;
        case ModelChoice::summit:
            return SpeechBackend::ModelVersion::summit;
    }
    return SpeechBackend::ModelVersion::wren3Clean;
}

// Hands out a shared owner, so a caller can go on decoding with this recogniser after load() has
// reset asr_. Null while none is installed.
std::shared_ptr<SpeechBackend::Recognizer> Transcriber::recognizer() const {
    std::lock_guard lock(mutex_);
    return asr_;
}

std::optional<ModelChoice> Transcriber::loaded() const {
    std::lock_guard lock(mutex_);
    return loaded_;
}

double Transcriber::load(ModelChoice choice, std::function<void(double)> progress) {
    // Taken before waiting for the lock, so a request counts as soon as it is made. With load 1
    // downloading and loads 2 and 3 queued, load 2 finds the counter at 3 and gives up without a
    // download.
    const std::uint64_t ticket = ++loadTicket_;
    std::lock_guard loading(loadMutex_);
    // A load that waited behind another and has been overtaken by a later request would only be
    // replaced again; skip it.
    if (ticket != loadTicket_.load()) throw TranscriberError::superseded();

    // Started after the lock is held, so time spent waiting behind another load is not counted.
    const double start = clock_.milliseconds();
    {
        // Release the previous recogniser before the download, and make transcriptions that arrive
        // meanwhile fail rather than use the old model.
        std::lock_guard lock(mutex_);
        // Nothing restores these if the download throws, so a failed load ends with no model
        // rather than the previous one.
        asr_.reset();
        loaded_.reset();
    }
    auto models = backend_->downloadAndLoadAsrModels(
        modelVersion(choice), SpeechBackend::EncoderPrecision::int8, [progress](double fraction) {
            // Callers may pass an empty function, and calling that would throw
            // std::bad_function_call.
            if (progress) progress(fraction);
        },
        downloadsStopped_.get_token());
    auto manager = backend_->makeRecognizer();
    // The models go in before the manager is published below, so no other thread gets a recogniser
    // without them.
    manager->loadModels(std::move(models));
    // Checked again because a later request may have arrived during the download. This manager is
    // then dropped and asr_ stays empty for the next load to fill.
    if (ticket != loadTicket_.load()) throw TranscriberError::superseded();
    {
        std::lock_guard lock(mutex_);
        asr_ = std::move(manager);
        loaded_ = choice;
    }
    try {
        // Must run after mutex_ is released, because transcribe() locks it too and std::mutex is
        // not recursive.
        transcribe(std::vector<float>(minimumSamples, 0.0f), nullptr);
    } catch (...) {
        // The warm-up only saves time later; a failure here changes nothing.
    }
    return clock_.milliseconds() - start;
}

// Decodes directly on the recogniser instead of through transcribe(), so no boosting session runs
// on the silence.
void Transcriber::warm() {
    auto manager = recognizer();
    if (!manager) return;
    try {
        auto state = backend_->makeDecoderState(manager->decoderLayerCount());
        manager->transcribe(std::vector<float>(minimumSamples, 0.0f), *state, nullptr);
    } catch (...) {
        // As above: a failed warm-up is not reported.
    }
}

bool Transcriber::loadVocabularyModel() {
    // Not the session's lock: a press must be able to prepare its vocabulary (without boosting) while
    // the CTC pair still downloads.
    std::lock_guard loading(ctcLoadMutex_);
    {
        std::lock_guard lock(mutex_);
        // A caller that waited for another's download finds the pair here and does not fetch it
        // twice.
        if (ctcModels_) return true;
    }
    std::shared_ptr<SpeechBackend::CtcModelSet> models;
    try {
        models = backend_->downloadAndLoadCtcModels(SpeechBackend::CtcVariant::ctc110m, downloadsStopped_.get_token());
    } catch (...) {
        // Tried again at the next call.
    }
    std::lock_guard lock(mutex_);
    if (models) ctcModels_ = std::move(models);
    return ctcModels_ != nullptr;
}

void Transcriber::prepareVocabulary(const std::vector<VocabTerm>& terms) {
    // Held for the whole build, so two calls cannot finish out of order and leave the session of
    // older terms in place.
    std::lock_guard building(vocabularyMutex_);
    std::shared_ptr<SpeechBackend::CtcModelSet> ctc;
    {
        std::lock_guard lock(mutex_);
        // An empty loaded_ compares unequal to summit, so a session can be built while no
        // recogniser is loaded.
        if (!ctcModels_ || loaded_ == ModelChoice::summit || terms.empty()) {
            boosting_.reset();
            boostingTerms_.clear();
            return;
        }
        // The comparison covers aliases and order as well as the texts, so a changed alias alone
        // causes a rebuild.
        if (boosting_ && terms == boostingTerms_) return;
        ctc = ctcModels_;
    }

    SpeechBackend::VocabularyContext vocabulary;
    vocabulary.terms.reserve(terms.size());
    for (const auto& term : terms) {
        SpeechBackend::VocabularyTerm entry{term.text, std::nullopt};
        if (!term.aliases.empty()) entry.aliases = term.aliases;
        vocabulary.terms.push_back(std::move(entry));
    }
    vocabulary.alpha = boostAlpha;
    vocabulary.minCtcScore = boostMinCtcScore;
    vocabulary.minSimilarity = boostMinSimilarity;
    vocabulary.minCombinedConfidence = boostMinCombinedConfidence;
    vocabulary.minTermLength = boostMinTermLength;

    std::shared_ptr<SpeechBackend::BoostingSession> session;
    try {
        // Built without mutex_, so transcriptions meanwhile keep using the previous session.
        session = backend_->makeBoostingSession(vocabulary, ctc);
    } catch (...) {
        session.reset();
    }
    std::lock_guard lock(mutex_);
    if (session) {
        boosting_ = std::move(session);
        boostingTerms_ = terms;
    } else {
        // The previous session was built for other terms, so it goes too. With boosting_ null, the
        // next call with these terms gets past the early return and tries again.
        boosting_.reset();
        boostingTerms_.clear();
    }
}

Transcriber::Output Transcriber::transcribe(std::vector<float> samples, SpeechBackend::WindowReuse* reuse) {
    auto manager = recognizer();
    if (!manager) throw TranscriberError::notInitialized();
    // Padding changes this call's own copy, and rescoring below gets the same padded audio: 8,000
    // samples become 20,000, the last 12,000 of them zero.
    if (samples.size() < minimumSamples) samples.resize(minimumSamples, 0.0f);

    // Every call starts from a fresh decoder state; nothing carries over between dictations.
    auto state = backend_->makeDecoderState(manager->decoderLayerCount());
    auto result = manager->transcribe(samples, *state, reuse);

    std::shared_ptr<SpeechBackend::BoostingSession> session;
    {
        std::lock_guard lock(mutex_);
        // Taken after the decode, so terms prepared while it ran already apply. The copy keeps the
        // session alive if it is replaced during rescoring.
        session = boosting_;
    }
    if (session && result.tokenTimings && !result.tokenTimings->empty()) {
        std::optional<SpeechBackend::RescoreOutput> rescored;
        try {
            rescored = session->rescore(result.text, *result.tokenTimings, samples);
        } catch (...) {
            // A rescoring error costs only the boosting; the recogniser's text is still returned.
            rescored.reset();
        }
        if (rescored && rescored->wasModified) {
            Output output{rescored->text, {}};
            for (const auto& replacement : rescored->replacements) {
                // Refused suggestions and entries without a word are left out of the list; the
                // rescored text is returned either way.
                if (replacement.shouldReplace && replacement.replacementWord) {
                    output.boosted.push_back(*replacement.replacementWord);
                }
            }
            return output;
        }
    }
    return Output{result.text, {}};
}

}  // namespace voxtil
