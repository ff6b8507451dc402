#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "aurelon/asr/parakeet/streaming/nemotron/NemotronMultilingualStreamingConfig.h"
#include "aurelon/asr/parakeet/streaming/nemotron/SharedNemotronMultilingualModels.h"
#include "aurelon/asr/parakeet/tdt/ASRResult.h"
#include "aurelon/shared/download/DownloadTypes.h"
#include "platform/coreml/MLModelConfiguration.h"

namespace platform::avfoundation {
class AVAudioPCMBuffer;
}

namespace platform::coreml {
class MLModel;
class MLMultiArray;
class MLState;
}  // namespace platform::coreml

namespace aurelon {

struct CustomVocabularyTerm;

// The multilingual cache-aware Nemotron streaming recogniser: one model directory (single, stateful or
// split encoder; fused or bare decode models) turned into a recogniser that keeps the encoder caches,
// the prediction network's state and the language between chunks.
//
//   StreamingNemotronMultilingualAsrManager recogniser;
//   recogniser.loadModels(folder);                    // or loadModels(folder, folder /
//   "encoder-split/2240ms") recogniser.setLanguage("de");                     // the prompt of the language
//   recogniser.setForcedPrefix(true);                 // and the decoder seeded with its tag "<de>"
//   recogniser.setCustomVocabulary({CustomVocabularyTerm("Tamarind")});
//   recogniser.setPartialCallback([](const std::string& text) { show(text); });
//   recogniser.process(samples);                      // 16 kHz mono; every full 1120 ms chunk decoded
//   auto [text, timings] = recogniser.finishWithTokenTimings();
//
// Thread safety: every operation may be called from any thread; whole operations (a load with its
// model runs, a reset, a language change with its seed, feeding audio, finishing) run one at a time,
// while getters only wait for the moment a state is committed, never for a model run. The partial
// callback is never called while the recogniser holds a lock: the texts of one call's chunks are
// delivered, in order, when that call has finished its work.
//
// A chunk is all or nothing: a chunk that fails leaves the stream (caches, mel context, encoder state,
// decoder state, tokens, language, bias match state, prefetched output) as it was and stays in the
// buffer, so calling again retries it. Only the statistics count the attempt.
//
// A load is all or nothing: the configuration, models, tokenizer, bias and fresh stream state are built
// aside and installed together, so a failed load leaves the recogniser as it was. Optional models the
// new directory lacks are cleared.
class StreamingNemotronMultilingualAsrManager {
public:
    using Array = std::shared_ptr<platform::coreml::MLMultiArray>;
    using Model = std::shared_ptr<const platform::coreml::MLModel>;
    using TextCallback = std::function<void(const std::string& text)>;

    // Counters kept over the recogniser's life (no reset clears them, except the two rescue counts,
    // which every stream-state rebuild sets back to 0).
    struct Statistics {
        std::uint64_t prepNanos = 0, encNanos = 0, decNanos = 0;
        std::int64_t chunkCount = 0, vadSkipCount = 0;
        std::int64_t specWindowsTotal = 0, specWindowsAllBlank = 0, specWindowsHitNonBlank = 0;
        std::int64_t detectedBlankSpanCount = 0, blankRescueCount = 0;
        bool operator==(const Statistics&) const = default;
    };

    // What the recogniser holds, for diagnostics and tests. Arrays are the recogniser's own (shared).
    struct Inspection {
        // Models by role: "encoder" (single), "split encoder", "decoder", "joint", "decoder_joint",
        // "decoder_joint_argmax", "decoder_joint_noencproj", "joint_noencproj_batched".
        std::set<std::string> models;
        Model encoderModel, decoder, joint, decoderJoint, decoderJointArgmax, decoderJointNoEncProj,
            jointNoEncProjBatched;
        std::int64_t jointNoEncProjBatchedK = 0;
        bool hasMelExtractors = false, hasTokenizer = false, hasVocabularyBias = false;
        std::shared_ptr<platform::coreml::MLState> encoderState;  // of a stateful single encoder
        std::optional<std::filesystem::path> modelDirectory;
        std::int32_t lastToken = 0;
        std::int32_t currentPromptId = 0;
        std::optional<std::string> currentLanguageCode, firstDetectedLanguage;
        Array cacheChannel, cacheTime, cacheLen, hState, cState, melCache;
        bool hasPrefetched = false;  // any of the prefetched mel, encoder outputs or caches
        // Output backings per model role (names of the backed outputs).
        std::map<std::string, std::set<std::string>> outputBackings;
        // The arrays behind those backings, and the mel front ends' engines (identities only).
        std::map<std::string, std::map<std::string, Array>> outputBackingArrays;
        const void* melEngine = nullptr;
        const void* prefetchMelEngine = nullptr;
        Array encoderStepBuf, encoderProjStepBuf, tokenInputBuf, tokenLenBuf;
        // The warm-up runs of the last load, in order: a role, with " failed" when its prediction failed.
        std::vector<std::string> warmupRuns;
        // Model runs by role since construction; "encoder prefetch" counts the next-chunk prefetch's runs.
        std::map<std::string, std::int64_t> modelCalls;
        std::vector<std::int64_t> accumulatedTokenIds;
        std::int64_t absoluteFrameBase = 0, processedChunks = 0, vadConsecutiveLowChunks = 0;
        std::size_t audioBufferSize = 0, audioBufferOffset = 0;
        Array prefetchedEncoded, prefetchedEncoderProj, encProjBatchReusable;
    };

