// Voice activity detection over long audio.
//   BM_ProcessOneHour: processAudioSamples over one hour (14,063 chunks) with a Silero model of realistic
//     cost (convolutional front end, 128-unit LSTM, about 8.8 MFLOP per call). Reports the real-time
//     factor, and the manager's own time outside the model's predictions (blocks of the hour alternate
//     with the same predictions run bare; median block). Targets: overhead under 5% and under 10 us per
//     chunk.
//   BM_SegmentOneHour: segmentation of one hour of chunk probabilities. Target: under 1 ms.
//   BM_FsmnDecision: the FSMN decision over 360,000 frames (one hour). Target: under 5 ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <span>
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

// The three inputs of a Silero model, as a prediction without the manager takes them.
struct BareInputs {
    using Array = std::shared_ptr<platform::coreml::MLMultiArray>;
    static Array make(std::int64_t width) {
        return platform::coreml::MLMultiArray::create({1, width},
                                                      platform::coreml::MLMultiArrayDataType::float32);
    }
    Array audio = make(4160), hidden = make(128), cell = make(128);
    platform::coreml::MLDictionaryFeatureProvider features{
        {{"audio_input", platform::coreml::MLFeatureValue(audio)},
         {"hidden_state", platform::coreml::MLFeatureValue(hidden)},
         {"cell_state", platform::coreml::MLFeatureValue(cell)}}};
};

void BM_ProcessOneHour(benchmark::State& state) {
    ::testing::TemporaryDirectory tmp{"voxtil-bench-vad"};
    const auto bundle = tmp / "silero.mlmodelc";
    ::testing::vad::writeRealisticSileroBundle(bundle);
    auto model = platform::coreml::MLModel::load(bundle);
    aurelon::VadManager manager(aurelon::VadConfig{}, model);
    const auto audio = hourOfAudio();

    // The bare predictions of a stretch of audio: the inputs a chunk step builds, nothing else.
    const BareInputs bareInputs;
    auto bare = [&](std::span<const float> samples) {
        for (std::size_t offset = 0; offset < samples.size(); offset += 4096) {
            const std::size_t count = std::min<std::size_t>(4096, samples.size() - offset);
            std::copy_n(samples.data() + offset, count, bareInputs.audio->data<float>() + 64);
            const auto out = model->prediction(bareInputs.features);
            benchmark::DoNotOptimize(out.get());
        }
    };

    // The time outside predictions is a difference of two long runs, which the load of a shared machine
    // would swamp; blocks of the hour alternate between the manager and the bare predictions instead,
    // and the median block tells the share.
    constexpr std::size_t kBlockChunks = 703;  // 20 blocks
    std::vector<double> shares, perChunk;
    double managed = 0, predictions = 0;
    std::size_t results = 0;
    for (auto _ : state) {
        managed += timed([&] { results = manager.processAudioSamples(audio).size(); });
        state.PauseTiming();
        for (std::size_t first = 0; first < audio.size(); first += kBlockChunks * 4096) {
            const auto block = std::span<const float>(audio).subspan(
                first, std::min<std::size_t>(kBlockChunks * 4096, audio.size() - first));
            const double withManager =
                timed([&] { benchmark::DoNotOptimize(manager.processAudioSamples(block).data()); });
            const double alone = timed([&] { bare(block); });
            predictions += alone;
            shares.push_back((withManager - alone) / withManager);
            perChunk.push_back((withManager - alone) / std::ceil(static_cast<double>(block.size()) / 4096));
        }
        state.ResumeTiming();
    }
    if (results != kHourChunks) state.SkipWithError("wrong number of chunks");
    auto median = [](std::vector<double> values) {
        std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2),
                         values.end());
        return values[values.size() / 2];
    };
    const double iterations = static_cast<double>(state.iterations());
    state.counters["realTimeFactor"] = managed / iterations / 3600.0;
    state.counters["overheadPercent"] = 100.0 * median(shares);
    state.counters["overheadUsPerChunk"] = median(perChunk) * 1e6;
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
    const BareInputs bareInputs;
    const auto& features = bareInputs.features;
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
