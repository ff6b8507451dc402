// The LS-EEND diarizer's own work around its model, with a scripted model of a realistic state size
// (256 units, 4 heads, 4 encoder and 2 decoder layers: caches of 65,536 and 163,840 values; 8 kHz
// audio, hop 80, 23 mel bands, one 100 ms output frame per step) whose own computation is small:
//   BM_HostWorkPerStep: one 100 ms piece through process() in a long stream (mel increment, running
//     mean, queues, input copies, prediction, probability copy, timeline); "host_ms" is that minus the
//     bare prediction on the same input, in thread processor time. Target: under 0.3 ms.
//     "allocations" counts operator new calls per step outside the bare prediction, less the one
//     array of probabilities the step returns. Target: 0. "allocations_without_timeline" is the same
//     for the steps driven below the timeline (provider, prediction, probability copy).
//   BM_StreamingMemoryOverAnHour: an hour in 100 ms pieces with maxStoredFrames 600; the heap the
//     diarizer holds at minute 60 against minute 10 ("growth_bytes"). Target: under 4 MB; the run
//     reports an error above it.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <random>
#include <vector>

#include "aurelon/diarizer/lseend/LSEENDDiarizer.h"
#include "aurelon/diarizer/lseend/LSEENDFeatureProvider.h"
#include "aurelon/diarizer/lseend/LSEENDModel.h"
#include "bench/HeapCounter.h"
#include "bench/ThreadTime.h"
#include "platform/coreml/MLModel.h"
#include "testing/TemporaryDirectory.h"
#include "testing/diarizer/LSEENDModelSet.h"

namespace {

namespace td = ::testing::diarizer;

constexpr std::int64_t kPiece = 800;  // 100 ms at 8 kHz

std::shared_ptr<aurelon::LSEENDModel> realisticModel() {
    static const ::testing::TemporaryDirectory folder("voxtil-bench-lseend");
    static const auto bundle = [] {
        const auto path = folder.path() / "ls_eend_bench_100ms.mlmodelc";
        td::LSEENDBundleOptions options;
        options.config = td::realisticConfig();
        td::writeLSEENDBundle(path, options);
        return path;
    }();
    return std::make_shared<aurelon::LSEENDModel>(bundle);
}

// Piece k of an endless conversation: quiet noise with a voice-like tone every few seconds.
std::vector<float> piece(std::int64_t k) {
    static std::mt19937 random(1);
    std::normal_distribution<float> noise(0.0f, 0.01f);
    std::vector<float> out(kPiece);
    const bool talking = (k / 25) % 3 != 0;
    const double frequency = 300.0 + 200.0 * static_cast<double>((k / 75) % 4);
    for (std::int64_t i = 0; i < kPiece; ++i) {
        const double t = static_cast<double>(k * kPiece + i) / 8000.0;
        out[static_cast<std::size_t>(i)] =
            noise(random) +
            (talking ? 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * frequency * t)) : 0.0f);
    }
    return out;
}

aurelon::DiarizerTimelineConfig timelineConfig(std::int64_t maxStoredFrames) {
    auto config = aurelon::DiarizerTimelineConfig::defaultConfig(4, 0.1f);
    config.maxStoredFrames = maxStoredFrames;
    return config;
}

