#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace voxtil {

// Exactly what the transcriber uses of the speech library: the Parakeet TDT recogniser, the CTC
// model pair and vocabulary boosting. Each call mirrors one call of the library, in the order the
// transcriber makes them; the library's implementation forwards them one to one.
class SpeechBackend {
public:
    // The recogniser versions the application uses.
    enum class ModelVersion { wren3Clean, v2, summit };
    enum class EncoderPrecision { int8, int8V2, int4 };
    enum class CtcVariant { ctc110m, ctc06b };

    struct TokenTiming {
        int tokenId = 0;
        std::string token;
        double startTime = 0;  // seconds
        double endTime = 0;
        float confidence = 0;
        bool operator==(const TokenTiming&) const = default;
    };

    // The fields of a recognition result the application reads.
    struct RecognitionResult {
        std::string text;
        std::optional<std::vector<TokenTiming>> tokenTimings;
    };

    // A term for boosting: text and aliases only; weight, token ids and similarity stay unset.
    struct VocabularyTerm {
        std::string text;
        std::optional<std::vector<std::string>> aliases;
        bool operator==(const VocabularyTerm&) const = default;
    };

    struct VocabularyContext {
        std::vector<VocabularyTerm> terms;
        double alpha = 0;
        double minCtcScore = 0;
        double minSimilarity = 0;
        double minCombinedConfidence = 0;
        int minTermLength = 0;
    };

    struct RescoringResult {
        std::optional<std::string> replacementWord;
        bool shouldReplace = false;
    };

    struct RescoreOutput {
        std::string text;
        std::vector<RescoringResult> replacements;
        bool wasModified = false;
    };

    // A loaded recogniser model set.
    class ModelSet {
    public:
        virtual ~ModelSet() = default;
    };

    // A loaded CTC model pair.
    class CtcModelSet {
    public:
        virtual ~CtcModelSet() = default;
    };

    // What a reuse cache has done so far.
    struct WindowReuseStatistics {
        std::int64_t hits = 0;  // windows answered from the cache
        std::int64_t misses = 0;
        std::int64_t entries = 0;
        std::int64_t pcmBytes = 0;  // window samples held in the keys
        bool operator==(const WindowReuseStatistics&) const = default;
    };

    // The decoded-window reuse cache of one dictation; an opaque handle to its holder.
    class WindowReuse {
    public:
        virtual ~WindowReuse() = default;
        // A cache that keeps no record reports nothing done.
        virtual WindowReuseStatistics statistics() const { return {}; }
    };

    // The recurrent decoder state, fresh for every transcription.
    class DecoderState {
    public:
        virtual ~DecoderState() = default;
    };

    // The batch recogniser. Thread-safe; serialises its own work.
    class Recognizer {
    public:
        virtual ~Recognizer() = default;
        virtual void loadModels(std::shared_ptr<ModelSet> models) = 0;
        virtual int decoderLayerCount() = 0;
        // 16 kHz mono samples, no language hint; throws the library's recognition error.
        virtual RecognitionResult transcribe(const std::vector<float>& samples, DecoderState& decoderState,
                                             WindowReuse* reuse) = 0;
    };

    // Rewrites a transcript with spotted vocabulary terms. Thread-safe.
    class BoostingSession {
    public:
        virtual ~BoostingSession() = default;
        // Nothing when the timings or samples are empty or the work fails; never throws.
        virtual std::optional<RescoreOutput> rescore(const std::string& text,
                                                     const std::vector<TokenTiming>& tokenTimings,
                                                     const std::vector<float>& audioSamples) = 0;
    };

    virtual ~SpeechBackend() = default;

    // 1. Downloads (when missing) and loads the model set of `version` into the default models
    //    folder with the default model configuration; `progress` gets the fraction completed. A stop
    //    request through `stop` ends the download with a cancellation.
    virtual std::shared_ptr<ModelSet> downloadAndLoadAsrModels(ModelVersion version,
                                                               EncoderPrecision encoderPrecision,
                                                               std::function<void(double)> progress,
                                                               std::stop_token stop) = 0;
    // 2. A recogniser with the default configuration and no models yet.
    virtual std::shared_ptr<Recognizer> makeRecognizer() = 0;
    // 3. A zeroed decoder state for the given layer count (stops the program when it cannot be made).
    virtual std::unique_ptr<DecoderState> makeDecoderState(int decoderLayers) = 0;
    // 4. A fresh reuse cache of `maximumEntries` decoded windows (clamped to 1...32).
    virtual std::shared_ptr<WindowReuse> makeWindowReuse(int maximumEntries) = 0;
    // 5. Downloads (when missing) and loads the CTC pair of `variant`, without progress; `stop` as
    //    in 1.
    virtual std::shared_ptr<CtcModelSet> downloadAndLoadCtcModels(CtcVariant variant, std::stop_token stop) = 0;
    // 6. A boosting session over the vocabulary with the default rescorer configuration and the
    //    default thresholds; throws when it cannot be built.
    virtual std::shared_ptr<BoostingSession> makeBoostingSession(const VocabularyContext& vocabulary,
                                                                 std::shared_ptr<CtcModelSet> ctcModels) = 0;
};

}  // namespace voxtil
