// One Kokoro chunk through the legacy seven-stage chain: T = 128 ids, F = 1,000 frames (25 s of audio),
// scripted stages at the real widths (Cd 640 in d and en, Ct 512 in t_en and asr) that also do the
// work of real stages (twelve passes of 768 over the ids in Albert, the vocoder about 20 GFLOP per
// second of audio; see StageOptions::realisticCost).
//  - real_time_factor: chain time / audio time, for the allocation mode of the process
//    (AURELON_KOKORO_INPUT_ALLOCATION: slack, guard or exact; run once per mode);
//  - outside_ms / outside_fraction: the time outside the six predictions (input arrays, copies between
//    stages, the alignment, reading the audio), from the runtime's prediction clock: under 2 ms and
//    under 5% of the chunk.
// And the memory of 1,000 chunks (run with AURELON_KOKORO_INPUT_ALLOCATION=guard): resident memory
// after 1,000 within 1 MB of that after 10 (rss_growth_kb), and no mapping left behind (maps_growth).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "aurelon/shared/download/ModelRegistry.h"
#include "aurelon/tts/kokoro/assets/KokoroAneResourceDownloader.h"
#include "aurelon/tts/kokoro/pipeline/KokoroAneArrays.h"
#include "aurelon/tts/kokoro/pipeline/KokoroAneModelStore.h"
#include "aurelon/tts/kokoro/pipeline/KokoroAneSynthesizer.h"
#include "bench/HostShare.h"
#include "testing/TemporaryDirectory.h"
#include "testing/kokoro/KokoroHub.h"

namespace {

namespace tk = testing::kokoro;
using namespace aurelon;

constexpr double kOutsideLimitMs = 2;
constexpr double kOutsideLimitFraction = 0.05;

// Ids 0, 102 × 1, 24 × 2, 0 with 8, 8 and 7 frames each: 128 ids, 1,000 frames.
std::vector<std::int32_t> chunkIds() {
    std::vector<std::int32_t> ids{0};
    ids.insert(ids.end(), 102, 1);
    ids.insert(ids.end(), 24, 2);
    ids.push_back(0);
    return ids;
}

struct Chain {
    // `realisticCost`: stages that cost what real ones do; else scripted stages that cost little.
    explicit Chain(bool realisticCost) {
        ModelRegistry::setBaseURL(hub.baseURL());
        tk::ModelSetOptions options;
        options.stageOptions.realisticCost = realisticCost;
        options.stageOptions.dChannels = 640;
        options.stageOptions.tEnChannels = 512;
        options.stageOptions.durations = {{0, 8}, {1, 8}, {2, 7}};
        tk::writeRepository(KokoroAneResourceDownloader::repositoryDirectory(KokoroAneVariant::english, models.path()),
                            tk::Repository::english, options);
        store = std::make_unique<KokoroAneModelStore>(models.path(), KokoroAneComputeUnits::aneTailCpu(),
                                                      KokoroAneVariant::english, KokoroAneVersion::legacy,
                                                      KokoroAneVocoderPrecision::float16, false);
        store->loadIfNeeded();
    }
    ~Chain() {
        store.reset();
        ModelRegistry::clearBaseURL();
    }

    testing::LocalHub hub;
    testing::TemporaryDirectory models{"voxtil-bench-kokoro-chain"};
    std::unique_ptr<KokoroAneModelStore> store;
};

void BM_KokoroChainChunk(benchmark::State& state) {
    const auto ids = chunkIds();
    const std::vector<float> style(128, 1.0f);
    const auto scripted = [&] {
        Chain cheap(false);
        return KokoroAneSynthesizer::synthesize(ids, style, style, 1.0f, *cheap.store).samples;
    }();
    Chain chain(true);
    hostshare::Split split;
    double audioSeconds = 0;
    // The first chunk plans the stages' shapes and faults its buffers in; the work the stages add
    // must leave their scripted audio as it is.
    if (KokoroAneSynthesizer::synthesize(ids, style, style, 1.0f, *chain.store).samples != scripted)
        state.SkipWithError("the costly stages changed the audio");
    for (auto _ : state) {
        const auto result =
            split.pass([&] { return KokoroAneSynthesizer::synthesize(ids, style, style, 1.0f, *chain.store); });
        audioSeconds += result.durationSeconds();
        if (result.acousticFrames != 1000) state.SkipWithError("the chunk did not make 1,000 frames");
    }
    const double n = static_cast<double>(state.iterations());
    state.SetLabel(std::string(KokoroAneArrays::rawValue(KokoroAneArrays::currentAllocation())));
    const double totalSeconds = split.hostSeconds() + split.predictionSeconds();
    state.counters["real_time_factor"] = totalSeconds / audioSeconds;
    state.counters["outside_ms"] = 1e3 * split.hostSeconds() / n;
    state.counters["outside_fraction"] = split.hostSeconds() / totalSeconds;
    state.counters["prediction_ms"] = 1e3 * split.predictionSeconds() / n;
    state.counters["limit_ms"] = kOutsideLimitMs;
    state.counters["limit_fraction"] = kOutsideLimitFraction;
}
BENCHMARK(BM_KokoroChainChunk)->Unit(benchmark::kMillisecond);

long residentKilobytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

long mappingCount() {
    std::ifstream maps("/proc/self/maps");
    long lines = 0;
    for (std::string line; std::getline(maps, line);) ++lines;
    return lines;
}

void BM_KokoroChainMemory(benchmark::State& state) {
    Chain chain(false);
    const auto ids = chunkIds();
    const std::vector<float> style(128, 1.0f);
    long rssAfter10 = 0, mapsAfter10 = 0, rssAfter1000 = 0, mapsAfter1000 = 0;
    for (auto _ : state) {
        for (int run = 1; run <= 1000; ++run) {
            benchmark::DoNotOptimize(KokoroAneSynthesizer::synthesize(ids, style, style, 1.0f, *chain.store));
            if (run == 10) {
                rssAfter10 = residentKilobytes();
                mapsAfter10 = mappingCount();
            }
        }
        rssAfter1000 = residentKilobytes();
        mapsAfter1000 = mappingCount();
    }
    state.SetLabel(std::string(KokoroAneArrays::rawValue(KokoroAneArrays::currentAllocation())));
    state.counters["rss_growth_kb"] = static_cast<double>(rssAfter1000 - rssAfter10);
    state.counters["maps_growth"] = static_cast<double>(mapsAfter1000 - mapsAfter10);
    state.counters["limit_kb"] = 1024;
}
BENCHMARK(BM_KokoroChainMemory)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
