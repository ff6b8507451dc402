// Whole-recording diarization end to end with the scripted offline model set (testing/diarizer),
// whose predictions cost little, so the figures show the pipeline's own cost.
// - BM_ProcessHour: `process` on one hour of six scripted speakers held in memory; `x_real_time`
//   (target 360, i.e. under 10 s).
// - BM_PrepareOverlap: preparation of the hour; `prepare_wall_s` against `stage_sum_s`, the
//   segmentation and extraction times it reports: the two workers overlap when the wall time is the
//   smaller.
// - BM_FileRunHeapGrowth: `process` on a 16-bit WAV file of one and of two hours; `growth_1h_mb`
//   is the heap peak above the level before the run (target under the hour's float size plus
//   150 MB), `growth_ratio` the two-hour figure over the one-hour one (target at most 2.2).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "HeapCounter.h"
#include "aurelon/diarizer/offline/core/OfflineDiarizerManager.h"
#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/AudioSampleSource.h"
#include "platform/coreml/MLModel.h"
#include "testing/TemporaryDirectory.h"
#include "testing/audio/WavBuilder.h"
#include "testing/diarizer/OfflineModelSet.h"

namespace {

namespace td = testing::diarizer;
using Clock = std::chrono::steady_clock;

class QuietLogs {
public:
    QuietLogs() { aurelon::AppLogger::setMinimumLevel(aurelon::AppLogger::Level::fault); }
    ~QuietLogs() { aurelon::AppLogger::setMinimumLevel(aurelon::AppLogger::Level::debug); }
};

// Six speakers take 7 s turns with 1 s pauses; every fifth turn overlaps the next by 1 s.
std::vector<float> conversation(double seconds) {
    td::Script script{seconds, {}};
    double t = 0.5;
    for (int turn = 0; t + 7.0 < seconds; ++turn) {
        script.turns.push_back({turn % 6, t, t + 7.0 + (turn % 5 == 4 ? 1.0 : 0.0)});
        t += 8.0;
    }
    return td::renderAudio(script);
}

struct Fixture {
    testing::TemporaryDirectory folder{"bench-offline-diarizer"};
    aurelon::OfflineDiarizerModels models;

    Fixture() {
        td::writeOfflineModelSet(folder.path());
        models.segmentationModel = platform::coreml::MLModel::load(folder / "Segmentation.mlmodelc");
        models.fbankModel = platform::coreml::MLModel::load(folder / "FBank.mlmodelc");
        models.embeddingModel = platform::coreml::MLModel::load(folder / "Embedding.mlmodelc");
        models.pldaRhoModel = platform::coreml::MLModel::load(folder / "PldaRho.mlmodelc");
        const auto psi = td::defaultPsi();
        models.pldaPsi.assign(psi.begin(), psi.end());
    }
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

void BM_ProcessHour(benchmark::State& state) {
    QuietLogs quiet;
    auto& f = fixture();
    const auto hour = conversation(3600.0);
    aurelon::OfflineDiarizerManager manager(aurelon::OfflineDiarizerConfig::defaultConfig());
    manager.initialize(f.models);
    double seconds = 0;
    aurelon::DiarizationResult result;
    for (auto _ : state) {
        const auto started = Clock::now();
        result = manager.process(std::span<const float>(hour));
        seconds = std::chrono::duration<double>(Clock::now() - started).count();
    }
    state.counters["x_real_time"] = 3600.0 / seconds;
    state.counters["clustering_s"] = result.timings->speakerClusteringSeconds;
    state.counters["segments"] = static_cast<double>(result.segments.size());
    state.counters["speakers"] = static_cast<double>(result.speakerDatabase->size());
    if (seconds > 10.0) state.SkipWithError("an hour took 10 s or more");
}

void BM_PrepareOverlap(benchmark::State& state) {
    QuietLogs quiet;
    auto& f = fixture();
    aurelon::OfflineDiarizerManager manager(aurelon::OfflineDiarizerConfig::defaultConfig());
    manager.initialize(f.models);
    aurelon::PreparedDiarization prepared;
    for (auto _ : state) prepared = manager.prepare(conversation(3600.0));
    const double stages = prepared.segmentationSeconds + prepared.embeddingExtractionSeconds;
    state.counters["prepare_wall_s"] = prepared.prepareWallSeconds;
    state.counters["stage_sum_s"] = stages;
    if (!(prepared.prepareWallSeconds < stages)) state.SkipWithError("the workers did not overlap");
}

void BM_FileRunHeapGrowth(benchmark::State& state) {
    QuietLogs quiet;
    auto& f = fixture();
    testing::TemporaryDirectory files("bench-offline-diarizer-files");
    const auto oneHour = files / "hour.wav";
    const auto twoHours = files / "two-hours.wav";
    testing::writeWav16(oneHour, conversation(3600.0), 16000);
    testing::writeWav16(twoHours, conversation(7200.0), 16000);
    aurelon::OfflineDiarizerManager manager(aurelon::OfflineDiarizerConfig::defaultConfig());
    manager.initialize(f.models);
    double growth1 = 0, growth2 = 0;
    for (auto _ : state) {
        auto start = heapcounter::startPeak();
        benchmark::DoNotOptimize(manager.process(oneHour).segments.data());
        growth1 = static_cast<double>(heapcounter::peakSince(start));
        start = heapcounter::startPeak();
        benchmark::DoNotOptimize(manager.process(twoHours).segments.data());
        growth2 = static_cast<double>(heapcounter::peakSince(start));
    }
    const double floatHour = 3600.0 * 16000 * 4;
    state.counters["growth_1h_mb"] = growth1 / 1e6;
    state.counters["growth_2h_mb"] = growth2 / 1e6;
    state.counters["bound_1h_mb"] = (floatHour + 150e6) / 1e6;
    state.counters["growth_ratio"] = growth2 / growth1;
    if (growth1 >= floatHour + 150e6)
        state.SkipWithError("a 1 h file run grew beyond the audio's float size + 150 MB");
    if (growth2 > 2.2 * growth1) state.SkipWithError("2 h grew more than 2.2 times the 1 h figure");
}

}  // namespace

BENCHMARK(BM_ProcessHour)->Unit(benchmark::kSecond)->Iterations(1)->Repetitions(3)->UseRealTime();
BENCHMARK(BM_PrepareOverlap)->Unit(benchmark::kSecond)->Iterations(1)->Repetitions(3)->UseRealTime();
BENCHMARK(BM_FileRunHeapGrowth)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

BENCHMARK_MAIN();
