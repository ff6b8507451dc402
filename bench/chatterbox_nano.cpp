// Chatterbox Nano's host work at real size on one core:
//  - one sampled token over the 6,563 logits with the engine's settings (temperature 0.8, top-k
//    1,000, top-p 0.95, repetition penalty 1.2 against 500 generated tokens): under 150 µs;
//  - seeding the decode state from the prefill's key/value outputs (12 layers × 2 halves × 1,179,648
//    values): under 30 ms;
//  - the extended vocoder's noise, 8,640,000 Gaussian draws filled in one call (shared over the
//    thread pool): under 120 ms;
//  - one decode layer at the real width (768 wide, 12 heads of 64 over the 1,536-slot state, a
//    feed-forward of 3,072 assumed): the counters project 12 layers to tokens per second against
//    the 25 tokens per second real time needs;
//  - memory of an extended synthesis of 600 speech tokens on the scripted set, at reduced width and at
//    the real widths with transformer layers (windows, buckets and the flow and vocoder arrays real):
//    at most 30 MB above the prefill outputs, the state and the flow and vocoder arrays
//    ("peakAboveArraysMB"), nothing kept afterwards once the synthesis's working memory is given back
//    as the manager does ("afterReleaseMB", "heapAfterMB"); what faulting it in again costs the next
//    synthesis ("afterReleaseMs" against "keptMs"); what stays once the models are released
//    ("afterUnloadAnonymousMB").
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "aurelon/shared/SplitMix64.h"
#include "aurelon/shared/download/FamilyTypes.h"
#include "aurelon/shared/download/Repo.h"
#include "aurelon/tts/chatterbox/nano/ChatterboxNanoConstants.h"
#include "aurelon/tts/chatterbox/nano/ChatterboxNanoModels.h"
#include "aurelon/tts/chatterbox/nano/ChatterboxNanoSynthesizer.h"
#include "aurelon/tts/chatterbox/pipeline/ChatterboxMLSupport.h"
#include "bench/DecodeLayerBench.h"
#include "bench/SpeechTokenMemory.h"
#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLModelDescription.h"
#include "platform/coreml/MLMultiArray.h"
#include "platform/coreml/MLState.h"
#include "testing/TemporaryDirectory.h"
#include "testing/chatterbox/ChatterboxNanoModelSet.h"

