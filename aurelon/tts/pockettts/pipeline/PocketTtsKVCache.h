#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::coreml {
class MLFeatureProvider;
class MLFeatureValue;
class MLModel;
class MLMultiArray;
}  // namespace platform::coreml

namespace aurelon {

struct PocketTtsLayerKeys;
struct PocketTtsVoiceCacheSnapshot;
struct PocketTtsVoiceData;

// The flow language model's key/value cache in the placements that run it as separate models, passed
// through their inputs and outputs: created, filled with a voice and a text, and moved on one
// position per frame.
namespace PocketTtsSynthesizer {

using ModelInputs = std::map<std::string, platform::coreml::MLFeatureValue>;

// One array per layer in each list. Joint layout: caches[i] float32 [2, 1, 512, 16, 64] (keys at index
// 0 of the first axis, values at 1), no vCaches. Split layout: caches[i] the keys and vCaches[i] the
// values, each float32 [1, 512, 16, 64]. positions[i]: the layer's counter, element 0 = positions
// filled. Copies share the arrays (cloneKVCacheState copies them); model outputs replace them.
struct KVCacheState {
    std::vector<std::shared_ptr<platform::coreml::MLMultiArray>> caches;
    std::optional<std::vector<std::shared_ptr<platform::coreml::MLMultiArray>>> vCaches;
    std::vector<std::shared_ptr<platform::coreml::MLMultiArray>> positions;
};

struct FlowLMStepResult {
    std::shared_ptr<platform::coreml::MLMultiArray> transformerOut;  // as the model returned it
    float eosLogit = 0;
};

// Zero caches and counters holding 0 for `layers` layers; vCaches only when `splitKV`.
KVCacheState emptyKVCacheState(int layers, bool splitKV);
// A voice's stored cache: each layer's keys and values (cacheSeqLen × 1024 each) at the start of its
// caches, zeros after, the counter at the layer's offset. processingFailed "voice snapshot layer count
// <n> != model layer count <layers>", "voice snapshot seqLen <T> exceeds model capacity 512", "voice
// snapshot layer <i> has <n> floats, expected <T × 2048>".
KVCacheState kvCacheStateFromSnapshot(const PocketTtsVoiceCacheSnapshot& snapshot, int layers, bool splitKV);
// An independent copy: new arrays of the same shapes and data types holding the same values.
KVCacheState cloneKVCacheState(const KVCacheState& state);
// processingFailed "PocketTTS KV cache capacity exceeded: position <p>, requested <n> additional
// position(s), capacity 512" unless 0 <= p <= 512 and 0 <= n <= 512 - p.
void validateKVCacheCapacity(std::int64_t currentPosition, std::int64_t additionalPositions);
// The common position of the counters (element 0, truncated). processingFailed: "PocketTTS KV cache
// state has no position counters", a counter that is empty, not finite, negative or above 512 ("PocketTTS
// KV cache position counter is invalid"), "PocketTTS KV cache layer positions are inconsistent".
int kvCachePosition(const KVCacheState& state);
// float32 [1, 1, dim]: values offset ..< offset + dim of `flat` (processingFailed when they lie outside).
std::shared_ptr<platform::coreml::MLMultiArray> createConditioningToken(std::span<const float> flat,
                                                                        std::size_t offset, int dim);
// Adds "k_cache<i>", "v_cache<i>", "position<i>" (split) or "cache<i>", "position<i>" (joint) for
// layers 0 ..< `layers`, replacing entries of those names.
void addCacheInputs(ModelInputs& inputs, const KVCacheState& state, int layers);
// Takes each layer's cache, position and (when the keys name them) v-cache outputs into the state, in
// that order layer by layer; the first missing one fails with processingFailed "Missing <label> cache
// output: <name>" (" position output: ", " v-cache output: "), the layers before it already updated.
void extractCacheOutputs(const platform::coreml::MLFeatureProvider& outputs, KVCacheState& state,
                         const PocketTtsLayerKeys& layerKeys, std::string_view modelLabel);
// Feeds `tokenCount` rows of 1024 values of `flatConditioning` to the prefill model, at most 256 per
// call ("valid_len" tells how many count), after one capacity check; 0 rows call nothing.
void runCondPrefill(std::span<const float> flatConditioning, int tokenCount, KVCacheState& state,
                    const platform::coreml::MLModel& model, const PocketTtsLayerKeys& layerKeys);
// One frame of the flow language model: "sequence", "bos_emb" (joint layout only) and the caches in;
// the transformer output, the end-of-speech logit and the caches out. processingFailed: the capacity
// text, "flowlm_step layer keys missing transformer/eos outputs", "Missing flowlm_step transformer
// output", "Missing flowlm_step EOS logit", a transformer output of fewer than 1024 values or an empty
// logit (naming the output), and the cache texts of extractCacheOutputs.
FlowLMStepResult runFlowLMStep(const std::shared_ptr<platform::coreml::MLMultiArray>& sequence,
                               const std::shared_ptr<platform::coreml::MLMultiArray>& bosEmb,
                               KVCacheState& state, const platform::coreml::MLModel& model,
                               const PocketTtsLayerKeys& layerKeys);
// One row (values offset ..< offset + 1024 of `flat`) through the conditioning step model, after a
// capacity check for one position; the cache outputs are folded back under the label "cond_step".
void runCondStep(std::span<const float> flat, std::size_t offset, KVCacheState& state,
                 const platform::coreml::MLModel& model, const PocketTtsLayerKeys& layerKeys);
// Refuses a voice holding NaN or an infinity where it is read (its prompt rows up to the row count, or
// every layer of its snapshot): the flow model carries such a value into every frame, and the audio
// would come back as NaN. processingFailed names the row or the layer.
void requireFiniteVoice(const PocketTtsVoiceData& voiceData);
// A fresh cache holding only the voice: its snapshot, or the BOS-before-voice row and its prompt rows
// (processingFailed: no BOS row, a BOS row not of 1024 floats, a prompt shorter than its row count).
KVCacheState prefillVoice(const PocketTtsVoiceData& voiceData,
                          const std::optional<std::vector<float>>& bosBeforeVoice,
                          const platform::coreml::MLModel& model, const PocketTtsLayerKeys& layerKeys,
                          const platform::coreml::MLModel& prefillModel,
                          const std::optional<PocketTtsLayerKeys>& prefillLayerKeys, bool useFastPrefill);
// A text's rows (1024 values each, concatenated) after what `state` holds, batched or row by row.
void prefillText(std::span<const float> textEmbeddings, KVCacheState& state,
                 const platform::coreml::MLModel& model, const PocketTtsLayerKeys& layerKeys,
                 const platform::coreml::MLModel& prefillModel,
                 const std::optional<PocketTtsLayerKeys>& prefillLayerKeys, bool useFastPrefill);
// A fresh cache holding the voice (its snapshot, or the BOS-before-voice row and its prompt rows) and
// then the text's rows (`textEmbeddings`: rows of 1024 values, concatenated), batched through
// `prefillModel` when `useFastPrefill` and `prefillLayerKeys` allow, else row by row through `model`.
KVCacheState prefillKVCache(const PocketTtsVoiceData& voiceData, std::span<const float> textEmbeddings,
                            const std::optional<std::vector<float>>& bosBeforeVoice,
                            const platform::coreml::MLModel& model, const PocketTtsLayerKeys& layerKeys,
                            const platform::coreml::MLModel& prefillModel,
                            const std::optional<PocketTtsLayerKeys>& prefillLayerKeys, bool useFastPrefill);

}  // namespace PocketTtsSynthesizer
}  // namespace aurelon