    // The loudness gate of one recogniser: chunks whose RMS is below `threshold` are skipped once
    // `hangover` of them came in a row. A threshold of 0 turns the gate off.
    struct LoudnessGate {
        float threshold = 0;
        std::int64_t hangover = 2;
    };

    // What the last finish decoded.
    struct DecodeStats {
        std::int64_t tokenCount = 0;
        std::optional<std::string> detectedLanguage;
        std::int64_t processedChunks = 0;
        bool operator==(const DecodeStats&) const = default;
    };

    // Loads nothing. Without a configuration: CPU and Neural Engine with low-precision accumulation on
    // the GPU allowed; a given one is used as it is for every model.
    explicit StreamingNemotronMultilingualAsrManager(
        std::optional<platform::coreml::MLModelConfiguration> configuration = std::nullopt);
    ~StreamingNemotronMultilingualAsrManager();
    StreamingNemotronMultilingualAsrManager(const StreamingNemotronMultilingualAsrManager&) = delete;
    StreamingNemotronMultilingualAsrManager& operator=(const StreamingNemotronMultilingualAsrManager&) =
        delete;

    NemotronMultilingualStreamingConfig config() const;
    platform::coreml::MLModelConfiguration mlConfiguration() const;
    bool appendTerminalPunctuation() const;
    void setAppendTerminalPunctuation(bool append);
    Statistics statistics() const;
    Inspection inspect() const;

    // Language and prompt. setLanguage chooses the language's prompt (the configuration's lookup) and,
    // with the forced prefix on, seeds the decoder with the language's tag; seeding failures are
    // logged, never thrown.
    void setPartialCallback(TextCallback callback);
    void setLanguage(const std::optional<std::string>& languageCode);
    void setForcedPrefix(bool enabled);
    bool forcedPrefixEnabled() const;
    // A prompt outside 0 ... numPrompts - 1 of the configuration is refused with a warning (the prompt
    // stays as it was).
    void setPromptId(std::int64_t promptId);
    std::int64_t promptId() const;
    std::optional<std::string> detectedLanguage() const;

    // Loads a model directory ("metadata.json", the encoder or the split encoder's directory, the
    // decode models, "tokenizer.json"), checks the configuration before anything changes, warms the
    // models up and installs everything at once with fresh stream state. Errors: the missing metadata
    // message, the configuration's errors, "The split encoder is built for the 2240 ms tier, not <n> ms",
    // the split encoder's and the model runtime's errors, a missing encoder ("Could not find ..."), the
    // tokenizer's errors.
    void loadModels(const std::filesystem::path& modelDirectory,
                    const std::optional<std::filesystem::path>& splitEncoderDirectory = std::nullopt);

    // One model set for many recognisers. preloadShared reads, checks and loads a model directory once
    // (the recogniser's configuration checks; each model a compiled bundle, else its package compiled
    // into a temporary folder that is deleted after the load; no warm-up, no file written) and throws
    // rather than return a set without a decode path. loadFromShared adopts such a set: the models,
    // tokenizer, configuration and model configuration are the set's, and only per-stream state is
    // made (mel front ends, fresh caches and decoder and encoder state, prediction options with their
    // own output backings, step buffers); the prompt goes back to the default, the custom vocabulary is
    // rebuilt over the set, no model runs. All or nothing, like loadModels.
    static SharedNemotronMultilingualModels preloadShared(
        const std::filesystem::path& directory,
        const std::optional<platform::coreml::MLModelConfiguration>& configuration = std::nullopt);
    void loadFromShared(const SharedNemotronMultilingualModels& shared);

