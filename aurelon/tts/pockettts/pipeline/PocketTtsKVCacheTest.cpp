/*
 * Exercises the KV cache functions twice over: on hand-built states and snapshots, then on small
 * conditioner and step models written to a temporary directory. Nearly everything runs in both
 * layouts, the joint one with keys and values in one array per layer and the split one with values
 * in `vCaches`. Input rows carry their own row number in their elements, and the models store a
 * row as the key and its negative as the value, so one element read back tells which row landed in
 * a slot. Refusals go through `failure`, which turns the error into text that is compared in full.
 */
#include "aurelon/tts/pockettts/pipeline/PocketTtsKVCache.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "aurelon/tts/pockettts/PocketTTSError.h"
#include "aurelon/tts/pockettts/assets/PocketTtsVoiceData.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsFlow.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsLayerKeys.h"
#include "platform/coreml/MLModel.h"
#include "testing/TemporaryDirectory.h"
#include "testing/hub/HubTestSupport.h"
#include "testing/pockettts/PocketTtsPack.h"

namespace aurelon::PocketTtsSynthesizer {
namespace {

namespace fs = std::filesystem;
namespace tp = testing::pockettts;
using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLModel;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;
using Kind = PocketTtsLayerKeys::ModelKind;

// A joint cache is shaped {2, 1, 512, 16, 64}: index 0 of the first axis is the keys, 512 * 16 *
// 64 = 524,288 elements, and index 1 the values. The helpers below address it as one flat
// row-major run.
constexpr std::int64_t valueHalf = 512 * 1024;  // where a joint cache's values start

// Returns the error's text, or "succeeded" if nothing was thrown, so one string comparison covers
// both outcomes. Only PocketTTSError is caught; another exception type escapes and fails the test.
// The kind check is non-fatal, so the text is still returned and compared.
std::string failure(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const PocketTTSError& error) {
        EXPECT_EQ(error.kind(), PocketTTSError::Kind::processingFailed);
        return error.text();
    }
    return "succeeded";
}

std::shared_ptr<MLMultiArray> counterOf(float value) {
    auto array = MLMultiArray::create({1}, MLMultiArrayDataType::float32);
    array->data<float>()[0] = value;
    return array;
}

// Puts a new counter array in each layer instead of writing into the old one, so a state that
// shares the old arrays keeps its position.
void setPosition(KVCacheState& state, float value) {
    for (auto& position : state.positions) position = counterOf(value);
}

// `rows` rows of 1024 values, row r holding r + first everywhere.
std::vector<float> rowsFrom(int first, int rows) {
    std::vector<float> flat(static_cast<std::size_t>(rows) * 1024);
    // Integer division turns the flat index into a row number: with `first` 101, elements 0 to
    // 1023 hold 101 and elements 1024 to 2047 hold 102.
    for (std::size_t k = 0; k < flat.size(); ++k)
        flat[k] = static_cast<float>(first + static_cast<int>(k / 1024));
    return flat;
}

// A layer's key and value at cache position `slot`, element `d` of the row.
float keyAt(const KVCacheState& state, int layer, int slot, int d = 0) {
    // One slot takes 16 * 64 = 1024 elements. The same formula serves both layouts, because keys
    // start at element 0 of the array in each.
    return static_cast<float>(state.caches[static_cast<std::size_t>(layer)]->value(slot * 1024 + d));
}
float valueAt(const KVCacheState& state, int layer, int slot, int d = 0) {
    // Whether `vCaches` is set decides the layout. For slot 1, element 1023, a split cache is read
    // at 2047 of its own value array, a joint one at 524,288 + 2047 = 526,335.
    if (state.vCaches)
        return static_cast<float>((*state.vCaches)[static_cast<std::size_t>(layer)]->value(slot * 1024 + d));
    return static_cast<float>(
        state.caches[static_cast<std::size_t>(layer)]->value(valueHalf + slot * 1024 + d));
}

TEST(PocketTtsKVCacheTest, CapacityAndPositionChecks) {
    struct Capacity {
        std::int64_t position, more;
        bool fits;
    };
    // The limit is inclusive: 511 + 1 and 512 + 0 fit, 512 + 1 does not. Position 513 is refused
    // even with nothing requested, and a negative number is refused on either side, although 3 +
    // -1 would stay below the capacity.
    for (const Capacity c : {Capacity{511, 1, true},
                             {512, 0, true},
                             {0, 512, true},
                             {512, 1, false},
                             {0, 513, false},
                             {-1, 0, false},
                             {3, -1, false},
                             {513, 0, false}}) {
        const std::string text = failure([&] { validateKVCacheCapacity(c.position, c.more); });
        EXPECT_EQ(text, c.fits ? "succeeded"
                               : "PocketTTS KV cache capacity exceeded: position " +
                                     std::to_string(c.position) + ", requested " + std::to_string(c.more) +
                                     " additional position(s), capacity 512")
            << c.position << " + " << c.more;
    }

    KVCacheState state = emptyKVCacheState(3, false);
    EXPECT_EQ(kvCachePosition(state), 0);
    // The counter is a float and is cut, not rounded: 37.9 reads as 37.
    setPosition(state, 37.9f);
    EXPECT_EQ(kvCachePosition(state), 37);
    // One layer of three that disagrees is enough to be refused; the other two still read as 37.
    state.positions[2] = counterOf(38);
    EXPECT_EQ(failure([&] { kvCachePosition(state); }),
              "PocketTTS KV cache layer positions are inconsistent");
    // All layers get the same bad value, so the expected message is about the counter itself and
    // not about layers that differ. NaN needs its own case because ordinary range comparisons with
    // it are false. 513 is the first whole number past the capacity; 512 is still valid and means
    // a full cache.
    for (const float bad :
         {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), -1.0f, 513.0f}) {
        setPosition(state, bad);
        EXPECT_EQ(failure([&] { kvCachePosition(state); }), "PocketTTS KV cache position counter is invalid")
            << bad;
    }
    state.positions.clear();
    EXPECT_EQ(failure([&] { kvCachePosition(state); }), "PocketTTS KV cache state has no position counters");
}