namespace {

using platform::coreml::MLMultiArray;
using Type = platform::coreml::MLMultiArrayDataType;
using C = aurelon::ChatterboxNanoConstants;

constexpr std::int64_t kLayerElements = C::kvHeads * C::maxContext * C::headDim;

void BM_SampleOneToken(benchmark::State& state) {
    std::vector<float> raw(C::outputVocabSize);
    for (std::size_t k = 0; k < raw.size(); ++k) raw[k] = std::sin(static_cast<float>(k) * 0.37f) * 6.0f;
    std::vector<std::int32_t> generated;
    for (std::int32_t k = 0; k < 500; ++k) generated.push_back((k * 131) % 6561);
    std::vector<float> logits(raw.size());
    aurelon::ChatterboxNanoSynthesizer::SamplerScratch scratch;
    aurelon::SplitMix64 rng{5};
    for (auto _ : state) {
        std::copy(raw.begin(), raw.end(), logits.begin());
        const auto token = aurelon::ChatterboxNanoSynthesizer::sample(
            logits, generated, C::temperature, C::topK, C::topP, C::repetitionPenalty, rng, scratch);
        benchmark::DoNotOptimize(token);
    }
}
BENCHMARK(BM_SampleOneToken)->Unit(benchmark::kMicrosecond);

std::unique_ptr<platform::coreml::MLState> decodeState() {
    std::map<std::string, platform::coreml::MLFeatureDescription> descriptions;
    for (std::int64_t layer = 0; layer < C::layerCount; ++layer)
        for (const std::string half : {"kv_k_", "kv_v_"}) {
            platform::coreml::MLFeatureDescription description;
            description.name = half + std::to_string(layer);
            description.type = platform::coreml::MLFeatureType::state;
            description.stateConstraint = platform::coreml::MLStateConstraint{
                {1, C::kvHeads, C::maxContext, C::headDim}, Type::float16};
            descriptions.emplace(description.name, description);
        }
    return std::make_unique<platform::coreml::MLState>(descriptions);
}

std::shared_ptr<MLMultiArray> cacheOutput() {
    auto array = MLMultiArray::create({C::layerCount, C::kvHeads, C::maxContext, C::headDim}, Type::float16);
    std::uint16_t* values = array->data<std::uint16_t>();
    for (std::int64_t k = 0; k < array->count(); ++k)
        values[k] = static_cast<std::uint16_t>(0x3000 + k % 4093);
    return array;
}

void BM_SeedState12Layers(benchmark::State& state) {
    const auto decode = decodeState();
    const auto keys = cacheOutput();
    const auto values = cacheOutput();
    std::int64_t peak = 0;
    for (auto _ : state) {
        const std::int64_t start = heapcounter::startPeak();
        aurelon::ChatterboxMLSupport::seedState(*decode, *keys, *values, C::layerCount, kLayerElements);
        peak = std::max(peak, heapcounter::peakSince(start));
    }
    state.SetBytesProcessed(state.iterations() * 2 * C::layerCount * kLayerElements * 2);
    // What seeding holds besides the outputs and the state.
    state.counters["heapPeakMB"] = static_cast<double>(peak) / speechtokenmemory::kMB;
}
BENCHMARK(BM_SeedState12Layers)->Unit(benchmark::kMillisecond);

void BM_ExtendedVocoderNoise(benchmark::State& state) {
    aurelon::SplitMix64 generator{42};
    std::vector<float> noise(static_cast<std::size_t>(C::hiftHarmonics * 2000 * C::samplesPerMelFrame));
    for (auto _ : state) {
        generator.fillGaussians(noise);
        benchmark::DoNotOptimize(noise.data());
    }
}
BENCHMARK(BM_ExtendedVocoderNoise)->Unit(benchmark::kMillisecond)->UseRealTime();

// Steps at cur_len 768 (half the cache in view).
void BM_RealWidthDecodeLayer(benchmark::State& state) {
    decodelayerbench::run(state, {.hidden = C::hiddenSize,
                                  .feedForward = 4 * C::hiddenSize,
                                  .heads = C::kvHeads,
                                  .headDim = C::headDim,
                                  .slots = C::maxContext,
                                  .batch = 1,
                                  .layers = C::layerCount,
                                  .position = C::maxContext / 2});
}
BENCHMARK(BM_RealWidthDecodeLayer)->Unit(benchmark::kMillisecond)->UseRealTime();

// An extended synthesis of 600 speech tokens over a set written at `widths`.
void extendedSynthesisMemory(benchmark::State& state, const testing::chatterbox::Widths& widths) {
    namespace tc = testing::chatterbox;
    using Capacity = aurelon::ChatterboxNanoOutputCapacity;
    constexpr std::int32_t kTokens = 600;
    const testing::TemporaryDirectory folder("chatterbox-nano-memory");
    tc::NanoRepositoryOptions options;
    options.script.stopAfterText = false;
    for (std::int32_t k = 0; k < kTokens; ++k) options.script.tokens.push_back(100 + k);
    options.script.tokens.push_back(static_cast<std::int32_t>(C::stopSpeechToken));
    options.widths = widths;
    options.voice.width = widths.hidden;
    tc::writeNanoRepository(folder / aurelon::Repo(aurelon::Repo::chatterboxNano).folderName(), options);
    const auto beforeLoad = speechtokenmemory::settledMemory();
    std::int64_t speechTokens = 0;
    {
        const auto models = aurelon::ChatterboxNanoModels::load(folder.path(), Capacity::extended, {}, {},
                                                                tc::nanoDimensions(widths));
        const aurelon::ChatterboxNanoSynthesizer synthesizer(models);
        const std::int64_t accounted =
            speechtokenmemory::stageArrayBytes(aurelon::flowTokenBucket(Capacity::extended),
                                               aurelon::melFrameBucket(Capacity::extended)) +
            speechtokenmemory::cacheBytes(tc::nanoDimensions(widths), 1, C::maxContext, 2);
        speechtokenmemory::measure(
            state, accounted,
            [&] {
                const auto result = synthesizer.synthesize("the quick brown fox jumps over the lazy dog",
                                                           C::temperature, C::topK, C::topP,
                                                           C::repetitionPenalty, 42);
                speechTokens = result.speechTokenCount;
            },
            [&] { return speechtokenmemory::keptThenReleased(state, *models); });
    }
    speechtokenmemory::unloaded(state, beforeLoad);
    state.counters["speechTokens"] = static_cast<double>(speechTokens);
}

void BM_ExtendedSynthesisMemory(benchmark::State& state) {
    extendedSynthesisMemory(state, testing::chatterbox::kNanoWidths);
}
BENCHMARK(BM_ExtendedSynthesisMemory)->Unit(benchmark::kMillisecond)->Iterations(4);

// The same at the real widths (768 wide, 12 heads of 64, a gated feed-forward of 3,072 assumed, the
// 1,536-slot state) with transformer layers in the prefill and the decode, so every per-step buffer
// has its real size. Argument: the layers, the 12 published or 4 for a quicker look (the prefill
// outputs and the state, counted in "arraysMB", grow with them; so does the prefill's workspace).
void BM_ExtendedSynthesisMemoryAtRealWidths(benchmark::State& state) {
    extendedSynthesisMemory(state, {.hidden = C::hiddenSize,
                                    .layers = state.range(0),
                                    .heads = C::kvHeads,
                                    .headDim = C::headDim,
                                    .feedForward = 4 * C::hiddenSize});
}
BENCHMARK(BM_ExtendedSynthesisMemoryAtRealWidths)
    ->ArgName("layers")
    ->Arg(4)
    ->Arg(C::layerCount)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
