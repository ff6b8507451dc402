#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "aurelon/shared/Error.h"
#include "platform/dispatch/Clock.h"
#include "voxtil/dictation/Settings.h"
#include "voxtil/dictation/SpeechBackend.h"
#include "voxtil/dictation/UserDictionary.h"

namespace voxtil {

// Why the transcriber could not do what it was asked.
class TranscriberError : public aurelon::Error {
public:
    enum class Kind {
        notInitialized,  // no recogniser is loaded (before the first load, or while one runs)
        superseded,      // a later load was asked for; this one left nothing installed
    };

    static TranscriberError notInitialized() { return TranscriberError(Kind::notInitialized); }
    static TranscriberError superseded() { return TranscriberError(Kind::superseded); }

    Kind kind() const noexcept { return kind_; }

private:
    explicit TranscriberError(Kind kind);
    Kind kind_;
};

// The application's one door to speech recognition: loads the recogniser of the chosen model, the
// CTC pair for name boosting, keeps the boosting session in step with each dictation's terms and
// turns samples into text. Calls are blocking and safe from any thread. Loads run one after another
// and the latest wins; other operations may run while a load downloads (they then find no
// recogniser), and a vocabulary change may land while a transcription runs.
class Transcriber {
public:
    struct Output {
        std::string text;
        std::vector<std::string> boosted;  // terms boosting wrote into the text, in replacement order
        bool operator==(const Output&) const = default;
    };

    // Short input is padded with silence to this many samples (1.25 s).
    static constexpr std::size_t minimumSamples = 20'000;

    explicit Transcriber(std::shared_ptr<SpeechBackend> backend,
                         platform::dispatch::Clock& clock = platform::dispatch::SystemClock::shared());

    // Loads and warms the recogniser of `choice`; returns the milliseconds the whole load took.
    // Throws the library's errors, or TranscriberError::superseded when a later load was asked for.
    double load(ModelChoice choice, std::function<void(double)> progress);
    // One throw-away decode, so the first real one does not pay the first-run cost.
    void warm();
    // Makes sure the CTC pair is loaded; a failure is tried again at the next call.
    bool loadVocabularyModel();
    // Ends the downloads running now and every later one with a cancellation (the application is
    // ending); a partly downloaded file resumes at the next start.
    void stopDownloads() { downloadsStopped_.request_stop(); }
    // Builds, keeps or drops the boosting session for these terms.
    void prepareVocabulary(const std::vector<VocabTerm>& terms);
    // Throws TranscriberError::notInitialized without a recogniser, and the library's errors.
    Output transcribe(std::vector<float> samples, SpeechBackend::WindowReuse* reuse);

    std::optional<ModelChoice> loaded() const;
    // How many loads were asked for so far, finished or not.
    std::uint64_t loadRequestCount() const { return loadTicket_.load(); }
    SpeechBackend& backend() { return *backend_; }

    static SpeechBackend::ModelVersion modelVersion(ModelChoice choice);

private:
    std::shared_ptr<SpeechBackend::Recognizer> recognizer() const;

    std::shared_ptr<SpeechBackend> backend_;
    platform::dispatch::Clock& clock_;

    std::mutex loadMutex_;        // one load at a time
    std::mutex ctcLoadMutex_;     // one CTC pair load at a time
    std::mutex vocabularyMutex_;  // one session build at a time
    std::atomic<std::uint64_t> loadTicket_{0};
    std::stop_source downloadsStopped_;

    mutable std::mutex mutex_;  // guards the fields below, never held across library calls
    std::shared_ptr<SpeechBackend::Recognizer> asr_;
    std::optional<ModelChoice> loaded_;
    std::shared_ptr<SpeechBackend::CtcModelSet> ctcModels_;
    std::shared_ptr<SpeechBackend::BoostingSession> boosting_;
    std::vector<VocabTerm> boostingTerms_;
};

}  // namespace voxtil
