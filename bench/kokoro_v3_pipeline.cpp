// The version-3 pipeline per decode route on 240-frame chunks (6 s of audio), over the scripted test
// release (testing/kokoro/KokoroV3ModelSet, whose models follow their input). Sizes: "small" (almost
// no weights, so what is measured is the pipeline's own work around the predictions: array building,
// padding and cropping, alignment, the harmonic source, the folded inputs and tail), "decoderWork"
// (decoder buckets that work like six 512-channel convolutions) and "fullSize" (the work of a real
// release: a 768-wide Albert, 512-unit LSTMs, a 48-layer 512-channel decoder and ×300 vocoder
// upsampling in the source generator, the fold packages and the base vocoder, which holds the decoder
// too; the same audio).
// Reports the real-time factor ("rtf": seconds per second of audio), the time outside the model
// predictions per chunk ("outside_ms", target under 3 ms, and "outside_pct" of the wall time, target
// under 5 %; the harmonic source runs beside the decoder, so on 2+ cores it adds little to the wall
// time) and each step, prediction or the pipeline's own. A second benchmark reports how much the
// resident memory grows from chunk 10 to chunk 200 of one route ("growth_mb", target within 2 MB; its
// anonymous part, the heap in use, which only a leak grows, and the matrix products' scratch, which
// grows only where more products ran at once than before).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "bench/ResidentMemory.h"
#include "aurelon/tts/kokoro/v3/KokoroAneV3ReleasePipeline.h"
#include "platform/accelerate/PackedGemm.h"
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

// The test release as it is, with decoder buckets that do the work of six 512-channel
// convolutions, or at full size: the work of a real release in every model that has some.
enum Size { small, decoderWork, fullSize };

Set::Options options(Size size) {
    Set::Options o;
    o.albertBuckets = {32};
    o.decoderBuckets = {240};
    o.foldBuckets = {240};
    if (size == decoderWork) o.decoderLayers = 6;
    if (size == fullSize) {
        // About 107 M weights written: Albert 7.1 M, three LSTMs 5.1 M, a 48-layer decoder 37.7 M,
        // 6.5 M of upsampling in the source generator and the fold package each, and the base
        // vocoder, which holds the decoder as well, 44.2 M. The chunks run the half-precision
        // vocoder, so the float32 one is left out.
        o.albertLayers = true;
        o.lstmLayers = 3;
        o.decoderLayers = 48;
        o.vocoderUpsampling = true;
        o.float32Vocoder = false;
    }
    return o;
}

// Millions of weights in the set's bundles (two bytes each).
double weightMillions(const std::filesystem::path& root) {
    std::uintmax_t bytes = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root))
        if (entry.is_regular_file() && entry.path().filename() == "weight.bin") bytes += entry.file_size();
    return static_cast<double>(bytes) / 2e6;
}

struct Rig {
    explicit Rig(Route route, Size size = small)
        : folder("voxtil-bench-v3-pipeline"),
          set(Set::write(folder.path(), options(size))),
          pipeline(set.base, set.fast, set.decoder, route == folded ? std::optional(set.fold) : std::nullopt,
                   route == sourceGenerator ? KokoroAneComputeUnits::cpuAndGpu() : KokoroAneComputeUnits::cpuOnly(),
                   KokoroAneVocoderPrecision::float16) {
        pipeline.prewarm(style, {});
    }
    aurelon::KokoroAneV3Pipeline::Result chunk() { return pipeline.decode(pipeline.encode(kIds, style, 1, {}, {}), {}); }

    testing::TemporaryDirectory folder;
    Set::Folders set;
    KokoroAneV3ReleasePipeline pipeline;
    std::vector<float> style = Set::style(29.5f);
};

void BM_KokoroV3PipelineChunk(benchmark::State& state) {
    const auto route = static_cast<Route>(state.range(0));
    const auto size = static_cast<Size>(state.range(1));
    // Written and prewarmed before the timed loop.
    Rig rig(route, size);
    state.counters["weights_m"] = weightMillions(rig.folder.path());
    if (size != small) {
        // The added work must leave the answer alone: the same chunk as the plain set's.
        Rig plain(route);
        const auto expected = plain.chunk().samples, worked = rig.chunk().samples;
        double worst = expected.size() == worked.size() ? 0 : 1;
        for (std::size_t k = 0; worst < 1 && k < expected.size(); ++k)
            worst = std::max(worst, static_cast<double>(std::abs(expected[k] - worked[k])));
        if (worst > 1e-3) state.SkipWithError("the added work changed the chunk's audio");
    }

    double wall = 0, predictions = 0;
    std::map<std::string, double> steps;
    std::int64_t chunks = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const auto result = rig.chunk();
        wall += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        for (const auto& [key, milliseconds] : result.stageMilliseconds) {
            if (!isOwnWork(key)) predictions += milliseconds;
            steps[key] += milliseconds;
        }
        if (result.acousticFrames != 240 || result.usedFastVocoder != (route != base))
            state.SkipWithError("the chunk took another route or length");
        ++chunks;
    }
    if (chunks > 0) {
        state.counters["rtf"] = wall / chunks / 6000.0;
        state.counters["outside_ms"] = (wall - predictions) / chunks;
        state.counters["outside_pct"] = 100 * (wall - predictions) / wall;
        state.counters["limit_outside_ms"] = 3;
        for (const auto& [key, milliseconds] : steps) state.counters[key + "_ms"] = milliseconds / chunks;
    }
}
BENCHMARK(BM_KokoroV3PipelineChunk)
    ->Args({base, small})
    ->Args({sourceGenerator, small})
    ->Args({folded, small})
    ->Args({sourceGenerator, decoderWork})
    ->Args({folded, decoderWork})
    ->ArgNames({"route", "size"})
    ->Unit(benchmark::kMillisecond);
