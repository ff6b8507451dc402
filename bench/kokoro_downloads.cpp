// Kokoro model and voice downloads against the local hub.
//  - A warm KokoroAneResourceDownloader::ensureModels (the stage-bundle repair check and the presence
//    of the nine required paths of the English folder, and the info line it logs): under 2 ms, with
//    no request to the hub.
//  - A voice published only as JSON (510 rows of 256 numbers, 130,560 in all): the binary attempt
//    answered 404, the JSON fetched, converted and written as the 522,240-byte voice file: under
//    50 ms.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "aurelon/shared/download/ModelRegistry.h"
#include "aurelon/tts/kokoro/assets/KokoroAneResourceDownloader.h"
#include "testing/TemporaryDirectory.h"
#include "testing/kokoro/KokoroHub.h"

namespace {

namespace fs = std::filesystem;
namespace tk = testing::kokoro;
using aurelon::KokoroAneResourceDownloader;
using aurelon::KokoroAneVariant;

constexpr double kWarmLimitMs = 2;
constexpr double kJsonVoiceLimitMs = 50;

void BM_KokoroWarmEnsureModels(benchmark::State& state) {
    testing::LocalHub hub;
    aurelon::ModelRegistry::setBaseURL(hub.baseURL());
    testing::TemporaryDirectory models("voxtil-bench-kokoro");
    const fs::path folder =
        KokoroAneResourceDownloader::repositoryDirectory(KokoroAneVariant::english, models.path());
    tk::writeRepository(folder, tk::Repository::english);
    for (auto _ : state) {
        auto repo = KokoroAneResourceDownloader::ensureModels(KokoroAneVariant::english, models.path());
        benchmark::DoNotOptimize(repo);
    }
    state.counters["hub_requests"] = static_cast<double>(hub.requests().size());
    state.counters["limit_ms"] = kWarmLimitMs;
    if (!hub.requests().empty()) state.SkipWithError("a warm cache asked the hub");
    aurelon::ModelRegistry::clearBaseURL();
}
BENCHMARK(BM_KokoroWarmEnsureModels)->Unit(benchmark::kMillisecond);

void BM_KokoroJsonVoiceFetchAndConvert(benchmark::State& state) {
    testing::LocalHub hub;
    aurelon::ModelRegistry::setBaseURL(hub.baseURL());
    const std::string json = tk::JsonVoice().text();
    tk::serveJsonVoice(hub, "af_sky", json);
    testing::TemporaryDirectory folder("voxtil-bench-kokoro-voice");
    const fs::path voice = folder / "af_sky.bin";
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(voice);
        state.ResumeTiming();
        auto path =
            KokoroAneResourceDownloader::ensureVoicePack("af_sky", folder.path(), KokoroAneVariant::english);
        benchmark::DoNotOptimize(path);
    }
    if (fs::file_size(voice) != 522'240) state.SkipWithError("the voice file is not whole");
    state.counters["json_kb"] = static_cast<double>(json.size()) / 1024;
    state.counters["limit_ms"] = kJsonVoiceLimitMs;
    aurelon::ModelRegistry::clearBaseURL();
}
BENCHMARK(BM_KokoroJsonVoiceFetchAndConvert)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
