/*
 * Stands in for a speech library: each call is recorded in a private list, then answered from the
 * public fields a test sets. A download returns a model set that carries its version, a recogniser
 * takes that set through loadModels, and transcribe then reports the version back through
 * lastTranscribedVersion. Recognisers and boosting sessions hold a reference to the backend and
 * write into its records, so the backend must outlive them. One mutex guards the records and
 * gates, and one condition variable serves both sides of a gate.
 */
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "voxtil/dictation/SpeechBackend.h"

namespace testing::app {

// The speech library as the transcriber sees it, with answers the test chooses and a record of every
// call. Thread-safe; a download can be held at a gate so a test can overlap two loads.
class FakeSpeechBackend final : public voxtil::SpeechBackend {
public:
    ~FakeSpeechBackend() override;

    // samples is a full copy, so it stays valid after the caller's buffer is gone. reuse is the
    // caller's bare pointer and owns nothing: compare it for identity, and don't follow it unless
    // the test still holds the object.
    struct TranscribeCall {
        std::size_t sampleCount = 0;
        std::vector<float> samples;
        int stateLayers = 0;
        WindowReuse* reuse = nullptr;
    };
    struct RescoreCall {
        std::string text;
        std::size_t tokenCount = 0;
        std::size_t audioCount = 0;
    };
    struct Download {
        ModelVersion version;
        EncoderPrecision precision;
    };

    // Text for the samples given to transcribe (before any padding the caller did).
    std::function<std::string(const std::vector<float>&)> textFor = [](const std::vector<float>&) {
        return std::string("hello world");
    };
    bool withTokenTimings = true;
    // Reported once a held download is let through, and also when downloadError is set, so a
    // failing download still shows progress first.
    std::vector<double> progressSteps{0.5, 1.0};
    int layers = 2;
    // A null pointer means success. Calls are recorded before these errors are thrown, so failed
    // attempts appear in the records too.
    std::exception_ptr downloadError;
    std::exception_ptr transcribeError;
    std::exception_ptr ctcError;
    std::exception_ptr sessionError;
    // Left empty, each rescore returns nullopt.
    std::function<std::optional<RescoreOutput>(const std::string&)> rescoreFor;

    // Hold the download of a version until openGate(version).
    void closeGate(ModelVersion version) {
        // This affects only downloads that reach the gate afterwards. A version that was never
        // closed has no entry and isn't held.
        std::lock_guard lock(mutex_);
        gates_[version] = false;
    }
    void openGate(ModelVersion version) {
        {
            std::lock_guard lock(mutex_);
            gates_[version] = true;
        }
        // Must wake all waiters: downloads of several versions and waitUntilWaiting share this
        // condition variable, so waking just one could pick a thread whose condition is still
        // false.
        changed_.notify_all();
    }
    // Blocks until a download of `version` waits at its gate.
    void waitUntilWaiting(ModelVersion version) {
        std::unique_lock lock(mutex_);
        // Looks at who is waiting now, not at past waits. Call it before openGate, because a
        // download that has already passed leaves the count at 0 and this would keep blocking.
        changed_.wait(lock, [&] { return waiting_.count(version) && waiting_[version] > 0; });
    }

    // The stop token each model download was given, in order.
    std::vector<std::stop_token> downloadStops() const {
        // Both lists grow under the same lock, so entry i here belongs to entry i of downloads().
        std::lock_guard lock(mutex_);
        return stops_;
    }
    std::vector<Download> downloads() const {
        std::lock_guard lock(mutex_);
        return downloads_;
    }
    std::vector<TranscribeCall> transcribeCalls() const {
        std::lock_guard lock(mutex_);
        return transcribeCalls_;
    }
    std::vector<VocabularyContext> sessionsBuilt() const {
        std::lock_guard lock(mutex_);
        return sessions_;
    }
    std::vector<RescoreCall> rescoreCalls() const {
        std::lock_guard lock(mutex_);
        return rescoreCalls_;
    }
    int ctcLoads() const {
        std::lock_guard lock(mutex_);
        return ctcLoads_;
    }
    std::vector<int> reuseSizes() const {
        std::lock_guard lock(mutex_);
        return reuseSizes_;
    }
    std::vector<int> stateLayersMade() const {
        std::lock_guard lock(mutex_);
        return stateLayers_;
    }

    std::shared_ptr<ModelSet> downloadAndLoadAsrModels(ModelVersion version, EncoderPrecision precision,
                                                       std::function<void(double)> progress,
                                                       std::stop_token stop) override {
        {
            std::unique_lock lock(mutex_);
            downloads_.push_back({version, precision});
            stops_.push_back(stop);
            if (gates_.count(version) && !gates_[version]) {
                ++waiting_[version];
                changed_.notify_all();
                // The wait gives up the mutex, which lets openGate and other downloads in. It
                // doesn't watch the stop token: a stopped download stays here until its gate
                // opens. With one held download, the waiting count goes from 0 to 1 and back to 0.
                changed_.wait(lock, [&] { return gates_[version]; });
                --waiting_[version];
            }
        }
        // Runs after the lock is released, so the callback may call the backend's own methods
        // without deadlock.
        if (progress) {
            for (double fraction : progressSteps) progress(fraction);
        }
        if (downloadError) std::rethrow_exception(downloadError);
        return std::make_shared<Models>(version);
    }