TEST(PocketTtsKVCacheTest, EmptyStatesAndSnapshotsHaveTheLayoutsShapes) {
    // The joint shape has a leading axis of 2 for key and value. The split shape drops that axis
    // and keeps two arrays per layer instead.
    const KVCacheState joint = emptyKVCacheState(2, false);
    EXPECT_FALSE(joint.vCaches);
    EXPECT_EQ(joint.caches[1]->shape(), (std::vector<std::int64_t>{2, 1, 512, 16, 64}));
    const KVCacheState split = emptyKVCacheState(2, true);
    ASSERT_TRUE(split.vCaches);
    EXPECT_EQ((*split.vCaches)[1]->shape(), (std::vector<std::int64_t>{1, 512, 16, 64}));
    EXPECT_EQ(split.caches[0]->shape(), (std::vector<std::int64_t>{1, 512, 16, 64}));

    // Two positions per layer: keys 1, 2 (+ 10 per layer) then values -1, -2.
    PocketTtsVoiceCacheSnapshot snapshot;
    // A snapshot layer is one flat run, first the key rows and then the value rows, so two
    // positions take 2 * 2 * 1024 = 4096 floats.
    snapshot.cacheSeqLen = 2;
    for (int layer = 0; layer < 2; ++layer) {
        std::vector<float> cache = rowsFrom(1 + 10 * layer, 2);
        for (const float key : rowsFrom(1 + 10 * layer, 2)) cache.push_back(-key);
        snapshot.layers.push_back({cache, 5 + layer});
    }
    // The loop leaves layer 1 at offset 6. The offsets become the position counters, and
    // `kvCachePosition` refuses layers that disagree, so both are brought to 5.
    snapshot.layers[1].offset = 5;
    for (const bool splitKV : {false, true}) {
        SCOPED_TRACE(splitKV);
        // The snapshot's values begin at float 2048, right behind its two key rows, while a cache
        // keeps them in a separate half or array. Keys and values therefore have to be placed
        // separately, which the reads below check at both ends of the rows.
        const KVCacheState state = kvCacheStateFromSnapshot(snapshot, 2, splitKV);
        EXPECT_EQ(state.vCaches.has_value(), splitKV);
        // The position comes from the stored offset, 5, and not from the number of stored rows, 2.
        EXPECT_EQ(kvCachePosition(state), 5);
        EXPECT_EQ(keyAt(state, 1, 0, 3), 11);
        EXPECT_EQ(keyAt(state, 1, 1, 1023), 12);
        // Slot 2 is the first one without a stored row and stays zero; slot 511 below is the last
        // of the cache.
        EXPECT_EQ(keyAt(state, 1, 2), 0);
        EXPECT_EQ(valueAt(state, 1, 0, 3), -11);
        EXPECT_EQ(valueAt(state, 0, 1, 1023), -2);
        EXPECT_EQ(valueAt(state, 0, 511, 1023), 0);
    }
    // The joint layout puts the values at element 524,288.
    EXPECT_EQ(kvCacheStateFromSnapshot(snapshot, 2, false).caches[0]->value(524288), -1.0);

    // No stored positions: zero caches whose counters hold the offsets.
    PocketTtsVoiceCacheSnapshot none{{{{}, 4}, {{}, 4}}, 0};
    const KVCacheState zero = kvCacheStateFromSnapshot(none, 2, false);
    EXPECT_EQ(kvCachePosition(zero), 4);
    EXPECT_EQ(keyAt(zero, 0, 0), 0);
    EXPECT_EQ(valueAt(zero, 1, 0), 0);

    EXPECT_EQ(failure([&] { kvCacheStateFromSnapshot(snapshot, 3, false); }),
              "voice snapshot layer count 2 != model layer count 3");
    // The layers still hold two rows each, so a length of 513 is wrong in two ways. The expected
    // message shows that capacity is checked before the float count.
    PocketTtsVoiceCacheSnapshot longer = snapshot;
    longer.cacheSeqLen = 513;
    EXPECT_EQ(failure([&] { kvCacheStateFromSnapshot(longer, 2, false); }),
              "voice snapshot seqLen 513 exceeds model capacity 512");
    // One float short of 4096 must be refused. The message counts layers from zero, so the second
    // layer is "layer 1".
    PocketTtsVoiceCacheSnapshot shortLayer = snapshot;
    shortLayer.layers[1].cache.pop_back();
    EXPECT_EQ(failure([&] { kvCacheStateFromSnapshot(shortLayer, 2, true); }),
              "voice snapshot layer 1 has 4095 floats, expected 4096");
}

