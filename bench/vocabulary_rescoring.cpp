// One term-centric rescoring pass over a 40-word transcript against a vocabulary of 100 terms, on
// 15 s of log-probabilities, reported as microseconds per word and term. The dictation app runs one
// such pass per utterance, so a pass of a few milliseconds stays out of the user's way. The second
// case repeats it with accented words, which take the full Unicode path instead of the ASCII one.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "aurelon/asr/parakeet/ctc/CtcKeywordSpotter.h"
#include "aurelon/asr/parakeet/vocabulary/VocabularyRescorer.h"

namespace {

constexpr int kFrames = 188;
constexpr int kVocabulary = 1025;
constexpr int kBlank = kVocabulary - 1;
constexpr int kTerms = 100;
constexpr int kWords = 40;

aurelon::CtcLogProbs logProbs() {
    std::mt19937 generator(7);
    std::normal_distribution<float> logits(0.0f, 3.0f);
    aurelon::CtcLogProbs raw(kFrames, std::vector<float>(kVocabulary));
    for (auto& row : raw) {
        for (auto& v : row) v = logits(generator);
        row[kBlank] += 6.0f;
    }
    return aurelon::CtcKeywordSpotter::applyLogSoftmax(raw, kBlank, 1.0f, 0.0f);
}

std::string randomWord(std::mt19937& generator, int minLength, int maxLength, bool accented) {
    std::uniform_int_distribution<int> length(minLength, maxLength), letter(0, 25);
    std::string word;
    for (int n = length(generator); n > 0; --n) word += static_cast<char>('a' + letter(generator));
    if (accented) word += "\u00E9";
    return word;
}

void runPass(benchmark::State& state, bool accented) {
    std::mt19937 generator(11);
    std::uniform_int_distribution<int> token(0, kBlank - 1), tokenCount(2, 6);
    std::vector<aurelon::CustomVocabularyTerm> terms;
    for (int t = 0; t < kTerms; ++t) {
        std::vector<int> ids(static_cast<std::size_t>(tokenCount(generator)));
        for (auto& id : ids) id = token(generator);
        terms.emplace_back(randomWord(generator, 4, 10, accented), std::nullopt, std::nullopt, std::nullopt, ids);
    }
    std::vector<aurelon::TokenTiming> timings;
    std::string transcript;
    for (int w = 0; w < kWords; ++w) {
        const std::string word = randomWord(generator, 2, 9, accented);
        timings.emplace_back("\u2581" + word, 0, w * 0.35, w * 0.35 + 0.3, 0.9f);
        transcript += (w ? " " : "") + word;
    }
    const aurelon::CtcModels models(nullptr, nullptr, {}, {}, aurelon::CtcModelVariant::ctc110m, std::nullopt);
    auto spotter = std::make_shared<const aurelon::CtcKeywordSpotter>(models, kBlank);
    aurelon::VocabularyRescorer::Config config;
    config.spotterRescueEnabled = false;
    const aurelon::VocabularyRescorer rescorer(spotter, aurelon::CustomVocabularyContext{terms}, config, nullptr);
    const auto matrix = logProbs();
    for (auto _ : state) {
        auto output = rescorer.ctcTokenRescore(transcript, timings, matrix, 0.08, 4.5f, 0.5, 0.52f);
        benchmark::DoNotOptimize(output.text.data());
    }
    state.counters["usPerWordTerm"] =
        benchmark::Counter(kWords * kTerms * static_cast<double>(state.iterations()) / 1e6,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_TermCentricPassAscii(benchmark::State& state) { runPass(state, false); }
void BM_TermCentricPassAccented(benchmark::State& state) { runPass(state, true); }
BENCHMARK(BM_TermCentricPassAscii)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TermCentricPassAccented)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
