// The version-3 chunk overlap: ten chunks whose encode half takes 40 ms and decode half 60 ms, driven
// by KokoroAneChunkPipeline over the scripted version-3 pipeline. Overlapped, the run takes the first
// encode plus ten decodes (40 + 10 x 60 = 640 ms, against 1,000 ms one after the other) and the first
// chunk arrives after 100 ms. Reports the total ("total_ms", target within 5% of 640), the time to the
// first chunk ("first_chunk_ms", target within 5 ms of 100) and, with stages that do no work, the
// driver's own cost per chunk ("overhead_us_per_chunk", target under 50).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "aurelon/tts/kokoro/v3/KokoroAneChunkPipeline.h"
#include "testing/kokoro/FakeV3Pipeline.h"

namespace {

using Clock = std::chrono::steady_clock;
using aurelon::KokoroAneChunkPipeline;
using aurelon::KokoroAneV3Pipeline;

constexpr int kChunks = 10;

struct Rig {
    Rig()
        : script(std::make_shared<testing::kokoro::V3Script>()),
          events(std::make_shared<testing::kokoro::EventLog>()),
          pipeline("/nonexistent", testing::kokoro::FakeV3Options{}, script, events) {
        for (int k = 0; k < kChunks; ++k) chunks.push_back(std::vector<std::int32_t>(40, 5 + k));
    }

    // Runs the chunks; returns the milliseconds to the first delivery and in all.
    std::pair<double, double> run(std::chrono::milliseconds encodeTime,
                                  std::chrono::milliseconds decodeTime) {
        const std::vector<float> style(256, 0.5f);
        const auto start = Clock::now();
        double first = 0;
        KokoroAneChunkPipeline::run(
            std::span<const std::vector<std::int32_t>>(chunks),
            [&](const std::vector<std::int32_t>& ids, std::stop_token stop) {
                if (encodeTime.count() > 0) std::this_thread::sleep_for(encodeTime);
                return pipeline.encode(ids, style, 1.0f, {}, stop);
            },
            [&](std::size_t, const std::vector<std::int32_t>&, KokoroAneV3Pipeline::Encoded& encoded,
                std::stop_token stop) {
                if (decodeTime.count() > 0) std::this_thread::sleep_for(decodeTime);
                return pipeline.decode(encoded, stop);
            },
            [&](std::size_t index, KokoroAneV3Pipeline::Result result) {
                if (index == 0)
                    first = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                benchmark::DoNotOptimize(result.samples.data());
            });
        return {first, std::chrono::duration<double, std::milli>(Clock::now() - start).count()};
    }

    std::shared_ptr<testing::kokoro::V3Script> script;
    std::shared_ptr<testing::kokoro::EventLog> events;
    testing::kokoro::FakeV3Pipeline pipeline;
    std::vector<std::vector<std::int32_t>> chunks;
};

void BM_KokoroV3Overlap(benchmark::State& state) {
    Rig rig;
    double first = 0, total = 0;
    for (auto _ : state) {
        const auto [firstMs, totalMs] = rig.run(std::chrono::milliseconds(40), std::chrono::milliseconds(60));
        first = firstMs;
        total = totalMs;
    }
    state.counters["total_ms"] = total;
    state.counters["first_chunk_ms"] = first;
    state.counters["overlapped_target_ms"] = 40 + kChunks * 60;
    state.counters["sequential_ms"] = kChunks * (40 + 60);
}
BENCHMARK(BM_KokoroV3Overlap)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Stages that do nothing: what remains is the driver alone (a helper thread per chunk and the
// hand-overs).
void BM_KokoroV3OverlapDriverOverhead(benchmark::State& state) {
    std::vector<int> items(kChunks);
    for (int k = 0; k < kChunks; ++k) items[static_cast<std::size_t>(k)] = k;
    double total = 0;
    std::int64_t runs = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        int sum = 0;
        KokoroAneChunkPipeline::run(
            std::span<const int>(items), [](const int& item, std::stop_token) { return item + 1; },
            [](std::size_t, const int&, int& prepared, std::stop_token) { return prepared * 2; },
            [&](std::size_t, int output) { sum += output; });
        benchmark::DoNotOptimize(sum);
        total += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        ++runs;
    }
    state.counters["overhead_us_per_chunk"] = runs ? total / static_cast<double>(runs * kChunks) : 0;
}
BENCHMARK(BM_KokoroV3OverlapDriverOverhead)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
