// The Canary recogniser's own work around its model predictions.
//   BM_DecoderStepWork/{fp32,fp16}: one greedy step outside the two predictions: the hidden row of the last
//     position copied out of a [1, 128, 1024] decoder output, the argmax over 16,384 logits, and the
//     input updates. Target: under 30 us.
//   BM_WindowOutsidePredictions: one 15 s window decoded by the manager with scripted models of a real
//     recogniser's order of cost (a filterbank front end, a strided encoder with two full-width layers, a
//     decoder layer with attention to the encoder frames over all 128 positions, a 16,384-wide projection;
//     40 tokens), against the same predictions run bare, alternating; the median share. Target: under 5%.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <vector>

#include "aurelon/asr/canary/CanaryDecoding.h"
#include "aurelon/asr/canary/CanaryManager.h"
#include "platform/accelerate/Float16.h"
#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"
#include "testing/TemporaryDirectory.h"
#include "testing/canary/CanaryModelSet.h"

namespace {

using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;
namespace tc = ::testing::canary;

template <class F>
double timed(F&& body) {
    const auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2),
                     values.end());
    return values[values.size() / 2];
}

void BM_DecoderStepWork(benchmark::State& state) {
    const bool half = state.range(0) == 1;
    std::mt19937 generator(7);
    std::normal_distribution<float> normal(0.0f, 3.0f);
    auto logits = MLMultiArray::create({1, 16384},
                                       half ? MLMultiArrayDataType::float16 : MLMultiArrayDataType::float32);
    for (std::int64_t k = 0; k < 16384; ++k) logits->setValue(k, normal(generator));
    auto decoder = MLMultiArray::create({1, 128, 1024}, MLMultiArrayDataType::float32);
    for (std::int64_t k = 0; k < decoder->count(); k += 97) decoder->setValue(k, normal(generator));
    auto hidden = MLMultiArray::create({1, 1024}, MLMultiArrayDataType::float32);
    auto inputIds = MLMultiArray::create({1, 128}, MLMultiArrayDataType::int32);
    auto decoderMask = MLMultiArray::create({1, 128}, MLMultiArrayDataType::float32);
    std::int64_t position = 10;
    for (auto _ : state) {
        aurelon::CanaryDecoding::copyHiddenRow(*decoder, position - 1, *hidden);
        const std::int64_t next = aurelon::CanaryDecoding::argmax(*logits);
        inputIds->data<std::int32_t>()[position] = static_cast<std::int32_t>(next);
        decoderMask->data<float>()[position] = 1.0f;
        position = position == 127 ? 10 : position + 1;
        benchmark::DoNotOptimize(next);
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_DecoderStepWork)->Arg(0)->Arg(1)->ArgName("fp16")->Unit(benchmark::kMicrosecond);

void BM_WindowOutsidePredictions(benchmark::State& state) {
    ::testing::TemporaryDirectory tmp{"voxtil-bench-canary"};
    tc::Script script;
    for (std::int32_t id = 200; id < 240; ++id) script.rows[48].push_back(id);
    tc::writeModelSet(tmp / "set", script, {.realisticCost = true});
    const auto models = aurelon::CanaryModels::load(tmp / "set", aurelon::CanaryPrecision::int4);
    aurelon::CanaryManager manager(models,
                                   aurelon::CanaryConfig::makePrompt(aurelon::CanaryLanguage::english,
                                                                     aurelon::CanaryLanguage::english, true));
    const auto audio = tc::levelAudio({{240000, tc::level(48)}});

    // The same predictions with inputs made once: what the window costs without the manager's own work.
    const auto array = [](std::vector<std::int64_t> shape, MLMultiArrayDataType type) {
        return MLMultiArray::create(std::move(shape), type);
    };
    auto signal = array({1, 240000}, MLMultiArrayDataType::float32);
    std::copy(audio.begin(), audio.end(), signal->data<float>());
    auto audioLength = array({1}, MLMultiArrayDataType::int32);
    audioLength->data<std::int32_t>()[0] = 240000;
    const MLDictionaryFeatureProvider preprocessorInputs(
        {{"audio_signal", MLFeatureValue(signal)}, {"audio_length", MLFeatureValue(audioLength)}});
    const auto mel = models.preprocessor->prediction(preprocessorInputs);
    const MLDictionaryFeatureProvider encoderInputs(
        {{"features", *mel->featureValue("processed")},
         {"features_length", *mel->featureValue("processed_length")}});
    const MLDictionaryFeatureProvider decoderInputs(
        {{"input_ids", MLFeatureValue(array({1, 128}, MLMultiArrayDataType::int32))},
         {"decoder_mask", MLFeatureValue(array({1, 128}, MLMultiArrayDataType::float32))},
         {"encoder_embeddings", MLFeatureValue(array({1, 188, 1024}, MLMultiArrayDataType::float32))},
         {"encoder_mask", MLFeatureValue(array({1, 188}, MLMultiArrayDataType::float32))}});
    const MLDictionaryFeatureProvider projectionInputs(
        {{"hidden", MLFeatureValue(array({1, 1024}, MLMultiArrayDataType::float32))}});
    const std::size_t steps = script.rows[48].size() + 1;  // the last step chooses the end token
    const auto bare = [&] {
        benchmark::DoNotOptimize(models.preprocessor->prediction(preprocessorInputs).get());
        benchmark::DoNotOptimize(models.encoder->prediction(encoderInputs).get());
        for (std::size_t s = 0; s < steps; ++s) {
            benchmark::DoNotOptimize(models.decoder->prediction(decoderInputs).get());
            benchmark::DoNotOptimize(models.projection->prediction(projectionInputs).get());
        }
    };

    std::vector<double> shares;
    std::size_t tokens = 0;
    double predictions = 0;
    for (auto _ : state) {
        const double managed = timed([&] { tokens = manager.tokenIds(audio).size(); });
        state.PauseTiming();
        const double alone = timed(bare);
        predictions += alone;
        shares.push_back((managed - alone) / managed);
        state.ResumeTiming();
    }
    if (tokens != script.rows[48].size())
        state.SkipWithError("the window decoded the wrong number of tokens");
    state.counters["outsidePercent"] = 100.0 * median(shares);
    state.counters["predictionsSeconds"] = predictions / static_cast<double>(state.iterations());
}
BENCHMARK(BM_WindowOutsidePredictions)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
