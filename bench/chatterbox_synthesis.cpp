// The host work of one Chatterbox decode step at full size, on one core: guidance over the 8,194
// logits of both rows, one alignment analyzer step (200 text columns, step 500), the sampler with the
// engine's settings and 500 tokens already generated, and the next step's embedding (speech row plus
// position row, 1,024 wide) written into both rows. Needed: under 100 µs per token.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "aurelon/shared/SplitMix64.h"
#include "aurelon/tts/chatterbox/ChatterboxConstants.h"
#include "aurelon/tts/chatterbox/pipeline/ChatterboxAlignmentAnalyzer.h"
#include "aurelon/tts/chatterbox/pipeline/ChatterboxSynthesizer.h"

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

}  // namespace

BENCHMARK_MAIN();
