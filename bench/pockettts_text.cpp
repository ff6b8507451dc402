// PocketTTS text front end with a tokenizer of a language pack's size (4,001 pieces).
//  - SentencePiece encoding of English prose with some French: at least 1 million characters per
//    second on one core (counter chars_per_second). The baseline only decodes the same text to
//    scalars and maps spaces, the part of the work that is not the search.
//  - Chunking 2,000 words of prose for a voice at cache position 126: under 20 ms.
//  - Chunking one 500-word sentence without punctuation (word-boundary search only): under 200 ms,
//    for a voice at position 126 (runs of about 45 words) and without a voice (runs of several hundred).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <optional>
#include <string>

#include "aurelon/tts/pockettts/PocketTtsLanguage.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsTextChunking.h"
#include "aurelon/tts/pockettts/tokenizer/SentencePieceTokenizer.h"
#include "platform/foundation/Unicode.h"
#include "testing/pockettts/SentencePieceModelFile.h"

namespace {

namespace pts = aurelon::PocketTtsSynthesizer;

const aurelon::SentencePieceTokenizer& tokenizer() {
    static const aurelon::SentencePieceTokenizer instance(
        testing::pockettts::syntheticPackTokenizer().bytes());
    return instance;
}

void countCharacters(benchmark::State& state, const std::string& text) {
    const auto characters = static_cast<double>(platform::foundation::unicode::toCodePoints(text).size());
    state.counters["chars_per_second"] =
        benchmark::Counter(characters * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_PocketTtsEncodeProse(benchmark::State& state) {
    const std::string text = testing::pockettts::syntheticProse(20'000);
    for (auto _ : state) {
        auto ids = tokenizer().encode(text);
        benchmark::DoNotOptimize(ids.data());
    }
    countCharacters(state, text);
}
BENCHMARK(BM_PocketTtsEncodeProse)->Unit(benchmark::kMillisecond);

void BM_PocketTtsEncodeBaselineDecodeOnly(benchmark::State& state) {
    const std::string text = testing::pockettts::syntheticProse(20'000);
    for (auto _ : state) {
        std::u32string scalars = platform::foundation::unicode::toCodePoints(text);
        std::replace(scalars.begin(), scalars.end(), U' ', U'\u2581');
        benchmark::DoNotOptimize(scalars.data());
    }
    countCharacters(state, text);
}
BENCHMARK(BM_PocketTtsEncodeBaselineDecodeOnly)->Unit(benchmark::kMillisecond);

void BM_PocketTtsChunkProse2000Words(benchmark::State& state) {
    const std::string text = testing::pockettts::syntheticProse(2'000);
    const int maxTokens = pts::effectiveMaxTokensPerChunk(512, 126, 512);
    std::size_t chunks = 0;
    for (auto _ : state) {
        chunks = pts::chunkTextWithMetadata(text, tokenizer(), maxTokens, std::min(maxTokens, 50), 126,
                                            aurelon::PocketTtsLanguage::english, 512)
                     .size();
        benchmark::DoNotOptimize(chunks);
    }
    state.counters["chunks"] = static_cast<double>(chunks);
}
BENCHMARK(BM_PocketTtsChunkProse2000Words)->Unit(benchmark::kMillisecond);

void BM_PocketTtsChunkSentence500Words(benchmark::State& state) {
    std::string text = testing::pockettts::syntheticProse(500);
    std::erase_if(text, [](char c) { return c == '.' || c == ',' || c == '?'; });
    const std::optional<int> position = state.range(0) ? std::optional<int>(126) : std::nullopt;
    const int maxTokens = pts::effectiveMaxTokensPerChunk(512, position.value_or(0), 512);
    std::size_t chunks = 0;
    for (auto _ : state) {
        chunks = pts::chunkTextWithMetadata(text, tokenizer(), maxTokens, std::min(maxTokens, 50), position,
                                            aurelon::PocketTtsLanguage::english, 512)
                     .size();
        benchmark::DoNotOptimize(chunks);
    }
    state.counters["chunks"] = static_cast<double>(chunks);
}
BENCHMARK(BM_PocketTtsChunkSentence500Words)->ArgName("voice")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
