// StyleTTS2 speech cost over a scripted set of real widths (512-channel text encoder, BERT durations
// of 768, 512-channel predictor features; decoders that do about 5 GFLOP per second of audio): the
// real-time factor of a 256-token chunk of about 940 frames, the work outside the eight predictions
// for such a chunk (arrays, alignment, expansions, transposes, shift, noise, blend), and the fetch-free
// load of a token bucket's two bundles, reported apart; and the resident memory models hold while
// loaded and after they are released (within 5 MB of before the load).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "aurelon/tts/styletts2/StyleTTS2GlueOps.h"
#include "aurelon/tts/styletts2/StyleTTS2ModelStore.h"
#include "aurelon/tts/styletts2/StyleTTS2MultiArray.h"
#include "aurelon/tts/styletts2/StyleTTS2NoiseSource.h"
#include "aurelon/tts/styletts2/StyleTTS2Synthesizer.h"
#include "platform/coreml/MLMultiArray.h"
#include "platform/foundation/ProcessInfo.h"
#include "testing/TemporaryDirectory.h"
#include "testing/styletts2/StyleTTS2ModelSet.h"

namespace {

namespace fs = std::filesystem;
namespace ts = testing::styletts2;
using namespace aurelon;

constexpr int kTokens = 256;

const ts::ModelSetOptions& realWidths() {
    // Decoder pre: 8.9 MFLOP per frame; upsample: 26.7 MFLOP per x_pre frame, two per frame; 80 frames
    // per second of audio: about 5 GFLOP per second.
    static const ts::ModelSetOptions options{.textChannels = 512,
                                             .bertDurChannels = 768,
                                             .dEnChannels = 512,
                                             .decoderPreCost = 512,
                                             .decoderUpsampleCost = 1536};
    return options;
}

struct Bench {
    testing::TemporaryDirectory root{"styletts2-bench"};
    std::shared_ptr<StyleTTS2ModelStore> store;

