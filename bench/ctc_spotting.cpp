// Spotting a vocabulary of 200 terms in 15 s of CTC log-probabilities (188 frames of 80 ms over a
// 1025-token vocabulary, the blank last), reported as milliseconds per term. Target: under 0.5 ms.
#include <benchmark/benchmark.h>

#include <cmath>
#include <random>
#include <vector>

#include "aurelon/asr/parakeet/ctc/CtcKeywordSpotter.h"

namespace {

constexpr int kFrames = 188;
constexpr int kVocabulary = 1025;
constexpr int kBlank = kVocabulary - 1;
constexpr int kTerms = 200;

aurelon::CtcLogProbMatrix logProbs() {
    std::mt19937 generator(7);
    std::normal_distribution<float> logits(0.0f, 3.0f);
    aurelon::CtcLogProbMatrix raw(kFrames, std::vector<float>(kVocabulary));
    for (auto& row : raw) {
        for (auto& v : row) v = logits(generator);
        row[kBlank] += 6.0f;  // mostly blank, as speech is
    }
    return aurelon::CtcKeywordSpotter::applyLogSoftmax(raw, kBlank, 1.0f, 0.0f);
}

aurelon::CustomVocabularyContext vocabulary() {
    std::mt19937 generator(11);
    std::uniform_int_distribution<int> length(3, 8), token(0, kBlank - 1);
    aurelon::CustomVocabularyContext context;
    for (int t = 0; t < kTerms; ++t) {
        std::vector<int> ids(static_cast<std::size_t>(length(generator)));
        for (auto& id : ids) id = token(generator);
        context.terms.emplace_back("term" + std::to_string(t), std::nullopt, std::nullopt, std::nullopt, ids);
    }
    return context;
}

void BM_SpotTermsInFifteenSeconds(benchmark::State& state) {
    const auto matrix = logProbs();
    const auto context = vocabulary();
    const aurelon::CtcModels models(nullptr, nullptr, {}, {}, aurelon::CtcModelVariant::ctc110m,
                                    std::nullopt);
    const aurelon::CtcKeywordSpotter spotter(models, kBlank);
    for (auto _ : state) {
        auto result = spotter.spotKeywordsFromLogProbs(matrix, 0.08, context);
        benchmark::DoNotOptimize(result.detections.data());
    }
    // Inverted rate of thousandths of terms: milliseconds per term.
    state.counters["msPerTerm"] =
        benchmark::Counter(kTerms * static_cast<double>(state.iterations()) / 1000.0,
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_SpotTermsInFifteenSeconds)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
