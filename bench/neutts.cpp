// NeuTts's host work at real size on one core:
//  - top-k sampling (k 50) over 200,000 logits: one pass, under 300 µs;
//  - seeding the decode state from the prefill's key/value outputs (28 layers × 2 halves × 1,048,576
//    single-precision values): under 60 ms;
//  - one decode layer at the published width (4 key/value heads of 128 over 2,048 slots, hidden 1,024
//    assumed): the counters project 28 layers to tokens per second against the 50 codes per second
//    real time needs;
//  - a whole synthesis over a set of the published sizes (28 layers of 4 key/value heads of 128 over
//    2,048 slots, the real code space): the host work per generated token besides the read of its
//    logits (under 50 µs), and the synthesis's peak memory above the models, the prefill's two cache
//    outputs and the decode state (under 30 MB), nothing held afterwards.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include "aurelon/shared/download/Repo.h"
#include "aurelon/shared/SplitMix64.h"
#include "aurelon/tts/neutts/NeuTtsConstants.h"
#include "aurelon/tts/neutts/NeuTtsPrompt.h"
#include "aurelon/tts/neutts/NeuTtsSynthesizer.h"
#include "aurelon/tts/neutts/tokenizer/NeuTtsBpeTokenizer.h"
#include "bench/ResidentMemory.h"
#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLModelDescription.h"
#include "platform/coreml/MLMultiArray.h"
#include "platform/coreml/MLState.h"
#include "platform/coreml/PredictionClock.h"
#include "testing/TemporaryDirectory.h"
#include "testing/neutts/NeuTtsModelSet.h"

