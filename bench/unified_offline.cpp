// The unified offline recogniser over whole recordings.
//
// BM_UnifiedOfflineTenMinutes: ten minutes of speech-like audio on a set of real widths (encoder
// frames of 1024 features, a prediction network of 640 units, a joint with the real projections to
// 1025 logits, eight feed-forward layers of encoder work over every frame of a 15 s window): the real-time
// factor, and the share of the time spent outside the model predictions (mel front end, window
// buffers, seam merging, timings, text), which should stay under 5%.
// BM_UnifiedOfflineMemory/<minutes>: a recording of 10 and of 60 minutes on a small set: the most heap
// held above the caller's samples while it is transcribed, and the merged tokens it ended with. What
// grows with the recording is the token list only; the window buffers are one window's.

#include <benchmark/benchmark.h>

#include <chrono>

#include "aurelon/asr/parakeet/unified/UnifiedAsrManager.h"
#include "bench/HeapCounter.h"
#include "bench/StreamingBench.h"
#include "bench/UnifiedScript.h"
#include "testing/TemporaryDirectory.h"
#include "testing/unified/UnifiedModelSet.h"
#include "testing/unified/UnifiedTones.h"

namespace {

namespace fs = std::filesystem;
namespace tu = testing::unified;
using aurelon::UnifiedAsrManager;
using aurelon::UnifiedConfig;
using Clock = std::chrono::steady_clock;

using unifiedbench::script;

// A word every few frames, a two-piece word now and then, and pauses.
std::vector<int> speechFrames(std::size_t count) {
    return streamingbench::wordFrames(count, 1);
}

// Minutes of audio, spelled once per minute and repeated.
std::vector<float> minutesOfSpeech(std::size_t minutes) {
    const std::vector<float> minute = tu::spell(speechFrames(750));
    std::vector<float> audio;
    audio.reserve(minute.size() * minutes);
    for (std::size_t m = 0; m < minutes; ++m) audio.insert(audio.end(), minute.begin(), minute.end());
    return audio;
}

struct Sets {
    testing::TemporaryDirectory folder{"bench-unified-offline"};
    fs::path real() {
        const fs::path path = folder / "real";
        if (!fs::exists(path)) {
            tu::ModelSetOptions options;
            options.offline = true;
            options.realWidths = true;
            // About a tenth of a real offline encoder's arithmetic per window (a real one is far
            // heavier still, so the share outside the predictions is an upper bound).
            options.encoderWorkLayers = 8;
            options.encoderWorkWidth = 4096;
            tu::writeModelSet(path, script(), options);
        }
        return path;
    }
    fs::path small() {
        const fs::path path = folder / "small";
        if (!fs::exists(path)) {
            tu::ModelSetOptions options;
            options.offline = true;
            tu::writeModelSet(path, script(), options);
        }
        return path;
    }
};

Sets& sets() {
    static Sets instance;
    return instance;
}

void BM_UnifiedOfflineTenMinutes(benchmark::State& state) {
    UnifiedAsrManager manager(std::nullopt, UnifiedConfig::parakeetUnifiedOffline15s(),
                              aurelon::UnifiedEncoderPrecision::int8);
    manager.loadModels(sets().real());
    const std::vector<float> audio = minutesOfSpeech(10);
    double total = 0;
    std::chrono::nanoseconds mel{0}, encoder{0}, decode{0};
    std::int64_t windows = 0;
    for (auto _ : state) {
        const auto before = manager.statistics();
        const auto started = Clock::now();
        auto result = manager.transcribeWithTimings(audio);
        total += std::chrono::duration<double>(Clock::now() - started).count();
        const auto after = manager.statistics();
        mel += after.melTime - before.melTime;
        encoder += after.encoderTime - before.encoderTime;
        decode += after.decodeTime - before.decodeTime;
        windows += after.encoderCalls - before.encoderCalls;
        state.counters["tokens"] = static_cast<double>(result.tokenTimings.size());
        benchmark::DoNotOptimize(result);
    }
    const double seconds = [](std::chrono::nanoseconds d) {
        return std::chrono::duration<double>(d).count();
    }(encoder + decode);
    const double audioSeconds =
        static_cast<double>(audio.size()) / 16000.0 * static_cast<double>(state.iterations());
    state.counters["rtf"] = total / audioSeconds;
    state.counters["windows"] = static_cast<double>(windows) / static_cast<double>(state.iterations());
    state.counters["outside_predictions_pct"] = total > 0 ? 100.0 * (total - seconds) / total : 0.0;
    state.counters["mel_pct"] = total > 0 ? 100.0 * std::chrono::duration<double>(mel).count() / total : 0.0;
    state.counters["encoder_pct"] =
        total > 0 ? 100.0 * std::chrono::duration<double>(encoder).count() / total : 0.0;
    state.counters["decode_pct"] =
        total > 0 ? 100.0 * std::chrono::duration<double>(decode).count() / total : 0.0;
}
BENCHMARK(BM_UnifiedOfflineTenMinutes)->Unit(benchmark::kSecond)->Iterations(1);

void BM_UnifiedOfflineMemory(benchmark::State& state) {
    const auto minutes = static_cast<std::size_t>(state.range(0));
    UnifiedAsrManager manager(std::nullopt, UnifiedConfig::parakeetUnifiedOffline15s(),
                              aurelon::UnifiedEncoderPrecision::int8);
    manager.loadModels(sets().small());
    const std::vector<float> audio = minutesOfSpeech(minutes);
    // One run first, so one-time allocations (caches of the runtime) are not counted.
    benchmark::DoNotOptimize(manager.transcribe(minutesOfSpeech(1)));
    for (auto _ : state) {
        const auto start = heapcounter::startPeak();
        auto result = manager.transcribeWithTimings(audio);
        state.counters["peak_heap_mb"] = static_cast<double>(heapcounter::peakSince(start)) / 1048576.0;
        state.counters["tokens"] = static_cast<double>(result.tokenTimings.size());
        benchmark::DoNotOptimize(result);
    }
    state.counters["samples_mb"] = static_cast<double>(audio.size() * sizeof(float)) / 1048576.0;
}
BENCHMARK(BM_UnifiedOfflineMemory)->Arg(10)->Arg(60)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
