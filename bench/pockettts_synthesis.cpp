// PocketTTS synthesis with scripted models of the real widths (testing/pockettts/RealWidthPack.h):
//  - A stream of 125 frames (10 s of audio) for 6 layers (the English pack) and 24 (the French one),
//    read as the frames come: "realTime" = seconds of audio per second of work (target above 1 for 6
//    layers on 8 cores) and "firstFrameMs", the time to the first frame (prefill included).
//  - The host work of one frame outside the predictions (noise, the arrays handed between the models,
//    the cache bookkeeping, the samples read out): target under 5% of a frame (4 ms).
//  - cloneKVCacheState at memory speed: 6 layers under 5 ms, 24 under 20 ms.
//  - Memory: a stream of over 1,000 frames read as they come; "growthMB" = resident memory around
//    frame 1,000 minus that around frame 10 (target within 2 MB).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>

#include "aurelon/shared/SeededRNG.h"
#include "aurelon/tts/pockettts/assets/PocketTtsResourceDownloader.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsFlow.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsKVCache.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsLayerKeys.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsMimi.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsModelStore.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsSynthesizer.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsSynthesizerContext.h"
#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLFeatureValue.h"
#include "platform/coreml/MLMultiArray.h"
#include "platform/foundation/ProcessInfo.h"
#include "testing/TemporaryDirectory.h"
#include "testing/pockettts/PocketTtsPack.h"
#include "testing/pockettts/RealWidthPack.h"

namespace {

namespace fs = std::filesystem;
namespace tp = testing::pockettts;
namespace synth = aurelon::PocketTtsSynthesizer;
using aurelon::PocketTtsLanguage;
using Clock = std::chrono::steady_clock;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

// The English (6 layers) or French (24 layers) pack with real-width models, loaded once.
struct RealPack {
    testing::TemporaryDirectory tmp{"voxtil-bench-pocket-synthesis"};
    std::unique_ptr<aurelon::PocketTtsModelStore> store;
    PocketTtsLanguage language;

    explicit RealPack(int layers)
        : language(layers == 24 ? PocketTtsLanguage::french24L : PocketTtsLanguage::english) {
        const fs::path cache = tmp / "cache";
        const fs::path repo = aurelon::PocketTtsResourceDownloader::repositoryDirectory(cache);
        const fs::path root =
            tp::writePack(repo, {.language = language, .ane = false, .aneState = false, .extras = false});
        tp::writeSharedFiles(repo);
        tp::writeRealWidthModels(root, layers);
        store = std::make_unique<aurelon::PocketTtsModelStore>(
            language, cache, aurelon::PocketTtsPrecision::fp16, aurelon::PocketTtsModelPlacement::gpu);
        store->loadIfNeeded();
    }
    static RealPack& of(int layers) {
        static std::map<int, std::unique_ptr<RealPack>> packs;
        auto& pack = packs[layers];
        if (!pack) pack = std::make_unique<RealPack>(layers);
        return *pack;
    }
    synth::FrameStream open(const std::string& text) {
        return synth::withModelStore(
            *store, [&] { return synth::synthesizeStreaming(text, "alba", 0.7f, 1, 500, language); });
    }
};

// Eight words: (8 + 2) × 12.5 = 125 frames, as the scripted step never signals end of speech.
const std::string kSentence = "One two three four five six seven eight.";

void BM_PocketTtsStream(benchmark::State& state) {
    RealPack& pack = RealPack::of(static_cast<int>(state.range(0)));
    double audio = 0, work = 0, first = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        synth::FrameStream stream = pack.open(kSentence);
        std::int64_t frames = 0;
        while (auto frame = stream.next()) {
            if (frames++ == 0) first += std::chrono::duration<double>(Clock::now() - start).count();
            benchmark::DoNotOptimize(frame->samples.data());
        }
        work += std::chrono::duration<double>(Clock::now() - start).count();
        audio += static_cast<double>(frames) * 0.08;
    }
    state.counters["realTime"] = audio / work;
    state.counters["firstFrameMs"] = 1000 * first / static_cast<double>(state.iterations());
}
BENCHMARK(BM_PocketTtsStream)->Arg(6)->Arg(24)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// One frame's work around the predictions, with ready-made outputs in place of the models': the
// noise, the decoder inputs, the step's inputs and cache outputs for 6 layers, the end-of-speech read,
// the samples read out and the next sequence.
void BM_PocketTtsFrameOutsidePredictions(benchmark::State& state) {
    constexpr int layers = 6;
    synth::KVCacheState cache = synth::emptyKVCacheState(layers, false);
    aurelon::PocketTtsLayerKeys keys;
    std::map<std::string, platform::coreml::MLFeatureValue> outputs;
    for (int i = 0; i < layers; ++i) {
        keys.cacheKeys.push_back(tp::cacheOutputName(i));
        keys.positionKeys.push_back(tp::positionOutputName(i));
        outputs[tp::cacheOutputName(i)] =
            platform::coreml::MLFeatureValue(cache.caches[static_cast<std::size_t>(i)]);
        outputs[tp::positionOutputName(i)] =
            platform::coreml::MLFeatureValue(cache.positions[static_cast<std::size_t>(i)]);
    }
    const platform::coreml::MLDictionaryFeatureProvider provider(outputs);
    const auto transformer = MLMultiArray::create({1, 1, 1024}, MLMultiArrayDataType::float32);
    const auto audio = MLMultiArray::create({1, 1, 1920}, MLMultiArrayDataType::float32);
    const auto bos = synth::createBosEmbedding(std::vector<float>(32, 0.25f));
    aurelon::SeededRNG rng(3);
    for (auto _ : state) {
        auto sequence = synth::createNaNSequence();
        synth::ModelInputs inputs{{"sequence", platform::coreml::MLFeatureValue(sequence)},
                                  {"bos_emb", platform::coreml::MLFeatureValue(bos)}};
        synth::addCacheInputs(inputs, cache, layers);
        benchmark::DoNotOptimize(synth::kvCachePosition(cache));
        synth::extractCacheOutputs(provider, cache, keys, "flowlm_step");
        const synth::Latent noise = synth::flowNoise(rng, 0.7f);
        auto flat = MLMultiArray::create({1, 1024}, MLMultiArrayDataType::float32);
        synth::readFloatArray(*transformer, std::span<float>(flat->data<float>(), 1024));
        auto init = MLMultiArray::create({1, 32}, MLMultiArrayDataType::float32);
        std::copy(noise.begin(), noise.end(), init->data<float>());
        std::vector<float> samples = synth::readFloatArray(*audio, 1920);
        benchmark::DoNotOptimize(samples.data());
        benchmark::DoNotOptimize(synth::createSequenceFromLatent(noise));
    }
}
BENCHMARK(BM_PocketTtsFrameOutsidePredictions)->Unit(benchmark::kMicrosecond);