TEST(PocketTtsKVCacheTest, ACloneIsDeepAndKeepsDataTypes) {
    KVCacheState state = emptyKVCacheState(2, true);
    // One marked element in a key array and one in a value array, in different layers, show that
    // both lists are copied.
    state.caches[0]->setValue(7, 3.5);
    (*state.vCaches)[1]->setValue(9, -2.0);
    // A counter with four float16 elements is unlike the usual single float32, so a clone that
    // rebuilt counters in the standard form would lose the type and element 3.
    auto half = MLMultiArray::create({4}, MLMultiArrayDataType::float16);
    half->setValue(3, 0.25);
    state.positions[1] = half;
    const KVCacheState copy = cloneKVCacheState(state);
    ASSERT_TRUE(copy.vCaches);
    EXPECT_NE(copy.caches[0], state.caches[0]);
    // Overwriting the originals after the clone is what proves the depth: a copy that shared its
    // storage would now read 0.
    state.caches[0]->setValue(7, 0.0);
    (*state.vCaches)[1]->setValue(9, 0.0);
    half->setValue(3, 0.0);
    EXPECT_EQ(copy.caches[0]->value(7), 3.5);
    EXPECT_EQ((*copy.vCaches)[1]->value(9), -2.0);
    EXPECT_EQ(copy.positions[1]->dataType(), MLMultiArrayDataType::float16);
    EXPECT_EQ(copy.positions[1]->value(3), 0.25);
    EXPECT_FALSE(cloneKVCacheState(emptyKVCacheState(1, false)).vCaches);
}

