// The decoding support of the speech-token engines, at Chatterbox size on one core:
//  - seeding the decode state from the prefill's key/value outputs (30 layers × 2 halves × 2,097,152
//    values) from single- and from half-precision outputs: under 120 ms;
//  - 4,320,000 Gaussian draws of the seeded generator in one fill (shared over the thread pool, the
//    same bits as one draw at a time): under 60 ms;
//  - one alignment analyzer step at step 1,000 with 200 text columns: under 10 µs;
//    "heapPeakMB" is what seeding holds besides the outputs and the state;
//  - the 33.6 MB speech-token table (8,194 × 1,024) read from half precision: under 30 ms (read in
//    bands over the thread pool, so the time is wall time).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "aurelon/shared/SplitMix64.h"
#include "aurelon/tts/chatterbox/ChatterboxConstants.h"
#include "aurelon/tts/chatterbox/assets/ChatterboxTables.h"
#include "aurelon/tts/chatterbox/pipeline/ChatterboxAlignmentAnalyzer.h"
#include "aurelon/tts/chatterbox/pipeline/ChatterboxMLSupport.h"
#include "bench/HeapCounter.h"
#include "platform/coreml/MLModelDescription.h"
#include "platform/coreml/MLMultiArray.h"
#include "platform/coreml/MLState.h"
#include "testing/pockettts/SafetensorsFile.h"

namespace {

using platform::coreml::MLMultiArray;
using Type = platform::coreml::MLMultiArrayDataType;
using C = aurelon::ChatterboxConstants;

constexpr std::int64_t kLayerElements = 2 * C::kvHeads * C::maxContext * C::headDim;

std::unique_ptr<platform::coreml::MLState> decodeState() {
    std::map<std::string, platform::coreml::MLFeatureDescription> descriptions;
    for (std::int64_t layer = 0; layer < C::layerCount; ++layer)
        for (const std::string half : {"kv_k_", "kv_v_"}) {
            platform::coreml::MLFeatureDescription description;
            description.name = half + std::to_string(layer);
            description.type = platform::coreml::MLFeatureType::state;
            description.stateConstraint = platform::coreml::MLStateConstraint{
                {2, C::kvHeads, C::maxContext, C::headDim}, Type::float16};
            descriptions.emplace(description.name, description);
        }
    return std::make_unique<platform::coreml::MLState>(descriptions);
}

std::shared_ptr<MLMultiArray> cacheOutput(Type type) {
    auto array = MLMultiArray::create({C::layerCount, 2, C::kvHeads, C::maxContext, C::headDim}, type);
    const std::int64_t count = array->count();
    if (type == Type::float32) {
        float* values = array->data<float>();
        for (std::int64_t k = 0; k < count; ++k) values[k] = static_cast<float>(k % 4093) * 0.001f - 2.0f;
    } else {
        std::uint16_t* values = array->data<std::uint16_t>();
        for (std::int64_t k = 0; k < count; ++k) values[k] = static_cast<std::uint16_t>(0x3000 + k % 4093);
    }
    return array;
}

void seed(benchmark::State& state, Type type) {
    const auto decode = decodeState();
    const auto keys = cacheOutput(type);
    const auto values = cacheOutput(type);
    std::int64_t peak = 0;
    for (auto _ : state) {
        const std::int64_t start = heapcounter::startPeak();
        aurelon::ChatterboxMLSupport::seedState(*decode, *keys, *values, C::layerCount, kLayerElements);
        peak = std::max(peak, heapcounter::peakSince(start));
    }
    state.SetBytesProcessed(state.iterations() * 2 * C::layerCount * kLayerElements *
                            static_cast<std::int64_t>(platform::coreml::elementSize(type)));
    // What seeding holds besides the outputs and the state: no full-size float copy.
    state.counters["heapPeakMB"] = static_cast<double>(peak) / (1024.0 * 1024.0);
}

void BM_SeedStateFromFloat32(benchmark::State& state) {
    seed(state, Type::float32);
}
BENCHMARK(BM_SeedStateFromFloat32)->Unit(benchmark::kMillisecond);

void BM_SeedStateFromFloat16(benchmark::State& state) {
    seed(state, Type::float16);
}
BENCHMARK(BM_SeedStateFromFloat16)->Unit(benchmark::kMillisecond);

// The vocoder's noise as the stages draw it: one fill, shared over the thread pool.
void BM_Gaussians4320000(benchmark::State& state) {
    aurelon::SplitMix64 generator{42};
    std::vector<float> noise(4'320'000);
    for (auto _ : state) {
        generator.fillGaussians(noise);
        benchmark::DoNotOptimize(noise.data());
    }
}
BENCHMARK(BM_Gaussians4320000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same values one draw at a time on one thread, for comparison.
void BM_Gaussians4320000OneAtATime(benchmark::State& state) {
    aurelon::SplitMix64 generator{42};
    std::vector<float> noise(4'320'000);
    for (auto _ : state) {
        for (float& value : noise) value = generator.nextGaussian();
        benchmark::DoNotOptimize(noise.data());
    }
}
BENCHMARK(BM_Gaussians4320000OneAtATime)->Unit(benchmark::kMillisecond);

// Steps 1,000 to 1,099 of a 200-column text that completed at step 500, attention on its last column.
void BM_AlignmentStepAt1000(benchmark::State& state) {
    constexpr std::int64_t kColumns = 200;
    const std::int64_t textStart = C::condLength;
    std::vector<float> logits(static_cast<std::size_t>(C::outputVocabSize), 0.0f);
    const auto rowAt = [&](std::int64_t col) {
        std::vector<std::vector<float>> rows(
            1, std::vector<float>(static_cast<std::size_t>(textStart + kColumns + 1000), 0.001f));
        rows[0][static_cast<std::size_t>(textStart + col)] = 0.004f;
        return rows;
    };
    const auto last = rowAt(kColumns - 1);
    for (auto _ : state) {
        state.PauseTiming();
        aurelon::ChatterboxAlignmentAnalyzer analyzer(textStart, textStart + kColumns, C::stopSpeechToken);
        analyzer.step(logits, rowAt(0), C::startSpeechToken);
        for (std::int64_t step = 1; step < 1000; ++step)
            analyzer.step(logits, rowAt(std::min<std::int64_t>(step * 2 / 5, kColumns - 1)), 1000 + step);
        state.ResumeTiming();
        for (std::int64_t step = 0; step < 100; ++step) analyzer.step(logits, last, 3000 + step);
        benchmark::DoNotOptimize(logits.data());
    }
    state.SetItemsProcessed(state.iterations() * 100);
}
BENCHMARK(BM_AlignmentStepAt1000)->Unit(benchmark::kMicrosecond);

void BM_SpeechTableFromF16(benchmark::State& state) {
    std::vector<float> values(static_cast<std::size_t>(C::outputVocabSize * C::hiddenSize));
    for (std::size_t k = 0; k < values.size(); ++k) values[k] = static_cast<float>(k % 2048) / 8.0f - 128.0f;
    testing::pockettts::SafetensorsFile file;
    file.add("speech_emb", "F16", {1, C::outputVocabSize, C::hiddenSize},
             testing::pockettts::SafetensorsFile::halfBytes(values));
    const aurelon::chatterbox::SafetensorsFile opened(file.bytes(), "tables.safetensors");
    for (auto _ : state) {
        auto table = opened.table("speech_emb");
        benchmark::DoNotOptimize(table.values.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(values.size() * sizeof(float)));
}
BENCHMARK(BM_SpeechTableFromF16)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
