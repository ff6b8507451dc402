// Voice activity detection over long audio.
//   BM_ProcessOneHour: processAudioSamples over one hour (14,063 chunks) with a Silero model of realistic
//     cost (convolutional front end, 128-unit LSTM, about 8.8 MFLOP per call). Reports the real-time
//     factor, and the manager's own time per chunk outside the model's predictions (the same predictions
//     run bare in the same iteration). Targets: overhead under 5% and under 10 us per chunk.
//   BM_SegmentOneHour: segmentation of one hour of chunk probabilities. Target: under 1 ms.
//   BM_FsmnDecision: the FSMN decision over 360,000 frames (one hour). Target: under 5 ms.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <random>
#include <vector>

#include "aurelon/vad/VadDecisions.h"
#include "aurelon/vad/VadManager.h"
#include "aurelon/vad/fsmn/FsmnVadManager.h"
#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"
#include "testing/TemporaryDirectory.h"
#include "testing/vad/VadModels.h"

namespace {

constexpr std::size_t kHourSamples = 3600 * 16000;
constexpr std::size_t kHourChunks = (kHourSamples + 4095) / 4096;  // 14,063

// Speech-like audio: bursts of noise of varying loudness with pauses between them.
std::vector<float> hourOfAudio() {
    std::mt19937 generator(3);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::uniform_real_distribution<float> loudness(0.0f, 0.3f);
    std::vector<float> samples(kHourSamples);
    float gain = 0.1f;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (i % 8000 == 0) gain = (i / 8000) % 5 == 4 ? 0.002f : loudness(generator);
        samples[i] = gain * noise(generator);
    }
    return samples;
}

