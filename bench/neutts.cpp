// NeuTts's host work at real size on one core:
//  - top-k sampling (k 50) over 200,000 logits: one pass, under 300 µs;
//  - seeding the decode state from the prefill's key/value outputs (28 layers × 2 halves × 1,048,576
//    single-precision values): under 60 ms;
//  - one decode layer at the published width (4 key/value heads of 128 over 2,048 slots, hidden 1,024
//    assumed): the counters project 28 layers to tokens per second against the 50 codes per second
//    real time needs.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "aurelon/shared/SplitMix64.h"
#include "aurelon/tts/neutts/NeuTtsConstants.h"
#include "aurelon/tts/neutts/NeuTtsSynthesizer.h"
#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLModelDescription.h"
#include "platform/coreml/MLMultiArray.h"
#include "platform/coreml/MLState.h"
#include "testing/TemporaryDirectory.h"
#include "testing/neutts/NeuTtsModelSet.h"

namespace {

using platform::coreml::MLMultiArray;
using Type = platform::coreml::MLMultiArrayDataType;
using C = aurelon::NeuTtsConstants;

void BM_SampleTopK200000(benchmark::State& state) {
    std::vector<float> logits(200'000);
    aurelon::SplitMix64 fill{3};
    for (float& logit : logits) logit = fill.nextFloat() * 20.0f - 10.0f;
    aurelon::SplitMix64 rng{7};
    for (auto _ : state) {
        const auto token = aurelon::NeuTtsSynthesizer::sampleTopK(logits, C::topK, 1.0f, 5, rng);
        benchmark::DoNotOptimize(token);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(logits.size()));
}
BENCHMARK(BM_SampleTopK200000)->Unit(benchmark::kMicrosecond);

std::unique_ptr<platform::coreml::MLState> decodeState() {
    std::map<std::string, platform::coreml::MLFeatureDescription> descriptions;
    for (std::int64_t layer = 0; layer < C::layerCount; ++layer)
        for (const std::string half : {"kv_k_", "kv_v_"}) {
            platform::coreml::MLFeatureDescription description;
            description.name = half + std::to_string(layer);
            description.type = platform::coreml::MLFeatureType::state;
            description.stateConstraint = platform::coreml::MLStateConstraint{
                {1, C::kvHeads, C::maxContext, C::headDim}, Type::float16};
            descriptions.emplace(description.name, description);
        }
    return std::make_unique<platform::coreml::MLState>(descriptions);
}

std::shared_ptr<MLMultiArray> cacheOutput() {
    auto array = MLMultiArray::create({C::layerCount, C::kvHeads, C::maxContext, C::headDim}, Type::float32);
    float* values = array->data<float>();
    for (std::int64_t k = 0; k < array->count(); ++k)
        values[k] = static_cast<float>(k % 4093) * 0.001f - 2.0f;
    return array;
}

void BM_SeedState28Layers(benchmark::State& state) {
    const auto decode = decodeState();
    const auto keys = cacheOutput();
    const auto values = cacheOutput();
    const aurelon::NeuTtsSynthesizer::CacheLayout layout{C::layerCount, C::layerElements};
    for (auto _ : state) aurelon::NeuTtsSynthesizer::seedState(*decode, *keys, *values, layout);
    state.SetBytesProcessed(state.iterations() * 2 * C::layerCount * C::layerElements *
                            static_cast<std::int64_t>(sizeof(float)));
}
BENCHMARK(BM_SeedState28Layers)->Unit(benchmark::kMillisecond);

// Steps at cur_len 1,024 (half the cache in view).
void BM_RealSizeDecodeLayer(benchmark::State& state) {
    const testing::TemporaryDirectory tmp("neutts-layer");
    testing::neutts::writeRealSizeDecodeLayer(tmp / "Layer.mlmodelc");
    const auto model = platform::coreml::MLModel::load(tmp / "Layer.mlmodelc");
    const auto decodeState = model->makeState();
    const auto x = MLMultiArray::create({1, 1, 1024}, Type::float32);
    for (std::int64_t k = 0; k < 1024; ++k) x->data<float>()[k] = 0.01f * static_cast<float>(k % 7);
    const auto position = MLMultiArray::create({1}, Type::int32);
    position->data<std::int32_t>()[0] = 1024;
    const platform::coreml::MLDictionaryFeatureProvider input(
        {{"x", platform::coreml::MLFeatureValue::fromMultiArray(x)},
         {"cur_len", platform::coreml::MLFeatureValue::fromMultiArray(position)}});
    for (auto _ : state) benchmark::DoNotOptimize(model->prediction(input, *decodeState));
    state.counters["layersPerSecond"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    // 28 layers a token; real time needs 50 tokens a second.
    state.counters["projectedTokensPerSecond"] =
        benchmark::Counter(static_cast<double>(state.iterations()) / static_cast<double>(C::layerCount),
                           benchmark::Counter::kIsRate);
    state.counters["realTimeNeed"] = 50;
}
BENCHMARK(BM_RealSizeDecodeLayer)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
