#pragma once

// The state of the multilingual Nemotron recogniser, shared by the files that implement it.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

#include "aurelon/asr/parakeet/streaming/nemotron/NemotronBlankRescue.h"
#include "aurelon/asr/parakeet/streaming/nemotron/NemotronMelExtractor.h"
#include "aurelon/asr/parakeet/streaming/nemotron/NemotronMultilingualEncoder.h"
#include "aurelon/asr/parakeet/streaming/nemotron/NemotronMultilingualTokenizer.h"
#include "aurelon/asr/parakeet/streaming/nemotron/NemotronVocabularyBias.h"
#include "aurelon/asr/parakeet/streaming/nemotron/StreamingNemotronMultilingualAsrManager.h"
#include "aurelon/asr/parakeet/tdt/ASRResult.h"
#include "aurelon/asr/parakeet/vocabulary/CustomVocabularyContext.h"
#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/AudioConverter.h"
#include "aurelon/shared/StreamingResampler.h"
#include "platform/coreml/MLPredictionOptions.h"
#include "platform/coreml/MLState.h"

namespace aurelon {

using Options = std::optional<platform::coreml::MLPredictionOptions>;
using Array = StreamingNemotronMultilingualAsrManager::Array;
using TextCallback = StreamingNemotronMultilingualAsrManager::TextCallback;
using LoudnessGate = StreamingNemotronMultilingualAsrManager::LoudnessGate;

// Everything a load installs: configuration, front ends, models, tokenizer, options and step buffers.
struct NemotronMultilingualModelSet {
    NemotronMultilingualStreamingConfig config;
    std::optional<std::filesystem::path> modelDirectory;
    std::optional<NemotronMelExtractor> melExtractor, prefetchMelExtractor;
    std::optional<NemotronMultilingualEncoder> encoder;
    StreamingNemotronMultilingualAsrManager::Model decoder, joint, decoderJoint, decoderJointArgmax,
        decoderJointNoEncProj, jointNoEncProjBatched;
    std::int64_t jointNoEncProjBatchedK = 8;
    std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer;
    Options encoderPredictionOptions, decoderPredictionOptions, jointPredictionOptions,
        decoderJointPredictionOptions, decoderJointArgmaxPredictionOptions,
        decoderJointNoEncProjPredictionOptions, jointNoEncProjBatchedPredictionOptions;
    StreamingNemotronMultilingualAsrManager::Array encoderStepBuf, encoderProjStepBuf, tokenInputBuf,
        tokenLenBuf;

    // A decode path exists: a fused model, or both bare models.
    bool hasDecodePath() const {
        return decoderJoint || decoderJointNoEncProj || decoderJointArgmax || (decoder && joint);
    }
};

// What a stream carries from chunk to chunk; rebuilt whole by a stream reset.
struct NemotronMultilingualStreamState {
    using Array = StreamingNemotronMultilingualAsrManager::Array;
    Array cacheChannel, cacheTime, cacheLen;
    std::shared_ptr<platform::coreml::MLState> encoderState;
    Array melCache, prefetchedMel, prefetchedEncoded, prefetchedEncoderProj, prefetchedCacheChannel,
        prefetchedCacheTime, prefetchedCacheLen;
    Array hState, cState;
    std::int32_t lastToken = 0;
    std::optional<std::string> lastDeliveredPartialText;

    // Span tracking of the blank-span rescue, and whether a rescue is decoding.
    NemotronBlankSpanTracker rescueSpans;
    bool inBlankRescue = false;
};

// The part of the stream a chunk decodes with and moves on (caches, encoder state, mel context,
// prefetched output, decoder state): copied into `to`, nothing else touched.
void assignChunkState(NemotronMultilingualStreamState& to, const NemotronMultilingualStreamState& from);

struct StreamingNemotronMultilingualAsrManager::Impl {
    explicit Impl(platform::coreml::MLModelConfiguration configuration);

    // Whole operations, one at a time.
    std::mutex operation;
    // The fields below; held only while they are read or committed.
    mutable std::mutex fields;

    const AppLogger logger{"NemotronMultilingualStreaming"};
    // Replaced only by adopting a shared set (under both locks), so whole operations may read it freely.
    platform::coreml::MLModelConfiguration mlConfiguration;

    NemotronMultilingualModelSet models;
    NemotronMultilingualStreamState stream;
    bool appendTerminalPunctuation = false;
    Statistics statistics;

    std::vector<float> audioBuffer;
    std::size_t audioBufferOffset = 0;
    std::vector<std::int64_t> accumulatedTokenIds;
    std::vector<TokenTiming> accumulatedTokenTimings, lastFinishTokenTimings;
    std::int64_t absoluteFrameBase = 0;
    std::int64_t processedChunks = 0;
    std::optional<std::string> firstDetectedLanguage;

    std::vector<CustomVocabularyTerm> vocabularyTerms;
    std::unique_ptr<NemotronVocabularyBias> vocabularyBias;

