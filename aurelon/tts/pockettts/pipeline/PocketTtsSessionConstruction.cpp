#include "aurelon/tts/pockettts/pipeline/PocketTtsSessionConstruction.h"

#include "aurelon/shared/AppLogger.h"
#include "aurelon/tts/pockettts/PocketTTSError.h"
#include "aurelon/tts/pockettts/PocketTtsConstants.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsFlow.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsModelStore.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsSession.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsSynthesizerContext.h"
#include "platform/crypto/SecureSeed.h"
#include "platform/foundation/ProcessInfo.h"

namespace aurelon::PocketTtsSynthesizer {

std::shared_ptr<PocketTtsSession> makeStateSession(const PocketTtsVoiceData& voiceData,
                                                   std::optional<float> temperature,
                                                   std::optional<std::uint64_t> seed,
                                                   PocketTtsLanguage language, int maxTokensPerChunk) {
    PocketTtsModelStore& store = Context::requireModelStore();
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
    common.temperature = temperature.value_or(defaultTemperature(language));
    common.seed = seed ? *seed : platform::crypto::secureSeed();
    common.language = language;
    common.maxTokensPerChunk = maxTokensPerChunk;
    auto session = PocketTtsSession::make(std::move(state), std::move(common));
    session->start();
    return session;
}

std::shared_ptr<PocketTtsSession> makeSession(const PocketTtsVoiceData& voiceData,
                                              std::optional<float> temperature,
                                              std::optional<std::uint64_t> seed, PocketTtsLanguage language) {
    PocketTtsModelStore& store = Context::requireModelStore();
    const float resolved = temperature.value_or(defaultTemperature(language));
    if (store.placement() == PocketTtsModelPlacement::aneState)
        return makeStateSession(voiceData, resolved, seed, language, PocketTtsConstants::maxTokensPerChunk);

    PocketTtsSession::Common common;
    PocketTtsSession::CacheModels cache;
    common.constants = store.constants();
    cache.condModel = store.condStep();
    const bool hasPrefill = store.hasCondPrefill();
    cache.stepModel = store.flowlmStep();
    cache.flowModel = store.flowDecoder();
    common.mimiModel = store.mimiDecoder();
    cache.condLayerKeys = store.condStepLayerKeys();
    cache.condPrefillLayerKeys = store.condPrefillStepLayerKeys();
    cache.useCondPrefill = hasPrefill && cache.condPrefillLayerKeys.has_value();
    cache.condPrefillModel = cache.useCondPrefill ? store.condPrefill() : cache.condModel;
    cache.flowlmLayerKeys = store.flowLMStepLayerKeys();
    common.mimiKeys = store.mimiDecoderKeys();
    const auto root = store.repoDir();

    common.mimiState = loadMimiInitialState(root, common.mimiKeys);
    common.bosEmb = createBosEmbedding(common.constants->bosEmbedding);
    common.seed = seed ? *seed : platform::crypto::secureSeed();
    cache.voiceKVSnapshot =
        prefillVoice(voiceData, common.constants->bosBeforeVoice, *cache.condModel, cache.condLayerKeys,
                     *cache.condPrefillModel, cache.condPrefillLayerKeys, cache.useCondPrefill);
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
