// The numerics StyleTTS2 and its sibling engines run outside their models, each on one core:
//  - the reference mel of 10 s of 24 kHz audio at 500x real time or more (realTimeFactor);
//  - 2.4 million BoxMullerNoiseSource values under 40 ms, 102,400 StyleTTS2NoiseSource values under 5 ms;
//  - the alignment of 256 tokens over 1,000 frames plus the expansion of two 512-channel feature maps
//    under 2 ms (BM_AlignAndExpandProductBaseline does the expansions as plain matrix products);
//  - phonemizing lexicon words at 50,000 words/s or more (items_per_second).
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "aurelon/shared/AppLogger.h"
#include "aurelon/tts/cadrel/BoxMullerNoiseSource.h"
#include "aurelon/tts/shared/g2p/G2PModel.h"
#include "aurelon/tts/styletts2/StyleTTS2GlueOps.h"
#include "aurelon/tts/styletts2/StyleTTS2MelExtractor.h"
#include "aurelon/tts/styletts2/StyleTTS2NoiseSource.h"
#include "aurelon/tts/styletts2/StyleTTS2Phonemizer.h"
#include "platform/accelerate/Blas.h"
#include "testing/audio/Tone.h"

namespace {

void BM_ReferenceMel10s(benchmark::State& state) {
    constexpr double kSeconds = 10.0;
    const auto samples = testing::mix(testing::makeNoise(static_cast<std::size_t>(24000 * kSeconds), 5, 0.1f),
                                      testing::makeTone(220, 24000, kSeconds, 0.3f));
    const aurelon::StyleTTS2MelExtractor extractor;
    for (auto _ : state) {
        auto result = extractor.compute(samples);
        benchmark::DoNotOptimize(result.mel.data());
    }
    state.counters["realTimeFactor"] =
        benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReferenceMel10s)->Unit(benchmark::kMillisecond);

void BM_BoxMuller2_4M(benchmark::State& state) {
    std::vector<float> values(2'400'000);
    aurelon::BoxMullerNoiseSource noise(42);
    for (auto _ : state) {
        noise.fill(values);
        benchmark::DoNotOptimize(values.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(values.size()));
}
BENCHMARK(BM_BoxMuller2_4M)->Unit(benchmark::kMillisecond);

void BM_StyleTTS2Noise102400(benchmark::State& state) {
    aurelon::StyleTTS2NoiseSource noise(42);
    for (auto _ : state) {
        auto values = noise.nextGaussianArray(102'400);
        benchmark::DoNotOptimize(values.data());
    }
    state.SetItemsProcessed(state.iterations() * 102'400);
}
BENCHMARK(BM_StyleTTS2Noise102400)->Unit(benchmark::kMillisecond);

struct Expansion {
    static constexpr int tokens = 256, frames = 1000, channels = 512;
    std::vector<int> durations;
    std::vector<float> encoder, asr;
    Expansion() : durations(tokens), encoder(channels * tokens), asr(channels * tokens) {
        // 1,000 frames over 256 tokens: 232 tokens of 4 frames and 24 of 3.
        for (int t = 0; t < tokens; ++t) durations[t] = t < 232 ? 4 : 3;
        std::mt19937 engine(9);
        std::normal_distribution<float> normal;
        for (float& v : encoder) v = normal(engine);
        for (float& v : asr) v = normal(engine);
    }
};

void BM_AlignAndExpand(benchmark::State& state) {
    const Expansion e;
    using G = aurelon::StyleTTS2GlueOps;
    for (auto _ : state) {
        const auto alignment = G::buildAlignmentMatrix(e.durations);
        auto a = G::matmulAligned(e.encoder, e.channels, e.tokens, alignment.matrix, alignment.totalFrames);
        auto b = G::matmulAligned(e.asr, e.channels, e.tokens, alignment.matrix, alignment.totalFrames);
        benchmark::DoNotOptimize(a.data());
        benchmark::DoNotOptimize(b.data());
    }
}
BENCHMARK(BM_AlignAndExpand)->Unit(benchmark::kMicrosecond);

void BM_AlignAndExpandProductBaseline(benchmark::State& state) {
    const Expansion e;
    using G = aurelon::StyleTTS2GlueOps;
    std::vector<float> out(static_cast<std::size_t>(e.channels) * e.frames);
    for (auto _ : state) {
        const auto alignment = G::buildAlignmentMatrix(e.durations);
        for (const auto* features : {&e.encoder, &e.asr}) {
            platform::accelerate::sgemm(false, false, e.channels, e.frames, e.tokens, 1.0f, features->data(),
                                        e.tokens, alignment.matrix.data(), e.frames, 0.0f, out.data(),
                                        e.frames);
            benchmark::DoNotOptimize(out.data());
        }
    }
}
BENCHMARK(BM_AlignAndExpandProductBaseline)->Unit(benchmark::kMicrosecond);

void BM_PhonemizeLexiconWords(benchmark::State& state) {
    aurelon::AppLogger::setMinimumLevel(aurelon::AppLogger::Level::warning);
    // 5,000 lexicon words of 3 to 10 letters with 3 to 8 one-symbol tokens; a text of 2,000 of them.
    std::mt19937 engine(17);
    std::uniform_int_distribution<int> letters(3, 10), tokenCount(3, 8), letter('a', 'z');
    const std::vector<std::string> symbols{"h", "ə", "l", "ˈ", "O", "w", "ɜ", "ː",
                                           "d", "k", "æ", "t", "s", "A", "ɪ", "n"};
    std::uniform_int_distribution<std::size_t> symbol(0, symbols.size() - 1);
    aurelon::PronunciationMap lexicon;
    std::vector<std::string> words;
    while (lexicon.size() < 5000) {
        std::string word;
        for (int i = letters(engine); i > 0; --i) word += static_cast<char>(letter(engine));
        std::vector<std::string> tokens;
        for (int i = tokenCount(engine); i > 0; --i) tokens.push_back(symbols[symbol(engine)]);
        if (lexicon.emplace(word, tokens).second) words.push_back(word);
    }
    std::uniform_int_distribution<std::size_t> pick(0, words.size() - 1);
    std::string text;
    constexpr int kWords = 2000;
    for (int i = 0; i < kWords; ++i) text += (i ? (i % 12 == 0 ? ", " : " ") : "") + words[pick(engine)];
    text += ".";
    // Every word is in the lexicon: the model is never asked, so a folder without one will do.
    const aurelon::StyleTTS2Phonemizer phonemizer(
        lexicon, {},
        std::make_shared<aurelon::G2PModel>(std::filesystem::temp_directory_path() / "no-models"));
    for (auto _ : state) {
        auto phonemes = phonemizer.phonemize(text);
        benchmark::DoNotOptimize(phonemes.data());
    }
    state.SetItemsProcessed(state.iterations() * kWords);
}
BENCHMARK(BM_PhonemizeLexiconWords)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    platform::accelerate::setBlasThreadCount(1);  // one core
    // A process that has synthesised anything (a reference mel, a noise buffer) has freed blocks of
    // megabytes, after which the allocator serves such sizes from its heap. A fresh process maps new
    // pages for every one of them and returns them at once, so each expansion would time page faults
    // rather than work (about 35 ms instead of 1 ms here when BM_AlignAndExpand runs alone).
    benchmark::DoNotOptimize(std::vector<float>(4'000'000).data());
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