// Seconds of `body`.
template <class F>
double timed(F&& body) {
    const auto start = std::chrono::steady_clock::now();
    body();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_ProcessOneHour(benchmark::State& state) {
    ::testing::TemporaryDirectory tmp{"voxtil-bench-vad"};
    const auto bundle = tmp / "silero.mlmodelc";
    ::testing::vad::writeRealisticSileroBundle(bundle);
    auto model = platform::coreml::MLModel::load(bundle);
    aurelon::VadManager manager(aurelon::VadConfig{}, model);
    const auto audio = hourOfAudio();

    // The bare predictions: the same inputs a chunk step builds, with the state carried along.
    using platform::coreml::MLMultiArray;
    using platform::coreml::MLMultiArrayDataType;
    auto input = MLMultiArray::create({1, 4160}, MLMultiArrayDataType::float32);
    auto hidden = MLMultiArray::create({1, 128}, MLMultiArrayDataType::float32);
    auto cell = MLMultiArray::create({1, 128}, MLMultiArrayDataType::float32);
    const platform::coreml::MLDictionaryFeatureProvider features(
        {{"audio_input", platform::coreml::MLFeatureValue(input)},
         {"hidden_state", platform::coreml::MLFeatureValue(hidden)},
         {"cell_state", platform::coreml::MLFeatureValue(cell)}});
    auto bare = [&] {
        for (std::size_t c = 0; c < kHourChunks; ++c) {
            const std::size_t offset = c * 4096, count = std::min<std::size_t>(4096, audio.size() - offset);
            std::copy_n(audio.data() + offset, count, input->data<float>() + 64);
            const auto out = model->prediction(features);
            benchmark::DoNotOptimize(out.get());
        }
    };

    double managed = 0, predictions = 0;
    std::size_t results = 0;
    for (auto _ : state) {
        managed += timed([&] { results = manager.processAudioSamples(audio).size(); });
        state.PauseTiming();
        predictions += timed(bare);
        state.ResumeTiming();
    }
    if (results != kHourChunks) state.SkipWithError("wrong number of chunks");
    const double iterations = static_cast<double>(state.iterations());
    const double overhead = (managed - predictions) / iterations;
    state.counters["realTimeFactor"] = managed / iterations / 3600.0;
    state.counters["overheadPercent"] = 100.0 * overhead / (managed / iterations);
    state.counters["overheadUsPerChunk"] = overhead / static_cast<double>(kHourChunks) * 1e6;
    state.counters["modelGflops"] = ::testing::vad::kRealisticSileroFlops * static_cast<double>(kHourChunks) /
                                    (predictions / iterations) / 1e9;
}
BENCHMARK(BM_ProcessOneHour)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

// Chunk-level overhead alone: the scripted model (one mean over the chunk) against its bare predictions.
void BM_ChunkStepOverhead(benchmark::State& state) {
    ::testing::TemporaryDirectory tmp{"voxtil-bench-vad-step"};
    ::testing::vad::writeSileroBundle(tmp / "silero.mlmodelc");
    auto model = platform::coreml::MLModel::load(tmp / "silero.mlmodelc");
    aurelon::VadManager manager(aurelon::VadConfig{}, model);
    const std::vector<float> audio(600 * 4096, 0.25f);
    using platform::coreml::MLMultiArray;
    using platform::coreml::MLMultiArrayDataType;
    auto input = MLMultiArray::create({1, 4160}, MLMultiArrayDataType::float32);
    auto hidden = MLMultiArray::create({1, 128}, MLMultiArrayDataType::float32);
    auto cell = MLMultiArray::create({1, 128}, MLMultiArrayDataType::float32);
    const platform::coreml::MLDictionaryFeatureProvider features(
        {{"audio_input", platform::coreml::MLFeatureValue(input)},
         {"hidden_state", platform::coreml::MLFeatureValue(hidden)},
         {"cell_state", platform::coreml::MLFeatureValue(cell)}});
    double managed = 0, predictions = 0;
    for (auto _ : state) {
        managed += timed([&] { benchmark::DoNotOptimize(manager.processAudioSamples(audio).data()); });
        predictions += timed([&] {
            for (int c = 0; c < 600; ++c) benchmark::DoNotOptimize(model->prediction(features).get());
        });
    }
    const double perChunk = (managed - predictions) / static_cast<double>(state.iterations()) / 600.0;
    state.counters["overheadUsPerChunk"] = perChunk * 1e6;
}
BENCHMARK(BM_ChunkStepOverhead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SegmentOneHour(benchmark::State& state) {
    std::mt19937 generator(5);
    std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
    std::vector<float> probabilities(kHourChunks);
    float level = 0.9f;
    for (std::size_t i = 0; i < probabilities.size(); ++i) {
        if (i % 6 == 0) level = uniform(generator) < 0.6f ? 0.95f : 0.05f;  // runs of speech and pauses
        probabilities[i] = std::clamp(level + 0.1f * (uniform(generator) - 0.5f), 0.0f, 1.0f);
    }
    const aurelon::VadSegmentationConfig config;
    for (auto _ : state) {
        auto segments = aurelon::vad::segmentProbabilities(
            probabilities, static_cast<std::int64_t>(kHourSamples), config, 0.85f);
        benchmark::DoNotOptimize(segments.data());
    }
}
BENCHMARK(BM_SegmentOneHour)->Unit(benchmark::kMicrosecond);

void BM_FsmnDecision(benchmark::State& state) {
    std::mt19937 generator(9);
    std::uniform_real_distribution<float> uniform(0.0f, 1.0f);
    std::vector<float> silence(360'000);
    float level = 0.9f;
    for (std::size_t f = 0; f < silence.size(); ++f) {
        if (f % 150 == 0) level = uniform(generator) < 0.6f ? 0.05f : 0.95f;
        silence[f] = std::clamp(level + 0.3f * (uniform(generator) - 0.5f), 0.0f, 1.0f);
    }
    for (auto _ : state) {
        auto segments = aurelon::FsmnVadManager::decide(silence);
        benchmark::DoNotOptimize(segments.data());
    }
}
BENCHMARK(BM_FsmnDecision)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
