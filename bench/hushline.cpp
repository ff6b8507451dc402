// HushlineVQE speech enhancement.
//   BM_RealtimeEnhanceOverhead: enhance() of one 16 ms call (256 samples) on a stream of the scripted
//     delay model; the stream's own thread time per call outside the prediction. Target: under 20 us.
//   BM_FourCallers: four threads feeding one realtime stream (model of realistic cost) against one
//     thread feeding it alone;
//     reports the throughput of four as a share of one (target: within 10%). That the stream serves
//     concurrent callers first come first served is shown by HushlineStreamLockTest, with a gate.
//   BM_ProcessOneHour: process(mic:) over one hour with a model of realistic cost (256 ms calls, about
//     2.1 million weights); the
//     share of the call's thread time spent outside predictions. Target: under 5%.
//   BM_StreamHourQueues: one hour fed to a realtime stream in 16 ms calls; the room its queues keep.
//     Target: under 2 x 256 samples.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "aurelon/enhancement/hushline/HushlineManager.h"
#include "aurelon/enhancement/hushline/HushlineStream.h"
#include "bench/ThreadTime.h"
#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLModel.h"
#include "testing/TemporaryDirectory.h"
#include "testing/hushline/HushlineModels.h"

namespace {

constexpr std::size_t kHourSamples = 3600 * 16000;

std::vector<float> noise(std::size_t count, unsigned seed) {
    std::mt19937 generator(seed);
    std::normal_distribution<float> normal(0.0f, 0.1f);
    std::vector<float> samples(count);
    for (auto& s : samples) s = normal(generator);
    return samples;
}

// A prediction step that adds its own thread time to `inside`.
aurelon::HushlineStream::Predict timedPredict(double& inside) {
    return
        [&inside](const platform::coreml::MLModel& model, const platform::coreml::MLFeatureProvider& input) {
            std::shared_ptr<platform::coreml::MLFeatureProvider> out;
            inside += threadtime::seconds([&] { out = model.prediction(input); });
            return out;
        };
}

std::shared_ptr<platform::coreml::MLModel> scriptedModel(const testing::TemporaryDirectory& tmp,
                                                         std::int64_t n) {
    testing::hushline::HushlineModelOptions options;
    options.samplesPerCall = n;
    testing::hushline::writeHushlineBundle(tmp / "scripted.mlmodelc", options);
    return platform::coreml::MLModel::load(tmp / "scripted.mlmodelc");
}

void BM_RealtimeEnhanceOverhead(benchmark::State& state) {
    testing::TemporaryDirectory tmp{"voxtil-bench-hushline"};
    double inside = 0;
    aurelon::HushlineStream stream(scriptedModel(tmp, 256), 256, timedPredict(inside));
    const auto audio = noise(256 * 1000, 1);
    const std::vector<float> silence(256, 0.0f);
    std::vector<double> perCall;
    for (auto _ : state) {
        for (std::size_t call = 0; call < 1000; ++call) {
            inside = 0;
            const double total = threadtime::seconds([&] {
                benchmark::DoNotOptimize(
                    stream.enhance(std::span<const float>(audio).subspan(call * 256, 256), silence).data());
            });
            perCall.push_back(total - inside);
        }
    }
    state.counters["overheadUsPerCall"] = threadtime::median(perCall) * 1e6;
}
BENCHMARK(BM_RealtimeEnhanceOverhead)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FourCallers(benchmark::State& state) {
    testing::TemporaryDirectory tmp{"voxtil-bench-hushline-four"};
    testing::hushline::writeRealisticHushlineBundle(tmp / "realistic.mlmodelc", 256);
    const auto model = platform::coreml::MLModel::load(tmp / "realistic.mlmodelc");
    constexpr std::size_t kCalls = 2000;
    const auto audio = noise(256 * 64, 4);
    // Calls per second of `callers` threads sharing one stream; every sample must come back once.
    auto run = [&](int callers) {
        aurelon::HushlineStream stream(model, 256);
        std::atomic<std::size_t> next{0};
        std::atomic<std::size_t> produced{0};
        const std::vector<float> silence(256, 0.0f);
        std::vector<std::thread> threads;
        const auto start = std::chrono::steady_clock::now();
        for (int t = 0; t < callers; ++t) {
            threads.emplace_back([&] {
                for (std::size_t call = next++; call < kCalls; call = next++) {
                    const auto piece = std::span<const float>(audio).subspan((call % 64) * 256, 256);
                    produced += stream.enhance(piece, silence).size();
                }
            });
        }
        for (auto& thread : threads) thread.join();
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        produced += stream.flush().size();
        return std::pair{static_cast<double>(kCalls) / seconds, produced.load() == kCalls * 256};
    };
    double one = 0, four = 0;
    bool complete = true;
    for (auto _ : state) {
        const auto [alone, allBack] = run(1);
        const auto [shared, allBackShared] = run(4);
        one += alone;
        four += shared;
        complete = complete && allBack && allBackShared;
    }
    if (!complete) state.SkipWithError("samples lost or duplicated");
    state.counters["fourOfOnePercent"] = 100.0 * four / one;
}
BENCHMARK(BM_FourCallers)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_ProcessOneHour(benchmark::State& state) {
    testing::TemporaryDirectory tmp{"voxtil-bench-hushline-hour"};
    // About 2.1 million weights, each used once per hop: the order of the published 4.8M model.
    constexpr std::int64_t kWidth = 4096;
    testing::hushline::writeRealisticHushlineBundle(tmp / "realistic.mlmodelc", 4096, kWidth);
    double inside = 0;
    const aurelon::HushlineManager manager(aurelon::HushlineConfig{},
                                           platform::coreml::MLModel::load(tmp / "realistic.mlmodelc"),
                                           timedPredict(inside));
    const auto audio = noise(kHourSamples, 2);
    double total = 0;
    std::size_t produced = 0;
    for (auto _ : state) {
        total += threadtime::seconds([&] { produced = manager.process(audio).size(); });
    }
    if (produced != kHourSamples) state.SkipWithError("wrong sample count");
    const double iterations = static_cast<double>(state.iterations());
    state.counters["outsidePredictionsPercent"] = 100.0 * (total - inside) / total;
    state.counters["realTimeFactor"] = total / iterations / 3600.0;
    state.counters["modelGflops"] = testing::hushline::realisticHushlineFlops(4096, kWidth) *
                                    static_cast<double>(kHourSamples / 4096 + 1) / (inside / iterations) /
                                    1e9;
}
BENCHMARK(BM_ProcessOneHour)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_StreamHourQueues(benchmark::State& state) {
    testing::TemporaryDirectory tmp{"voxtil-bench-hushline-queues"};
    aurelon::HushlineStream stream(scriptedModel(tmp, 256), 256);
    const auto audio = noise(256 * 4096, 3);
    const std::vector<float> silence(400, 0.0f);
    std::size_t room = 0, produced = 0;
    for (auto _ : state) {
        // One hour: 225,000 calls of 16 ms on average, in pieces that straddle the model's windows.
        for (std::size_t call = 0; call < kHourSamples / 256; ++call) {
            const std::size_t size = call % 3 == 0 ? 100 : (call % 3 == 1 ? 300 : 368);
            const std::size_t at = (call * 256) % (audio.size() - 400);
            produced += stream
                            .enhance(std::span<const float>(audio).subspan(at, size),
                                     std::span<const float>(silence).first(size))
                            .size();
        }
        produced += stream.flush().size();
        room = std::max(room, stream.pendingCapacity());
    }
    state.counters["queueRoomSamples"] = static_cast<double>(room);
    state.counters["producedSamples"] = static_cast<double>(produced);
}
BENCHMARK(BM_StreamHourQueues)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
