// The Canary recogniser's own work around its model predictions.
//   BM_DecoderStepWork/{fp32,fp16}: one greedy step outside the two predictions: the hidden row of the last
//     position copied out of a [1, 128, 1024] decoder output, the argmax over 16,384 logits, and the
//     input updates. Target: under 30 us.
//   BM_WindowOutsidePredictions: one 15 s window decoded by the manager with scripted models of a real
//     recogniser's order of cost (a filterbank front end, a strided encoder with two full-width layers, a
//     decoder layer with attention to the encoder frames over all 128 positions, a 16,384-wide projection;
//     40 tokens), against the same predictions run bare, alternating; the median share of the thread's
//     processor time ("outsidePercent", a difference of two runs, noisy on a shared machine), and the
//     manager's own steps of a window timed on their own against the predictions ("ownWorkPercent").
//     Target: under 5%.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <ctime>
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

// Processor seconds of the calling thread spent in `body`. The model runtime computes on the calling
// thread, and on a shared machine the wall time of a run mostly measures the waits for a processor.
template <class F>
double threadSeconds(F&& body) {
    const auto now = [] {
        timespec time{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &time);
        return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) * 1e-9;
    };
    const double start = now();
    body();
    return now() - start;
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

    // The same predictions with inputs made once from the window's own arrays: what the window costs
    // without the manager's own work.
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
    const auto encoded = models.encoder->prediction(encoderInputs);
    const auto encoderOutput = encoded->featureValue("encoder")->multiArrayValue();
    const auto context = aurelon::CanaryDecoding::makeDecoderContext(*encoderOutput, 188);
    const std::size_t steps = script.rows[48].size() + 1;  // the last step chooses the end token
    auto inputIds = array({1, 128}, MLMultiArrayDataType::int32);
    auto decoderMask = array({1, 128}, MLMultiArrayDataType::float32);
    const auto prompt = manager.prompt();
    std::copy(prompt.begin(), prompt.end(), inputIds->data<std::int32_t>());
    for (std::size_t k = 0; k < prompt.size() + steps; ++k) decoderMask->data<float>()[k] = 1.0f;
    const MLDictionaryFeatureProvider decoderInputs(
        {{"input_ids", MLFeatureValue(inputIds)},
         {"decoder_mask", MLFeatureValue(decoderMask)},
         {"encoder_embeddings", MLFeatureValue(context.embeddings)},
         {"encoder_mask", MLFeatureValue(context.mask)}});
    auto hidden = array({1, 1024}, MLMultiArrayDataType::float32);
    const MLDictionaryFeatureProvider projectionInputs({{"hidden", MLFeatureValue(hidden)}});
    const auto bare = [&] {
        benchmark::DoNotOptimize(models.preprocessor->prediction(preprocessorInputs).get());
        benchmark::DoNotOptimize(models.encoder->prediction(encoderInputs).get());
        for (std::size_t s = 0; s < steps; ++s) {
            benchmark::DoNotOptimize(models.decoder->prediction(decoderInputs).get());
            benchmark::DoNotOptimize(models.projection->prediction(projectionInputs).get());
        }
    };
    // The manager's own work of a window on its own: the padded signal, the decoder context, and every
    // step's row copy, argmax and input updates.
    const auto decoded = models.decoder->prediction(decoderInputs);
    const auto states = decoded->featureValue("decoder")->multiArrayValue();
    const auto logits =
        models.projection->prediction(projectionInputs)->featureValue("logits")->multiArrayValue();
    const auto ownWork = [&] {
        auto padded = array({1, 240000}, MLMultiArrayDataType::float32);
        std::copy(audio.begin(), audio.end(), padded->data<float>());
        benchmark::DoNotOptimize(
            aurelon::CanaryDecoding::makeDecoderContext(*encoderOutput, 188).embeddings.get());
        for (std::size_t s = 0; s < steps; ++s) {
            const auto position = static_cast<std::int64_t>(prompt.size() + s);
            aurelon::CanaryDecoding::copyHiddenRow(*states, position - 1, *hidden);
            const std::int64_t next = aurelon::CanaryDecoding::argmax(*logits);
            inputIds->data<std::int32_t>()[position] = static_cast<std::int32_t>(next);
            decoderMask->data<float>()[position] = 1.0f;
        }
        benchmark::ClobberMemory();
    };

    std::vector<double> shares, ownShares;
    std::size_t tokens = 0;
    double predictions = 0;
    bool managerFirst = true;
    for (auto _ : state) {
        // Alternating which runs first, so a drift of the machine's speed cancels out.
        double managed = 0, alone = 0;
        if (managerFirst) managed = threadSeconds([&] { tokens = manager.tokenIds(audio).size(); });
        state.PauseTiming();
        alone = threadSeconds(bare);
        const double own = threadSeconds(ownWork);
        state.ResumeTiming();
        if (!managerFirst) managed = threadSeconds([&] { tokens = manager.tokenIds(audio).size(); });
        managerFirst = !managerFirst;
        predictions += alone;
        shares.push_back((managed - alone) / managed);
        ownShares.push_back(own / (alone + own));
    }
    if (tokens != script.rows[48].size())
        state.SkipWithError("the window decoded the wrong number of tokens");
    state.counters["outsidePercent"] = 100.0 * median(shares);
    state.counters["ownWorkPercent"] = 100.0 * median(ownShares);
    state.counters["predictionsSeconds"] = predictions / static_cast<double>(state.iterations());
}
BENCHMARK(BM_WindowOutsidePredictions)->Unit(benchmark::kMillisecond)->Iterations(9)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