// A full-size chunk takes seconds: a few of them.
BENCHMARK(BM_KokoroV3PipelineChunk)
    ->Args({base, fullSize})
    ->Args({sourceGenerator, fullSize})
    ->Args({folded, fullSize})
    ->ArgNames({"route", "size"})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// The folded route's inverse transform of a 240-frame chunk (28801 steps, 2 rows) in 1, 2 or 4 bands,
// or as many as the pool has free threads for (0), with its scratch reused as the pipeline does.
void BM_KokoroV3FoldedTail(benchmark::State& state) {
    using Generator = aurelon::KokoroAneV3FoldedGenerator;
    const auto geometry = *Generator::Geometry::forBucket(240);
    std::vector<float> logits(static_cast<std::size_t>(geometry.rows) * 22 * (60 * geometry.width() + 5));
    for (std::size_t k = 0; k < logits.size(); ++k) logits[k] = 0.5f * std::sin(0.001f * static_cast<float>(k));
    Generator::TransformScratch scratch;
    for (auto _ : state)
        benchmark::DoNotOptimize(Generator::audio(logits, 240, geometry, scratch, static_cast<int>(state.range(0))));
}
BENCHMARK(BM_KokoroV3FoldedTail)->Arg(1)->Arg(2)->Arg(4)->Arg(0)->ArgName("bands")->Unit(benchmark::kMillisecond);

// Bytes the allocator has handed out and not had back: a leak grows this, fragmentation does not.
double heapInUse() {
    const struct mallinfo2 info = mallinfo2();
    return static_cast<double>(info.uordblks + info.hblkhd);
}

void BM_KokoroV3PipelineResidentGrowth(benchmark::State& state) {
    const auto route = static_cast<Route>(state.range(0));
    Rig rig(route, static_cast<Size>(state.range(1)));
    constexpr double mb = 1024.0 * 1024.0;
    const auto resident = [] { return static_cast<double>(platform::foundation::ProcessInfo::residentMemory()); };
    for (auto _ : state) {
        for (int k = 0; k < 10; ++k) benchmark::DoNotOptimize(rig.chunk());
        const double after10 = resident(), heap10 = heapInUse();
        const auto anonymous10 = static_cast<double>(residentmemory::anonymousBytes());
        // The runtime's pool of released output blocks (in use as far as the allocator knows) and
        // free heap pages, handed back: what stays is what the process holds.
        platform::coreml::releaseUnusedMemory();
        const double held10 = heapInUse(), drained10 = resident();
        const auto scratch10 = static_cast<double>(platform::accelerate::productScratchBytes());
        for (int k = 10; k < 200; ++k) benchmark::DoNotOptimize(rig.chunk());
        const double after200 = resident();
        state.counters["growth_mb"] = (after200 - after10) / mb;
        state.counters["anon_growth_mb"] = (static_cast<double>(residentmemory::anonymousBytes()) - anonymous10) / mb;
        state.counters["heap_growth_mb"] = (heapInUse() - heap10) / mb;
        platform::coreml::releaseUnusedMemory();
        state.counters["held_heap_growth_mb"] = (heapInUse() - held10) / mb;
        state.counters["drained_growth_mb"] = (resident() - drained10) / mb;
        state.counters["resident_mb"] = after10 / mb;
        // The matrix products' scratch: more only where more products or parts ran at once.
        state.counters["scratch_growth_mb"] =
            (static_cast<double>(platform::accelerate::productScratchBytes()) - scratch10) / mb;
        state.counters["scratch_mb"] = static_cast<double>(platform::accelerate::productScratchBytes()) / mb;
    }
    state.counters["limit_growth_mb"] = 2;
}
BENCHMARK(BM_KokoroV3PipelineResidentGrowth)
    ->Args({base, small})
    ->Args({sourceGenerator, small})
    ->Args({folded, small})
    ->Args({base, fullSize})
    ->Args({sourceGenerator, fullSize})
    ->Args({folded, fullSize})
    ->ArgNames({"route", "size"})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
