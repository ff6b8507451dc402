// The Nemotron 3 diarizer's own work around its model predictions, with scripted models of the real
// input and output sizes (offline: chunk [1, 3040, 128], cache [1, 264, 512], FIFO [1, 40, 512],
// predictions [1, 684, 8] and [1, 5472, 8], embeddings [1, 380, 512]) whose own computation is small:
//   BM_CompleteHourOwnWork: one hour of four voices through processComplete; "own_seconds" is the
//     total less the predictions (mel, chunk slicing, input preparation, readback, state updates,
//     output appends). Target: under 5 s.
//   BM_MaskedHourAgainstMel: the same hour with an all-silent speech mask, against the bare mel of the
//     hour ("ratio"). Target: at most 1.1.
//   BM_SplitHostProjection: one c128-split step's input preparation (the host projection of 132 rows
//     of 1,024 by 1,024 x 512, and the packing) against one bare sgemm of the projection's shape
//     ("sgemm_share": sgemm time / preparation time). Target: at least 0.5.
//   BM_CompleteHourMemory: heap held above the start while processComplete runs ("peak_growth_mb")
//     against audio + one mel copy + output + 64 MB ("budget_mb"). An error above it.
//   BM_StreamHourMemory: an hour streamed in 0.5 s pieces; heap growth from minute 10 to minute 60
//     ("growth_mb"). Target: under 8 MB; an error above it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "aurelon/diarizer/nemotron3/Nemotron3Diarizer.h"
#include "aurelon/shared/AudioMelSpectrogram.h"
#include "bench/HeapCounter.h"
#include "platform/accelerate/Blas.h"
#include "testing/TemporaryDirectory.h"
#include "testing/diarizer/Nemotron3Hub.h"
#include "testing/diarizer/SortformerAudio.h"

namespace {

namespace td = ::testing::diarizer;
using aurelon::Nemotron3Config;
using aurelon::Nemotron3Diarizer;
using aurelon::Nemotron3Models;

const ::testing::TemporaryDirectory& folder() {
    static const ::testing::TemporaryDirectory instance("voxtil-bench-nemotron3");
    return instance;
}

Nemotron3Models models(const Nemotron3Config& config) {
    const auto path = folder() / config.modelFileName;
    if (!std::filesystem::exists(path))
        td::writeNemotron3Folder(folder().path(), config, td::nemotron3OptionsFor(config));
    return Nemotron3Models::load(config, folder().path(), platform::coreml::MLComputeUnits::cpuOnly);
}

// Four voices taking turns of 1.5 to 6 s with pauses, over `seconds`.
std::vector<float> conversation(double seconds) {
    std::vector<td::Turn> turns;
    for (double t = 0; t < seconds; t += 3.0) {
        const int turn = static_cast<int>(t / 3.0);
        if (turn % 7 == 3) continue;
        turns.push_back({t, std::min(seconds, t + 1.5 + (turn * 37 % 10) * 0.45), turn % 4});
    }
    return td::speakerAudio(seconds, turns);
}

const std::vector<float>& hour() {
    static const auto audio = conversation(3600.0);
    return audio;
}

double seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_CompleteHourOwnWork(benchmark::State& state) {
    const auto& offline = Nemotron3Config::offline();
    Nemotron3Diarizer diarizer(offline, models(offline));
    const auto& audio = hour();
    double own = 0, predict = 0, mel = 0;
    for (auto _ : state) {
        const auto result = diarizer.processComplete(audio);
        benchmark::DoNotOptimize(result.frameCount);
        const auto& profile = diarizer.lastProfile();
        own = profile.totalSeconds - profile.predictSeconds;
        predict = profile.predictSeconds;
        mel = profile.melSeconds;
    }
    state.counters["own_seconds"] = own;
    state.counters["predict_seconds"] = predict;
    state.counters["mel_seconds"] = mel;
    if (own >= 5.0) state.SkipWithError("own work over 5 s");
}
BENCHMARK(BM_CompleteHourOwnWork)->Unit(benchmark::kSecond)->Iterations(1);

void BM_MaskedHourAgainstMel(benchmark::State& state) {
    const auto& offline = Nemotron3Config::offline();
    Nemotron3Diarizer diarizer(offline, models(offline));
    const auto& audio = hour();
    const std::vector<bool> silent(audio.size() / 160 + 2, false);
    double masked = 0, bare = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(diarizer.processComplete(audio, silent).frameCount);
        masked = seconds(start);
        start = std::chrono::steady_clock::now();
        aurelon::AudioMelSpectrogram mel(16000, 128, 512, 160, 400, 0.97f, 1, 5.9604645e-08f,
                                         aurelon::AudioMelSpectrogram::LogFloorMode::additive, false,
                                         std::nullopt, std::nullopt);
        benchmark::DoNotOptimize(mel.computeFlatTransposed(audio, 0.0f).melLength);
        bare = seconds(start);
    }
    state.counters["masked_seconds"] = masked;
    state.counters["mel_seconds"] = bare;
    state.counters["ratio"] = masked / bare;
    if (masked > 1.1 * bare) state.SkipWithError("masked hour over 1.1 x the mel");
}
BENCHMARK(BM_MaskedHourAgainstMel)->Unit(benchmark::kSecond)->Iterations(2);

