// Synthesis building blocks, on one core.
//  - PhonemeChunker::chunkRanges over 10,000 phoneme scalars (one character each) at Kokoro's limit of
//    510: under 1 ms.
//  - AudioPostProcessor::applyTtsPostProcessing over 60 s of 24 kHz audio with the PocketTTS settings
//    (high-pass and a -3 dB shelf) and with smoothing as well: under 10 ms.
//  - KokoroAnePauses spans, apply and silence for a 510-scalar chunk of 2,000 frames (two prosody
//    values per frame): under 50 us.
#include <benchmark/benchmark.h>

#include <cctype>
#include <cmath>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "aurelon/tts/kokoro/assets/KokoroAneVocab.h"
#include "aurelon/tts/kokoro/pipeline/KokoroAnePauses.h"
#include "aurelon/tts/shared/AudioPostProcessor.h"
#include "aurelon/tts/shared/PhonemeChunker.h"
#include "platform/foundation/Unicode.h"
#include "testing/kokoro/KokoroFiles.h"

namespace {

namespace unicode = platform::foundation::unicode;

// Phoneme-like text from the test vocabulary: words of 3 to 7 symbols, a space between words and a
// pause mark after every fifth word, cut to `scalars` scalars.
std::string phonemeText(std::size_t scalars) {
    std::vector<std::string> letters;
    for (const auto& entry : testing::kokoro::vocabEntries())
        if (entry.symbol.size() > 1 || std::isalpha(static_cast<unsigned char>(entry.symbol[0])))
            letters.push_back(entry.symbol);
    const char* marks[] = {",", ".", "!", "?", ";"};
    std::mt19937 engine(7);
    std::u32string out;
    for (int word = 0; out.size() < scalars; ++word) {
        const int length = 3 + static_cast<int>(engine() % 5);
        for (int i = 0; i < length; ++i) out += unicode::toCodePoints(letters[engine() % letters.size()]);
        if (word % 5 == 4) out += unicode::toCodePoints(marks[engine() % 5]);
        out += U' ';
    }
    out.resize(scalars);
    return unicode::fromCodePoints(out);
}

void BM_PhonemeChunkRanges10k(benchmark::State& state) {
    std::vector<std::string> characters;
    for (char32_t scalar : unicode::toCodePoints(phonemeText(10'000))) {
        characters.emplace_back();
        unicode::appendUtf8(characters.back(), scalar);
    }
    for (auto _ : state) {
        auto ranges = aurelon::PhonemeChunker::chunkRanges(characters, 510);
        benchmark::DoNotOptimize(ranges.data());
    }
}
BENCHMARK(BM_PhonemeChunkRanges10k)->Unit(benchmark::kMicrosecond);

void BM_TtsPostProcessing60s(benchmark::State& state) {
    const bool smoothing = state.range(0) != 0;
    std::mt19937 engine(3);
    std::normal_distribution<float> noise(0, 0.1f);
    std::vector<float> samples(60 * 24000);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = 0.3f * std::sin(static_cast<float>(i) * 0.0575f) + noise(engine);
    for (auto _ : state) {
        // In place, again and again: the filters keep the level, so every pass sees ordinary audio.
        aurelon::AudioPostProcessor::applyTtsPostProcessing(samples, 24000, -3, smoothing);
        benchmark::DoNotOptimize(samples.data());
    }
    state.counters["realTimeFactor"] =
        benchmark::Counter(60.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TtsPostProcessing60s)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_KokoroPausesChunk(benchmark::State& state) {
    aurelon::KokoroAneVocab::Map map;
    for (const auto& entry : testing::kokoro::vocabEntries()) map[entry.symbol] = entry.id;
    const aurelon::KokoroAneVocab vocab(map);
    const aurelon::KokoroAnePauseTable table{{",", 16}, {".", 24}, {"!", 24}, {"?", 24}, {";", 12}};
    const std::string phonemes = phonemeText(510);
    const std::size_t ids = vocab.encode(phonemes).size();

    // Three frames per id, the closing framing id taking what makes 2,000 once the pauses are set.
    std::vector<std::int32_t> durations(ids, 3);
    {
        auto adjusted = durations;
        aurelon::KokoroAnePauses::apply(aurelon::KokoroAnePauses::spans(phonemes, vocab, std::nullopt, table),
                                        adjusted);
        durations.back() += 2000 - std::accumulate(adjusted.begin(), adjusted.end(), 0);
    }
    std::vector<float> f0(4000, 120.0f), n(4000, 0.5f);
    for (auto _ : state) {
        const auto spans = aurelon::KokoroAnePauses::spans(phonemes, vocab, std::nullopt, table);
        auto adjusted = durations;
        const auto frames = aurelon::KokoroAnePauses::apply(spans, adjusted);
        aurelon::KokoroAnePauses::silence(f0, n, frames, adjusted);
        benchmark::DoNotOptimize(n.data());
    }
}
BENCHMARK(BM_KokoroPausesChunk)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
