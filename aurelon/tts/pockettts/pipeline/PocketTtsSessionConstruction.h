#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>

#include "aurelon/tts/pockettts/PocketTtsLanguage.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsLayerKeys.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsMimiKeys.h"

namespace platform::coreml {
class MLModel;
}

namespace aurelon {

class PocketTtsModelStore;
class PocketTtsSession;
struct PocketTtsVoiceData;

namespace PocketTtsSynthesizer {

// What the placements with separate models run on, as the store holds it.
struct CacheModelSet {
    std::shared_ptr<platform::coreml::MLModel> condModel;
    std::shared_ptr<platform::coreml::MLModel> condPrefillModel;  // condModel when batched prefill is off
    bool useCondPrefill = false;
    std::shared_ptr<platform::coreml::MLModel> stepModel;
    std::shared_ptr<platform::coreml::MLModel> flowModel;
    std::shared_ptr<platform::coreml::MLModel> mimiModel;
    PocketTtsLayerKeys condLayerKeys;
    std::optional<PocketTtsLayerKeys> condPrefillLayerKeys;
    PocketTtsLayerKeys flowlmLayerKeys;
    PocketTtsMimiKeys mimiKeys;
    std::filesystem::path root;  // the language pack's folder
};
// Taken in a fixed order: cond_step, flowlm_step, flow_decoder, mimi_decoder, the conditioning keys, the
// prefill model, the flow-LM keys, the Mimi keys, the pack folder; the first one missing fails with its
// modelNotFound text. Batched prefill is used when the store has both a prefill model and its keys.
CacheModelSet takeCacheModels(const PocketTtsModelStore& store);

// A session for `voiceData`, already generating, built from the bound model store. In the gpu and ane
// placements the voice is prefilled here once (its snapshot, or the BOS-before-voice row and its prompt
// rows) and the chunk budget is what 512 tokens leave after it; in aneState this is makeStateSession
// with 512. An absent temperature is the language's default, an absent seed a fresh one. Fails with the
// store's modelNotFound texts, requireFiniteVoice's refusal, the voice prefill's errors, the chunk
// budget's error or that of checkedTemperature; no session then.
std::shared_ptr<PocketTtsSession> makeSession(const PocketTtsVoiceData& voiceData,
                                              std::optional<float> temperature,
                                              std::optional<std::uint64_t> seed, PocketTtsLanguage language);

// The stateful placement's session: the Mimi decoder, its start state, the BOS embedding, the noise and
// the chunk budget for `maxTokensPerChunk`; the voice itself is prefilled by the session at its first
// chunk. Fails (no session) without a bound store, on a system older than macOS 15 ("PocketTTS
// `.aneState` placement requires macOS 15+/iOS 18+ (MLState and multifunction CoreML models)."), for a
// store without state models ("PocketTTS state models not loaded") or another missing part, a chunk
// budget that cannot be met, or a temperature checkedTemperature refuses.
std::shared_ptr<PocketTtsSession> makeStateSession(const PocketTtsVoiceData& voiceData,
                                                   std::optional<float> temperature,
                                                   std::optional<std::uint64_t> seed,
                                                   PocketTtsLanguage language, int maxTokensPerChunk);

}  // namespace PocketTtsSynthesizer
}  // namespace aurelon