    // Model downloads from the hub into <to or the models folder>/nemotron-multilingual.
    // "latin" for language codes or names beginning with en, es, fr, it, pt or de (any letter case),
    // "multilingual" for every other.
    static std::string languageDirectory(std::string_view languageCode);
    // The only chunk size of the split encoder.
    static constexpr int splitEncoderChunkMs = 2240;
    // Puts <family>/<chunkMs>ms on disk unless it is there (its "metadata.json"; with includeEncoder
    // also a complete encoder: "encoder_v2.mlmodelc" for the chunk sizes that have one, fetched on its
    // own, else "encoder.mlmodelc"), never fetching packages; repairs a cached "tokenizer.json" with a
    // second "<blank>" piece. Returns the variant folder. Hub errors are thrown, except that a failed
    // tokenizer repair keeps the cached tokenizer and a failed encoder_v2 keeps a complete
    // "encoder.mlmodelc" (both with a warning).
    static std::filesystem::path downloadVariant(
        const std::string& languageCode, int chunkMs,
        const std::optional<std::filesystem::path>& to = std::nullopt, bool includeEncoder = true,
        const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});
    // The split encoder's folder ("encoder-split/2240ms"), downloaded unless its three bundles are
    // complete.
    static std::filesystem::path downloadSplitEncoder(
        const std::optional<std::filesystem::path>& to = std::nullopt,
        const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});
    // downloadVariant with the encoder, then preloadShared of the variant folder.
    static SharedNemotronMultilingualModels downloadAndPreloadShared(
        const std::string& languageCode, int chunkMs,
        const std::optional<std::filesystem::path>& to = std::nullopt,
        const std::optional<platform::coreml::MLModelConfiguration>& configuration = std::nullopt,
        const DownloadProgressHandler& progressHandler = {}, std::stop_token stop = {});

    // Audio. appendAudio converts the buffer to 16 kHz mono and keeps it (no models needed); process
    // also decodes every full chunk in the buffer, each handed the next chunk when that is already
    // there. A stop request is honoured between chunks (platform::dispatch::CancellationError, the
    // samples stay). Errors: ASRError::notInitialized before loading or after cleanup() (nothing is
    // appended), the converter's errors (nothing appended), the chunk's errors (the chunk stays).
    // Texts arrive through the partial callback; process returns "". Buffers at another rate or layout
    // are converted as one signal, so their size does not matter; the converter's last few samples
    // follow with the next buffer, with samples given at 16 kHz or with finish().
    void appendAudio(const platform::avfoundation::AVAudioPCMBuffer& buffer);
    std::string process(const platform::avfoundation::AVAudioPCMBuffer& buffer, std::stop_token stop = {});
    std::string process(std::span<const float> samples, std::stop_token stop = {});
    // Decodes every full chunk still buffered, then the rest padded with zeros to one chunk, and
    // returns the text of the utterance (tidied when appendTerminalPunctuation is set). Tokens and
    // timings start afresh; the stream (caches, decoder state, language) goes on until reset().
    std::string finish(std::stop_token stop = {});
    std::pair<std::string, std::vector<TokenTiming>> finishWithTokenTimings(std::stop_token stop = {});
    // Timings of the tokens decoded since the last finish or reset (language tags have none).
    std::vector<TokenTiming> getTokenTimings() const;
    DecodeStats lastDecodeStats() const;
    // The text of every token since the last finish or reset ("" without a tokenizer); notes the
    // language it names when none was noted yet.
    std::string getPartialTranscript();
    // Capital first character, and a full stop when the text does not end in . ! ? 。 ！ ？ or …
    // ("。" for a language code beginning with "zh" or "ja"); trimmed. A blank text is returned as it
    // is.
    static std::string tidyTerminalPunctuation(std::string_view text,
                                               const std::optional<std::string>& language);

    // Replaces the process-wide gate switches (AURELON_VAD_RMS_THRESHOLD, AURELON_VAD_HANGOVER_CHUNKS)
    // for this recogniser; nullopt goes back to them.
    void setLoudnessGate(std::optional<LoudnessGate> gate);

    // Forgets the utterance (audio, tokens, timings, detected language, last finish's timings), rebuilds
    // the stream state and, with the forced prefix on, seeds the language tag. Never throws.
    void reset();
    // reset(), then releases the main models, tokenizer, mel front ends, caches and decoder state.
    void cleanup();

    // The custom vocabulary the decoding favours; an empty list removes the bias. Problems are logged.
    void setCustomVocabulary(std::vector<CustomVocabularyTerm> terms);
    // Whether decoding should take a path with logits: a bias exists and a logits decoder is loaded.
    bool vocabularyBiasPrefersLogits() const;
    // The token of one decoder step from its logits, with the bias's bonuses (see selectNemotronToken).
    std::int64_t selectToken(const platform::coreml::MLMultiArray& logits);

    // Whether stateful predictions are available (always here; tests switch it off to take the
    // stateless path).
    static bool statefulPredictionAvailable();
    static void setStatefulPredictionAvailable(bool available);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace aurelon
