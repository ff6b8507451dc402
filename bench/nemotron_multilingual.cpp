// The multilingual Nemotron recogniser's per-frame and per-chunk helpers, and its model loading.
//
// BM_FillEncoderStep: one encoder frame copied out of a strided "encoded" [1, 1024, 14] (a padded
// model output) into the reusable step buffer. Reports nanoseconds per frame (aim: under 2 µs) and the
// heap taken during the loop (aim: none).
// BM_MelCacheChunk: the mel context of one 1120 ms chunk: the carried frames put in front of the
// chunk's 113 mel frames ([1, 128, 121]) and the next cache cut from it. Microseconds per chunk (aim:
// under 50 µs).
// BM_LoadRealisticSet: loadModels of a directory of the real widths (encoder frame 1024, decoder
// 2 x 640, joint 640 wide to 13,088 logits, 13,087 pieces), with the warm-up.
// BM_LoadPackagesAgain: loading a directory that holds only packages, after the first load compiled
// them, against the same models as compiled bundles; reports the ratio (aim: within 10 %).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>

#include "aurelon/asr/parakeet/streaming/nemotron/NemotronMultilingualBuffers.h"
#include "aurelon/asr/parakeet/streaming/nemotron/StreamingNemotronMultilingualAsrManager.h"
#include "aurelon/shared/AppLogger.h"
#include "bench/HeapCounter.h"
#include "platform/coreml/MLMultiArray.h"
#include "testing/TemporaryDirectory.h"
#include "testing/nemotron/NemotronMultilingualSet.h"
#include "testing/streaming/ScriptedStreaming.h"

namespace {

namespace tn = testing::nemotron;
using Clock = std::chrono::steady_clock;
using aurelon::NemotronMultilingualBuffers;
using aurelon::StreamingNemotronMultilingualAsrManager;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

std::shared_ptr<MLMultiArray> seeded(std::vector<std::int64_t> shape, std::vector<std::int64_t> strides,
                                     std::uint32_t seed) {
    auto array = MLMultiArray::create(std::move(shape), MLMultiArrayDataType::float32, std::move(strides));
    const auto values =
        testing::streaming::seededValues(static_cast<std::size_t>(array->count()), seed, 1.0f);
    for (std::int64_t i = 0; i < array->count(); ++i) array->setValue(i, values[static_cast<std::size_t>(i)]);
    return array;
}

void BM_FillEncoderStep(benchmark::State& state) {
    constexpr std::int64_t D = 1024, T = 14;
    // Rows padded to 16 frames, as a model's output may be.
    const auto encoded = seeded({1, D, T}, {D * 16, 16, 1}, 1);
    auto buffer = MLMultiArray::create({1, D, 1}, MLMultiArrayDataType::float32);
    std::int64_t frames = 0;
    const auto heap = heapcounter::startPeak();
    for (auto _ : state) {
        for (std::int64_t t = 0; t < T; ++t) {
            const bool filled = NemotronMultilingualBuffers::fillEncoderStep(*buffer, *encoded, t);
            benchmark::DoNotOptimize(filled);
        }
        benchmark::ClobberMemory();
        frames += T;
    }
    state.counters["heap_bytes"] = static_cast<double>(heapcounter::peakSince(heap));
    // Seconds per frame (printed with an SI prefix, "552n" for 552 ns).
    state.counters["per_frame"] = benchmark::Counter(
        static_cast<double>(frames), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FillEncoderStep)->MinTime(1.0);

void BM_MelCacheChunk(benchmark::State& state) {
    const auto chunk = seeded({1, 128, 113}, {128 * 113, 113, 1}, 2);
    auto cache = NemotronMultilingualBuffers::extractMelCachePure(*chunk, 128, 9);
    for (auto _ : state) {
        auto input = NemotronMultilingualBuffers::prependMelCachePure(cache.get(), *chunk, 121, 128, 9);
        cache = NemotronMultilingualBuffers::extractMelCachePure(*chunk, 128, 9);
        benchmark::DoNotOptimize(input->dataPointer());
    }
}
BENCHMARK(BM_MelCacheChunk)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// D 1024, decoder 2 x 640, 13,087 tokens and the blank: the real decoder (two LSTM layers) and a joint
// of the real widths to 13,088 logits.
tn::MultilingualDirectory realistic() {
    tn::MultilingualDirectory directory;
    directory.values.encoderDim = 1024;
    directory.values.vocabSize = 13'087;
    directory.values.blankIdx = 13'087;
    directory.realWork = true;
    directory.models = {"decoder"};
    return directory;
}

void writeRealistic(const std::filesystem::path& folder, const tn::MultilingualDirectory& directory) {
    tn::writeMultilingualDirectory(folder, directory);
    tn::writeRealSizedJoint(folder / "joint.mlmodelc", 1024, 640, 13'088);
}

void BM_LoadRealisticSet(benchmark::State& state) {
    aurelon::AppLogger::setMinimumLevel(aurelon::AppLogger::Level::error);
    testing::TemporaryDirectory folder("bench-nemotron-ml-load");
    writeRealistic(folder / "set", realistic());
    for (auto _ : state) {
        StreamingNemotronMultilingualAsrManager manager;
        manager.loadModels(folder / "set");
        benchmark::DoNotOptimize(manager.inspect().lastToken);
    }
}
BENCHMARK(BM_LoadRealisticSet)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_LoadPackagesAgain(benchmark::State& state) {
    aurelon::AppLogger::setMinimumLevel(aurelon::AppLogger::Level::error);
    testing::TemporaryDirectory folder("bench-nemotron-ml-packages");
    auto directory = realistic();
    directory.models = {"decoder", "joint", "decoder_joint"};
    tn::writeMultilingualDirectory(folder / "compiled", directory);
    directory.packages = directory.models;
    tn::writeMultilingualDirectory(folder / "packages", directory);
    StreamingNemotronMultilingualAsrManager(std::nullopt).loadModels(folder / "packages");  // compiles once
    double compiledSeconds = 0, packageSeconds = 0;
    for (auto _ : state) {
        {
            const auto start = Clock::now();
            StreamingNemotronMultilingualAsrManager manager;
            manager.loadModels(folder / "compiled");
            compiledSeconds += seconds(Clock::now() - start);
        }
        {
            const auto start = Clock::now();
            StreamingNemotronMultilingualAsrManager manager;
            manager.loadModels(folder / "packages");
            packageSeconds += seconds(Clock::now() - start);
        }
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["compiled_ms"] = 1e3 * compiledSeconds / n;
    state.counters["packages_again_ms"] = 1e3 * packageSeconds / n;
    state.counters["ratio"] = compiledSeconds > 0 ? packageSeconds / compiledSeconds : 0.0;
}
BENCHMARK(BM_LoadPackagesAgain)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
