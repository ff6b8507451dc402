// The Nemotron 3.5 Transcribe Lite recogniser's own work around its model predictions.
//   BM_GreedyWords: greedy CTC collapse and word assembly over 90,000 steps (an hour of 40 ms steps)
//     against the 23,862-piece vocabulary. Target: under 5 ms.
//   BM_NormalizeTenMinutes: per-band normalisation of 10 min of frame-major mel into the band-major mel.
//   BM_TenMinutesOutsidePredictions/<layers>/<fp16>: transcribe(audio:) on 10 min with scripted models
//     of a real recogniser's cost: an encoder of a strided projection and <layers> full-width (1,280)
//     layers over each window's 600 frames (366: the matrix work of a 0.6 B-parameter encoder, about
//     0.72 Tflop per 48 s window; 12: a light encoder, where the recogniser's own share shows most), a
//     CTC head of two full-width layers and a 4,096-class projection; <fp16> 1 gives fp16 states.
//     Wall time of the call against the wall time the calling thread spends in the predictions and in
//     each of the recogniser's own steps (the manager's step counters): "outsidePercent" is the share
//     outside the predictions (target: under 5%), the other counters each step's share.
//   BM_HourMemory: the peak heap growth of transcribe(audio:) on 1 h above the input and the loaded
//     models, with light scripted models (the growth is the recogniser's, not the models'). Target:
//     under 600 MB (states 230 MB, one band-major mel 184 MB). Model input and output arrays (a few
//     MB per window) are not on the counted heap.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <vector>

#include "HeapCounter.h"
#include "aurelon/asr/nemotron_transcribe_lite/NemotronTranscribeLiteManager.h"
#include "aurelon/shared/AudioMelSpectrogram.h"
#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"
#include "testing/TemporaryDirectory.h"
#include "testing/nemotron_lite/NemotronLiteModelSet.h"

namespace {

using aurelon::NemotronTranscribeLiteManager;
using aurelon::NemotronTranscribeLiteModels;
using platform::coreml::MLComputeUnits;
using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;
namespace tl = ::testing::nemotron_lite;

std::vector<float> speech(std::size_t count) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) {
        const float t = static_cast<float>(i);
        samples[i] = 0.3f * std::sin(0.05f * t) * (1.0f + 0.5f * std::sin(t / 8000.0f));
    }
    return samples;
}

void BM_GreedyWords(benchmark::State& state) {
    const auto vocabulary = tl::defaultVocabulary();
    // Mostly blanks, with words of one to three pieces and repeats, as a CTC head emits them.
    std::mt19937 generator(3);
    std::uniform_int_distribution<std::int32_t> piece(3, 23861);
    std::uniform_int_distribution<int> roll(0, 9);
    std::vector<std::int32_t> ids(90000, 23862);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const int r = roll(generator);
        if (r < 3)
            ids[i] = piece(generator);
        else if (r == 3 && i > 0)
            ids[i] = ids[i - 1];
    }
    std::size_t words = 0;
    for (auto _ : state) {
        const auto result = NemotronTranscribeLiteManager::greedyWords(ids, vocabulary);
        words = result.size();
        benchmark::DoNotOptimize(result.data());
    }
    state.counters["words"] = static_cast<double>(words);
}
BENCHMARK(BM_GreedyWords)->Unit(benchmark::kMillisecond);

void BM_NormalizeTenMinutes(benchmark::State& state) {
    // 60,001 frames of 128 bands, as the front end gives them for 10 min.
    const int frames = 60001;
    std::vector<float> mel(static_cast<std::size_t>(frames) * 128);
    std::mt19937 generator(5);
    std::uniform_real_distribution<float> value(-12.0f, 4.0f);
    for (auto& v : mel) v = value(generator);
    for (auto _ : state)
        benchmark::DoNotOptimize(
            NemotronTranscribeLiteManager::normalizePerFeature(mel, frames, frames - 1, 128).data());
}
BENCHMARK(BM_NormalizeTenMinutes)->Unit(benchmark::kMillisecond);

void BM_TenMinutesOutsidePredictions(benchmark::State& state) {
    ::testing::TemporaryDirectory tmp{"voxtil-bench-lite"};
    tl::writeModelSet(tmp / "set", {.fp16States = state.range(1) != 0,
                                    .realisticCost = true,
                                    .encoderCostLayers = static_cast<int>(state.range(0))});
    NemotronTranscribeLiteManager manager(
        NemotronTranscribeLiteModels::load(tmp / "set", MLComputeUnits::cpuOnly));
    manager.warmup();  // weights are packed on first use
    const auto audio = speech(16000 * 600);
    double total = 0;
    const auto before = manager.stepSeconds();
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(manager.transcribe(audio).words.data());
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    const auto after = manager.stepSeconds();
    const auto percent = [&](double seconds) { return 100.0 * seconds / total; };
    const double predictions = after.predictions() - before.predictions();
    state.counters["outsidePercent"] = percent(total - predictions);
    state.counters["encoderPercent"] = percent(after.encoderPredictions - before.encoderPredictions);
    state.counters["ctcHeadPercent"] = percent(after.ctcHeadPredictions - before.ctcHeadPredictions);
    state.counters["melPercent"] = percent(after.mel - before.mel);
    state.counters["normalizationPercent"] = percent(after.normalization - before.normalization);
    state.counters["windowFillPercent"] = percent(after.windowFills - before.windowFills);
    state.counters["stateCopyPercent"] = percent(after.stateCopies - before.stateCopies);
    state.counters["fp16WideningPercent"] = percent(after.fp16Widening - before.fp16Widening);
    state.counters["ctcFeedingPercent"] = percent(after.ctcFeeding - before.ctcFeeding);
    state.counters["wordsPercent"] = percent(after.words - before.words);
    // What the steps above leave of the time outside the predictions (allocation, output checks).
    state.counters["unattributedPercent"] = percent(total - predictions - (after.own() - before.own()));
    const double calls = static_cast<double>(state.iterations());
    state.counters["secondsPerCall"] = total / calls;
    state.counters["predictionSecondsPerCall"] = predictions / calls;
    state.counters["ownSecondsPerCall"] = (after.own() - before.own()) / calls;
}
BENCHMARK(BM_TenMinutesOutsidePredictions)
    ->Args({12, 0})
    ->Args({12, 1})
    ->Args({366, 0})
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

void BM_HourMemory(benchmark::State& state) {
    ::testing::TemporaryDirectory tmp{"voxtil-bench-lite-memory"};
    tl::writeModelSet(tmp / "set");
    NemotronTranscribeLiteManager manager(
        NemotronTranscribeLiteModels::load(tmp / "set", MLComputeUnits::cpuOnly));
    const auto audio = speech(16000 * 3600);
    std::int64_t growth = 0;
    for (auto _ : state) {
        const auto start = heapcounter::startPeak();
        benchmark::DoNotOptimize(manager.transcribe(audio).words.data());
        growth = heapcounter::peakSince(start);
    }
    state.counters["peakGrowthMB"] = static_cast<double>(growth) / 1e6;
}
BENCHMARK(BM_HourMemory)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
