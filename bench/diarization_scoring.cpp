// The scoring and comparison helpers of the diarizers:
// - the diarization error rate of a one-hour recording at 10 ms frames (360,000 frames), 8
//   reference and 10 hypothesis speakers with 2,000 segments each; the target is under 100 ms and
//   under 16 MB of working memory (reported as peak_heap_bytes, the largest amount of heap the
//   computation held at once);
// - the Hungarian solver on random n x n costs, n = 100, 200 (target under 20 ms) and 400, to show
//   the cubic growth;
// - the cosine distance of two 256-value embeddings (target under 100 ns).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "aurelon/diarizer/DiarizationDER.h"
#include "aurelon/diarizer/HungarianAssignment.h"
#include "aurelon/diarizer/clustering/SpeakerUtilities.h"
#include "aurelon/diarizer/offline/utils/VDSPOperations.h"
#include "bench/HeapCounter.h"

namespace {

using aurelon::DERSpeakerSegment;

// Back-to-back turns of random speakers over one hour, 2,000 segments, with some overlap.
std::vector<DERSpeakerSegment> turns(std::mt19937_64& random, int speakers, const char* prefix) {
    std::vector<DERSpeakerSegment> list;
    std::uniform_int_distribution<int> who(0, speakers - 1);
    std::uniform_real_distribution<double> jitter(-0.4, 0.4);
    const double length = 3600.0 / 2000;
    for (int i = 0; i < 2000; ++i) {
        const double start = std::max(0.0, i * length + jitter(random));
        list.push_back({prefix + std::to_string(who(random)), start, (i + 1) * length + jitter(random)});
    }
    return list;
}

void BM_DerOneHour(benchmark::State& state) {
    std::mt19937_64 random(5);
    const auto ref = turns(random, 8, "ref");
    const auto hyp = turns(random, 10, "hyp");
    double der = 0;
    for (auto _ : state) {
        const auto start = heapcounter::startPeak();
        const auto result = aurelon::DiarizationDER::compute(ref, hyp, 0.01, 0.25);
        der = result.der;
        state.counters["peak_heap_bytes"] = static_cast<double>(heapcounter::peakSince(start));
        benchmark::DoNotOptimize(der);
    }
    state.counters["der"] = der;
    state.counters["frames"] = 360'001;
}
BENCHMARK(BM_DerOneHour)->Unit(benchmark::kMillisecond);

void BM_HungarianSolve(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    std::mt19937_64 random(11);
    std::uniform_int_distribution<std::int64_t> draw(0, 1'000'000);
    std::vector<std::int64_t> costs(n * n);
    for (auto& cost : costs) cost = draw(random);
    for (auto _ : state) benchmark::DoNotOptimize(aurelon::HungarianAssignment::solve(costs, state.range(0)));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_HungarianSolve)
    ->Arg(100)
    ->Arg(200)
    ->Arg(400)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oNCubed);

void BM_CosineDistance256(benchmark::State& state) {
    std::mt19937_64 random(3);
    std::normal_distribution<float> value;
    std::vector<float> a(256), b(256);
    for (auto& v : a) v = value(random);
    for (auto& v : b) v = value(random);
    // Speaker records hold unit vectors, the usual case; the second run takes the full formula.
    if (state.range(0) == 1) {
        a = aurelon::VDSPOperations::l2Normalize(a);
        b = aurelon::VDSPOperations::l2Normalize(b);
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(a.data());
        benchmark::DoNotOptimize(aurelon::SpeakerUtilities::cosineDistance(a, b));
    }
}
BENCHMARK(BM_CosineDistance256)->Arg(1)->Arg(0)->ArgName("unit");

}  // namespace

BENCHMARK_MAIN();