void BM_SplitHostProjection(benchmark::State& state) {
    const auto config = *Nemotron3Config::preset("c128-split");
    auto set = models(config);
    aurelon::Nemotron3StreamingState memory(config);
    memory.spkcacheLength = config.spkcacheLen;
    memory.fifoLength = config.fifoLen;
    const std::vector<float> chunk(static_cast<std::size_t>(config.chunkMelFrames() * 128), 0.5f);
    const int rows = static_cast<int>(config.chunkEncFrames());
    const std::vector<float> a(static_cast<std::size_t>(rows) * 1024, 0.5f), b(1024u * 512u, 0.25f);
    std::vector<float> c(static_cast<std::size_t>(rows) * 512);
    double prep = 0, bare = 0;
    for (auto _ : state) {
        prep += set.runSplit(chunk, config.chunkMelFrames(), memory, config).inputPrepSeconds;
        const auto start = std::chrono::steady_clock::now();
        platform::accelerate::sgemm(false, false, rows, 512, 1024, 1.0f, a.data(), 1024, b.data(), 512, 0.0f,
                                    c.data(), 512);
        benchmark::DoNotOptimize(c.data());
        bare += seconds(start);
    }
    state.counters["prep_ms"] = 1e3 * prep / static_cast<double>(state.iterations());
    state.counters["sgemm_ms"] = 1e3 * bare / static_cast<double>(state.iterations());
    state.counters["sgemm_share"] = bare / prep;
    if (bare < 0.5 * prep) state.SkipWithError("host preparation under half the speed of a bare sgemm");
}
BENCHMARK(BM_SplitHostProjection)->Unit(benchmark::kMillisecond)->Iterations(50);

void BM_CompleteHourMemory(benchmark::State& state) {
    const auto& offline = Nemotron3Config::offline();
    Nemotron3Diarizer diarizer(offline, models(offline));
    const auto& audio = hour();
    double growth = 0;
    for (auto _ : state) {
        const auto start = heapcounter::startPeak();
        const auto result = diarizer.processComplete(audio);
        growth = static_cast<double>(heapcounter::peakSince(start)) / (1 << 20);
        benchmark::DoNotOptimize(result.frameCount);
    }
    const double frames = static_cast<double>(audio.size()) / 160.0;
    const double budget =
        (static_cast<double>(audio.size()) * 4 + frames * 128 * 4 + frames * 8 * 4) / (1 << 20) + 64;
    state.counters["peak_growth_mb"] = growth;
    state.counters["budget_mb"] = budget;
    if (growth > budget) state.SkipWithError("peak growth over audio + mel + output + 64 MB");
}
BENCHMARK(BM_CompleteHourMemory)->Unit(benchmark::kSecond)->Iterations(1);

void BM_StreamHourMemory(benchmark::State& state) {
    const auto& offline = Nemotron3Config::offline();
    double growth = 0;
    for (auto _ : state) {
        Nemotron3Diarizer diarizer(offline, models(offline));
        const auto piece = conversation(30.0);
        std::int64_t atMinute10 = 0;
        for (int k = 0; k < 120; ++k) {  // 120 pieces of 30 s, fed in 0.5 s parts
            for (std::size_t at = 0; at < piece.size(); at += 8000) {
                diarizer.appendAudio(std::span(piece).subspan(at, 8000));
                benchmark::DoNotOptimize(diarizer.processBufferedAudio().size());
            }
            if (k == 19) atMinute10 = heapcounter::liveBytes.load();
        }
        growth = static_cast<double>(heapcounter::liveBytes.load() - atMinute10) / (1 << 20);
    }
    state.counters["growth_mb"] = growth;
    if (growth >= 8.0) state.SkipWithError("stream memory grew by 8 MB or more");
}
BENCHMARK(BM_StreamHourMemory)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
