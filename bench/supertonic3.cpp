// Supertonic3 synthesis cost: vector-estimator steps per second at 128, 256 and 512 frames (an
// estimator with two feed-forward layers of 512 over 2,048 per frame), the real-time factor of a whole
// chunk with 8 steps, the host work per chunk (chunking, normalisation, encoding, noise) and the secure
// uniforms of a 512-frame chunk.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "aurelon/tts/supertonic3/Supertonic3LatentSampler.h"
#include "aurelon/tts/supertonic3/Supertonic3ModelStore.h"
#include "aurelon/tts/supertonic3/Supertonic3Synthesizer.h"
#include "aurelon/tts/supertonic3/Supertonic3TextChunker.h"
#include "aurelon/tts/supertonic3/Supertonic3UnicodeProcessor.h"
#include "aurelon/tts/supertonic3/Supertonic3VoiceStyle.h"
#include "platform/coreml/MLFeatureValue.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"
#include "testing/TemporaryDirectory.h"
#include "testing/supertonic3/Supertonic3ModelSet.h"

namespace {

namespace fs = std::filesystem;
namespace ts = testing::supertonic3;
using namespace aurelon;

// Times the Supertonic3 pipeline at several depths: one estimator prediction, a whole chunk
// through the synthesizer, and the host-side steps alone. The two benchmarks that run models share
// one store over a scripted repository in a temporary directory, built on first use. The others
// need no models and call the chunker, text processor and sampler directly. This width goes to the
// scripted estimator and sets how much work each of its predictions does.
constexpr std::int64_t kCostWidth = 512;

struct Bench {
    // Declared before the store, so it is destroyed after the store's reference is dropped.
    testing::TemporaryDirectory root{"supertonic3-bench"};
    std::shared_ptr<Supertonic3ModelStore> store;

