// The clustering mathematics of whole-recording diarization at realistic sizes, on one core:
// - agglomerative clustering (normalisation, centroid linkage, cut) of 1,000 / 2,000 / 5,000 / 10,000
//   embeddings of 256 values drawn around 12 speakers (targets: 5,000 rows under 2 s, doubling the
//   rows at most 4.5 x the time, reported by BM_AHCDoublingRatio; the `peak_heap_bytes` counter of
//   10,000 rows under 64 MB, where a distance matrix alone would take 800 MB; the counter includes
//   the alignment slack of the two 2 MB-aligned row arrays);
// - VBx over 5,000 rho vectors of 128 values with 20 warm-start clusters and 20 iterations (target
//   under 100 ms);
// - k-means with 10 starts over 5,000 x 256, k = 4 (target under 1 s).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <vector>

#include "aurelon/diarizer/offline/clustering/AHCClustering.h"
#include "aurelon/diarizer/offline/clustering/KMeansClustering.h"
#include "aurelon/diarizer/offline/clustering/VBxClustering.h"
#include "aurelon/shared/AppLogger.h"
#include "bench/HeapCounter.h"
#include "platform/accelerate/Blas.h"

namespace {

using Rows = std::vector<std::vector<double>>;

class QuietLogs {
public:
    QuietLogs() { aurelon::AppLogger::setMinimumLevel(aurelon::AppLogger::Level::fault); }
    ~QuietLogs() { aurelon::AppLogger::setMinimumLevel(aurelon::AppLogger::Level::debug); }
};

// Rows around `speakers` random centres: each row is its speaker's centre plus noise, as embeddings of
// one voice scatter around it.
Rows speakerRows(std::size_t count, std::size_t dim, std::size_t speakers, double spread, unsigned seed,
                 std::vector<std::int64_t>* truth = nullptr) {
    std::mt19937_64 random(seed);
    std::normal_distribution<double> value;
    Rows centres(speakers, std::vector<double>(dim));
    for (auto& c : centres)
        for (auto& v : c) v = value(random);
    std::normal_distribution<double> noise(0.0, spread);
    Rows rows;
    rows.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t s = (i / 7 + i * 13) % speakers;
        std::vector<double> row = centres[s];
        for (auto& v : row) v += noise(random);
        rows.push_back(std::move(row));
        if (truth) truth->push_back(static_cast<std::int64_t>(s));
    }
    return rows;
}

void oneCore() {
    platform::accelerate::setBlasThreadCount(1);
}

void BM_AHC(benchmark::State& state) {
    QuietLogs quiet;
    oneCore();
    const auto n = static_cast<std::size_t>(state.range(0));
    const Rows rows = speakerRows(n, 256, 12, 0.6, 3);
    const aurelon::AHCClustering ahc;
    std::int64_t peak = 0;
    std::int64_t clusters = 0;
    for (auto _ : state) {
        const auto start = heapcounter::startPeak();
        const auto labels = ahc.cluster(rows, 0.6);
        peak = heapcounter::peakSince(start);
        clusters = labels.empty() ? 0 : *std::max_element(labels.begin(), labels.end()) + 1;
        benchmark::DoNotOptimize(labels.data());
    }
    state.counters["peak_heap_bytes"] = static_cast<double>(peak);
    state.counters["clusters"] = static_cast<double>(clusters);
}
BENCHMARK(BM_AHC)
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(5000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->ReportAggregatesOnly(false);

// The cost of doubling: 5,000 and then 10,000 rows in the same iteration, reported as their ratio.
void BM_AHCDoublingRatio(benchmark::State& state) {
    QuietLogs quiet;
    oneCore();
    const Rows half = speakerRows(5000, 256, 12, 0.6, 3);
    const Rows full = speakerRows(10000, 256, 12, 0.6, 3);
    const aurelon::AHCClustering ahc;
    double ratio = 0;
    for (auto _ : state) {
        const auto t0 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(ahc.cluster(half, 0.6).data());
        const auto t1 = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(ahc.cluster(full, 0.6).data());
        const auto t2 = std::chrono::steady_clock::now();
        ratio =
            std::chrono::duration<double>(t2 - t1).count() / std::chrono::duration<double>(t1 - t0).count();
    }
    state.counters["ratio_10000_to_5000"] = ratio;
}
BENCHMARK(BM_AHCDoublingRatio)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

void BM_VBx(benchmark::State& state) {
    QuietLogs quiet;
    oneCore();
    std::vector<std::int64_t> truth;
    const Rows rho = speakerRows(5000, 128, 20, 4.0, 5, &truth);
    aurelon::OfflineDiarizerConfig config;
    config.vbx.maxIterations = 20;
    config.vbx.convergenceTolerance = 1e-300;  // all 20 iterations run
    const aurelon::VBxClustering vbx(config, std::vector<double>(128, 1.0));
    std::size_t iterations = 0;
    for (auto _ : state) {
        const auto out = vbx.refine(rho, truth);
        iterations = out.elbos.size();
        benchmark::DoNotOptimize(out.gamma.data());
    }
    state.counters["vbx_iterations"] = static_cast<double>(iterations);
}
BENCHMARK(BM_VBx)->Unit(benchmark::kMillisecond);

void BM_KMeansNInit(benchmark::State& state) {
    QuietLogs quiet;
    const Rows rows = speakerRows(5000, 256, 4, 0.8, 7);
    for (auto _ : state) {
        const auto result = aurelon::KMeansClustering::clusterWithCentroidsNInit(rows, 4, 100, 10, 0);
        benchmark::DoNotOptimize(result.clusters.data());
    }
}
BENCHMARK(BM_KMeansNInit)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