TEST(PocketTtsKVCacheTest, AMissingOutputIsNamedCacheFirst) {
    PocketTtsLayerKeys keys = PocketTtsLayerKeys::aneKeys(2, Kind::conditioner);
    KVCacheState state = emptyKVCacheState(2, true);
    // The stand-alone array has shape {1}, unlike any cache, so the checks at the end can tell a
    // replaced array from an original one.
    const auto array = [] { return MLFeatureValue(counterOf(1)); };
    // The three calls supply more outputs each time and so fix the reading order within a layer:
    // key cache, then position, then value cache. The label passed in, such as "cond_step", only
    // serves the message.
    EXPECT_EQ(failure([&] { extractCacheOutputs(MLDictionaryFeatureProvider(), state, keys, "cond_step"); }),
              "Missing cond_step cache output: new_k_cache0");
    EXPECT_EQ(failure([&] {
                  extractCacheOutputs(MLDictionaryFeatureProvider({{"new_k_cache0", array()}}), state, keys,
                                      "flowlm_step");
              }),
              "Missing flowlm_step position output: new_position0");
    // Despite its name, the map holds all of layer 0 and two of layer 1's three outputs, so the
    // first gap is `new_v_cache1`.
    const auto layer0 = std::map<std::string, MLFeatureValue>{{"new_k_cache0", array()},
                                                              {"new_position0", array()},
                                                              {"new_v_cache0", array()},
                                                              {"new_k_cache1", array()},
                                                              {"new_position1", array()}};
    EXPECT_EQ(failure([&] {
                  extractCacheOutputs(MLDictionaryFeatureProvider(layer0), state, keys, "cond_prefill");
              }),
              "Missing cond_prefill v-cache output: new_v_cache1");
    // The layer before the failing read holds its new arrays.
    EXPECT_EQ(state.caches[0]->shape(), (std::vector<std::int64_t>{1}));
    EXPECT_EQ((*state.vCaches)[0]->shape(), (std::vector<std::int64_t>{1}));
    // Layer 1's value array is still the original, since its read is the one that failed. A throw
    // does not undo the layers already taken over.
    EXPECT_EQ((*state.vCaches)[1]->shape(), (std::vector<std::int64_t>{1, 512, 16, 64}));
}

// Real one- and two-layer cache models of the pack writer, both layouts.
class PocketTtsKVCacheModelTest : public ::testing::Test {
protected:
    // The bundle name encodes the options, for example "cond012" for joint, prefill, two layers. A
    // variant asked for again in the same test is loaded from the bundle already written.
    std::shared_ptr<MLModel> conditioner(bool split, bool prefill, int layers = 1) {
        const fs::path bundle = tmp / ("cond" + std::to_string(split) + std::to_string(prefill) +
                                       std::to_string(layers) + ".mlmodelc");
        if (!fs::exists(bundle)) tp::writeConditioner(bundle, layers, split, prefill);
        return MLModel::load(bundle);
    }
    // Writes the bundle on every call without looking for an existing one, so a test that needs
    // several sets of options must give each its own name.
    std::shared_ptr<MLModel> step(const tp::StepModelOptions& options, const std::string& name) {
        const fs::path bundle = tmp / (name + ".mlmodelc");
        tp::writeFlowlmStep(bundle, 1, options);
        return MLModel::load(bundle);
    }
    // Split models get the fixed names: `discover` recognises caches by the joint shape alone and
    // would count none in a split model. The model argument is then not used.
    static PocketTtsLayerKeys keys(const MLModel& model, bool split, Kind kind, int layers = 1) {
        return split ? PocketTtsLayerKeys::aneKeys(layers, kind)
                     : PocketTtsLayerKeys::discover(model, kind, layers, "test");
    }

    testing::LogCapture logs;
    testing::TemporaryDirectory tmp{"pockettts-kv"};
};

