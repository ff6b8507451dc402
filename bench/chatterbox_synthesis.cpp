// The host work of one Chatterbox decode step at full size, on one core: guidance over the 8,194
// logits of both rows, one alignment analyzer step (200 text columns, step 500), the sampler with the
// engine's settings and 500 tokens already generated, and the next step's embedding (speech row plus
// position row, 1,024 wide) written into both rows. Needed: under 100 µs per token.
//
// One decode layer at the real width (1,024 wide, 16 heads of 64, a gated feed-forward of 4,096, the
// guided pair of rows over the 1,024-slot state): ms per token and layer, and the projection of 30
// layers to tokens per second against the 25 tokens per second real time needs, with the number
// formats the runtime chose for its products; and the same over 30 copies of the layer stepped in turn,
// whose weights (about 1 GB in bfloat16) no cache keeps between tokens.
//
// Memory of a synthesis of 220 speech tokens on the scripted set, at reduced width and at the real
// widths with transformer layers (windows, buckets and the flow and vocoder arrays real): at most
// 50 MB above the prefill outputs, the state and the flow and vocoder arrays ("peakAboveArraysMB"),
// and resident memory back within 5 MB of the level before the first synthesis once the synthesis's
// working memory is given back as the manager does ("afterReleaseMB"); what faulting it in again
// costs the next synthesis ("afterReleaseMs" against "keptMs"); what stays once the models are
// released ("afterUnloadAnonymousMB").
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "aurelon/shared/SplitMix64.h"
#include "aurelon/shared/download/Repo.h"
#include "aurelon/tts/chatterbox/ChatterboxConstants.h"
#include "aurelon/tts/chatterbox/ChatterboxModels.h"
#include "aurelon/tts/chatterbox/pipeline/ChatterboxAlignmentAnalyzer.h"
#include "aurelon/tts/chatterbox/pipeline/ChatterboxSynthesizer.h"
#include "bench/DecodeLayerBench.h"
#include "bench/SpeechTokenMemory.h"
#include "platform/coreml/MLModel.h"
#include "testing/TemporaryDirectory.h"
#include "testing/chatterbox/ChatterboxModelSet.h"