void BM_PocketTtsCloneKVCache(benchmark::State& state) {
    const synth::KVCacheState cache = synth::emptyKVCacheState(static_cast<int>(state.range(0)), false);
    for (auto _ : state) benchmark::DoNotOptimize(synth::cloneKVCacheState(cache).caches.data());
    state.SetBytesProcessed(state.iterations() * state.range(0) * 2 * 512 * 1024 * 4);
}
BENCHMARK(BM_PocketTtsCloneKVCache)->Arg(6)->Arg(24)->Unit(benchmark::kMillisecond);

// Ten sentences: over 1,000 frames (two short sentences may share a chunk and its estimate).
void BM_PocketTtsStreamMemory(benchmark::State& state) {
    RealPack& pack = RealPack::of(6);
    std::string text;
    for (int k = 0; k < 10; ++k) text += (k ? " " : "") + kSentence;
    double growth = 0, halfway = 0;
    std::int64_t total = 0;
    for (auto _ : state) {
        synth::FrameStream stream = pack.open(text);
        std::int64_t frames = 0;
        // The producer runs on while the reader samples, so a sample may catch one step's outputs
        // next to its inputs: the lowest of 50 samples stands for each moment.
        std::uint64_t early = UINT64_MAX, middle = UINT64_MAX, late = UINT64_MAX;
        while (auto frame = stream.next()) {
            benchmark::DoNotOptimize(frame->samples.data());
            ++frames;
            const std::uint64_t now = platform::foundation::ProcessInfo::residentMemory();
            if (frames >= 10 && frames < 60) early = std::min(early, now);
            if (frames > 450 && frames <= 500) middle = std::min(middle, now);
            if (frames > 950 && frames <= 1000) late = std::min(late, now);
        }
        growth = (static_cast<double>(late) - static_cast<double>(early)) / 1e6;
        halfway = (static_cast<double>(middle) - static_cast<double>(early)) / 1e6;
        total = frames;
    }
    state.counters["frames"] = static_cast<double>(total);
    state.counters["growthMB"] = growth;
    state.counters["growthAt500MB"] = halfway;
}
BENCHMARK(BM_PocketTtsStreamMemory)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