TEST_F(PocketTtsKVCacheModelTest, BatchedPrefillSendsAtMost256RowsPerCall) {
    for (const bool split : {false, true}) {
        SCOPED_TRACE(split);
        const auto model = conditioner(split, true);
        const PocketTtsLayerKeys layerKeys = keys(*model, split, Kind::conditioner);
        KVCacheState state = emptyKVCacheState(1, split);
        // Holding the pointer makes a model call visible, because a call replaces the state's
        // arrays with its outputs. Equal pointers afterwards mean that no output was taken over.
        const auto before = state.caches[0];
        runCondPrefill({}, 0, state, *model, layerKeys);
        EXPECT_EQ(state.caches[0], before);  // no call

        // 300 rows: 256 at positions 0 ..< 256, then rows 256 ..< 300 at 256 ..< 300.
        const std::vector<float> flat = rowsFrom(1, 300);
        runCondPrefill(flat, 300, state, *model, layerKeys);
        // The second call carries only 44 rows, and the counter must advance by that number and
        // not by a full batch of 256.
        EXPECT_EQ(kvCachePosition(state), 300);
        // These slots are the first and last of each call. Slot 256 would hold the wrong row if
        // the second batch began one row early or late.
        for (const int slot : {0, 255, 256, 299}) {
            EXPECT_EQ(keyAt(state, 0, slot, 500), slot + 1) << slot;
            EXPECT_EQ(valueAt(state, 0, slot, 500), -(slot + 1)) << slot;
        }
        EXPECT_EQ(keyAt(state, 0, 300), 0);

        // 213 more rows do not fit: refused before any call.
        const auto filled = state.caches[0];
        // 300 + 213 = 513, one position too many. The 213 rows would fit in a single batch, so it
        // is the capacity that refuses them.
        EXPECT_EQ(failure([&] { runCondPrefill(rowsFrom(1, 213), 213, state, *model, layerKeys); }),
                  "PocketTTS KV cache capacity exceeded: position 300, requested 213 additional position(s), "
                  "capacity 512");
        EXPECT_EQ(state.caches[0], filled);
    }
}

TEST_F(PocketTtsKVCacheModelTest, FlowLMStepsFillOnePositionUpToTheCapacity) {
    for (const bool split : {false, true}) {
        SCOPED_TRACE(split);
        const auto model = step({.split = split, .eosLogits = {{511, 1.5f}}}, split ? "split" : "joint");
        const PocketTtsLayerKeys layerKeys = keys(*model, split, Kind::flowLM);
        KVCacheState state = emptyKVCacheState(1, split);
        // Starts at the last free slot, the one position where a single step still fits. The
        // model's EOS logit is set for this same position.
        setPosition(state, 511);
        std::vector<float> bos(32, 0.5f);
        const auto result =
            runFlowLMStep(createNaNSequence(), createBosEmbedding(bos), state, *model, layerKeys);
        EXPECT_EQ(result.eosLogit, 1.5f);
        // 512 is a valid counter value meaning "full"; the next step is refused because 512 + 1
        // exceeds the capacity.
        EXPECT_EQ(kvCachePosition(state), 512);
        // A joint model got bos_emb (its NaN start reads as minus it); a split one got no bos_emb.
        if (split)
            EXPECT_TRUE(std::isnan(keyAt(state, 0, 511, 7)));
        else
            EXPECT_EQ(keyAt(state, 0, 511, 7), -0.5f);
        EXPECT_EQ(result.transformerOut->count(), 1024);
        EXPECT_EQ(failure([&] {
                      runFlowLMStep(createNaNSequence(), createBosEmbedding(bos), state, *model, layerKeys);
                  }),
                  "PocketTTS KV cache capacity exceeded: position 512, requested 1 additional position(s), "
                  "capacity 512");
    }
}

