/*
 * Adapts the aurelon speech library to the SpeechBackend interface. The backend makes handles
 * (model sets, decoder state, window reuse) that wrap library objects, and the caller passes them
 * back into later calls, where a dynamic_cast recovers the wrapped object. For recognition, models
 * are loaded first, then given to a recognizer, which transcribes with a decoder state and an
 * optional reuse cache. Boosting is a separate path: a CTC model set and a vocabulary make a
 * session that rescores a finished transcript. Library types stay inside this layer, so results
 * are converted field by field.
 */
#include "voxtil/speech/AurelonSpeechBackend.h"

#include <mutex>
#include <stdexcept>

#include "aurelon/asr/parakeet/ctc/CtcModels.h"
#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/OptionalWork.h"
#include "aurelon/asr/parakeet/tdt/AsrManager.h"
#include "aurelon/asr/parakeet/tdt/AsrModels.h"
#include "aurelon/asr/parakeet/tdt/BatchWindowReuseCache.h"
#include "aurelon/asr/parakeet/tdt/TdtDecoderState.h"
#include "aurelon/asr/parakeet/vocabulary/VocabularyBoostingSession.h"

namespace voxtil {

namespace {

// Carries the loaded models through the interface as an opaque handle. They are const and shared,
// so several recognizers can be given the same set.
class AurelonModelSet final : public SpeechBackend::ModelSet {
public:
    explicit AurelonModelSet(std::shared_ptr<const aurelon::AsrModels> models) : models(std::move(models)) {}
    std::shared_ptr<const aurelon::AsrModels> models;
};

class AurelonDecoderState final : public SpeechBackend::DecoderState {
public:
    explicit AurelonDecoderState(aurelon::TdtDecoderState state) : state(std::move(state)) {}
    aurelon::TdtDecoderState state;
};

// Keeps the library's reuse context between transcribe calls; the context is public so that
// AurelonRecognizer can pass its address on.
class AurelonWindowReuse final : public SpeechBackend::WindowReuse {
public:
    explicit AurelonWindowReuse(int maximumEntries) : context(maximumEntries) {}
    SpeechBackend::WindowReuseStatistics statistics() const override {
        // The braces fill the result by position, so this order has to follow the fields of
        // WindowReuseStatistics.
        const auto s = context.statistics();
        return {s.hits, s.misses, s.entries, s.pcmBytes};
    }
    aurelon::BatchWindowReuseContext context;
};

// Each recognizer owns a manager of its own, so loading models into one does not load them into
// another.
class AurelonRecognizer final : public SpeechBackend::Recognizer {
public:
    void loadModels(std::shared_ptr<SpeechBackend::ModelSet> models) override {
        // The cast gives null for a null pointer as well as for another backend's set, so both are
        // refused before the manager is touched.
        auto* set = dynamic_cast<AurelonModelSet*>(models.get());
        if (!set) throw std::invalid_argument("the model set was not made by this backend");
        manager_.loadModels(set->models);
    }

    int decoderLayerCount() override { return static_cast<int>(manager_.decoderLayerCount()); }

    SpeechBackend::RecognitionResult transcribe(const std::vector<float>& samples,
                                                SpeechBackend::DecoderState& decoderState,
                                                SpeechBackend::WindowReuse* reuse) override {
        auto* state = dynamic_cast<AurelonDecoderState*>(&decoderState);
        if (!state) throw std::invalid_argument("the decoder state was not made by this backend");
        // Unlike the decoder state, the cache is optional: with null, or a cache of another kind,
        // the audio is transcribed without reuse and nothing is thrown.
        auto* window = dynamic_cast<AurelonWindowReuse*>(reuse);
        const aurelon::ASRResult result =
            manager_.transcribe(samples, state->state, std::nullopt, window ? &window->context : nullptr);
        SpeechBackend::RecognitionResult converted;
        converted.text = result.text;
        // Timings that are absent stay absent, so a caller can tell them from an empty list.
        if (result.tokenTimings) {
            std::vector<SpeechBackend::TokenTiming> timings;
            timings.reserve(result.tokenTimings->size());
            for (const auto& t : *result.tokenTimings)
                timings.push_back({t.tokenId, t.token, t.startTime, t.endTime, t.confidence});
            converted.tokenTimings = std::move(timings);
        }
        return converted;
    }

private:
    aurelon::AsrManager manager_;
};

class AurelonCtcModelSet final : public SpeechBackend::CtcModelSet {
public:
    explicit AurelonCtcModelSet(aurelon::CtcModels models) : models(std::move(models)) {}
    aurelon::CtcModels models;
};

// Binds one vocabulary and one CTC model pair for its lifetime; a changed vocabulary needs a new
// session. Errors from building the library session reach the caller, while those from rescoring
// do not.
class AurelonBoostingSession final : public SpeechBackend::BoostingSession {
public:
    AurelonBoostingSession(const aurelon::CustomVocabularyContext& vocabulary,
                           const aurelon::CtcModels& models)
        : session_(vocabulary, models) {}

