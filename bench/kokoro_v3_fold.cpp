// The folded generator's CPU work on one core (OPENBLAS_NUM_THREADS=1), bucket 240 (2 rows, W 260):
//  - inputs + audio for T = 240 acoustic frames (6 s of audio): under 4 ms;
//  - the placement gate on a remembered verdict for a bundle of 50 files: under 1 ms.
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "aurelon/tts/kokoro/v3/KokoroAneV3Arrays.h"
#include "aurelon/tts/kokoro/v3/KokoroAneV3FoldedGenerator.h"
#include "platform/coreml/MLMultiArray.h"
#include "testing/TemporaryDirectory.h"

namespace {

using aurelon::KokoroAneV3Arrays;
using Generator = aurelon::KokoroAneV3FoldedGenerator;

// A slow sine of amplitude `scale`, the same on every run: one period spans about 6,283 values.
// The angle is computed in double and narrowed only after the sine, so that it stays exact enough
// at high k.
std::vector<float> wave(std::size_t count, float scale) {
    std::vector<float> values(count);
    for (std::size_t k = 0; k < count; ++k) values[k] = scale * static_cast<float>(std::sin(0.001 * static_cast<double>(k)));
    return values;
}

void BM_KokoroV3FoldInputsAndAudio(benchmark::State& state) {
    constexpr int frames = 240;
    // The result is dereferenced unchecked, so `frames` must be a bucket that forBucket() knows.
    const Generator::Geometry geometry = *Generator::Geometry::forBucket(frames);
    const std::int64_t shape[] = {1, 512, 2 * frames};
    const auto features = KokoroAneV3Arrays::float16Array(shape, wave(512 * 2 * frames, 1.0f));
    const auto har = wave(22 * (120 * frames + 1), 2.0f);
    const std::vector<float> style(128, 0.1f);
    // With 2 rows and width 260 this is 2 x 22 x (60 x 260 + 5) = 686,620 values.
    const auto logits = wave(static_cast<std::size_t>(geometry.rows) * 22 * (60 * geometry.width() + 5), 0.5f);
    for (auto _ : state) {
        benchmark::DoNotOptimize(Generator::inputs(*features, har, style, frames, geometry));
        // Reads the logits prepared above, not what inputs() returned: no model runs in between,
        // and the time reported is the sum of both calls.
        benchmark::DoNotOptimize(Generator::audio(logits, frames, geometry));
    }
    // Only reported beside the time: nothing here fails when the limit is exceeded.
    state.counters["limit_ms"] = 4;
}
BENCHMARK(BM_KokoroV3FoldInputsAndAudio)->Unit(benchmark::kMillisecond);

void BM_KokoroV3FoldRememberedVerdict(benchmark::State& state) {
    testing::TemporaryDirectory folder("voxtil-bench-fold");
    const auto compiled = folder.path() / "KokoroGeneratorFold_240.mlmodelc";
    std::filesystem::create_directories(compiled / "weights");
    // Odd k goes to weights/, even k to the bundle's root: 25 files each, of 100 to 149 bytes.
    // Each stream is a temporary, closed before the next file.
    for (int k = 0; k < 50; ++k)
        std::ofstream(compiled / (k % 2 ? "weights" : ".") / ("part" + std::to_string(k))) << std::string(100 + k, 'x');
    Generator generator;
    generator.compiledURLs[240] = compiled;
    // Comes after the files are written, since the key is taken from the bundle as it stands; the
    // folder must be the one passed to gate() below.
    Generator::writePlacementCache({{"KokoroGeneratorFold_240", {Generator::currentKey(compiled), {100, 0, 0, 0, 0}}}},
                                   folder.path());
    Generator::GateSystem system;
    system.reportsPlacement = true;
    // A measurement would fail the gate: every round must take the remembered verdict.
    system.plans = [](const std::filesystem::path&, const platform::coreml::MLModelConfiguration&) -> Generator::ComputePlan {
        throw std::runtime_error("measured");
    };
    for (auto _ : state) Generator::gate(generator, folder.path(), {}, system);
    state.counters["limit_ms"] = 1;
}
BENCHMARK(BM_KokoroV3FoldRememberedVerdict)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