    Bench() {
        const fs::path repo = root.path() / "supertonic-3";
        ts::writeRepository(repo,
                            {.fp16Estimator = false, .dynamicQuantizations = {}, .bucketQuantizations = {}});
        // Written after the repository, so nothing writeRepository puts at this path can replace
        // it, and before the store loads. The store gets the parent directory, not the repository
        // folder itself.
        ts::writeVectorEstimator(repo / "VectorEstimator_v2.mlmodelc", 0, kCostWidth);
        store =
            std::make_shared<Supertonic3ModelStore>(root.path(), platform::coreml::MLComputeUnits::cpuOnly,
                                                    Supertonic3VectorEstimator::fp16Dynamic());
        store->loadIfNeeded();
    }
    // The first benchmark to call this pays for writing and loading, so the call belongs ahead of
    // the timing loop.
    static Bench& shared() {
        static Bench bench;
        return bench;
    }
};

// Entry k holds k, so a lookup gives back the index it was asked for.
std::vector<std::int64_t> identityIndexer() {
    std::vector<std::int64_t> table;
    for (std::int64_t k = 0; k < ts::kIndexerSize; ++k) table.push_back(k);
    return table;
}

void BM_Supertonic3EstimatorStep(benchmark::State& state) {
    Bench& bench = Bench::shared();
    const std::int64_t P = state.range(0);
    // Fetched once before the loop, so the store's lookup isn't part of a step's time.
    const auto model = bench.store->vectorEstimator(P).model;
    using platform::coreml::MLFeatureValue;
    using platform::coreml::MLMultiArray;
    using platform::coreml::MLMultiArrayDataType;
    const auto f32 = [](std::vector<std::int64_t> shape, float value) {
        auto array = MLMultiArray::create(shape, MLMultiArrayDataType::float32);
        std::fill_n(array->data<float>(), array->count(), value);
        return MLFeatureValue(array);
    };
    // The 144 latent channels are 24 channels times a compression of 6, the same factors the noise
    // sampler takes below. Both masks are all ones, so no frame or text position is masked out.
    // The inputs stay the same for every iteration.
    const std::map<std::string, MLFeatureValue> inputs{{"noisy_latent", f32({1, 144, P}, 0.5f)},
                                                       {"text_emb", f32({1, 256, 128}, 0.1f)},
                                                       {"style_ttl", f32({1, 50, 256}, 0.0f)},
                                                       {"latent_mask", f32({1, 1, P}, 1.0f)},
                                                       {"text_mask", f32({1, 1, 128}, 1.0f)},
                                                       {"current_step", f32({1}, 1.0f)},
                                                       {"total_step", f32({1}, 8.0f)}};
    for (auto _ : state)
        benchmark::DoNotOptimize(Supertonic3Synthesizer::predict("vector_estimator", *model, inputs));
    state.counters["steps_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
// Wall time matters here: by default the library uses the main thread's CPU time, which would miss
// work a model does on other threads, and the rate counter would come out too high.
BENCHMARK(BM_Supertonic3EstimatorStep)
    ->Arg(128)
    ->Arg(256)
    ->Arg(512)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A chunk of 5 s (84 characters, 72 frames) with 8 steps; rtf = compute time / audio time.
void BM_Supertonic3ChunkRealTimeFactor(benchmark::State& state) {
    Bench& bench = Bench::shared();
    const Supertonic3Synthesizer synthesizer(bench.store, Supertonic3UnicodeProcessor(identityIndexer()));
    const auto style = Supertonic3VoiceStyle::decode(ts::voiceStyleJson(-4.4f), "F1.json");
    const std::string text =
        "The quick brown fox jumps over the lazy dog, then rests beside the river until dusk.";
    double audioSeconds = 0;
    // Adds up the seconds of audio produced, not the time spent; the sum also keeps the results in
    // use.
    for (auto _ : state) audioSeconds += synthesizer.infer(text, "en", style, 8, 1.0f).duration;
    // The rate is audio seconds per second of run time, and the inversion turns it round: 50 s of
    // audio made in 10 s is a rate of 5 and an rtf of 0.2.
    state.counters["rtf"] =
        benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_Supertonic3ChunkRealTimeFactor)->Unit(benchmark::kMillisecond)->UseRealTime();

// The work around the models for one chunk: window fitting, normalisation and encoding, 512 frames of noise.
void BM_Supertonic3HostWorkPerChunk(benchmark::State& state) {
    const Supertonic3UnicodeProcessor processor(identityIndexer());
    const std::string text =
        "Meet me at 221 Baker St. at noon, e.g., right after lunch; bring the maps & the tea!";
    // A latent frame spans 512 × 6 = 3,072 samples, so 35.6 s at 44,100 Hz is 511.05 frames,
    // rounded up to 512.
    const float durations[] = {35.6f};  // 512 frames
    for (auto _ : state) {
        // Each chunk is encoded as a batch of one, with its own language entry.
        for (const auto& chunk : Supertonic3TextChunker::chunksFittingTextWindow(text, "en", 110))
            benchmark::DoNotOptimize(processor.encode({chunk}, {"en"}));
        benchmark::DoNotOptimize(Supertonic3LatentSampler::sampleNoisyLatent(durations, 44100, 512, 6, 24));
    }
}
BENCHMARK(BM_Supertonic3HostWorkPerChunk)->Unit(benchmark::kMillisecond);

// A run of abbreviations that never ends a sentence, 5,000 to 40,000 "e.g. ": the time should grow with
// the run's length, not its square.
void BM_Supertonic3AbbreviationRun(benchmark::State& state) {
    std::string text;
    for (std::int64_t k = 0; k < state.range(0); ++k) text += "e.g. ";
    for (auto _ : state) benchmark::DoNotOptimize(Supertonic3TextChunker::chunk(text, 110));
    // N counts abbreviations of five characters each; the constant factor doesn't change the
    // fitted order of growth.
    state.SetComplexityN(state.range(0));
}
// Range runs both ends and the powers of two between them: 5000, 8192, 16384, 32768 and 40000.
// Complexity without an argument picks the best-fitting curve over these sizes.
BENCHMARK(BM_Supertonic3AbbreviationRun)
    ->RangeMultiplier(2)
    ->Range(5000, 40000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

// 147,456 uniforms (2 per value of 144 × 512) from the secure source: 9 reads of 64 KiB.
void BM_Supertonic3SecureUniforms(benchmark::State& state) {
    // At 4 bytes each these are 589,824 bytes, exactly nine blocks of 65,536. The buffer is
    // reused, so no allocation of it is timed.
    std::vector<float> values(147456);
    const auto source = Supertonic3LatentSampler::secureUniforms();
    for (auto _ : state) {
        source(values);
        benchmark::DoNotOptimize(values.data());
    }
}
BENCHMARK(BM_Supertonic3SecureUniforms)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