void BM_HostWorkPerStep(benchmark::State& state) {
    const auto model = realisticModel();
    aurelon::LSEENDDiarizer diarizer(model, timelineConfig(600));
    constexpr std::int64_t kPieces = 64;
    std::vector<std::vector<float>> pieces;
    for (std::int64_t k = 0; k < kPieces; ++k) pieces.push_back(piece(k));
    // Warm: queues, scratch buffers and the timeline's storage at their working sizes.
    for (std::int64_t k = 0; k < 600; ++k)
        diarizer.process(pieces[static_cast<std::size_t>(k % kPieces)], std::nullopt);

    auto& input = diarizer.session()->input();
    const auto& runtime = *model->model();
    std::vector<double> totals, bare;
    std::int64_t steps = 0, allocations = 0, bareAllocations = 0;
    for (auto _ : state) {
        for (std::int64_t k = 0; k < kPieces; ++k) {
            const auto before = heapcounter::allocations.load();
            totals.push_back(threadtime::seconds([&] {
                benchmark::DoNotOptimize(diarizer.process(pieces[static_cast<std::size_t>(k)], std::nullopt));
            }));
            allocations += heapcounter::allocations.load() - before;
            steps += 1;
        }
        // The bare prediction on the last step's input (its warm-up frames do not matter to the model).
        for (int i = 0; i < 16; ++i) {
            const auto before = heapcounter::allocations.load();
            bare.push_back(
                threadtime::seconds([&] { runtime.prediction(input, input.predictionOptions()); }));
            bareAllocations += heapcounter::allocations.load() - before;
        }
    }
    const double bareMedian = threadtime::median(bare);
    const double perBare = static_cast<double>(bareAllocations) / static_cast<double>(bare.size());
    state.counters["step_ms"] = threadtime::median(totals) * 1e3;
    state.counters["prediction_ms"] = bareMedian * 1e3;
    state.counters["host_ms"] = (threadtime::median(totals) - bareMedian) * 1e3;
    state.counters["allocations"] =
        static_cast<double>(allocations) / static_cast<double>(steps) - perBare - 1.0;

    // The same steps below the timeline.
    aurelon::LSEENDFeatureProvider provider(model->metadata());
    for (std::int64_t k = 0; k < 600; ++k) {
        provider.enqueueAudio(pieces[static_cast<std::size_t>(k % kPieces)], std::nullopt, true);
        while (auto* next = provider.emitNextChunk()) model->predict(*next);
    }
    std::int64_t lowAllocations = 0, lowSteps = 0;
    for (std::int64_t k = 0; k < kPieces; ++k) {
        const auto before = heapcounter::allocations.load();
        provider.enqueueAudio(pieces[static_cast<std::size_t>(k)], std::nullopt, true);
        while (auto* next = provider.emitNextChunk()) {
            benchmark::DoNotOptimize(model->predict(*next));
            lowSteps += 1;
        }
        lowAllocations += heapcounter::allocations.load() - before;
    }
    state.counters["allocations_without_timeline"] =
        static_cast<double>(lowAllocations) / static_cast<double>(lowSteps) - perBare - 1.0;
}
BENCHMARK(BM_HostWorkPerStep)->Unit(benchmark::kMillisecond)->Iterations(20);

void BM_StreamingMemoryOverAnHour(benchmark::State& state) {
    constexpr std::int64_t kPieces = 3600 * 8000 / kPiece;  // 36,000
    std::vector<std::vector<float>> pieces;
    for (std::int64_t k = 0; k < 300; ++k) pieces.push_back(piece(k));
    std::int64_t growth = 0, atTen = 0, atSixty = 0;
    for (auto _ : state) {
        const auto base = heapcounter::liveBytes.load();
        auto diarizer = std::make_unique<aurelon::LSEENDDiarizer>(realisticModel(), timelineConfig(600));
        for (std::int64_t k = 0; k < kPieces; ++k) {
            diarizer->process(pieces[static_cast<std::size_t>(k % 300)], std::nullopt);
            if (k + 1 == kPieces / 6) atTen = heapcounter::liveBytes.load() - base;
        }
        atSixty = heapcounter::liveBytes.load() - base;
        growth = atSixty - atTen;
        if (growth >= 4 * 1024 * 1024) state.SkipWithError("the stream's memory grew by 4 MB or more");
        state.counters["speakers"] = static_cast<double>(diarizer->timeline()->speakers().size());
    }
    state.counters["minute10_bytes"] = static_cast<double>(atTen);
    state.counters["minute60_bytes"] = static_cast<double>(atSixty);
    state.counters["growth_bytes"] = static_cast<double>(growth);
}
BENCHMARK(BM_StreamingMemoryOverAnHour)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
