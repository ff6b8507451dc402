/*
 * Carries the flow language model's key/value cache between model calls: each call receives the
 * current arrays, and the arrays it returns replace them in the state. The position counters come
 * back from the models too; nothing here increments them, and they are read before each step to
 * check that the new rows fit. A cache begins empty or from a stored voice, then takes the voice
 * rows, the text rows and one position per generated frame, in that order, since each call builds
 * on the arrays of the one before. Joint and split layouts share this path and differ in array
 * shapes and feature names.
 */
#include "aurelon/tts/pockettts/pipeline/PocketTtsKVCache.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/MLMultiArrayExtensions.h"
#include "aurelon/tts/pockettts/PocketTTSError.h"
#include "aurelon/tts/pockettts/PocketTtsConstants.h"
#include "aurelon/tts/pockettts/assets/PocketTtsVoiceData.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsLayerKeys.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsMimi.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsSynthesizer.h"
#include "platform/coreml/MLModel.h"

namespace aurelon::PocketTtsSynthesizer {

namespace {

using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;
using Array = std::shared_ptr<MLMultiArray>;

// Counted in positions (rows), not floats. A counter equal to it means a full cache, which is
// still a valid state.
constexpr std::int64_t capacity = PocketTtsConstants::kvCacheMaxLen;
constexpr std::int64_t rowWidth = PocketTtsConstants::transformerDim;  // 16 heads × 64
// Row count of the prefill model's input array, which has this size even when fewer rows are
// filled.
constexpr int prefillRows = PocketTtsConstants::condPrefillMaxTokens;

// In the joint layout the leading axis of 2 puts the values capacity × rowWidth = 524288 floats
// after the keys. kvCacheStateFromSnapshot relies on that distance.
std::vector<std::int64_t> cacheShape(bool split) {
    return split ? std::vector<std::int64_t>{1, capacity, 16, 64}
                 : std::vector<std::int64_t>{2, 1, capacity, 16, 64};
}

// Makes a new one-element array per call, so layers do not share a counter. Float holds whole
// numbers of this size exactly. The prefill's "valid_len" is built the same way.
Array counter(double value) {
    auto array = MLMultiArray::create({1}, MLMultiArrayDataType::float32);
    array->data<float>()[0] = static_cast<float>(value);
    return array;
}

Array cloneArray(const MLMultiArray& source) { return MLMultiArray::copy(source); }

// A null entry stays null, so the copy keeps the same layer indexes as the source.
std::vector<Array> cloneAll(const std::vector<Array>& arrays) {
    std::vector<Array> copies;
    copies.reserve(arrays.size());
    for (const Array& array : arrays) copies.push_back(array ? cloneArray(*array) : nullptr);
    return copies;
}

// The position a counter holds, or the failure that it holds none.
std::int64_t counterPosition(const Array& array) {
    // A null or empty array is mapped to NaN so that the single check below refuses it along with
    // bad numbers.
    const double value = array && array->count() > 0 ? array->value(0) : NAN;
    // Must come before the cast: converting NaN or an out-of-range double to an integer is
    // undefined behaviour. A value of exactly 512 passes, as a full cache is legal.
    if (!std::isfinite(value) || value < 0 || value > static_cast<double>(capacity))
        throw PocketTTSError::processingFailed("PocketTTS KV cache position counter is invalid");
    return static_cast<std::int64_t>(value);
}

// `what` brings its own spaces and colon, so "cond_step" and " cache output: " join into "Missing
// cond_step cache output: <name>". An output that exists but is no multi-array counts as missing.
Array requiredOutput(const MLFeatureProvider& outputs, const std::string& name, std::string_view label,
                     const char* what) {
    const auto value = outputs.featureValue(name);
    if (!value || !value->multiArrayValue())
        throw PocketTTSError::processingFailed("Missing " + std::string(label) + what + name);
    return value->multiArrayValue();
}

// Guards the indexing in addCacheInputs. A state with more layers than asked for is accepted, and
// the surplus is not passed to the model.
void requireLayers(const KVCacheState& state, int layers) {
    const auto have = static_cast<int>(state.caches.size());
    const bool split = state.vCaches.has_value();
    if (have < layers || static_cast<int>(state.positions.size()) < layers ||
        (split && static_cast<int>(state.vCaches->size()) < layers))
        throw PocketTTSError::processingFailed("PocketTTS KV cache state has " + std::to_string(have) +
                                               " layers, the model " + std::to_string(layers));
}

}  // namespace

KVCacheState emptyKVCacheState(int layers, bool splitKV) {
    KVCacheState state;
    // The presence of vCaches, not its size, marks the split layout, so it is set before the loop
    // and holds even for zero layers.
    if (splitKV) state.vCaches.emplace();
    for (int i = 0; i < layers; ++i) {
        state.caches.push_back(MLMultiArray::create(cacheShape(splitKV), MLMultiArrayDataType::float32));
        if (splitKV)
            state.vCaches->push_back(MLMultiArray::create(cacheShape(true), MLMultiArrayDataType::float32));
        state.positions.push_back(counter(0));
    }
    return state;
}

KVCacheState kvCacheStateFromSnapshot(const PocketTtsVoiceCacheSnapshot& snapshot, int layers, bool splitKV) {
    const auto snapshotLayers = static_cast<int>(snapshot.layers.size());
    if (snapshotLayers != layers)
        throw PocketTTSError::processingFailed("voice snapshot layer count " +
                                               std::to_string(snapshotLayers) + " != model layer count " +
                                               std::to_string(layers));
    // Together with the size check per layer, this keeps the copies below inside arrays that hold
    // 512 rows.
    if (snapshot.cacheSeqLen > capacity)
        throw PocketTTSError::processingFailed("voice snapshot seqLen " +
                                               std::to_string(snapshot.cacheSeqLen) +
                                               " exceeds model capacity " + std::to_string(capacity));
    // Floats in one layer's keys, and equally in its values. A cacheSeqLen of 125 gives 128000, so
    // the layer must hold 256000: all keys first, then all values. A negative length counts as 0.
    const std::size_t half = static_cast<std::size_t>(std::max(snapshot.cacheSeqLen, 0)) * rowWidth;
    KVCacheState state;
    if (splitKV) state.vCaches.emplace();
    for (int i = 0; i < layers; ++i) {
        const auto& layer = snapshot.layers[static_cast<std::size_t>(i)];
        if (layer.cache.size() != 2 * half)
            throw PocketTTSError::processingFailed("voice snapshot layer " + std::to_string(i) + " has " +
                                                   std::to_string(layer.cache.size()) + " floats, expected " +
                                                   std::to_string(2 * half));
        const auto zeroArray = [&] {
            return MLMultiArray::create(cacheShape(splitKV), MLMultiArrayDataType::float32);
        };
        Array keys = zeroArray();
        // Element copies: an empty snapshot's lists have no storage to hand to memcpy.
        std::copy_n(layer.cache.data(), half, keys->data<float>());
        if (splitKV) {
            Array values = zeroArray();
            std::copy_n(layer.cache.data() + half, half, values->data<float>());
            state.vCaches->push_back(std::move(values));
        } else {
            // The values go to the start of the second half of the first axis, not directly behind
            // the copied keys. With 125 rows the keys end at float 128000, but the values start at
            // 524288.
            std::copy_n(layer.cache.data() + half, half, keys->data<float>() + capacity * rowWidth);
        }
        state.caches.push_back(std::move(keys));
        // The counter takes the layer's own offset rather than cacheSeqLen. Its range, and its
        // agreement with the other layers, are checked when kvCachePosition next reads the state.
        state.positions.push_back(counter(static_cast<double>(layer.offset)));
    }
    return state;
}

KVCacheState cloneKVCacheState(const KVCacheState& state) {
    KVCacheState copy;
    copy.caches = cloneAll(state.caches);
    // Left unset when the source has none, so the copy keeps the source's layout.
    if (state.vCaches) copy.vCaches = cloneAll(*state.vCaches);
    copy.positions = cloneAll(state.positions);
    return copy;
}

void validateKVCacheCapacity(std::int64_t currentPosition, std::int64_t additionalPositions) {
    // The position is checked first, so the subtraction cannot overflow, and comparing with the
    // room left avoids adding two large numbers. At position 500, 12 more fit and 13 are refused.
    if (currentPosition >= 0 && currentPosition <= capacity && additionalPositions >= 0 &&
        additionalPositions <= capacity - currentPosition)
        return;
    throw PocketTTSError::processingFailed("PocketTTS KV cache capacity exceeded: position " +
                                           std::to_string(currentPosition) + ", requested " +
                                           std::to_string(additionalPositions) +
                                           " additional position(s), capacity " + std::to_string(capacity));
}

// The layers advance together, so one number describes the whole cache. Each counter is validated,
// not just the first, and a single differing layer is refused because its rows would no longer
// line up with the others.
int kvCachePosition(const KVCacheState& state) {
    if (state.positions.empty())
        throw PocketTTSError::processingFailed("PocketTTS KV cache state has no position counters");
    const std::int64_t first = counterPosition(state.positions.front());
    for (std::size_t i = 1; i < state.positions.size(); ++i)
        if (counterPosition(state.positions[i]) != first)
            throw PocketTTSError::processingFailed("PocketTTS KV cache layer positions are inconsistent");
    return static_cast<int>(first);
}

Array createConditioningToken(std::span<const float> flat, std::size_t offset, int dim) {
    const auto width = static_cast<std::size_t>(std::max(dim, 0));
    // The offset is compared first because the subtraction is unsigned: an offset past the end
    // would wrap to a huge remainder and pass.
    if (offset > flat.size() || flat.size() - offset < width)
        throw PocketTTSError::processingFailed("PocketTTS conditioning row lies outside its values");
    auto token =
        MLMultiArray::create({1, 1, static_cast<std::int64_t>(width)}, MLMultiArrayDataType::float32);
    // Skipped at width 0, where `flat` may have no storage and memcpy must not be given a null
    // pointer.
    if (width > 0) std::memcpy(token->data<float>(), flat.data() + offset, width * sizeof(float));
    return token;
}

void addCacheInputs(ModelInputs& inputs, const KVCacheState& state, int layers) {
    // Checked before the first insertion, so a state that is too small leaves `inputs` unchanged.
    requireLayers(state, layers);
    for (int i = 0; i < layers; ++i) {
        const auto k = static_cast<std::size_t>(i);
        const std::string index = std::to_string(i);
        // The state's layout picks the input names here, whereas extractCacheOutputs follows the
        // layer keys. Both must describe the same model.
        if (state.vCaches) {
            inputs["k_cache" + index] = MLFeatureValue(state.caches[k]);
            inputs["v_cache" + index] = MLFeatureValue((*state.vCaches)[k]);
        } else {
            inputs["cache" + index] = MLFeatureValue(state.caches[k]);
        }
        inputs["position" + index] = MLFeatureValue(state.positions[k]);
    }
}

void extractCacheOutputs(const MLFeatureProvider& outputs, KVCacheState& state,
                         const PocketTtsLayerKeys& layerKeys, std::string_view modelLabel) {
    const std::size_t layers = layerKeys.cacheKeys.size();
    for (std::size_t j = 0; j < layers; ++j) {
        Array cache = requiredOutput(outputs, layerKeys.cacheKeys[j], modelLabel, " cache output: ");
        // The two arms differ in type, so the result is a temporary string, which the const
        // reference keeps alive until the end of the iteration. The bounds test keeps a shorter
        // key list from being indexed past its end.
        const std::string& positionName = j < layerKeys.positionKeys.size() ? layerKeys.positionKeys[j] : "";
        Array position = requiredOutput(outputs, positionName, modelLabel, " position output: ");
        // Both outputs are in hand before either is stored, so a layer without its position output
        // keeps its old cache. Growing the lists lets a state with fewer layers be filled from the
        // outputs.
        if (state.caches.size() <= j) state.caches.resize(j + 1);
        if (state.positions.size() <= j) state.positions.resize(j + 1);
        state.caches[j] = std::move(cache);
        state.positions[j] = std::move(position);
        // The keys decide whether a v-cache output is required, the state whether it is kept: for
        // a state without vCaches the output must still exist but is dropped.
        if (layerKeys.vCacheKeys) {
            const std::string& name = j < layerKeys.vCacheKeys->size() ? (*layerKeys.vCacheKeys)[j] : "";
            Array values = requiredOutput(outputs, name, modelLabel, " v-cache output: ");
            if (state.vCaches) {
                if (state.vCaches->size() <= j) state.vCaches->resize(j + 1);
                (*state.vCaches)[j] = std::move(values);
            }
        }
    }
}

void runCondPrefill(std::span<const float> flatConditioning, int tokenCount, KVCacheState& state,
                    const platform::coreml::MLModel& model, const PocketTtsLayerKeys& layerKeys) {
    if (tokenCount < 1) return;
    // Checks the whole count before the first call, so rows that cannot all fit are refused with
    // the state untouched rather than after some batches.
    validateKVCacheCapacity(kvCachePosition(state), tokenCount);
    const auto layers = static_cast<int>(layerKeys.cacheKeys.size());
    for (int offset = 0; offset < tokenCount;) {
        // 300 rows go as 256 and then 44.
        const int n = std::min(tokenCount - offset, prefillRows);
        // A new array for each batch, always of full size. Rows from n on are not written, and
        // "valid_len" tells the model how many count.
        auto conditioning = MLMultiArray::create({1, prefillRows, rowWidth}, MLMultiArrayDataType::float32);
        const std::size_t start = static_cast<std::size_t>(offset) * rowWidth;
        // Copies no more than the source holds: when `tokenCount` promises more rows than there
        // are values, the rest of the array is left as created instead of being read past the end.
        if (start < flatConditioning.size()) {
            const std::size_t count =
                std::min(static_cast<std::size_t>(n) * rowWidth, flatConditioning.size() - start);
            std::memcpy(conditioning->data<float>(), flatConditioning.data() + start, count * sizeof(float));
        }
        ModelInputs inputs{{"conditioning", MLFeatureValue(std::move(conditioning))},
                           {"valid_len", MLFeatureValue(counter(n))}};
        // Built anew each round, because the previous batch replaced the arrays in `state`. The
        // batches therefore depend on each other and cannot be reordered.
        addCacheInputs(inputs, state, layers);
        const auto outputs = model.prediction(MLDictionaryFeatureProvider(std::move(inputs)));
        extractCacheOutputs(*outputs, state, layerKeys, "cond_prefill");
        offset += n;
    }
}

FlowLMStepResult runFlowLMStep(const Array& sequence, const Array& bosEmb, KVCacheState& state,
                               const platform::coreml::MLModel& model, const PocketTtsLayerKeys& layerKeys) {
    validateKVCacheCapacity(kvCachePosition(state), 1);
    // Both names are optional and are dereferenced below, so they are checked before the
    // prediction is paid for.
    if (!layerKeys.transformerOut || !layerKeys.eosLogit)
        throw PocketTTSError::processingFailed("flowlm_step layer keys missing transformer/eos outputs");
    ModelInputs inputs{{"sequence", MLFeatureValue(sequence)}};
    // Here the layer keys stand for the layout: keys without v-cache names mean a joint model,
    // which takes the BOS embedding as an input of its own.
    if (!layerKeys.vCacheKeys) inputs["bos_emb"] = MLFeatureValue(bosEmb);
    addCacheInputs(inputs, state, static_cast<int>(layerKeys.cacheKeys.size()));
    const auto outputs = model.prediction(MLDictionaryFeatureProvider(std::move(inputs)));

    const auto transformer = outputs->featureValue(*layerKeys.transformerOut);
    if (!transformer || !transformer->multiArrayValue())
        throw PocketTTSError::processingFailed("Missing flowlm_step transformer output");
    const auto eos = outputs->featureValue(*layerKeys.eosLogit);
    if (!eos || !eos->multiArrayValue())
        throw PocketTTSError::processingFailed("Missing flowlm_step EOS logit");
    // Both outputs are checked for size before use: the logit is read at element 0 just below, and
    // the flow decoder reads 1024 transformer values.
    requireElements(*transformer->multiArrayValue(), rowWidth, "flowlm_step", *layerKeys.transformerOut);
    requireElements(*eos->multiArrayValue(), 1, "flowlm_step", *layerKeys.eosLogit);
    const auto eosLogit = static_cast<float>(eos->multiArrayValue()->value(0));
    // Comes last, so a missing or short transformer output or logit leaves the cache at the
    // previous frame.
    extractCacheOutputs(*outputs, state, layerKeys, "flowlm_step");
    return {transformer->multiArrayValue(), eosLogit};
}

void runCondStep(std::span<const float> flat, std::size_t offset, KVCacheState& state,
                 const platform::coreml::MLModel& model, const PocketTtsLayerKeys& layerKeys) {
    validateKVCacheCapacity(kvCachePosition(state), 1);
    // The row is cut out before the model runs, so an offset outside `flat` fails with the state
    // unchanged.
    ModelInputs inputs{{"conditioning", MLFeatureValue(createConditioningToken(flat, offset, rowWidth))}};
    addCacheInputs(inputs, state, static_cast<int>(layerKeys.cacheKeys.size()));
    const auto outputs = model.prediction(MLDictionaryFeatureProvider(std::move(inputs)));
    extractCacheOutputs(*outputs, state, layerKeys, "cond_step");
}

void requireFiniteVoice(const PocketTtsVoiceData& voiceData) {
    const auto finite = [](std::span<const float> values) {
        return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
    };
    // Follows the precedence of prefillVoice: when a snapshot exists the prompt rows are not used,
    // so they are not examined either.
    if (voiceData.cacheSnapshot) {
        if (const auto layer = voiceData.cacheSnapshot->firstNonFiniteLayer())
            throw PocketTTSError::processingFailed("PocketTTS voice cache of layer " +
                                                   std::to_string(*layer) + " holds a non-finite value");
        return;
    }
    const auto width = static_cast<std::size_t>(rowWidth);
    // Limits the check to values within the row count. With promptLength 2 and 5000 floats, the
    // first 2048 are examined and the rest ignored.
    const std::size_t read = std::min(voiceData.audioPrompt.size(),
                                      static_cast<std::size_t>(std::max(voiceData.promptLength, 0)) * width);
    const std::span<const float> rows(voiceData.audioPrompt.data(), read);
    // Goes row by row so that the error can name the row. The last one may be partial: 1500 floats
    // for 2 rows leave 476 in row 1.
    for (std::size_t start = 0; start < read; start += width)
        if (!finite(rows.subspan(start, std::min(width, read - start))))
            throw PocketTTSError::processingFailed(
                "PocketTTS voice prompt row " + std::to_string(start / width) + " holds a non-finite value");
}

KVCacheState prefillVoice(const PocketTtsVoiceData& voiceData,
                          const std::optional<std::vector<float>>& bosBeforeVoice,
                          const platform::coreml::MLModel& model, const PocketTtsLayerKeys& layerKeys,
                          const platform::coreml::MLModel& prefillModel,
                          const std::optional<PocketTtsLayerKeys>& prefillLayerKeys, bool useFastPrefill) {
    const auto layers = static_cast<int>(layerKeys.cacheKeys.size());
    // The layout comes from the step model's keys even when the batched model does the filling, so
    // the prefill model must use the same one.
    const bool splitKV = layerKeys.vCacheKeys.has_value();
    const bool batched = useFastPrefill && prefillLayerKeys.has_value();
    // The stored cache needs no model call and no BOS row, so it returns before those are checked.
    if (voiceData.cacheSnapshot) return kvCacheStateFromSnapshot(*voiceData.cacheSnapshot, layers, splitKV);
    KVCacheState state = emptyKVCacheState(layers, splitKV);
    const int prompt = voiceData.promptLength;
    // A voice without prompt rows gives an empty cache, and the BOS row is not demanded for it.
    if (prompt < 1) return state;
    if (!bosBeforeVoice)
        throw PocketTTSError::processingFailed(
            "PocketTTS v1 cloned-voice prefill requires bos_before_voice constant. Re-download the "
            "language pack to get constants_bin/bos_before_voice.bin.");
    if (bosBeforeVoice->size() != static_cast<std::size_t>(rowWidth))
        throw PocketTTSError::processingFailed("bos_before_voice has " +
                                               std::to_string(bosBeforeVoice->size()) + " floats, expected " +
                                               std::to_string(rowWidth));
    const std::size_t promptValues = static_cast<std::size_t>(prompt) * rowWidth;
    // The rows are read as given; a voice shorter than its row count is refused, not over-read.
    if (voiceData.audioPrompt.size() < promptValues)
        throw PocketTTSError::processingFailed("PocketTTS voice prompt has " +
                                               std::to_string(voiceData.audioPrompt.size()) +
                                               " floats, expected " + std::to_string(promptValues));
    // Joins the BOS row and the prompt so they share batches: 125 prompt rows become 126 positions
    // in one call, where the other branch makes 126 calls. Both write the same rows in the same
    // order, BOS first.
    if (batched) {
        std::vector<float> flat;
        flat.reserve(static_cast<std::size_t>(rowWidth) + promptValues);
        flat.insert(flat.end(), bosBeforeVoice->begin(), bosBeforeVoice->end());
        flat.insert(flat.end(), voiceData.audioPrompt.begin(), voiceData.audioPrompt.begin() + promptValues);
        runCondPrefill(flat, prompt + 1, state, prefillModel, *prefillLayerKeys);
    } else {
        runCondStep(*bosBeforeVoice, 0, state, model, layerKeys);
        for (int r = 0; r < prompt; ++r)
            runCondStep(voiceData.audioPrompt, static_cast<std::size_t>(r) * rowWidth, state, model,
                        layerKeys);
    }
    return state;
}

void prefillText(std::span<const float> textEmbeddings, KVCacheState& state,
                 const platform::coreml::MLModel& model, const PocketTtsLayerKeys& layerKeys,
                 const platform::coreml::MLModel& prefillModel,
                 const std::optional<PocketTtsLayerKeys>& prefillLayerKeys, bool useFastPrefill) {
    // Integer division drops an incomplete last row: 2500 floats make 2 rows, and the remaining
    // 452 are not fed.
    const auto textRows = static_cast<int>(textEmbeddings.size() / rowWidth);
    if (textRows < 1) return;
    if (useFastPrefill && prefillLayerKeys) {
        runCondPrefill(textEmbeddings, textRows, state, prefillModel, *prefillLayerKeys);
        return;
    }
    // Capacity is checked at each step here, so a text that is too long fails only once the cache
    // is full, with the earlier rows already in `state`. The batched path refuses it before any
    // call.
    for (int r = 0; r < textRows; ++r)
        runCondStep(textEmbeddings, static_cast<std::size_t>(r) * rowWidth, state, model, layerKeys);
}

KVCacheState prefillKVCache(const PocketTtsVoiceData& voiceData, std::span<const float> textEmbeddings,
                            const std::optional<std::vector<float>>& bosBeforeVoice,
                            const platform::coreml::MLModel& model, const PocketTtsLayerKeys& layerKeys,
                            const platform::coreml::MLModel& prefillModel,
                            const std::optional<PocketTtsLayerKeys>& prefillLayerKeys, bool useFastPrefill) {
    // The voice must go in first: prefillVoice starts a new cache, and the text rows are appended
    // behind whatever position it reached.
    KVCacheState state = prefillVoice(voiceData, bosBeforeVoice, model, layerKeys, prefillModel,
                                      prefillLayerKeys, useFastPrefill);
    prefillText(textEmbeddings, state, model, layerKeys, prefillModel, prefillLayerKeys, useFastPrefill);
    // Reading the position for the log also validates the result: missing, invalid or disagreeing
    // counters throw here, before the state reaches the caller.
    logger().info("KV cache prefilled to position " + std::to_string(kvCachePosition(state)));
    return state;
}

}  // namespace aurelon::PocketTtsSynthesizer
