/*
 * Holds the settings, language, reset and inspection side of a streaming speech recogniser; its
 * state sits in one Impl behind two mutexes. The operation mutex serialises work that must run
 * whole, and the fields mutex guards the moment at which members are read or replaced. Where both
 * are held, operation is taken first. Slow work such as building a stream or running the decoder
 * follows one pattern: copy what is needed under fields, work without that lock, then commit under
 * it again. A throw in the middle step therefore leaves the earlier stream in place. A reset
 * clears the utterance, builds a new stream and only then seeds the decoder with the language tag.
 */
#include "aurelon/asr/parakeet/streaming/nemotron/StreamingNemotronMultilingualAsrManager.h"

#include <algorithm>
#include <atomic>
#include <iostream>
#include <limits>

#include "aurelon/asr/parakeet/streaming/EncoderCacheManager.h"
#include "aurelon/asr/parakeet/streaming/nemotron/NemotronBiasedTokenChoice.h"
#include "aurelon/asr/parakeet/streaming/nemotron/NemotronSplitEncoder.h"
#include "aurelon/asr/parakeet/streaming/nemotron/StreamingNemotronMultilingualAsrManagerImpl.h"
#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"

namespace aurelon {

using platform::coreml::MLComputeUnits;
using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLModelConfiguration;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

namespace {

// Shared by every recogniser in the process. freshStream reads it while building a stream, so a
// change does not touch the encoderState that an existing stream already holds.
std::atomic<bool> statefulAvailable{true};

// Narrows to the 32-bit type used for token and prompt ids without wrapping: 3000000000 becomes
// 2147483647, where a bare cast would give -1294967296. The template argument is spelled out
// because the value and the limits have different types. The clamp may return a reference to a
// temporary limit, so the cast has to stay in the same expression.
std::int32_t saturated(std::int64_t value) {
    return static_cast<std::int32_t>(std::clamp<std::int64_t>(value, std::numeric_limits<std::int32_t>::min(),
                                                              std::numeric_limits<std::int32_t>::max()));
}

MLModelConfiguration defaultConfiguration() {
    MLModelConfiguration configuration;
    configuration.computeUnits = MLComputeUnits::cpuAndNeuralEngine;
    configuration.allowLowPrecisionAccumulationOnGPU = true;
    return configuration;
}

std::string descriptionOf(const std::exception& error) {
    return error.what();
}

}  // namespace

// Before a load, models.config holds its defaults, and the blank token and the prompt are taken
// from those. No cache or decoder arrays are made here; they come with a stream built by
// freshStream.
StreamingNemotronMultilingualAsrManager::Impl::Impl(MLModelConfiguration configuration)
    : mlConfiguration(std::move(configuration)) {
    stream.lastToken = saturated(models.config.blankIdx);
    currentPromptId = saturated(models.config.defaultPromptId);
}

StreamingNemotronMultilingualAsrManager::StreamingNemotronMultilingualAsrManager(
    std::optional<MLModelConfiguration> configuration)
    : impl_(std::make_unique<Impl>(configuration ? std::move(*configuration) : defaultConfiguration())) {}

// Defaulted here and not in the header, because destroying the unique_ptr needs the complete Impl
// type.
StreamingNemotronMultilingualAsrManager::~StreamingNemotronMultilingualAsrManager() = default;

bool StreamingNemotronMultilingualAsrManager::statefulPredictionAvailable() {
    return statefulAvailable.load();
}

void StreamingNemotronMultilingualAsrManager::setStatefulPredictionAvailable(bool available) {
    statefulAvailable.store(available);
}

// Returns a copy, since a reference would be read after the lock is gone and could change under
// the reader.
NemotronMultilingualStreamingConfig StreamingNemotronMultilingualAsrManager::config() const {
    std::lock_guard lock(impl_->fields);
    return impl_->models.config;
}

MLModelConfiguration StreamingNemotronMultilingualAsrManager::mlConfiguration() const {
    std::lock_guard lock(impl_->fields);
    return impl_->mlConfiguration;
}

bool StreamingNemotronMultilingualAsrManager::appendTerminalPunctuation() const {
    std::lock_guard lock(impl_->fields);
    return impl_->appendTerminalPunctuation;
}

void StreamingNemotronMultilingualAsrManager::setAppendTerminalPunctuation(bool append) {
    std::lock_guard lock(impl_->fields);
    impl_->appendTerminalPunctuation = append;
}

StreamingNemotronMultilingualAsrManager::Statistics StreamingNemotronMultilingualAsrManager::statistics()
    const {
    std::lock_guard lock(impl_->fields);
    return impl_->statistics;
}

// Everything is gathered under a single fields lock, so the values belong to the same committed
// state. Arrays and models are copied as shared pointers, not element by element, so the caller
// sees the recogniser's own buffers.
StreamingNemotronMultilingualAsrManager::Inspection StreamingNemotronMultilingualAsrManager::inspect() const {
    std::lock_guard lock(impl_->fields);
    const auto& m = impl_->models;
    const auto& s = impl_->stream;
    Inspection out;
    if (m.encoder) {
        out.models.insert(m.encoder->isSplit() ? "split encoder" : "encoder");
        out.encoderModel = m.encoder->singleModel();
    }
    // The table holds pointers to the members, which avoids copying shared pointers just to test
    // them. These role names are what the caller finds in the set, so renaming one changes the
    // result.
    const std::pair<const char*, const Model*> roles[] = {
        {"decoder", &m.decoder},
        {"joint", &m.joint},
        {"decoder_joint", &m.decoderJoint},
        {"decoder_joint_argmax", &m.decoderJointArgmax},
        {"decoder_joint_noencproj", &m.decoderJointNoEncProj},
        {"joint_noencproj_batched", &m.jointNoEncProjBatched},
    };
    for (const auto& [role, model] : roles)
        if (*model) out.models.insert(role);
    out.decoder = m.decoder;
    out.joint = m.joint;
    out.decoderJoint = m.decoderJoint;
    out.decoderJointArgmax = m.decoderJointArgmax;
    out.decoderJointNoEncProj = m.decoderJointNoEncProj;
    out.jointNoEncProjBatched = m.jointNoEncProjBatched;
    out.jointNoEncProjBatchedK = m.jointNoEncProjBatchedK;
    out.hasMelExtractors = m.melExtractor && m.prefetchMelExtractor;
    out.hasTokenizer = m.tokenizer != nullptr;
    out.hasVocabularyBias = impl_->vocabularyBias != nullptr;
    out.encoderState = s.encoderState;
    out.modelDirectory = m.modelDirectory;
    out.lastToken = s.lastToken;
    out.currentPromptId = impl_->currentPromptId;
    out.currentLanguageCode = impl_->currentLanguageCode;
    out.firstDetectedLanguage = impl_->firstDetectedLanguage;
    out.cacheChannel = s.cacheChannel;
    out.cacheTime = s.cacheTime;
    out.cacheLen = s.cacheLen;
    out.hState = s.hState;
    out.cState = s.cState;
    out.melCache = s.melCache;
    // One remaining prefetched item is enough to report true.
    out.hasPrefetched = s.prefetchedMel || s.prefetchedEncoded || s.prefetchedEncoderProj ||
                        s.prefetchedCacheChannel || s.prefetchedCacheTime || s.prefetchedCacheLen;
    const std::pair<const char*, const Options*> options[] = {
        {"encoder", &m.encoderPredictionOptions},
        {"decoder", &m.decoderPredictionOptions},
        {"joint", &m.jointPredictionOptions},
        {"decoder_joint", &m.decoderJointPredictionOptions},
        {"decoder_joint_argmax", &m.decoderJointArgmaxPredictionOptions},
        {"decoder_joint_noencproj", &m.decoderJointNoEncProjPredictionOptions},
        {"joint_noencproj_batched", &m.jointNoEncProjBatchedPredictionOptions},
    };
    for (const auto& [role, option] : options) {
        // The test must come before the map lookups, because operator[] inserts the role. A role
        // without options is thus absent, while one with options but no backings appears with an
        // empty set.
        if (!*option) continue;
        auto& names = out.outputBackings[role];
        for (const auto& [name, array] : (*option)->outputBackings) names.insert(name);
        out.outputBackingArrays[role] = (*option)->outputBackings;
    }
    if (m.melExtractor) out.melEngine = &m.melExtractor->engine();
    if (m.prefetchMelExtractor) out.prefetchMelEngine = &m.prefetchMelExtractor->engine();
    out.encoderStepBuf = m.encoderStepBuf;
    out.encoderProjStepBuf = m.encoderProjStepBuf;
    out.tokenInputBuf = m.tokenInputBuf;
    out.tokenLenBuf = m.tokenLenBuf;
    out.warmupRuns = impl_->warmupRuns;
    out.modelCalls = impl_->modelCalls;
    out.accumulatedTokenIds = impl_->accumulatedTokenIds;
    out.absoluteFrameBase = impl_->absoluteFrameBase;
    out.processedChunks = impl_->processedChunks;
    out.vadConsecutiveLowChunks = impl_->vadConsecutiveLowChunks;
    out.audioBufferSize = impl_->audioBuffer.size();
    out.audioBufferOffset = impl_->audioBufferOffset;
    out.prefetchedEncoded = s.prefetchedEncoded;
    out.prefetchedEncoderProj = s.prefetchedEncoderProj;
    out.encProjBatchReusable = impl_->encProjBatchReusable;
    return out;
}

// ----- language and prompt -----

void StreamingNemotronMultilingualAsrManager::setPartialCallback(TextCallback callback) {
    std::lock_guard lock(impl_->fields);
    impl_->partialCallback = std::move(callback);
}

// The operation lock spans both the prompt change and the seed, so no other operation runs between
// them. The stream is not rebuilt: a seed given in the middle of an utterance continues from the
// decoder state reached so far. Without a language code the prompt lookup still runs, but the seed
// finds no code and returns.
void StreamingNemotronMultilingualAsrManager::setLanguage(const std::optional<std::string>& languageCode) {
    std::lock_guard operation(impl_->operation);
    std::int32_t prompt = 0;
    bool seed = false;
    {
        std::lock_guard lock(impl_->fields);
        prompt = saturated(impl_->models.config.promptId(languageCode));
        impl_->currentPromptId = prompt;
        impl_->currentLanguageCode = languageCode;
        // Copied out so that the seed can start after the fields lock ends; it runs the decoder,
        // and getters must not wait for that.
        seed = impl_->useForcedPrefix;
    }
    impl_->logger.info("Prompt id set to " + std::to_string(prompt) + " for language " +
                       languageCode.value_or("auto"));
    if (seed) impl_->seedLoggingFailure();
}

// Switching on seeds at once, so this and setLanguage may be called in either order: the later
// call finds both the flag and the code. Switching off leaves a seed that has already gone into
// the decoder state.
void StreamingNemotronMultilingualAsrManager::setForcedPrefix(bool enabled) {
    std::lock_guard operation(impl_->operation);
    {
        std::lock_guard lock(impl_->fields);
        impl_->useForcedPrefix = enabled;
    }
    impl_->logger.info(std::string("Forced prefix ") + (enabled ? "enabled" : "disabled"));
    if (enabled) impl_->seedLoggingFailure();
}

bool StreamingNemotronMultilingualAsrManager::forcedPrefixEnabled() const {
    std::lock_guard lock(impl_->fields);
    return impl_->useForcedPrefix;
}

// Takes only the fields lock, so it does not wait for a running operation. The language code stays
// as it was, and so does the decoder state.
void StreamingNemotronMultilingualAsrManager::setPromptId(std::int64_t promptId) {
    std::int64_t prompts = 0;
    {
        std::lock_guard lock(impl_->fields);
        prompts = impl_->models.config.numPrompts;
        // The upper bound is exclusive: with numPrompts at 4, ids 0 to 3 are accepted and 4 is
        // refused. With numPrompts at 0, every id is refused.
        if (promptId >= 0 && promptId < prompts) {
            impl_->currentPromptId = saturated(promptId);
            return;
        }
    }
    // The encoder has no prompt of that number; feeding it one would read past its prompt table.
    impl_->logger.warning("Prompt id " + std::to_string(promptId) + " is outside 0 to " +
                          std::to_string(prompts - 1) + "; keeping the current prompt");
}

std::int64_t StreamingNemotronMultilingualAsrManager::promptId() const {
    std::lock_guard lock(impl_->fields);
    return impl_->currentPromptId;
}

std::optional<std::string> StreamingNemotronMultilingualAsrManager::detectedLanguage() const {
    std::lock_guard lock(impl_->fields);
    return impl_->firstDetectedLanguage;
}

// ----- stream reset and language seed -----

NemotronMultilingualStreamState StreamingNemotronMultilingualAsrManager::Impl::freshStream(
    const NemotronMultilingualModelSet& models) {
    // Works from the argument and the process-wide flag alone and changes no member, so it can run
    // without the fields lock and can throw without harm to the current stream.
    const auto& config = models.config;
    NemotronMultilingualStreamState state;
    const auto caches =
        EncoderCacheManager::createInitialCaches({config.cacheChannelShape, config.cacheTimeShape, {1}});
    state.cacheChannel = caches.channel;
    state.cacheTime = caches.time;
    state.cacheLen = caches.len;
    // Overwrites the single element left by createInitialCaches. It is written through an int32
    // pointer, so the array must have that element type.
    state.cacheLen->data<std::int32_t>()[0] = 1;
    // The split case is excluded before singleModel is dereferenced. A model that declares no
    // states leaves encoderState null. The state is made per stream, since an encoder may be
    // shared by several recognisers that must not mix their audio.
    if (statefulAvailable.load() && models.encoder && !models.encoder->isSplit()) {
        const auto& model = models.encoder->singleModel();
        if (!model->modelDescription().stateDescriptionsByName.empty())
            state.encoderState = model->makeState();
    }
    // One slice per layer: 2 layers with 640 hidden values would give {2, 1, 640}, or 1280 floats.
    // The h and c arrays are allocated separately because they are distinct inputs of the decoder.
    const std::vector<std::int64_t> decoderShape{config.decoderLayers, 1, config.decoderHidden};
    state.hState = EncoderCacheManager::createZeroArray(decoderShape, MLMultiArrayDataType::float32);
    state.cState = EncoderCacheManager::createZeroArray(decoderShape, MLMultiArrayDataType::float32);
    state.lastToken = saturated(config.blankIdx);
    return state;
}

// Builds first and swaps afterwards, so if the build throws, the stream and the two counters keep
// their values. The caller holds operation, which keeps the models from being exchanged between
// the two locked sections.
void StreamingNemotronMultilingualAsrManager::Impl::resetStates() {
    NemotronMultilingualModelSet snapshot;
    {
        std::lock_guard lock(fields);
        // Only the configuration and the encoder are copied because freshStream reads nothing else
        // from the set. If it comes to need another model, that model must be added here, or it
        // will see a null pointer.
        snapshot.config = models.config;
        snapshot.encoder = models.encoder;
    }
    auto fresh = freshStream(snapshot);
    std::lock_guard lock(fields);
    // Replaces the whole stream, so the mel context and prefetched outputs of the old one go too.
    stream = std::move(fresh);
    statistics.detectedBlankSpanCount = 0;
    statistics.blankRescueCount = 0;
}

// Feeds the language tag through the decoder once, as if it had just been decoded, so that the
// following steps continue from it. The caller must hold operation: h and c are read in one locked
// section and replaced in a later one, and a chunk decoded in between would be lost. The copied
// shared pointers keep the decoder and tokenizer alive during the run.
void StreamingNemotronMultilingualAsrManager::Impl::applyForcedPrefixIfNeeded() {
    std::optional<std::string> code;
    std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer;
    Model decoder;
    Array h, c;
    {
        std::lock_guard lock(fields);
        // These are ordinary situations, such as no language chosen or nothing loaded yet, so the
        // return is silent.
        if (!useForcedPrefix || !currentLanguageCode || !models.tokenizer || !models.decoder ||
            !stream.hState || !stream.cState)
            return;
        code = currentLanguageCode;
        tokenizer = models.tokenizer;
        decoder = models.decoder;
        h = stream.hState;
        c = stream.cState;
    }
    const auto tag = tokenizer->langTagTokenId(*code);
    if (!tag) {
        logger.info("Forced prefix: no lang-tag token for " + *code + "; skipping seed");
        return;
    }
    auto token = MLMultiArray::create({1, 1}, MLMultiArrayDataType::int32);
    token->data<std::int32_t>()[0] = saturated(*tag);
    auto tokenLength = MLMultiArray::create({1}, MLMultiArrayDataType::int32);
    tokenLength->data<std::int32_t>()[0] = 1;
    const auto output =
        decoder->prediction(MLDictionaryFeatureProvider({{"token", MLFeatureValue(token)},
                                                         {"token_length", MLFeatureValue(tokenLength)},
                                                         {"h_in", MLFeatureValue(h)},
                                                         {"c_in", MLFeatureValue(c)}}));
    const auto hOut = output->featureValue("h_out");
    const auto cOut = output->featureValue("c_out");
    // Both outputs are checked before either is stored, so h and c always come from the same run.
    if (!hOut || !hOut->multiArrayValue() || !cOut || !cOut->multiArrayValue()) {
        logger.warning("Forced prefix: decoder did not return h_out/c_out; skipping");
        return;
    }
    {
        std::lock_guard lock(fields);
        stream.hState = hOut->multiArrayValue();
        stream.cState = cOut->multiArrayValue();
        // Must change together with h and c: the state now includes the tag, so the tag is also
        // the last token.
        stream.lastToken = saturated(*tag);
        // Fills the language only when none is noted. If "de" was seeded and "fr" is seeded later
        // without a reset, the reported language remains "de".
        if (!firstDetectedLanguage) firstDetectedLanguage = code;
    }
    logger.info("Forced prefix: seeded decoder with lang-tag token id " + std::to_string(*tag) + " for " +
                *code);
}

// Seeding is optional, so a failed decoder run is logged and the calling operation goes on. The
// commit comes after the run, so a throw leaves the decoder state unseeded but intact.
void StreamingNemotronMultilingualAsrManager::Impl::seedLoggingFailure() {
    try {
        applyForcedPrefixIfNeeded();
    } catch (const std::exception& error) {
        logger.error("Forced prefix seeding failed: " + descriptionOf(error));
    }
}

// The language code and prompt survive, so the new stream is seeded for the same language. The
// order matters: the detected language is cleared before the seed, which can then note it again,
// and the stream is rebuilt before the seed, which would otherwise be overwritten.
void StreamingNemotronMultilingualAsrManager::reset() {
    std::lock_guard operation(impl_->operation);
    bool seed = false;
    {
        std::lock_guard lock(impl_->fields);
        // Cleared separately from the rebuild below, because a rebuild that fails leaves the old
        // stream in place.
        impl_->stream.lastDeliveredPartialText.reset();
        impl_->audioBuffer.clear();
        impl_->resampler.reset();
        impl_->accumulatedTokenIds.clear();
        impl_->accumulatedTokenTimings.clear();
        impl_->lastFinishTokenTimings.clear();
        impl_->processedChunks = 0;
        impl_->absoluteFrameBase = 0;
        impl_->audioBufferOffset = 0;
        impl_->firstDetectedLanguage.reset();
        if (impl_->vocabularyBias) impl_->vocabularyBias->resetMatchState();
        seed = impl_->useForcedPrefix;
    }
    try {
        impl_->resetStates();
    } catch (const std::exception& error) {
        impl_->logger.error("Failed to reset states: " + descriptionOf(error));
    }
    if (seed) impl_->seedLoggingFailure();
}

// reset takes the operation lock itself, so it is called before that lock is taken here. The
// configuration, language and forced-prefix setting stay.
void StreamingNemotronMultilingualAsrManager::cleanup() {
    reset();
    std::lock_guard operation(impl_->operation);
    {
        std::lock_guard lock(impl_->fields);
        auto& m = impl_->models;
        // Each reset drops only this recogniser's reference; a model shared with another
        // recogniser lives on. With the tokenizer and decoder gone, a later seed returns early.
        m.melExtractor.reset();
        m.prefetchMelExtractor.reset();
        m.encoder.reset();
        m.decoder.reset();
        m.joint.reset();
        m.tokenizer.reset();
        auto& s = impl_->stream;
        s.cacheChannel.reset();
        s.cacheTime.reset();
        s.cacheLen.reset();
        s.melCache.reset();
        s.hState.reset();
        s.cState.reset();
    }
    impl_->logger.info("StreamingNemotronMultilingualAsrManager resources cleaned up");
}

// ----- vocabulary bias -----

bool StreamingNemotronMultilingualAsrManager::vocabularyBiasPrefersLogits() const {
    // The separate decoder and joint count only as a pair, while the fused decoderJoint is enough
    // alone. The argmax model is not considered.
    std::lock_guard lock(impl_->fields);
    const auto& m = impl_->models;
    return impl_->vocabularyBias && (m.decoderJoint || (m.decoder && m.joint));
}

// Holds both locks for the whole call. The bias and tokenizer are passed as raw pointers, either
// of which may be null, and the fields lock keeps them from being replaced while they are in use.
// The log stream is null unless bias logging is enabled.
std::int64_t StreamingNemotronMultilingualAsrManager::selectToken(const MLMultiArray& logits) {
    std::lock_guard operation(impl_->operation);
    std::lock_guard lock(impl_->fields);
    return selectNemotronToken(logits, impl_->vocabularyBias.get(), impl_->models.tokenizer.get(),
                               impl_->models.config.blankIdx,
                               nemotronBiasLogEnabled() ? &std::cerr : nullptr);
}

}  // namespace aurelon