    Bench() {
        ts::writeRepository(root.path() / "styletts2", realWidths());
        store = std::make_shared<StyleTTS2ModelStore>(root.path(), platform::coreml::MLComputeUnits::cpuOnly);
        store->loadIfNeeded();
    }
    static Bench& shared() {
        static Bench bench;
        return bench;
    }
};

// Ids whose scripted durations are 4, 4, 3: 256 tokens give 939 frames.
std::vector<std::int32_t> chunkIds() {
    std::vector<std::int32_t> ids(kTokens);
    const std::int32_t pattern[] = {3, 7, 2};
    for (std::size_t k = 0; k < ids.size(); ++k) ids[k] = pattern[k % 3];
    return ids;
}

void BM_StyleTTS2ChunkRealTimeFactor(benchmark::State& state) {
    Bench& bench = Bench::shared();
    const StyleTTS2Synthesizer synthesizer(bench.store);
    const auto ids = chunkIds();
    const std::vector<float> mel(80 * 200, -2.0f);
    synthesizer.synthesize(ids, mel, 200, 0.3f, 0.7f, 1);  // the bucket loads outside the timing
    double audioSeconds = 0;
    for (auto _ : state) {
        const auto audio = synthesizer.synthesize(ids, mel, 200, 0.3f, 0.7f, 1);
        audioSeconds += static_cast<double>(audio.size()) / 24000.0;
    }
    state.counters["rtf"] =
        benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_StyleTTS2ChunkRealTimeFactor)->Unit(benchmark::kMillisecond)->UseRealTime();

// Everything the pipeline does between the predictions of a 256-token, 939-frame chunk at the real
// widths: the noise, the style blend, input arrays, duration rounding of 50 classes, the alignment,
// the transpose, both expansions and both shifts.
void BM_StyleTTS2HostWorkPerChunk(benchmark::State& state) {
    const auto ids = chunkIds();
    const int dChannels = 512, tEnChannels = 512, classes = 50;
    std::vector<float> d(static_cast<std::size_t>(kTokens) * dChannels, 0.25f);
    std::vector<float> tEn(static_cast<std::size_t>(tEnChannels) * kTokens, 0.5f);
    std::vector<float> logits(static_cast<std::size_t>(kTokens) * classes);
    for (std::size_t t = 0; t < static_cast<std::size_t>(kTokens); ++t)
        for (int j = 0; j < classes; ++j)
            logits[t * classes + j] = j < ts::expectedDuration(ids[t]) ? 30.0f : -30.0f;
    const std::vector<std::int64_t> logitsShape{1, kTokens, classes};
    const auto logitsArray = StyleTTS2MultiArray::makeFloat32(logits, logitsShape);
    const std::vector<float> refS(256, 0.1f);
    for (auto _ : state) {
        StyleTTS2NoiseSource noise(7);
        const auto drawn = noise.nextGaussianArray(1280);
        const auto style = StyleTTS2GlueOps::blendStyle(std::span(drawn).first(256), refS, 0.3f, 0.7f);
        const std::vector<std::int64_t> tokenShape{1, kTokens};
        benchmark::DoNotOptimize(StyleTTS2MultiArray::makeInt32(ids, tokenShape));
        const auto durations = StyleTTS2GlueOps::roundDurations(*logitsArray);
        const auto alignment = StyleTTS2GlueOps::buildAlignmentMatrix(durations);
        const int frames = alignment.totalFrames;
        const auto dT = StyleTTS2GlueOps::transposeLast2D(d, kTokens, dChannels);
        auto en = StyleTTS2GlueOps::matmulAligned(dT, dChannels, kTokens, alignment.matrix, frames);
        auto asr = StyleTTS2GlueOps::matmulAligned(tEn, tEnChannels, kTokens, alignment.matrix, frames);
        en = StyleTTS2GlueOps::hifiganShift(en, dChannels, frames);
        asr = StyleTTS2GlueOps::hifiganShift(asr, tEnChannels, frames);
        const std::vector<std::int64_t> frameShape{1, tEnChannels, frames};
        benchmark::DoNotOptimize(StyleTTS2MultiArray::makeFloat32(asr, frameShape));
        benchmark::DoNotOptimize(en.data());
        benchmark::DoNotOptimize(style.ref128.data());
    }
}
BENCHMARK(BM_StyleTTS2HostWorkPerChunk)->Unit(benchmark::kMillisecond);

// The two bundles of bucket 256 loaded by a fresh store from the cache (no fetch).
void BM_StyleTTS2BucketLoad(benchmark::State& state) {
    Bench& bench = Bench::shared();
    for (auto _ : state) {
        StyleTTS2ModelStore store(bench.root.path(), platform::coreml::MLComputeUnits::cpuOnly);
        state.PauseTiming();
        store.loadIfNeeded();
        state.ResumeTiming();
        benchmark::DoNotOptimize(store.bertModel(kTokens));
        benchmark::DoNotOptimize(store.samplerModel(kTokens));
    }
}
BENCHMARK(BM_StyleTTS2BucketLoad)->Unit(benchmark::kMillisecond)->UseRealTime();

// A store's eight models and a bucket, loaded and used for a 256-token chunk, then released as a
// manager's cleanup releases them: "loadedMB" and "releasedMB" are resident memory above the level
// before the load (the model files were written, and so read once, beforehand).
void BM_StyleTTS2MemoryAfterRelease(benchmark::State& state) {
    Bench& bench = Bench::shared();
    const auto ids = chunkIds();
    const std::vector<float> mel(80 * 200, -2.0f);
    const auto megabytes = [](std::uint64_t above, std::uint64_t base) {
        return (static_cast<double>(above) - static_cast<double>(base)) / (1024.0 * 1024.0);
    };
    // One baseline before any of the runs: memory a release leaves behind would add up run by run.
    const std::uint64_t before = platform::foundation::ProcessInfo::residentMemory();
    double loaded = 0, released = 0;
    for (auto _ : state) {
        {
            auto store =
                std::make_shared<StyleTTS2ModelStore>(bench.root.path(), platform::coreml::MLComputeUnits::cpuOnly);
            store->loadIfNeeded();
            {
                const StyleTTS2Synthesizer synthesizer(store);
                benchmark::DoNotOptimize(synthesizer.synthesize(ids, mel, 200, 0.3f, 0.7f, 1).data());
            }
            loaded = std::max(loaded, megabytes(platform::foundation::ProcessInfo::residentMemory(), before));
            store->unload();
        }
        released = megabytes(platform::foundation::ProcessInfo::residentMemory(), before);
    }
    state.counters["loadedMB"] = loaded;
    state.counters["releasedMB"] = released;
}
BENCHMARK(BM_StyleTTS2MemoryAfterRelease)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
