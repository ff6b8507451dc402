// The version-3 pipeline per decode route on 240-frame chunks (6 s of audio), over the scripted test
// release (testing/kokoro/KokoroV3ModelSet: models that follow their input with almost no weights),
// so the predictions are cheap and what is measured is the pipeline's own work around them: array
// building, padding and cropping, alignment, the harmonic source, the folded inputs and tail.
// Reports the real-time factor ("rtf": seconds per second of audio) and the time outside the model
// predictions per chunk ("outside_ms", target under 3 ms; the harmonic source runs beside the
// decoder, so on 2+ cores it adds little to the wall time). A second benchmark reports how much the
// resident memory grows from chunk 10 to chunk 200 of one route ("growth_mb", target within 2 MB).
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "aurelon/tts/kokoro/v3/KokoroAneV3ReleasePipeline.h"
#include "platform/foundation/ProcessInfo.h"
#include "testing/TemporaryDirectory.h"
#include "testing/kokoro/KokoroV3ModelSet.h"

namespace {

using aurelon::KokoroAneComputeUnits;
using aurelon::KokoroAneV3ReleasePipeline;
using aurelon::KokoroAneVocoderPrecision;
using Set = testing::kokoro::KokoroV3ModelSet;

enum Route { base, sourceGenerator, folded };

// Steps that are the pipeline's own work rather than a model prediction.
bool isOwnWork(const std::string& key) {
    static const std::set<std::string> own{"Alignment", "NativeSource", "FoldedInputs", "FoldedTail", "BucketLoad",
                                           "VocoderLoad"};
    return own.contains(key);
}

// Eight tokens of 30 frames each.
const std::vector<std::int32_t> kIds{0, 2, 4, 6, 8, 6, 4, 0};

struct Rig {
    explicit Rig(Route route, int decoderLayers = 0)
        : folder("voxtil-bench-v3-pipeline"),
          set(Set::write(folder.path(), options(decoderLayers))),
          pipeline(set.base, set.fast, set.decoder, route == folded ? std::optional(set.fold) : std::nullopt,
                   route == sourceGenerator ? KokoroAneComputeUnits::cpuAndGpu() : KokoroAneComputeUnits::cpuOnly(),
                   KokoroAneVocoderPrecision::float16) {
        pipeline.prewarm(style, {});
    }
    static Set::Options options(int decoderLayers) {
        Set::Options o;
        o.decoderLayers = decoderLayers;
        o.albertBuckets = {32};
        o.decoderBuckets = {240};
        o.foldBuckets = {240};
        return o;
    }
    aurelon::KokoroAneV3Pipeline::Result chunk() { return pipeline.decode(pipeline.encode(kIds, style, 1, {}, {}), {}); }

    testing::TemporaryDirectory folder;
    Set::Folders set;
    KokoroAneV3ReleasePipeline pipeline;
    std::vector<float> style = Set::style(29.5f);
};

void BM_KokoroV3PipelineChunk(benchmark::State& state) {
    const auto route = static_cast<Route>(state.range(0));
    Rig rig(route, static_cast<int>(state.range(1)));

    double wall = 0, predictions = 0;
    std::map<std::string, double> own;
    std::int64_t chunks = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const auto result = rig.chunk();
        wall += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        for (const auto& [key, milliseconds] : result.stageMilliseconds) {
            if (!isOwnWork(key)) predictions += milliseconds;
            if (isOwnWork(key) || key.starts_with("Decoder_")) own[key] += milliseconds;
        }
        if (result.acousticFrames != 240 || result.usedFastVocoder != (route != base))
            state.SkipWithError("the chunk took another route or length");
        ++chunks;
    }
    if (chunks > 0) {
        state.counters["rtf"] = wall / chunks / 6000.0;
        state.counters["outside_ms"] = (wall - predictions) / chunks;
        state.counters["limit_outside_ms"] = 3;
        for (const auto& [key, milliseconds] : own) state.counters[key + "_ms"] = milliseconds / chunks;
    }
}
// Also with decoder buckets that do the work of six 512-channel convolutions, so the harmonic source
// has a prediction to hide behind.
BENCHMARK(BM_KokoroV3PipelineChunk)
    ->Args({base, 0})
    ->Args({sourceGenerator, 0})
    ->Args({folded, 0})
    ->Args({sourceGenerator, 6})
    ->Args({folded, 6})
    ->ArgNames({"route", "decoder_layers"})
    ->Unit(benchmark::kMillisecond);

void BM_KokoroV3PipelineResidentGrowth(benchmark::State& state) {
    const auto route = static_cast<Route>(state.range(0));
    Rig rig(route);
    for (auto _ : state) {
        for (int k = 0; k < 10; ++k) benchmark::DoNotOptimize(rig.chunk());
        const auto after10 = static_cast<double>(platform::foundation::ProcessInfo::residentMemory());
        for (int k = 10; k < 200; ++k) benchmark::DoNotOptimize(rig.chunk());
        const auto after200 = static_cast<double>(platform::foundation::ProcessInfo::residentMemory());
        state.counters["growth_mb"] = (after200 - after10) / (1024.0 * 1024.0);
    }
    state.counters["limit_growth_mb"] = 2;
}
BENCHMARK(BM_KokoroV3PipelineResidentGrowth)
    ->Arg(base)
    ->Arg(sourceGenerator)
    ->Arg(folded)
    ->ArgNames({"route"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
