// The small PocketTTS engine on a scripted pack of the 18M packs' cost: width 512, 6 layers of 8 key/value
// heads × 64, 512 cache slots, prefill slices of 64, 1,920-sample frames; per frame and layer an
// attention over the whole half-precision cache and a feed-forward of 2,048, and a three-convolution
// Mimi stand-in.
//  - Frames per second in each Mimi form ("framesPerSecond"), against the 12.5 frames a second of
//    real time ("realTime" = framesPerSecond / 12.5, above 1 needed).
//  - The engine's own work per frame, outside the predictions ("hostUs", target under 30 µs): a frame
//    through the engine less the same predictions run directly with ready inputs, on the light script.
//  - reset(with:) of the pack's 6.3 MB voice snapshot: under 2 ms.
//  - Memory: resident growth from frame 10 to frame 1,000 ("growthMB", within 1 MB), and the heap a
//    snapshot holds against its half-precision size ("snapshotOverhead", 1.0 = nothing beyond it).
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <memory>

#include "aurelon/tts/pockettts/small/PocketTtsSmallEngine.h"
#include "bench/HeapCounter.h"
#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"
#include "platform/coreml/MLState.h"
#include "platform/foundation/ProcessInfo.h"
#include "testing/TemporaryDirectory.h"
#include "testing/pockettts/SmallPackModels.h"

namespace {

namespace fs = std::filesystem;
namespace tp = testing::pockettts;
using aurelon::PocketTtsSmallConstants;
using aurelon::PocketTtsSmallEngine;
using aurelon::PocketTtsSmallMimiPrecision;
using aurelon::PocketTtsSmallModels;
using platform::coreml::MLComputeUnits;

constexpr tp::SmallPackDims dims{.dModel = 512,
                                 .numLayers = 6,
                                 .numKvHeads = 8,
                                 .headDim = 64,
                                 .ldim = 32,
                                 .textVocab = 64,
                                 .kvCacheLen = 512,
                                 .condPrefillTMax = 64,
                                 .mimiCapacity = 48,
                                 .mimiTokensPerFrame = 4,
                                 .frameSize = 1920};
constexpr double kRealTimeFrames = 12.5;

const fs::path& pack(bool cost) {
    static const testing::TemporaryDirectory folder{"voxtil-bench-small-engine"};
    static std::map<bool, fs::path> packs;
    auto& path = packs[cost];
    if (path.empty()) {
        tp::SmallPack writer(dims);
        writer.addSnapshotVoice("long", 512);
        path = tp::writeSmallPackWithModels(writer, folder / (cost ? "cost" : "light"), {.cost = cost});
    }
    return path;
}

struct Rig {
    std::shared_ptr<const PocketTtsSmallConstants> constants;
    std::unique_ptr<PocketTtsSmallEngine> engine;
    PocketTtsSmallEngine::Fp16Snapshot voice;

