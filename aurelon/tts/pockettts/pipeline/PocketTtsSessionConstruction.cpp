/*
 * Builds PocketTTS sessions from the bound model store and starts them before handing them out.
 * Both makers settle the temperature first, then fill a Common with the constants, the Mimi start
 * state, the BOS embedding and the seed, and pass it to PocketTtsSession::make with the models of
 * their placement. makeSession also checks the voice, sends an aneState store on to
 * makeStateSession, and otherwise prefills the voice itself so that the session receives a
 * finished KV snapshot. An exception from any step before make leaves no session behind.
 */
#include "aurelon/tts/pockettts/pipeline/PocketTtsSessionConstruction.h"

#include "aurelon/shared/AppLogger.h"
#include "aurelon/tts/pockettts/PocketTTSError.h"
#include "aurelon/tts/pockettts/PocketTtsConstants.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsFlow.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsKVCache.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsModelStore.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsSession.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsSynthesizerContext.h"
#include "platform/crypto/SecureSeed.h"
#include "platform/foundation/ProcessInfo.h"

namespace aurelon::PocketTtsSynthesizer {

CacheModelSet takeCacheModels(const PocketTtsModelStore& store) {
    CacheModelSet set;
    set.condModel = store.condStep();
    const bool hasPrefill = store.hasCondPrefill();
    set.stepModel = store.flowlmStep();
    set.flowModel = store.flowDecoder();
    set.mimiModel = store.mimiDecoder();
    set.condLayerKeys = store.condStepLayerKeys();
    set.condPrefillLayerKeys = store.condPrefillStepLayerKeys();
    // A prefill model without its layer keys counts as no prefill. condPrefillModel then points at
    // condModel, so makeSession can dereference it either way.
    set.useCondPrefill = hasPrefill && set.condPrefillLayerKeys.has_value();
    set.condPrefillModel = set.useCondPrefill ? store.condPrefill() : set.condModel;
    set.flowlmLayerKeys = store.flowLMStepLayerKeys();
    set.mimiKeys = store.mimiDecoderKeys();
    set.root = store.repoDir();
    return set;
}

std::shared_ptr<PocketTtsSession> makeStateSession(const PocketTtsVoiceData& voiceData,
                                                   std::optional<float> temperature,
                                                   std::optional<std::uint64_t> seed,
                                                   PocketTtsLanguage language, int maxTokensPerChunk) {
    PocketTtsModelStore& store = Context::requireModelStore();
    // The default goes through the check as well. A call from makeSession arrives with a resolved
    // value, so the language default matters only to direct callers.
    const float resolved = checkedTemperature(temperature.value_or(defaultTemperature(language)));
    // Only the major version counts: 14.x throws, 15.0 passes. The store is required earlier, so
    // an unbound store is reported first.
    if (platform::foundation::ProcessInfo::operatingSystemVersion().majorVersion < 15)
        throw PocketTTSError::processingFailed(
            "PocketTTS `.aneState` placement requires macOS 15+/iOS 18+ (MLState and multifunction CoreML "
            "models).");
    PocketTtsSession::Common common;
    common.constants = store.constants();
    PocketTtsSession::StateModels state{store.stateModels(), voiceData};
    common.mimiModel = store.mimiDecoder();
    common.mimiKeys = store.mimiDecoderKeys();
    const auto root = store.repoDir();
    common.mimiState = loadMimiInitialState(root, common.mimiKeys);
    common.bosEmb = createBosEmbedding(common.constants->bosEmbedding);
    common.temperature = resolved;
    // A given seed of 0 is used as it is; secureSeed() runs only when the optional is empty.
    common.seed = seed ? *seed : platform::crypto::secureSeed();
    common.language = language;
    common.maxTokensPerChunk = maxTokensPerChunk;
    auto session = PocketTtsSession::make(std::move(state), std::move(common));
    // Started only once a shared_ptr owns the session, because the loop's thread takes a reference
    // to it.
    session->start();
    return session;
}

std::shared_ptr<PocketTtsSession> makeSession(const PocketTtsVoiceData& voiceData,
                                              std::optional<float> temperature,
                                              std::optional<std::uint64_t> seed, PocketTtsLanguage language) {
    PocketTtsModelStore& store = Context::requireModelStore();
    const float resolved = checkedTemperature(temperature.value_or(defaultTemperature(language)));
    // Ahead of the placement branch, so it covers aneState voices too, and ahead of the prefill,
    // which could carry a NaN into the audio.
    requireFiniteVoice(voiceData);
    if (store.placement() == PocketTtsModelPlacement::aneState)
        return makeStateSession(voiceData, resolved, seed, language, PocketTtsConstants::maxTokensPerChunk);

    PocketTtsSession::Common common;
    PocketTtsSession::CacheModels cache;
    common.constants = store.constants();
    cache.models = takeCacheModels(store);
    common.mimiModel = cache.models.mimiModel;
    common.mimiKeys = cache.models.mimiKeys;
    const auto& root = cache.models.root;

    common.mimiState = loadMimiInitialState(root, common.mimiKeys);
    common.bosEmb = createBosEmbedding(common.constants->bosEmbedding);
    common.seed = seed ? *seed : platform::crypto::secureSeed();
    // Like root, a reference into cache: usable only until cache is moved into make() below.
    const CacheModelSet& models = cache.models;
    // The snapshot's position decides what is left for text: a BOS row and 125 prompt rows end at
    // 126, leaving a chunk budget of 512 - 126 - 1 = 385.
    cache.voiceKVSnapshot =
        prefillVoice(voiceData, common.constants->bosBeforeVoice, *models.condModel, models.condLayerKeys,
                     *models.condPrefillModel, models.condPrefillLayerKeys, models.useCondPrefill);
    logger().info("Session voice prefill at position " +
                  std::to_string(kvCachePosition(cache.voiceKVSnapshot)));
    common.temperature = resolved;
    common.language = language;
    common.maxTokensPerChunk = PocketTtsConstants::maxTokensPerChunk;
    auto session = PocketTtsSession::make(std::move(cache), std::move(common));
    session->start();
    return session;
}

}  // namespace aurelon::PocketTtsSynthesizer