namespace {

using platform::coreml::MLMultiArray;
using Type = platform::coreml::MLMultiArrayDataType;
using C = aurelon::NeuTtsConstants;

void BM_SampleTopK200000(benchmark::State& state) {
    std::vector<float> logits(200'000);
    aurelon::SplitMix64 fill{3};
    for (float& logit : logits) logit = fill.nextFloat() * 20.0f - 10.0f;
    aurelon::SplitMix64 rng{7};
    for (auto _ : state) {
        const auto token = aurelon::NeuTtsSynthesizer::sampleTopK(logits, C::topK, 1.0f, 5, rng);
        benchmark::DoNotOptimize(token);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(logits.size()));
}
BENCHMARK(BM_SampleTopK200000)->Unit(benchmark::kMicrosecond);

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
    auto array = MLMultiArray::create({C::layerCount, C::kvHeads, C::maxContext, C::headDim}, Type::float32);
    float* values = array->data<float>();
    for (std::int64_t k = 0; k < array->count(); ++k)
        values[k] = static_cast<float>(k % 4093) * 0.001f - 2.0f;
    return array;
}

void BM_SeedState28Layers(benchmark::State& state) {
    const auto decode = decodeState();
    const auto keys = cacheOutput();
    const auto values = cacheOutput();
    const aurelon::NeuTtsSynthesizer::CacheLayout layout{C::layerCount, C::layerElements};
    for (auto _ : state) aurelon::NeuTtsSynthesizer::seedState(*decode, *keys, *values, layout);
    state.SetBytesProcessed(state.iterations() * 2 * C::layerCount * C::layerElements *
                            static_cast<std::int64_t>(sizeof(float)));
}
BENCHMARK(BM_SeedState28Layers)->Unit(benchmark::kMillisecond);

// Steps at cur_len 1,024 (half the cache in view).
void BM_RealSizeDecodeLayer(benchmark::State& state) {
    const testing::TemporaryDirectory tmp("neutts-layer");
    testing::neutts::writeRealSizeDecodeLayer(tmp / "Layer.mlmodelc");
    const auto model = platform::coreml::MLModel::load(tmp / "Layer.mlmodelc");
    const auto decodeState = model->makeState();
    const auto x = MLMultiArray::create({1, 1, 1024}, Type::float32);
    for (std::int64_t k = 0; k < 1024; ++k) x->data<float>()[k] = 0.01f * static_cast<float>(k % 7);
    const auto position = MLMultiArray::create({1}, Type::int32);
    position->data<std::int32_t>()[0] = 1024;
    const platform::coreml::MLDictionaryFeatureProvider input(
        {{"x", platform::coreml::MLFeatureValue::fromMultiArray(x)},
         {"cur_len", platform::coreml::MLFeatureValue::fromMultiArray(position)}});
    for (auto _ : state) benchmark::DoNotOptimize(model->prediction(input, *decodeState));
    state.counters["layersPerSecond"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    // 28 layers a token; real time needs 50 tokens a second.
    state.counters["projectedTokensPerSecond"] =
        benchmark::Counter(static_cast<double>(state.iterations()) / static_cast<double>(C::layerCount),
                           benchmark::Counter::kIsRate);
    state.counters["realTimeNeed"] = 50;
}
BENCHMARK(BM_RealSizeDecodeLayer)->Unit(benchmark::kMillisecond);

namespace ts = testing::neutts;

// Tokens a synthesis of the real-size set generates: the end token is favoured from here on.
constexpr std::int64_t kGenerated = 160;

// The set at the published sizes, loaded once.
struct RealSizeSet {
    testing::TemporaryDirectory root{"neutts-real"};
    ts::ScopedSpeakers speakers{{"ann"}};
    aurelon::NeuTtsModels models;
    std::int64_t promptLength = 0;

    RealSizeSet() {
        const auto repo = root.path() / aurelon::Repo(aurelon::Repo::neuTts).folderName();
        const aurelon::NeuTtsPrompt::SpeakerReference reference{{5, 6, 7}, "Hi there"};
        // The prompt's length decides where the script ends; the tokenizer alone tells it.
        ts::writeRepository(repo, {"ann"}, {}, {{"ann", reference}});
        const aurelon::NeuTtsBpeTokenizer tokenizer(repo / "tokenizer.json");
        promptLength = static_cast<std::int64_t>(
            aurelon::NeuTtsPrompt::buildIds(tokenizer, "the", reference, "neutral").size());
        std::filesystem::remove_all(repo);
        ts::writeRepository(repo, {"ann"},
                            {.layers = C::layerCount, .heads = C::kvHeads, .width = C::headDim,
                             .endAt = promptLength + kGenerated},
                            {{"ann", reference}});
        models = aurelon::NeuTtsModels::load(root.path());
    }
    static RealSizeSet& shared() {
        static RealSizeSet set;
        return set;
    }
};

// The decode loop of a synthesis over the real-size set, as the synthesizer runs it (sampling, the
// step's inputs, the stateful prediction, the read of its logits), after a prefill and the state's
// seeding outside the timing. Reported per token: the time outside the predictions ("hostUs"), the
// logits read within it ("logitsReadUs"), and the rest ("hostBesidesReadUs", under 50).
void BM_NeuTtsHostWorkPerToken(benchmark::State& state) {
    using platform::coreml::MLDictionaryFeatureProvider;
    using platform::coreml::MLFeatureValue;
    const auto& set = RealSizeSet::shared();
    const auto& models = set.models;
    const std::int32_t endToken =
        aurelon::NeuTtsPrompt::special(*models.tokenizer, aurelon::NeuTtsPrompt::speechEnd);
    const auto layout = aurelon::NeuTtsSynthesizer::cacheLayout(*models.decode);
    double hostSeconds = 0, readSeconds = 0, predictionSeconds = 0;
    std::int64_t tokens = 0;
    for (auto _ : state) {
        state.PauseTiming();
        const auto ids = MLMultiArray::create({1, C::prefillLength}, Type::int32);
        for (std::int64_t k = 0; k < set.promptLength; ++k) ids->data<std::int32_t>()[k] = 32 + static_cast<std::int32_t>(k % 90);
        const auto length = MLMultiArray::create({1}, Type::int32);
        length->data<std::int32_t>()[0] = static_cast<std::int32_t>(set.promptLength);
        auto prefilled = models.prefill->prediction(MLDictionaryFeatureProvider(
            {{"input_ids", MLFeatureValue::fromMultiArray(ids)}, {"input_len", MLFeatureValue::fromMultiArray(length)}}));
        const auto decodeState = models.decode->makeState();
        aurelon::NeuTtsSynthesizer::seedState(*decodeState, *prefilled->featureValue("kv_k")->multiArrayValue(),
                                              *prefilled->featureValue("kv_v")->multiArrayValue(), layout);
        std::vector<float> logits;
        aurelon::NeuTtsSynthesizer::floatBuffer(*prefilled->featureValue("logits_last")->multiArrayValue(),
                                                "logits_last", logits);
        prefilled.reset();
        const auto token = MLMultiArray::create({1, 1}, Type::int32);
        const auto position = MLMultiArray::create({1}, Type::int32);
        const MLDictionaryFeatureProvider step({{"input_ids", MLFeatureValue::fromMultiArray(token)},
                                                {"cur_len", MLFeatureValue::fromMultiArray(position)}});
        aurelon::SplitMix64 rng{7};
        std::int64_t generated = 0;
        state.ResumeTiming();

        const double predictionsBefore = platform::coreml::threadPredictionSeconds();
        const auto loopStart = std::chrono::steady_clock::now();
        for (std::int64_t p = set.promptLength; p < C::maxContext - 1; ++p) {
            const bool endAllowed = generated >= C::minNewTokens;
            const std::int32_t next = aurelon::NeuTtsSynthesizer::sampleTopK(
                logits, C::topK, 1.0f, endAllowed ? std::nullopt : std::optional<std::int32_t>(endToken), rng);
            ++generated;
            if (next == endToken || next < 0) break;
            token->data<std::int32_t>()[0] = next;
            position->data<std::int32_t>()[0] = static_cast<std::int32_t>(p);
            const auto outputs = models.decode->prediction(step, *decodeState);
            const auto readStart = std::chrono::steady_clock::now();
            aurelon::NeuTtsSynthesizer::floatBuffer(*outputs->featureValue("logits")->multiArrayValue(), "logits",
                                                    logits);
            readSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - readStart).count();
        }
        const double loop = std::chrono::duration<double>(std::chrono::steady_clock::now() - loopStart).count();
        const double inside = platform::coreml::threadPredictionSeconds() - predictionsBefore;
        predictionSeconds += inside;
        hostSeconds += loop - inside;
        tokens += generated;
    }
    const double perToken = tokens > 0 ? 1e6 / static_cast<double>(tokens) : 0.0;
    state.counters["tokens"] = static_cast<double>(tokens) / static_cast<double>(state.iterations());
    state.counters["hostUs"] = hostSeconds * perToken;
    state.counters["logitsReadUs"] = readSeconds * perToken;
    state.counters["hostBesidesReadUs"] = (hostSeconds - readSeconds) * perToken;
    state.counters["predictionMsPerToken"] = predictionSeconds * perToken / 1e3;
}
BENCHMARK(BM_NeuTtsHostWorkPerToken)->Unit(benchmark::kMillisecond)->Iterations(2);

// One whole synthesis over the real-size set: the most it holds resident above the loaded models, less
// the prefill's two single-precision cache outputs and the half-precision decode state (the ceiling
// is 30 MB), and what stays once it returned.
void BM_NeuTtsSynthesisMemory(benchmark::State& state) {
    const auto& set = RealSizeSet::shared();
    const aurelon::NeuTtsSynthesizer synthesizer(set.models);
    constexpr double kMB = 1048576.0;
    const double caches = static_cast<double>(2 * C::layerCount * C::layerElements * 4);
    const double decodeState = static_cast<double>(2 * C::layerCount * C::layerElements * 2);
    double peak = 0, held = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(synthesizer.synthesize("the", "ann", "neutral", 1.0f, C::topK, 7));  // warm
        platform::coreml::releaseUnusedMemory();
        const std::int64_t before = residentmemory::statusBytes("VmRSS");
        const std::int64_t growth = residentmemory::peakGrowth(
            [&] { benchmark::DoNotOptimize(synthesizer.synthesize("the", "ann", "neutral", 1.0f, C::topK, 7)); });
        if (growth < 0) state.SkipWithError("cannot reset the peak resident memory (/proc/self/clear_refs)");
        platform::coreml::releaseUnusedMemory();
        peak = static_cast<double>(growth);
        held = static_cast<double>(residentmemory::statusBytes("VmRSS") - before);
    }
    state.counters["peakMB"] = peak / kMB;
    state.counters["cachesAndStateMB"] = (caches + decodeState) / kMB;
    state.counters["beyondMB"] = (peak - caches - decodeState) / kMB;
    state.counters["heldAfterMB"] = held / kMB;
}
BENCHMARK(BM_NeuTtsSynthesisMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