    // Returns nothing both when the library has no output and when it throws a std::exception, so
    // the caller cannot tell the two apart and keeps the text it passed in.
    std::optional<SpeechBackend::RescoreOutput> rescore(
        const std::string& text, const std::vector<SpeechBackend::TokenTiming>& tokenTimings,
        const std::vector<float>& audioSamples) override {
        std::vector<aurelon::TokenTiming> timings;
        // The library's constructor takes the token text before its id, the reverse of the order
        // used in transcribe.
        timings.reserve(tokenTimings.size());
        for (const auto& t : tokenTimings)
            timings.emplace_back(t.token, t.tokenId, t.startTime, t.endTime, t.confidence);
        try {
            auto output = session_.rescore(text, timings, audioSamples);
            if (!output) return std::nullopt;
            SpeechBackend::RescoreOutput converted;
            converted.text = std::move(output->text);
            converted.wasModified = output->wasModified;
            converted.replacements.reserve(output->replacements.size());
            // Words are moved out of the library's output, which is not read again. Entries with
            // shouldReplace false are kept too, so the list may hold more than the changes made.
            for (auto& replacement : output->replacements)
                converted.replacements.push_back(
                    {std::move(replacement.replacementWord), replacement.shouldReplace});
            return converted;
        } catch (const std::exception&) {
            // The dictation keeps its plain transcript when boosting fails.
            return std::nullopt;
        }
    }

private:
    aurelon::VocabularyBoostingSession session_;
};

// Maps the interface's version to the library's. A value without a case leaves the switch and
// becomes v3, so a newly added version would load v3 until it gets a case here.
aurelon::AsrModelVersion libraryVersion(SpeechBackend::ModelVersion version) {
    switch (version) {
        case SpeechBackend::ModelVersion::wren3Clean:
            return aurelon::AsrModelVersion::wren3Clean;
        case SpeechBackend::ModelVersion::v2:
            return aurelon::AsrModelVersion::v2;
        case SpeechBackend::ModelVersion::summit:
            return aurelon::AsrModelVersion::summit;
    }
    return aurelon::AsrModelVersion::v3;
}

aurelon::ParakeetEncoderPrecision libraryPrecision(SpeechBackend::EncoderPrecision precision) {
    switch (precision) {
        case SpeechBackend::EncoderPrecision::int8:
            return aurelon::ParakeetEncoderPrecision::int8;
        case SpeechBackend::EncoderPrecision::int8V2:
            return aurelon::ParakeetEncoderPrecision::int8V2;
        case SpeechBackend::EncoderPrecision::int4:
            return aurelon::ParakeetEncoderPrecision::int4;
    }
    // Reached only by a value without a case; int8 is the fallback.
    return aurelon::ParakeetEncoderPrecision::int8;
}

}  // namespace

AurelonSpeechBackend::AurelonSpeechBackend(std::optional<std::filesystem::path> modelsRoot)
    : modelsRoot_(std::move(modelsRoot)) {}

// Blocks until the set is downloaded and loaded. Library errors pass through to the caller, and
// the stop token is handed on to the library.
std::shared_ptr<SpeechBackend::ModelSet> AurelonSpeechBackend::downloadAndLoadAsrModels(
    ModelVersion version, EncoderPrecision encoderPrecision, std::function<void(double)> progress,
    std::stop_token stop) {
    const auto libraryModelVersion = libraryVersion(version);
    // With a models root, each version gets its own folder below it, named by its repository;
    // without one the optional stays empty and the library picks the place.
    std::optional<std::filesystem::path> folder;
    if (modelsRoot_)
        folder = *modelsRoot_ / aurelon::AsrModelVersionInfo::repo(libraryModelVersion).folderName();
    aurelon::DownloadProgressHandler handler;
    // An empty progress function leaves the handler empty too. Wrapping it regardless would give a
    // handler that throws std::bad_function_call when called.
    if (progress) handler = [progress](const aurelon::DownloadProgress& p) { progress(p.fractionCompleted); };
    auto models = aurelon::AsrModels::downloadAndLoad(
        folder, std::nullopt, libraryModelVersion, libraryPrecision(encoderPrecision), std::nullopt, handler, stop);
    return std::make_shared<AurelonModelSet>(std::make_shared<const aurelon::AsrModels>(std::move(models)));
}

std::shared_ptr<SpeechBackend::Recognizer> AurelonSpeechBackend::makeRecognizer() {
    return std::make_shared<AurelonRecognizer>();
}

// The layer count has to match the loaded models, so callers take it from the recognizer's
// decoderLayerCount.
std::unique_ptr<SpeechBackend::DecoderState> AurelonSpeechBackend::makeDecoderState(int decoderLayers) {
    return std::make_unique<AurelonDecoderState>(aurelon::TdtDecoderState::make(decoderLayers));
}

std::shared_ptr<SpeechBackend::WindowReuse> AurelonSpeechBackend::makeWindowReuse(int maximumEntries) {
    return std::make_shared<AurelonWindowReuse>(maximumEntries);
}

std::shared_ptr<SpeechBackend::CtcModelSet> AurelonSpeechBackend::downloadAndLoadCtcModels(
    CtcVariant variant, std::stop_token stop) {
    // Any variant other than ctc06b is loaded as ctc110m.
    const aurelon::CtcModelVariant libraryVariant =
        variant == CtcVariant::ctc06b ? aurelon::CtcModelVariant::ctc06b : aurelon::CtcModelVariant::ctc110m;
    std::optional<std::filesystem::path> folder;
    if (modelsRoot_) folder = *modelsRoot_ / libraryVariant.repo().folderName();
    // The set only boosts the user's names and terms: dictation works without it, so its absence is
    // said once, at info level, instead of a warning and an error at every start.
    const aurelon::OptionalWork optional;
    // The OptionalWork object is declared outside the try block, so it lives through the download,
    // the load and the handler below.
    try {
        return std::make_shared<AurelonCtcModelSet>(aurelon::CtcModels::downloadAndLoad(folder, libraryVariant, {}, stop));
    } catch (const std::exception& error) {
        static std::once_flag said;
        // The flag is static, so it is shared by all backends and both variants: if ctc110m fails
        // first and ctc06b later, only the ctc110m failure is logged here.
        std::call_once(said, [&] {
            aurelon::AppLogger("Voxtil", "Speech")
                .info("Names and terms will not be boosted until the name-boosting set (" +
                      libraryVariant.repo().folderName() + ") is present: " + error.what());
        });
        // Every failure still reaches the caller, including those that are no longer logged.
        throw;
    }
}

std::shared_ptr<SpeechBackend::BoostingSession> AurelonSpeechBackend::makeBoostingSession(
    const VocabularyContext& vocabulary, std::shared_ptr<CtcModelSet> ctcModels) {
    // Refuses a null pointer as well as a set from another backend, before any conversion is done.
    auto* models = dynamic_cast<AurelonCtcModelSet*>(ctcModels.get());
    if (!models) throw std::invalid_argument("the CTC model pair was not made by this backend");
    aurelon::CustomVocabularyContext context;
    context.terms.reserve(vocabulary.terms.size());
    for (const auto& term : vocabulary.terms)
        context.terms.emplace_back(term.text, std::nullopt, term.aliases);
    // The interface holds these settings as wider numbers and the library takes floats, so a value
    // such as 0.52 is rounded to the nearest float.
    context.alpha = static_cast<float>(vocabulary.alpha);
    context.minCtcScore = static_cast<float>(vocabulary.minCtcScore);
    context.minSimilarity = static_cast<float>(vocabulary.minSimilarity);
    context.minCombinedConfidence = static_cast<float>(vocabulary.minCombinedConfidence);
    context.minTermLength = vocabulary.minTermLength;
    return std::make_shared<AurelonBoostingSession>(context, models->models);
}

}  // namespace voxtil
