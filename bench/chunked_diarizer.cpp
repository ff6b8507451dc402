// The chunked diarizer over one hour (360 chunks of 10 s) of a scripted conversation in which three
// of six voices take turns in every chunk, so each chunk runs the segmentation and three embeddings:
//   BM_LightHour: the light scripted models (a few thousand weights); "x_real_time" is audio seconds
//     per second of processing. Target: at least 500; the run reports an error below it.
//   BM_RealSizedHour: models of the published size (about 1.5 M segmentation and 6.6 M embedding
//     weights, with their work over the whole window); "x_real_time", and "outside_predictions_pct",
//     the share of the hour's wall time spent outside the model predictions, timed inside the same
//     run by the manager's step counters (1 - predictions / total), of the fastest of three rounds
//     ("..._min_pct" and "..._max_pct" over all rounds). Target: under 3 %; the run reports an error
//     above it.
//   BM_ResidentGrowthOverAnHour: resident memory after the hour against before it, less the returned
//     segments and the speaker database ("growth_bytes"). Target: under 16 MB; error above it.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "aurelon/diarizer/core/DiarizerManager.h"
#include "testing/TemporaryDirectory.h"
#include "testing/diarizer/ChunkedModelSet.h"

namespace {

namespace td = ::testing::diarizer;

constexpr double kHour = 3600.0;

const ::testing::TemporaryDirectory& folder() {
    static const ::testing::TemporaryDirectory instance("voxtil-bench-chunked-diarizer");
    return instance;
}

aurelon::DiarizerModels models(bool realSized) {
    td::ChunkedModelSetOptions options;
    options.realSized = realSized;
    options.segmentation.realSized = realSized;
    const auto paths = td::writeChunkedModelSet(folder() / (realSized ? "real" : "light"), options);
    return aurelon::DiarizerModels::load(paths[0], paths[1]);
}

// Every 10 s: three voices of one of two groups (0, 1, 2 or 3, 4, 5: each in its own slot), 3 s each
// with pauses between.
const std::vector<float>& hour() {
    static const std::vector<float> audio = [] {
        td::Script script{kHour, {}};
        for (int chunk = 0; chunk < 360; ++chunk) {
            const double start = chunk * 10.0;
            const int group = (chunk / 7) % 2 * 3;
            for (int k = 0; k < 3; ++k)
                script.turns.push_back({group + k, start + 0.2 + 3.3 * k, start + 3.2 + 3.3 * k});
        }
        return td::renderAudio(script);
    }();
    return audio;
}

double residentBytes() {
    std::ifstream statm("/proc/self/statm");
    double size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<double>(sysconf(_SC_PAGESIZE));
}

double seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_LightHour(benchmark::State& state) {
    const auto set = models(false);
    const auto& audio = hour();
    double total = 0;
    std::size_t segments = 0;
    for (auto _ : state) {
        aurelon::DiarizerManager manager;
        manager.initialize(set);
        const auto start = std::chrono::steady_clock::now();
        const auto result = manager.performCompleteDiarization(audio);
        total += seconds(start);
        segments = result.segments.size();
    }
    const double factor = kHour / (total / static_cast<double>(state.iterations()));
    state.counters["x_real_time"] = factor;
    state.counters["segments"] = static_cast<double>(segments);
    if (segments < 360 * 3) state.SkipWithError("the scripted speakers were not all found");
    if (factor < 500) state.SkipWithError("below 500 x real time");
}
BENCHMARK(BM_LightHour)->Unit(benchmark::kSecond)->Iterations(1);

void BM_RealSizedHour(benchmark::State& state) {
    const auto set = models(true);
    const auto& audio = hour();
    // Total and predictions come from the same run, so a slower moment of a shared machine slows
    // both; the fastest round is the least disturbed one.
    constexpr int kRounds = 3;
    double fastest = std::numeric_limits<double>::infinity(), share = 0;
    double lowest = std::numeric_limits<double>::infinity(), highest = -lowest;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            aurelon::DiarizerManager manager;
            manager.initialize(set);
            const auto start = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(manager.performCompleteDiarization(audio));
            const double total = seconds(start);
            const double outside = 100.0 * (1.0 - manager.stepSeconds().predictions() / total);
            lowest = std::min(lowest, outside);
            highest = std::max(highest, outside);
            if (total < fastest) {
                fastest = total;
                share = outside;
            }
        }
    }
    state.counters["x_real_time"] = kHour / fastest;
    state.counters["outside_predictions_pct"] = share;
    state.counters["outside_predictions_min_pct"] = lowest;
    state.counters["outside_predictions_max_pct"] = highest;
    if (share > 3.0)
        state.SkipWithError(("more than 3 % outside the predictions: " + std::to_string(share) + " % of " +
                             std::to_string(fastest) + " s")
                                .c_str());
}
BENCHMARK(BM_RealSizedHour)->Unit(benchmark::kSecond)->Iterations(1);

void BM_ResidentGrowthOverAnHour(benchmark::State& state) {
    const auto set = models(false);
    const auto& audio = hour();
    double growth = 0;
    for (auto _ : state) {
        aurelon::DiarizerManager manager;
        manager.initialize(set);
        manager.performCompleteDiarization(std::span<const float>(audio).first(160000));  // warm pools
        const double before = residentBytes();
        const auto result = manager.performCompleteDiarization(audio);
        const double after = residentBytes();
        double kept = 0;
        for (const auto& s : result.segments)
            kept += static_cast<double>(sizeof s + s.embedding.capacity() * sizeof(float) + s.id.capacity() +
                                        s.speakerId.capacity());
        for (const auto& speaker : manager.speakerManager.getSpeakerList())
            for (const auto& raw : speaker.rawEmbeddings)
                kept += static_cast<double>(raw.embedding.size() * 4 + 64);
        growth = after - before - kept;
    }
    state.counters["growth_bytes"] = growth;
    if (growth > 16.0 * 1024 * 1024) state.SkipWithError("resident growth above 16 MB");
}
BENCHMARK(BM_ResidentGrowthOverAnHour)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