    std::int32_t currentPromptId = 0;
    std::optional<std::string> currentLanguageCode;
    bool useForcedPrefix = false;
    TextCallback partialCallback;
    std::int64_t partialPublicationSuppressionDepth = 0;
    std::int64_t vadConsecutiveLowChunks = 0;

    std::int64_t lastFinishTokenCount = 0;
    std::optional<std::string> lastFinishDetectedLanguage;
    std::int64_t lastFinishProcessedChunks = 0;

    std::vector<std::string> warmupRuns;

    AudioConverter audioConverter{std::nullopt, AudioConverter::ResamplerQuality::balanced, false};
    // Appended buffers at another format go through one converter (under `fields`, so buffers enter
    // it in the order their samples join audioBuffer); its tail joins audioBuffer before samples at
    // 16 kHz and before the last chunk, and it is dropped with audioBuffer.
    StreamingResampler resampler{audioConverter};
    // The window of the speculative decoding, [1, K, 640]; kept between chunks.
    Array encProjBatchReusable;
    std::map<std::string, std::int64_t> modelCalls;
    // Whether the first chunk's frame count was compared with its length (warned about once).
    bool chunkFramesChecked = false;
    std::optional<LoudnessGate> loudnessGate;

    // Texts for the partial callback, delivered once the operation lock is released.
    struct Publication {
        TextCallback callback;
        std::string text;
    };
    using Publications = std::vector<Publication>;

    // Whether a decode path and the front ends are there (the models a chunk needs).
    bool loadedLocked() const { return models.melExtractor && models.encoder && models.hasDecodePath(); }
    // The encoder's mel input for a chunk's mel: the carried frames of the last chunk in front.
    Array prependMelCache(const platform::coreml::MLMultiArray& chunkMel) const;
    // The frames of a chunk's mel the next chunk carries.
    Array extractMelCache(const platform::coreml::MLMultiArray& chunkMel) const;
    // The gate's threshold and hangover (this recogniser's, else the process-wide switches).
    LoudnessGate gate() const;
    // Moves what the resampler still holds into audioBuffer, ending the converted stream. `fields` held.
    void flushResamplerLocked();
    // Takes the operation lock, runs `append` under `fields`, then decodes every full chunk and hands
    // the texts to the partial callback once the lock is released.
    std::string processAppending(const std::function<void()>& append, const std::stop_token& stop);
    // Every full chunk of the buffer, each handed the next when it is buffered. Operation lock held.
    void processBufferedChunks(const std::stop_token& stop, Publications& publications);
    // One chunk through the pipeline with the span tracking and rescues of the blank-span rescue when
    // that is active. `committed` turns true once the chunk's own decoding is in (a rescue may still
    // fail after it). Operation lock held.
    void processChunkTracked(std::span<const float> samples, const std::vector<float>* next,
                             Publications& publications, bool& committed);
    // One chunk through the pipeline; all or nothing. Operation lock held.
    void processChunk(std::span<const float> samples, const std::vector<float>* next,
                      Publications& publications);

    // Blank-span rescue (operation lock held). A closed span that qualifies is counted and decoded again
    // from a fresh state; its words join the live lists.
    void closeSpanAndMaybeRescue(NemotronBlankSpanTracker::Span span, Publications& publications);
    void rescueDecode(const std::vector<float>& span, std::int64_t spanStartFrame, std::int64_t spanEndFrame,
                      Publications& publications);
    // The fresh chunk state of a stream reset, the span tracking and the last delivered text kept.
    void resetStatesForRescue();
    // Queues the partial transcript for the partial callback (nothing while suppressed, during a
    // rescue, without a callback or tokenizer). The Locked form expects `fields` to be held.
    void publishPartialTranscript(bool isFinal, Publications& publications);
    void publishPartialTranscriptLocked(bool isFinal, Publications& publications);

    // Fresh stream state for a model set: zero caches (cache length 1), a new encoder state for a
    // stateful single encoder, zero decoder state, the blank as last token, no rescue span. Nothing is
    // changed when making an array fails.
    static NemotronMultilingualStreamState freshStream(const NemotronMultilingualModelSet& models);
    // Rebuilds the stream state (the rescue counters included) under `fields`.
    void resetStates();
    // Seeds the decoder with the language tag when the forced prefix is on and everything it needs is
    // there; throws array and prediction errors.
    void applyForcedPrefixIfNeeded();
    // applyForcedPrefixIfNeeded with its failure logged.
    void seedLoggingFailure();

    // The bias for the terms over a model set, loading the logits decoder into it when only the
    // fused-argmax one is there. Logs; never throws.
    std::unique_ptr<NemotronVocabularyBias> buildVocabularyBias(
        const std::vector<CustomVocabularyTerm>& terms, NemotronMultilingualModelSet& set) const;
    void loadLogitsStepDecoderForVocabulary(NemotronMultilingualModelSet& set) const;

    // Runs each loaded model once on dummy inputs; outputs and failures are dropped.
    std::vector<std::string> warmupModels(const NemotronMultilingualModelSet& set,
                                          const NemotronMultilingualStreamState& state,
                                          std::int32_t promptId) const;
};

}  // namespace aurelon