namespace {

using C = aurelon::ChatterboxConstants;
using Synth = aurelon::ChatterboxSynthesizer;

void BM_HostWorkPerToken(benchmark::State& state) {
    constexpr std::int64_t textStart = 34, textColumns = 200, context = textStart + textColumns + 2 + 500;
    std::vector<float> raw(2 * C::outputVocabSize);
    for (std::size_t k = 0; k < raw.size(); ++k) raw[k] = std::sin(static_cast<float>(k) * 0.37f) * 4.0f;
    std::vector<float> attention(3 * C::maxContext);
    for (std::size_t k = 0; k < attention.size(); ++k) attention[k] = static_cast<float>(k % 17) / 17.0f;
    std::vector<float> speechEmb(static_cast<std::size_t>(C::outputVocabSize * C::hiddenSize), 0.25f);
    std::vector<float> speechPos(static_cast<std::size_t>(C::maxContext * C::hiddenSize), 0.5f);
    std::vector<float> embeds(static_cast<std::size_t>(2 * C::hiddenSize));
    std::vector<std::int32_t> generated;
    for (std::int32_t k = 0; k < 500; ++k) generated.push_back((k * 131) % 6561);
    std::vector<float> logits(static_cast<std::size_t>(C::outputVocabSize));
    Synth::SamplerScratch scratch;
    aurelon::SplitMix64 rng{5};
    aurelon::ChatterboxAlignmentAnalyzer analyzer(textStart, textStart + textColumns, C::stopSpeechToken);
    std::vector<std::vector<float>> warm(1, std::vector<float>(static_cast<std::size_t>(context)));
    for (int k = 0; k < 500; ++k) analyzer.step(logits, warm, 7 + k);
    std::int64_t step = 500;
    for (auto _ : state) {
        Synth::combineGuidance(raw, C::cfgWeight, logits);
        const std::vector<std::vector<float>> rows{Synth::decodeAlignRow(attention, context)};
        analyzer.step(logits, rows, generated.back());
        const std::int32_t token = Synth::sample(logits, generated, C::temperature, C::repetitionPenalty,
                                                 C::minP, C::topP, rng, scratch);
        const float* x = speechEmb.data() + static_cast<std::size_t>(token) * C::hiddenSize;
        const float* y = speechPos.data() + static_cast<std::size_t>(step % C::maxContext) * C::hiddenSize;
        for (std::int64_t d = 0; d < C::hiddenSize; ++d) embeds[static_cast<std::size_t>(d)] = x[d] + y[d];
        std::memcpy(embeds.data() + C::hiddenSize, embeds.data(), C::hiddenSize * sizeof(float));
        benchmark::DoNotOptimize(embeds.data());
        ++step;
    }
}
BENCHMARK(BM_HostWorkPerToken)->Unit(benchmark::kMicrosecond);

// Steps at cur_len 512 (half the cache in view). Arguments: the weights (1: spread like a trained
// layer's, 0: the fixed pattern the runtime's accuracy rule keeps in full precision) and the attention
// (1: its products, mask and softmax spelled out in half precision; 0: the one fused attention op),
// both reading the half-precision state in place.
void BM_RealWidthDecodeLayer(benchmark::State& state) {
    using testing::neutts::LayerAttention;
    using testing::neutts::LayerWeights;
    decodelayerbench::run(state, {.hidden = C::hiddenSize,
                                  .feedForward = 4 * C::hiddenSize,
                                  .heads = C::kvHeads,
                                  .headDim = C::headDim,
                                  .slots = C::maxContext,
                                  .batch = 2,
                                  .layers = C::layerCount,
                                  .position = C::maxContext / 2,
                                  .weights = state.range(0) != 0 ? LayerWeights::trained : LayerWeights::pattern,
                                  .attention = state.range(1) != 0 ? LayerAttention::products
                                                                   : LayerAttention::fused});
}
BENCHMARK(BM_RealWidthDecodeLayer)
    ->ArgNames({"trained", "spelledOut"})
    ->Args({1, 1})
    ->Args({1, 0})
    ->Args({0, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The whole stack's weights from memory: 30 copies of the layer (trained-like weights, attention over
// the state in place) stepped in turn, as the 30 layers of a token are. Argument: the attention, as
// for BM_RealWidthDecodeLayer.
void BM_RealWidthDecodeStack(benchmark::State& state) {
    using testing::neutts::LayerAttention;
    decodelayerbench::run(state, {.hidden = C::hiddenSize,
                                  .feedForward = 4 * C::hiddenSize,
                                  .heads = C::kvHeads,
                                  .headDim = C::headDim,
                                  .slots = C::maxContext,
                                  .batch = 2,
                                  .layers = C::layerCount,
                                  .position = C::maxContext / 2,
                                  .attention = state.range(0) != 0 ? LayerAttention::products
                                                                   : LayerAttention::fused,
                                  .copies = C::layerCount});
}
BENCHMARK(BM_RealWidthDecodeStack)
    ->ArgName("spelledOut")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// A synthesis of 220 speech tokens over a set written at `widths` (tables and voice as wide).
void synthesisMemory(benchmark::State& state, const testing::chatterbox::Widths& widths) {
    namespace tc = testing::chatterbox;
    // A text of about 200 ids: the scripted attention walks it a column per step, so the stop token
    // at step 220 comes once the text is read.
    std::string text;
    for (int k = 0; k < 4; ++k) text += "the quick brown fox jumps over the lazy dog ";
    text += "and keeps on running";
    constexpr std::int32_t kTokens = 220;
    const testing::TemporaryDirectory folder("chatterbox-memory");
    tc::RepositoryOptions options;
    for (std::int32_t k = 0; k < kTokens; ++k) options.script.tokens.push_back(100 + k);
    options.script.tokens.push_back(static_cast<std::int32_t>(C::stopSpeechToken));
    options.widths = widths;
    options.tables.width = options.voice.width = widths.hidden;
    tc::writeRepository(folder / aurelon::Repo(aurelon::Repo::chatterbox).folderName(), options);
    const auto beforeLoad = speechtokenmemory::settledMemory();
    std::int64_t speechTokens = 0;
    {
        const auto models = aurelon::ChatterboxModels::load(folder.path(), {}, {}, tc::dimensions(widths));
        const Synth synthesizer(models);
        const std::int64_t accounted =
            speechtokenmemory::stageArrayBytes(C::flowTokenBucket, C::melFrameBucket) +
            speechtokenmemory::cacheBytes(tc::dimensions(widths), 2, C::maxContext, 2);
        speechtokenmemory::measure(
            state, accounted,
            [&] {
                const auto result = synthesizer.synthesize(text, "en", C::cfgWeight, C::temperature,
                                                           C::repetitionPenalty, C::minP, C::topP, 42);
                speechTokens = result.speechTokenCount;
            },
            [&] { return speechtokenmemory::keptThenReleased(state, *models); });
    }
    speechtokenmemory::unloaded(state, beforeLoad);
    state.counters["speechTokens"] = static_cast<double>(speechTokens);
}

void BM_SynthesisMemory(benchmark::State& state) {
    synthesisMemory(state, {});
}
BENCHMARK(BM_SynthesisMemory)->Unit(benchmark::kMillisecond)->Iterations(4);

// The same at the real widths (1,024 wide, 16 heads of 64, a gated feed-forward of 4,096, the
// 1,024-slot state; window, buckets and flow and vocoder arrays real) with transformer layers in the
// prefill and the decode, so every per-step buffer has its real size. Argument: the layers, 4 for a
// quicker look or the 30 published (each adds two 4 MB state halves and as much prefill output, all
// counted in "arraysMB"; 30 take about a minute).
void BM_SynthesisMemoryAtRealWidths(benchmark::State& state) {
    synthesisMemory(state, {.hidden = C::hiddenSize,
                            .layers = state.range(0),
                            .heads = C::kvHeads,
                            .headDim = C::headDim,
                            .feedForward = 4 * C::hiddenSize});
}
BENCHMARK(BM_SynthesisMemoryAtRealWidths)
    ->ArgName("layers")
    ->Arg(4)
    ->Arg(C::layerCount)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
