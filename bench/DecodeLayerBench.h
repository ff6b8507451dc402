#pragma once

// One decode layer of a speech-token engine at its real width, stepped at a fixed position over its
// half-precision state: the time of one layer for one token (the time of a step through all copies
// over the copies), with counters projecting the whole stack to tokens per second against the 25 tokens per second real time needs. Each engine's benchmark
// names its widths; the layer is testing::neutts::writeRealSizeDecodeLayer, by default with weights
// spread like a trained layer's (so the runtime's accuracy rule decides on reduced-precision products
// as it would for the published weights) and attention computed on the half-precision state in place.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/accelerate/PackedGemm.h"
#include "platform/coreml/MLComputePlan.h"
#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"
#include "platform/coreml/MLState.h"
#include "testing/TemporaryDirectory.h"
#include "testing/neutts/NeuTtsModelSet.h"

namespace decodelayerbench {

struct Shape {
    std::int64_t hidden = 0;
    std::int64_t feedForward = 0;
    std::int64_t heads = 0;  // query heads, each with its own key and value head
    std::int64_t headDim = 0;
    std::int64_t slots = 0;     // positions of the state
    std::int64_t batch = 1;     // rows stepped together (guided decoding: 2)
    std::int64_t layers = 0;    // of the whole stack, for the projection
    std::int64_t position = 0;  // cur_len of every step
    // Trained-like weights by default: the pattern's rows sum to almost nothing, so the runtime's
    // accuracy probe keeps every product of the layer in full precision (see writeRealSizeDecodeLayer).
    testing::neutts::LayerWeights weights = testing::neutts::LayerWeights::trained;
    // Attention in half precision over the state where it lies (the in-place state target): its
    // products, mask and softmax spelled out, or the one fused op.
    testing::neutts::LayerAttention attention = testing::neutts::LayerAttention::products;
    // Copies of the layer (each its own weights and state) stepped in turn for every token. One copy
    // repeats over weights a large last-level cache may keep between steps; as many copies as the
    // stack has layers read them from memory, as the whole model does.
    std::int64_t copies = 1;
};

inline void run(benchmark::State& state, const Shape& shape) {
    using platform::coreml::MLFeatureValue;
    using platform::coreml::MLMultiArray;
    using Type = platform::coreml::MLMultiArrayDataType;
    const testing::TemporaryDirectory tmp("decode-layer");
    const auto bundle = [&](std::int64_t copy) { return tmp / ("Layer" + std::to_string(copy) + ".mlmodelc"); };
    std::vector<std::shared_ptr<platform::coreml::MLModel>> models;
    std::vector<std::shared_ptr<platform::coreml::MLState>> states;
    for (std::int64_t copy = 0; copy < std::max<std::int64_t>(shape.copies, 1); ++copy) {
        // Copies are files of their own, so the runtime shares none of their weights.
        if (copy == 0) {
            testing::neutts::writeRealSizeDecodeLayer(bundle(copy), shape.hidden, shape.feedForward,
                                                      shape.heads, shape.headDim, shape.heads, shape.slots,
                                                      shape.batch, shape.weights, shape.attention);
        } else {
            std::filesystem::copy(bundle(0), bundle(copy), std::filesystem::copy_options::recursive);
        }
        models.push_back(platform::coreml::MLModel::load(bundle(copy)));
        states.push_back(models.back()->makeState());
        // The loaded layer holds its weights packed: only the first bundle is read again (below).
        if (copy > 0) std::filesystem::remove_all(bundle(copy));
    }
    const auto x = MLMultiArray::create({shape.batch, 1, shape.hidden}, Type::float32);
    for (std::int64_t k = 0; k < x->count(); ++k) x->data<float>()[k] = 0.01f * static_cast<float>(k % 7);
    const auto position = MLMultiArray::create({1}, Type::int32);
    position->data<std::int32_t>()[0] = static_cast<std::int32_t>(shape.position);
    const platform::coreml::MLDictionaryFeatureProvider input(
        {{"x", MLFeatureValue::fromMultiArray(x)}, {"cur_len", MLFeatureValue::fromMultiArray(position)}});
    for (auto _ : state)
        for (std::size_t copy = 0; copy < models.size(); ++copy)
            benchmark::DoNotOptimize(models[copy]->prediction(input, *states[copy]));
    // The number formats the runtime chose for the layer's seven products (its accuracy rule decides
    // under the default, automatic mode).
    using Precision = platform::accelerate::PackedMatrix::Precision;
    const auto plan = platform::coreml::MLComputePlan::load(bundle(0), {});
    std::map<Precision, int> formats;
    if (plan->program())
        for (const auto& [name, function] : plan->program()->functions)
            for (const auto& operation : function.block.operations)
                if (const auto precision = plan->productPrecision(operation)) ++formats[*precision];
    state.counters["bfloat16Products"] = formats[Precision::bfloat16];
    state.counters["int8Products"] = formats[Precision::int8];
    state.counters["fullPrecisionProducts"] = formats[Precision::float32] + formats[Precision::float16];
    const auto steps = static_cast<double>(state.iterations()) * static_cast<double>(models.size());
    state.counters["layersPerSecond"] = benchmark::Counter(steps, benchmark::Counter::kIsRate);
    state.counters["projectedTokensPerSecond"] =
        benchmark::Counter(steps / static_cast<double>(shape.layers), benchmark::Counter::kIsRate);
    state.counters["realTimeNeed"] = 25;
}

}  // namespace decodelayerbench