    std::shared_ptr<Recognizer> makeRecognizer() override { return std::make_shared<FakeRecognizer>(*this); }

    std::unique_ptr<DecoderState> makeDecoderState(int decoderLayers) override {
        std::lock_guard lock(mutex_);
        stateLayers_.push_back(decoderLayers);
        return std::make_unique<State>(decoderLayers);
    }

    std::shared_ptr<WindowReuse> makeWindowReuse(int maximumEntries) override {
        std::lock_guard lock(mutex_);
        reuseSizes_.push_back(maximumEntries);
        // A new object for each call. Its address is what ties it to the reuse pointer seen in
        // transcribeCalls(), while the requested size is kept only in reuseSizes().
        return std::make_shared<WindowReuse>();
    }

    std::shared_ptr<CtcModelSet> downloadAndLoadCtcModels(CtcVariant, std::stop_token) override {
        std::lock_guard lock(mutex_);
        ++ctcLoads_;
        if (ctcError) std::rethrow_exception(ctcError);
        return std::make_shared<CtcModelSet>();
    }

    std::shared_ptr<BoostingSession> makeBoostingSession(const VocabularyContext& vocabulary,
                                                         std::shared_ptr<CtcModelSet>) override {
        std::lock_guard lock(mutex_);
        sessions_.push_back(vocabulary);
        if (sessionError) std::rethrow_exception(sessionError);
        return std::make_shared<Session>(*this);
    }

    // Which version the recogniser that transcribed last had installed.
    std::optional<ModelVersion> lastTranscribedVersion() const {
        // Empty until the first transcription. It is also updated by a transcription that then
        // throws transcribeError.
        std::lock_guard lock(mutex_);
        return lastVersion_;
    }

private:
    struct Models final : ModelSet {
        ~Models() override;

        explicit Models(ModelVersion v) : version(v) {}
        ModelVersion version;
    };
    struct State final : DecoderState {
        ~State() override;

        explicit State(int l) : layers(l) {}
        int layers;
    };

    class FakeRecognizer final : public Recognizer {
    public:
        ~FakeRecognizer() override;

        explicit FakeRecognizer(FakeSpeechBackend& backend) : backend_(backend) {}
        void loadModels(std::shared_ptr<ModelSet> models) override {
            // The cast is unchecked, so models must be non-null and come from
            // downloadAndLoadAsrModels of this fake.
            version_ = std::static_pointer_cast<Models>(models)->version;
        }
        int decoderLayerCount() override { return backend_.layers; }
        RecognitionResult transcribe(const std::vector<float>& samples, DecoderState& state,
                                     WindowReuse* reuse) override {
            // Held to the end of the call, so transcriptions run one at a time and textFor is
            // called with the mutex locked. textFor must therefore not call backend methods that
            // lock, since std::mutex isn't recursive.
            std::lock_guard lock(backend_.mutex_);
            // The state must come from makeDecoderState, as this cast is unchecked too.
            backend_.transcribeCalls_.push_back(
                {samples.size(), samples, static_cast<State&>(state).layers, reuse});
            backend_.lastVersion_ = version_;
            if (backend_.transcribeError) std::rethrow_exception(backend_.transcribeError);
            RecognitionResult result;
            result.text = backend_.textFor(samples);
            if (backend_.withTokenTimings)
                result.tokenTimings = std::vector<TokenTiming>{{1, "hello", 0.0, 0.1, 0.9f}};
            return result;
        }

    private:
        FakeSpeechBackend& backend_;
        std::optional<ModelVersion> version_;
    };

    class Session final : public BoostingSession {
    public:
        ~Session() override;

        explicit Session(FakeSpeechBackend& backend) : backend_(backend) {}
        std::optional<RescoreOutput> rescore(const std::string& text, const std::vector<TokenTiming>& timings,
                                             const std::vector<float>& audio) override {
            std::function<std::optional<RescoreOutput>(const std::string&)> respond;
            {
                std::lock_guard lock(backend_.mutex_);
                backend_.rescoreCalls_.push_back({text, timings.size(), audio.size()});
                // Copied under the lock and called after it is released, so unlike textFor the
                // responder may query the backend, and it finds its own call already in
                // rescoreCalls().
                respond = backend_.rescoreFor;
            }
            return respond ? respond(text) : std::nullopt;
        }

    private:
        FakeSpeechBackend& backend_;
    };

    // Mutable so that the const accessors can lock it while they copy a record out.
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<ModelVersion, bool> gates_;
    std::map<ModelVersion, int> waiting_;
    std::vector<Download> downloads_;
    std::vector<std::stop_token> stops_;
    std::vector<TranscribeCall> transcribeCalls_;
    std::vector<VocabularyContext> sessions_;
    std::vector<RescoreCall> rescoreCalls_;
    std::vector<int> reuseSizes_;
    std::vector<int> stateLayers_;
    int ctcLoads_ = 0;
    std::optional<ModelVersion> lastVersion_;
};

}  // namespace testing::app
