// Transcription of 10 minutes of audio on the long-audio worker pool with the scripted Parakeet test
// model set, for pools of 1, 2, 4, ... recognisers up to the machine's cores. Reports the speed-up of
// N workers over one ("speedup") and that speed-up per worker ("efficiency"); the target is an
// efficiency of at least 0.7.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <thread>
#include <vector>

#include "aurelon/asr/parakeet/tdt/AsrManager.h"
#include "aurelon/asr/parakeet/tdt/AsrModels.h"
#include "aurelon/shared/AppLogger.h"
#include "testing/TemporaryDirectory.h"
#include "testing/parakeet/ParakeetModelSet.h"

namespace {

namespace tp = testing::parakeet;
constexpr double kSeconds = 600.0;

std::shared_ptr<const aurelon::AsrModels> models() {
    static testing::TemporaryDirectory directory("chunk-bench");
    static const auto loaded = [] {
        tp::ModelSetScript script;
        for (std::int32_t k = 0; k < 45; ++k) {
            script.tokens.push_back({100 + k, 2 + 4 * k, 1, 0.95f});
            script.pieces[100 + k] = "\u2581w" + std::to_string(100 + k);
        }
        const auto folder =
            directory.path() / aurelon::AsrModelVersionInfo::repo(aurelon::AsrModelVersion::v3).folderName();
        tp::writeModelSet(folder, tp::ModelVersion::v3, script);
        return std::make_shared<const aurelon::AsrModels>(
            aurelon::AsrModels::loadLocal(folder, aurelon::AsrModelVersion::v3));
    }();
    return loaded;
}

const std::vector<float>& audio() {
    static const std::vector<float> samples = [] {
        std::vector<float> out(static_cast<std::size_t>(16000 * kSeconds));
        for (std::size_t i = 0; i < out.size(); ++i) {
            const double t = static_cast<double>(i) / 16000.0;
            const bool pause = std::fmod(t, 3.7) > 3.4;
            out[i] = pause
                         ? 0.0f
                         : static_cast<float>(0.3 * std::sin(2 * M_PI * 220 * t) * (0.6 + 0.4 * std::sin(t)));
        }
        return out;
    }();
    return samples;
}

double secondsPerTranscription(std::int64_t workers, benchmark::State* state) {
    aurelon::ASRConfig config;
    config.parallelChunkConcurrency = workers;
    aurelon::AsrManager manager(config, models());
    auto transcribe = [&] {
        aurelon::TdtDecoderState decoderState = aurelon::TdtDecoderState::make(manager.decoderLayerCount());
        const auto start = std::chrono::steady_clock::now();
        auto result = manager.transcribe(audio(), decoderState);
        benchmark::DoNotOptimize(result.text.data());
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    if (!state) return transcribe();
    double total = 0;
    std::int64_t runs = 0;
    for (auto _ : *state) {
        total += transcribe();
        ++runs;
    }
    return total / static_cast<double>(std::max<std::int64_t>(runs, 1));
}

// One serial transcription, measured once as the baseline of every speed-up.
double serialSeconds() {
    static const double seconds = [] {
        secondsPerTranscription(1, nullptr);  // warm-up
        return secondsPerTranscription(1, nullptr);
    }();
    return seconds;
}

void BM_TenMinutesOnWorkerPool(benchmark::State& state) {
    aurelon::AppLogger::setMinimumLevel(aurelon::AppLogger::Level::warning);
    const auto workers = state.range(0);
    const double baseline = serialSeconds();
    const double seconds = secondsPerTranscription(workers, &state);
    state.counters["workers"] = static_cast<double>(workers);
    state.counters["realTimeFactor"] = kSeconds / seconds;
    state.counters["speedup"] = baseline / seconds;
    state.counters["efficiency"] = baseline / seconds / static_cast<double>(workers);
}

void workerCounts(benchmark::internal::Benchmark* bench) {
    const auto cores = static_cast<std::int64_t>(std::max(1u, std::thread::hardware_concurrency()));
    for (std::int64_t n = 1; n <= cores; n *= 2) bench->Arg(n);
    if ((cores & (cores - 1)) != 0) bench->Arg(cores);
}
BENCHMARK(BM_TenMinutesOnWorkerPool)
    ->Apply(workerCounts)
    ->Unit(benchmark::kSecond)
    ->Iterations(2)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