    Rig(bool cost, PocketTtsSmallMimiPrecision precision) {
        const fs::path& root = pack(cost);
        constants = std::make_shared<const PocketTtsSmallConstants>(PocketTtsSmallConstants::load(root));
        engine = std::make_unique<PocketTtsSmallEngine>(
            PocketTtsSmallModels(root, MLComputeUnits::all, precision), constants);
        voice = engine->fp16Snapshot(constants->loadVoice("long"));
        voice.position = 40;  // a voice prompt, leaving the cache for frames
        engine->reset(voice);
        engine->beginUtterance();
    }
    // Back to the voice before the cache runs out.
    void keepRoom() {
        if (engine->position() > 500) {
            engine->reset(voice);
            engine->beginUtterance();
        }
    }
};

void BM_PocketTtsSmallFrames(benchmark::State& state) {
    const auto precision = static_cast<PocketTtsSmallMimiPrecision>(state.range(0));
    Rig rig(true, precision);
    std::vector<float> latent = rig.constants->bosEmbedding;
    const std::vector<float> noise(32, 0.1f);
    std::int64_t frames = 0;
    for (auto _ : state) {
        state.PauseTiming();
        rig.keepRoom();
        state.ResumeTiming();
        latent = rig.engine->generateDecodeFrame(latent, noise).latent;
        ++frames;
    }
    state.counters["framesPerSecond"] =
        benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
    state.counters["realTime"] =
        benchmark::Counter(static_cast<double>(frames) / kRealTimeFrames, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PocketTtsSmallFrames)
    ->Arg(static_cast<int>(PocketTtsSmallMimiPrecision::fp16Fused))
    ->Arg(static_cast<int>(PocketTtsSmallMimiPrecision::fp32))
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The engine's frame against the bare predictions of the light script, fused form.
void BM_PocketTtsSmallEngineHostWork(benchmark::State& state) {
    using namespace platform::coreml;
    Rig rig(false, PocketTtsSmallMimiPrecision::fp16Fused);
    const PocketTtsSmallModels models(pack(false), MLComputeUnits::all,
                                      PocketTtsSmallMimiPrecision::fp16Fused);
    auto bare = models.generateDecode->makeState();
    std::map<std::string, MLFeatureValue> inputs{
        {"sequence", MLFeatureValue(MLMultiArray::create({1, 1, 32}, MLMultiArrayDataType::float32))},
        {"latent_init", MLFeatureValue(MLMultiArray::create({1, 32}, MLMultiArrayDataType::float32))},
        {"position", MLFeatureValue(MLMultiArray::create({1}, MLMultiArrayDataType::float32))},
        {"phase", MLFeatureValue(MLMultiArray::create({1, 24}, MLMultiArrayDataType::float32))}};
    for (const auto& [name, shape] : rig.constants->state.mimiConvIO)
        inputs.emplace(name, MLFeatureValue(MLMultiArray::create(shape, MLMultiArrayDataType::float32)));
    const MLDictionaryFeatureProvider provider(inputs);
    const std::vector<float> noise(32, 0.1f);
    std::vector<float> latent = rig.constants->bosEmbedding;
    double engineSeconds = 0, bareSeconds = 0;
    std::int64_t frames = 0;
    using Clock = std::chrono::steady_clock;
    for (auto _ : state) {
        rig.keepRoom();
        const auto start = Clock::now();
        latent = rig.engine->generateDecodeFrame(latent, noise).latent;
        const auto middle = Clock::now();
        benchmark::DoNotOptimize(models.generateDecode->prediction(provider, *bare));
        const auto end = Clock::now();
        engineSeconds += std::chrono::duration<double>(middle - start).count();
        bareSeconds += std::chrono::duration<double>(end - middle).count();
        ++frames;
    }
    state.counters["hostUs"] = (engineSeconds - bareSeconds) / static_cast<double>(frames) * 1e6;
}
BENCHMARK(BM_PocketTtsSmallEngineHostWork)->Unit(benchmark::kMicrosecond);

void BM_PocketTtsSmallRestoreSnapshot(benchmark::State& state) {
    Rig rig(false, PocketTtsSmallMimiPrecision::fp16Fused);
    for (auto _ : state) rig.engine->reset(rig.voice);
    state.counters["snapshotMB"] = static_cast<double>(6 * 2 * rig.engine->kvBufferElementCount() * 2) / 1e6;
}
BENCHMARK(BM_PocketTtsSmallRestoreSnapshot)->Unit(benchmark::kMillisecond);

void BM_PocketTtsSmallMemory(benchmark::State& state) {
    for (auto _ : state) {
        Rig rig(false, PocketTtsSmallMimiPrecision::fp16Fused);
        std::vector<float> latent = rig.constants->bosEmbedding;
        const std::vector<float> noise(32, 0.1f);
        double afterTen = 0;
        for (int frame = 1; frame <= 1000; ++frame) {
            rig.keepRoom();
            latent = rig.engine->generateDecodeFrame(latent, noise).latent;
            if (frame == 10)
                afterTen = static_cast<double>(platform::foundation::ProcessInfo::residentMemory());
        }
        state.counters["growthMB"] =
            (static_cast<double>(platform::foundation::ProcessInfo::residentMemory()) - afterTen) / 1e6;

        const auto voice = rig.constants->loadVoice("long");
        const auto before = heapcounter::liveBytes.load();
        const auto snapshot = rig.engine->fp16Snapshot(voice);
        const auto held = heapcounter::liveBytes.load() - before;
        benchmark::DoNotOptimize(snapshot.kBuffers.data());
        state.counters["snapshotOverhead"] =
            static_cast<double>(held) / static_cast<double>(12 * rig.engine->kvBufferElementCount() * 2);
    }
}
BENCHMARK(BM_PocketTtsSmallMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
