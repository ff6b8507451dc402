// The Kokoro model store on a warm cache, with stage bundles of about the real model's weight (82
// million float16 values over the seven stages).
//  - KokoroAneModelStore::loadIfNeeded() of a cleaned-up store: the download check, the vocabulary,
//    the default voice and the bookkeeping, i.e. the time outside the seven model opens: under 10 ms.
//  - loadIfNeeded() on a loaded store: under 5 µs.
//  - vocoderModel() with the model present (float16 pass, and a float32 pass with the float32 vocoder
//    already open): under 2 µs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>

#include "aurelon/shared/download/ModelRegistry.h"
#include "aurelon/tts/kokoro/assets/KokoroAneResourceDownloader.h"
#include "aurelon/tts/kokoro/pipeline/KokoroAneModelStore.h"
#include "testing/TemporaryDirectory.h"
#include "testing/kokoro/KokoroHub.h"
#include "testing/kokoro/ModelOpenProbe.h"

namespace {

namespace fs = std::filesystem;
namespace tk = testing::kokoro;
using aurelon::KokoroAneComputeUnits;
using aurelon::KokoroAneModelStore;
using aurelon::KokoroAneVariant;
using aurelon::KokoroAneVersion;
using aurelon::KokoroAneVocoderPrecision;

constexpr double kOutsideOpensLimitMs = 10;
constexpr double kLoadedLimitUs = 5;
constexpr double kVocoderLimitUs = 2;
constexpr std::int64_t kBallastPerStage = 82'000'000 / 7;

// A models root holding the English repository with full-weight bundles, on a hub that is never asked.
struct WarmCache {
    WarmCache() {
        aurelon::ModelRegistry::setBaseURL(hub.baseURL());
        tk::ModelSetOptions options;
        options.ballastValues = kBallastPerStage;
        tk::writeRepository(aurelon::KokoroAneResourceDownloader::repositoryDirectory(
                                KokoroAneVariant::english, models.path()),
                            tk::Repository::english, options);
    }
    ~WarmCache() { aurelon::ModelRegistry::clearBaseURL(); }

    std::unique_ptr<KokoroAneModelStore> store(tk::ModelOpenProbe& probe) {
        KokoroAneModelStore::Options options;
        options.openModel = probe.opener();
        return std::make_unique<KokoroAneModelStore>(models.path(), KokoroAneComputeUnits::aneTailCpu(),
                                                     KokoroAneVariant::english, KokoroAneVersion::legacy,
                                                     KokoroAneVocoderPrecision::automatic, false, options);
    }

    testing::LocalHub hub;
    testing::TemporaryDirectory models{"voxtil-bench-kokoro-store"};
};

void BM_KokoroStoreWarmLoadOutsideOpens(benchmark::State& state) {
    WarmCache cache;
    tk::ModelOpenProbe probe;
    auto store = cache.store(probe);
    double outsideMs = 0;
    for (auto _ : state) {
        state.PauseTiming();
        store->cleanup();
        const auto opensBefore = probe.openTime();
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        store->loadIfNeeded();
        const auto total = std::chrono::steady_clock::now() - start;
        outsideMs +=
            std::chrono::duration<double, std::milli>(total - (probe.openTime() - opensBefore)).count();
    }
    if (!store->isLoaded()) state.SkipWithError("the store did not load");
    if (!cache.hub.requests().empty()) state.SkipWithError("a warm cache asked the hub");
    state.counters["outside_opens_ms"] = outsideMs / static_cast<double>(state.iterations());
    state.counters["opens_ms"] = std::chrono::duration<double, std::milli>(probe.openTime()).count() /
                                 static_cast<double>(state.iterations());
    state.counters["limit_ms"] = kOutsideOpensLimitMs;
}
BENCHMARK(BM_KokoroStoreWarmLoadOutsideOpens)->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_KokoroStoreLoadedCheck(benchmark::State& state) {
    WarmCache cache;
    tk::ModelOpenProbe probe;
    auto store = cache.store(probe);
    store->loadIfNeeded();
    for (auto _ : state) store->loadIfNeeded();
    state.counters["limit_us"] = kLoadedLimitUs;
}
BENCHMARK(BM_KokoroStoreLoadedCheck)->Unit(benchmark::kMicrosecond);

void BM_KokoroStoreVocoderModel(benchmark::State& state) {
    WarmCache cache;
    tk::ModelOpenProbe probe;
    auto store = cache.store(probe);
    store->loadIfNeeded();
    const int frames = static_cast<int>(state.range(0));
    benchmark::DoNotOptimize(store->vocoderModel(frames));  // opens the float32 vocoder once
    for (auto _ : state) benchmark::DoNotOptimize(store->vocoderModel(frames));
    state.counters["limit_us"] = kVocoderLimitUs;
}
BENCHMARK(BM_KokoroStoreVocoderModel)->Arg(300)->Arg(700)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