TEST_F(PocketTtsKVCacheModelTest, FlowLMStepNamesWhatIsMissing) {
    const auto full = step({}, "full");
    const PocketTtsLayerKeys layerKeys = keys(*full, false, Kind::flowLM);
    const auto bos = createBosEmbedding(std::vector<float>(32, 0));
    KVCacheState state = emptyKVCacheState(1, false);
    // All runs share one state and are expected to fail. Only the model and the keys vary between
    // them.
    const auto run = [&](const MLModel& model, const PocketTtsLayerKeys& withKeys) {
        return failure([&] { runFlowLMStep(createNaNSequence(), bos, state, model, withKeys); });
    };
    PocketTtsLayerKeys noEos = layerKeys;
    // A missing key is noticed before the model is called, which is why the position is still 0
    // afterwards.
    noEos.eosLogit.reset();
    EXPECT_EQ(run(*full, noEos), "flowlm_step layer keys missing transformer/eos outputs");
    EXPECT_EQ(kvCachePosition(state), 0);  // nothing was called
    // The keys come from the full model on purpose. Running `discover` on a model without this
    // output would already throw, and the check inside the step would not be reached.
    EXPECT_EQ(run(*step({.transformerOutput = false}, "noTransformer"), layerKeys),
              "Missing flowlm_step transformer output");
    EXPECT_EQ(run(*step({.eosOutput = false}, "noEos"), layerKeys), "Missing flowlm_step EOS logit");
}

TEST_F(PocketTtsKVCacheModelTest, PrefillPutsTheVoiceBeforeTheTextOnBothPaths) {
    // Voice: the row before it (values -k) and two prompt rows (101, 102); text: three rows (1, 2, 3).
    PocketTtsVoiceData voice{rowsFrom(101, 2), 2, std::nullopt};
    std::vector<float> bosBeforeVoice(1024);
    // This row differs from element to element, so reading -9 at element 9 also shows that
    // elements keep their order within a row.
    for (int k = 0; k < 1024; ++k) bosBeforeVoice[static_cast<std::size_t>(k)] = -static_cast<float>(k);
    const std::vector<float> text = rowsFrom(1, 3);

    for (const bool split : {false, true}) {
        SCOPED_TRACE(split);
        const auto one = conditioner(split, false, 2);
        const auto batch = conditioner(split, true, 2);
        const PocketTtsLayerKeys stepKeys = keys(*one, split, Kind::conditioner, 2);
        const PocketTtsLayerKeys batchKeys = keys(*batch, split, Kind::conditioner, 2);
        logs.clear();
        // Without batch keys the prefill goes one row at a time, even though the last argument is
        // true. The batched run below differs only in its model and keys, and both must give the
        // same cache.
        const KVCacheState stepped =
            prefillKVCache(voice, text, bosBeforeVoice, *one, stepKeys, *one, std::nullopt, true);
        const KVCacheState batched =
            prefillKVCache(voice, text, bosBeforeVoice, *one, stepKeys, *batch, batchKeys, true);
        for (const KVCacheState* state : {&stepped, &batched}) {
            // 1 + 2 + 3 = 6 positions: slot 0 is the row before the voice, slots 1 and 2 are the
            // prompt rows 101 and 102, slots 3 to 5 the text. Slot 6 must still be empty.
            EXPECT_EQ(kvCachePosition(*state), 6);
            EXPECT_EQ(keyAt(*state, 1, 0, 9), -9);
            EXPECT_EQ(keyAt(*state, 1, 2, 9), 102);
            EXPECT_EQ(keyAt(*state, 0, 3, 9), 1);
            EXPECT_EQ(valueAt(*state, 1, 5, 9), -3);
            EXPECT_EQ(keyAt(*state, 0, 6, 9), 0);
        }
        EXPECT_EQ(logs.count("INFO PocketTtsSynthesizer: KV cache prefilled to position 6"), 2u);

        // Without prompt rows the row before the voice is not needed.
        const KVCacheState textOnly = prefillKVCache({{}, 0, std::nullopt}, text, std::nullopt, *one,
                                                     stepKeys, *batch, batchKeys, true);
        EXPECT_EQ(kvCachePosition(textOnly), 3);
        EXPECT_EQ(keyAt(textOnly, 0, 0), 1);
    }

    const auto one = conditioner(false, false, 2);
    const PocketTtsLayerKeys stepKeys = keys(*one, false, Kind::conditioner, 2);
    EXPECT_EQ(
        failure(
            [&] { prefillKVCache(voice, text, std::nullopt, *one, stepKeys, *one, std::nullopt, false); }),
        "PocketTTS v1 cloned-voice prefill requires bos_before_voice constant. Re-download the language "
        "pack to get constants_bin/bos_before_voice.bin.");
    // A row that is present but has the wrong length gets its own message, different from the one
    // for a missing row.
    EXPECT_EQ(failure([&] {
                  prefillKVCache(voice, text, std::vector<float>(1000), *one, stepKeys, *one, std::nullopt,
                                 false);
              }),
              "bos_before_voice has 1000 floats, expected 1024");

    // A stored voice starts from its snapshot; prompt rows and the row before the voice are not used.
    PocketTtsVoiceCacheSnapshot snapshot{{{rowsFrom(50, 4), 2}, {rowsFrom(60, 4), 2}}, 2};
    PocketTtsVoiceData stored{rowsFrom(101, 2), 2, snapshot};
    logs.clear();
    // The row before the voice is absent although the voice has prompt rows. That is accepted here
    // because the snapshot takes precedence, and the position stays at 2.
    const KVCacheState state =
        prefillKVCache(stored, {}, std::nullopt, *one, stepKeys, *one, std::nullopt, false);
    EXPECT_EQ(kvCachePosition(state), 2);
    EXPECT_EQ(keyAt(state, 1, 1), 61);
    EXPECT_EQ(valueAt(state, 1, 1), 63);
    EXPECT_TRUE(logs.contains("KV cache prefilled to position 2"));
}

