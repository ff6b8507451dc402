// The Nemotron 3.5 Transcribe Lite recogniser's own work around its model predictions.
//   BM_GreedyWords: greedy CTC collapse and word assembly over 90,000 steps (an hour of 40 ms steps)
//     against the 23,862-piece vocabulary. Target: under 5 ms.
//   BM_TenMinutesOutsidePredictions: transcribe(audio:) on 10 min with scripted models of a real
//     recogniser's order of cost (a strided projection and twelve full-width encoder layers over 600
//     frames, two full-width layers and a 4,096-class projection in the CTC head), against the same
//     predictions run bare; "outsidePercent" is the share of the processor time of all threads (the runtime
//     runs matrix products on a pool) spent outside them (mel, normalisation, window and state copies, fp16
//     widening, words), "frontEndPercent" the mel and normalisation alone. Target: under 5%.
//   BM_HourMemory: the peak heap growth of transcribe(audio:) on 1 h above the input and the loaded
//     models, with light scripted models (the growth is the recogniser's, not the models'). Target:
//     under 600 MB (states 230 MB, one band-major mel 184 MB). Model input and output arrays (a few
//     MB per window) are not on the counted heap.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <ctime>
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

template <class F>
double processSeconds(F&& body) {
    const auto now = [] {
        timespec time{};
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &time);
        return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) * 1e-9;
    };
    const double start = now();
    body();
    return now() - start;
}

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

void BM_TenMinutesOutsidePredictions(benchmark::State& state) {
    ::testing::TemporaryDirectory tmp{"voxtil-bench-lite"};
    tl::writeModelSet(tmp / "set", {.realisticCost = true});
    const auto models = NemotronTranscribeLiteModels::load(tmp / "set", MLComputeUnits::cpuOnly);
    NemotronTranscribeLiteManager manager(models);
    const auto audio = speech(16000 * 600);
    const int V = static_cast<int>(audio.size() / 160);
    const int E = (V + 7) / 8;
    const std::size_t encoderWindows = NemotronTranscribeLiteManager::encoderWindows(V).size();
    const std::size_t ctcWindows = NemotronTranscribeLiteManager::ctcWindows(E).size();

    auto mel = MLMultiArray::create({1, 128, 4800}, MLMultiArrayDataType::float32);
    auto states = MLMultiArray::create({1, 1280, 600}, MLMultiArrayDataType::float32);
    auto length = MLMultiArray::create({1}, MLMultiArrayDataType::int32);
    length->data<std::int32_t>()[0] = 600;
    const MLDictionaryFeatureProvider encoderInputs(
        {{"mel", MLFeatureValue(mel)}, {"enc_len", MLFeatureValue(length)}});
    const MLDictionaryFeatureProvider ctcInputs(
        {{"states", MLFeatureValue(states)}, {"enc_len", MLFeatureValue(length)}});
    const auto bare = [&] {
        for (std::size_t w = 0; w < encoderWindows; ++w)
            benchmark::DoNotOptimize(models.encoder->prediction(encoderInputs).get());
        for (std::size_t w = 0; w < ctcWindows; ++w)
            benchmark::DoNotOptimize(models.ctcHead->prediction(ctcInputs).get());
    };
    aurelon::AudioMelSpectrogram front(16000, 128, 512, 160, 400, 0.97f, 1, std::ldexp(1.0f, -24),
                                       aurelon::AudioMelSpectrogram::LogFloorMode::additive, false,
                                       models.melWindow, models.melFilterbank);
    const auto frontEnd = [&] {
        const auto flat = front.computeFlatTransposed(
            audio, 0.0f, aurelon::AudioMelSpectrogram::PaddingMode::center, V + 1);
        benchmark::DoNotOptimize(
            NemotronTranscribeLiteManager::normalizePerFeature(flat.mel, V + 1, V, 128).data());
    };
    double total = 0, predictions = 0, front_ = 0;
    for (auto _ : state) {
        total += processSeconds([&] { benchmark::DoNotOptimize(manager.transcribe(audio).words.data()); });
        predictions += processSeconds(bare);
        front_ += processSeconds(frontEnd);
    }
    state.counters["outsidePercent"] = 100.0 * (total - predictions) / total;
    state.counters["frontEndPercent"] = 100.0 * front_ / total;
    state.counters["processSeconds"] = total / static_cast<double>(state.iterations());
}
BENCHMARK(BM_TenMinutesOutsidePredictions)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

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
