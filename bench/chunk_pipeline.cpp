// Transcription of 10 minutes of audio on the long-audio worker pool, for pools of 1, 2, 4, ...
// recognisers up to the machine's cores. Reports the time of one transcription (the fastest of
// several), the speed-up of N workers over one ("speedup") and that speed-up per worker
// ("efficiency"); the target is an efficiency of at least 0.7.
//
// Two model sets: the scripted Parakeet test set as the tests use it, whose encoder is a single
// multiplication (a window decodes in about a millisecond, so the figures mostly measure the
// pipeline's own serial work), and the same set with encoder work (feed-forward layers over every
// frame, whose result the script ignores), where a window costs tens of milliseconds as real
// encoders' windows do. Matrix products stay on the thread of the worker that runs them, so N
// workers use N cores and the speed-up is the pool's alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "aurelon/asr/parakeet/tdt/AsrManager.h"
#include "aurelon/asr/parakeet/tdt/AsrModels.h"
#include "aurelon/shared/AppLogger.h"
#include "bench/ParakeetBenchSet.h"
#include "platform/accelerate/Blas.h"

namespace {

constexpr double kSeconds = 600.0;

// The v3 test set, with `workLayers` layers of encoder work: a word every four frames.
std::shared_ptr<const aurelon::AsrModels> models(std::int64_t workLayers) {
    return parakeetbench::scriptedV3Models(workLayers);
}

const std::vector<float>& audio() {
    static const std::vector<float> samples = [] {
        std::vector<float> out(static_cast<std::size_t>(16000 * kSeconds));
        for (std::size_t i = 0; i < out.size(); ++i) {
            out[i] = parakeetbench::speechLikeSample(static_cast<double>(i) / 16000.0);
        }
        return out;
    }();
    return samples;
}

// The fastest of `runs` transcriptions after one warm-up: scheduling noise only ever adds time, so
// the minimum is the steadiest figure to compare pools by.
double secondsPerTranscription(std::int64_t workLayers, std::int64_t workers, int runs) {
    platform::accelerate::setBlasThreadCount(1);
    aurelon::ASRConfig config;
    config.parallelChunkConcurrency = workers;
    aurelon::AsrManager manager(config, models(workLayers));
    auto transcribe = [&] {
        aurelon::TdtDecoderState decoderState = aurelon::TdtDecoderState::make(manager.decoderLayerCount());
        const auto start = std::chrono::steady_clock::now();
        auto result = manager.transcribe(audio(), decoderState);
        benchmark::DoNotOptimize(result.text.data());
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    transcribe();
    double best = transcribe();
    for (int run = 1; run < runs; ++run) best = std::min(best, transcribe());
    return best;
}

// The single-worker figure every speed-up of a model set is taken against, measured once.
double serialSeconds(std::int64_t workLayers, int runs) {
    static std::map<std::int64_t, double> measured;
    auto found = measured.find(workLayers);
    if (found == measured.end())
        found = measured.emplace(workLayers, secondsPerTranscription(workLayers, 1, runs)).first;
    return found->second;
}

void measure(benchmark::State& state, std::int64_t workLayers, int runs) {
    aurelon::AppLogger::setMinimumLevel(aurelon::AppLogger::Level::warning);
    const auto workers = state.range(0);
    const double baseline = serialSeconds(workLayers, runs);
    double seconds = 0;
    for (auto _ : state) {
        seconds = secondsPerTranscription(workLayers, workers, runs);
        state.SetIterationTime(seconds);
    }
    state.counters["workers"] = static_cast<double>(workers);
    state.counters["realTimeFactor"] = kSeconds / seconds;
    state.counters["speedup"] = baseline / seconds;
    state.counters["efficiency"] = baseline / seconds / static_cast<double>(workers);
}

void BM_TenMinutesOnWorkerPool(benchmark::State& state) {
    measure(state, 0, 7);
}
void BM_TenMinutesOnWorkerPoolWithEncoderWork(benchmark::State& state) {
    measure(state, 2, 3);
}

void workerCounts(benchmark::internal::Benchmark* bench) {
    const auto cores = static_cast<std::int64_t>(std::max(1u, std::thread::hardware_concurrency()));
    for (std::int64_t n = 1; n <= cores; n *= 2) bench->Arg(n);
    if ((cores & (cores - 1)) != 0) bench->Arg(cores);
}
BENCHMARK(BM_TenMinutesOnWorkerPool)
    ->Apply(workerCounts)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseManualTime();
BENCHMARK(BM_TenMinutesOnWorkerPoolWithEncoderWork)
    ->Apply(workerCounts)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