TEST_F(PocketTtsKVCacheModelTest, AVoicePromptIsOneBatchedCallOrOneStepCallPerRow) {
    // 125 prompt rows behind the row before the voice: 126 positions either way. Both models are the
    // counting kind: slot 511 of layer 0's keys counts the calls, whichever model made them.
    const PocketTtsVoiceData voice{rowsFrom(101, 125), 125, std::nullopt};
    const std::vector<float> bosBeforeVoice(1024, -7.0f);
    // Both kinds are written with the counting option, the last argument. The count sits in slot
    // 511, far beyond the 126 slots filled here, so it cannot collide with a row.
    const auto counting = [&](bool prefill) {
        const fs::path bundle = tmp / (prefill ? "counting-prefill.mlmodelc" : "counting-step.mlmodelc");
        tp::writeConditioner(bundle, 1, false, prefill, true);
        return MLModel::load(bundle);
    };
    const auto one = counting(false);
    const auto batch = counting(true);
    const PocketTtsLayerKeys stepKeys = keys(*one, false, Kind::conditioner);
    const PocketTtsLayerKeys batchKeys = keys(*batch, false, Kind::conditioner);
    // The batched path needs both the flag and the layer keys. With either one absent, each of the
    // 126 rows takes its own step call; with both, the rows fit in one call of up to 256.
    const struct {
        const char* path;
        bool fast;
        std::optional<PocketTtsLayerKeys> prefillKeys;
        int calls;
    } cases[] = {
        {"no batched prefill", false, batchKeys, 126},
        {"batched prefill without its layer keys", true, std::nullopt, 126},
        {"batched prefill", true, batchKeys, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const KVCacheState state =
            prefillVoice(voice, bosBeforeVoice, *one, stepKeys, *batch, c.prefillKeys, c.fast);
        EXPECT_EQ(kvCachePosition(state), 126);
        EXPECT_EQ(keyAt(state, 0, 511), c.calls);
        EXPECT_EQ(keyAt(state, 0, 0, 9), -7);
        EXPECT_EQ(keyAt(state, 0, 1, 9), 101);
        // Slot 125 holds the last prompt row, 101 + 124 = 225, negated as a value. Slot 126 is the
        // first free one.
        EXPECT_EQ(valueAt(state, 0, 125, 9), -225);
        EXPECT_EQ(keyAt(state, 0, 126, 9), 0);
    }
}

}  // namespace
}  // namespace aurelon::PocketTtsSynthesizer
