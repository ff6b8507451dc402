// VeskTts English front end with a lexicon of a product's size (140,000 rows of realistic lengths).
//  - Loading the lexicon and its aux tables: under 300 ms. Counters: the heap the converter keeps
//    (retained_MB, at most 64 MB) and the most held while loading (peak_MB), which shows the compressed
//    and inflated texts are gone once it is built.
//  - Phonemizing prose: at least 20,000 words per second on one core (counter words_per_second). The
//    baseline runs only the normaliser over the same text.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>

#include "aurelon/tts/vesktts/g2p/VeskTtsEnglishNormalizer.h"
#include "aurelon/tts/vesktts/g2p/VeskTtsG2p.h"
#include "bench/HeapCounter.h"
#include "testing/vesktts/G2pResourceFiles.h"
#include "testing/vesktts/SyntheticLexicon.h"

namespace {

using aurelon::VeskTtsG2p;

constexpr std::size_t kRows = 140'000;
constexpr int kProseWords = 2'000;

const testing::vesktts::SyntheticLexicon& lexicon() {
    static const testing::vesktts::SyntheticLexicon instance = testing::vesktts::syntheticLexicon(kRows);
    return instance;
}

const testing::vesktts::G2pResourceFolder& files() {
    static const testing::vesktts::G2pResourceFolder folder(lexicon().rows, lexicon().aux);
    return folder;
}

const VeskTtsG2p& converter() {
    static const VeskTtsG2p instance(files().lexiconFile(), files().auxFile());
    return instance;
}

int wordCount(const std::string& text) {
    int words = 0;
    bool inWord = false;
    for (char c : text) {
        if (c == ' ') {
            inWord = false;
        } else if (!inWord) {
            inWord = true;
            ++words;
        }
    }
    return words;
}

void BM_VeskTtsG2pLoadLexicon140k(benchmark::State& state) {
    files();
    std::int64_t retained = 0;
    std::int64_t peak = 0;
    std::size_t rows = 0;
    for (auto _ : state) {
        const std::int64_t start = heapcounter::startPeak();
        auto g2p = std::make_unique<VeskTtsG2p>(files().lexiconFile(), files().auxFile());
        retained = heapcounter::liveBytes.load() - start;
        peak = heapcounter::peakSince(start);
        rows = g2p->entryCount();
        benchmark::DoNotOptimize(g2p.get());
    }
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["retained_MB"] = static_cast<double>(retained) / (1 << 20);
    state.counters["peak_MB"] = static_cast<double>(peak) / (1 << 20);
    state.counters["file_MB"] =
        static_cast<double>(std::filesystem::file_size(files().lexiconFile())) / (1 << 20);
}
BENCHMARK(BM_VeskTtsG2pLoadLexicon140k)->Unit(benchmark::kMillisecond);

void BM_VeskTtsG2pPhonemizeProse(benchmark::State& state) {
    const std::string text = testing::vesktts::syntheticProse(lexicon(), kProseWords);
    const VeskTtsG2p& g2p = converter();
    std::size_t length = 0;
    for (auto _ : state) {
        const std::string phonemes = g2p.phonemize(text);
        length = phonemes.size();
        benchmark::DoNotOptimize(phonemes.data());
    }
    state.counters["phoneme_bytes"] = static_cast<double>(length);
    state.counters["words_per_second"] =
        benchmark::Counter(static_cast<double>(wordCount(text)) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VeskTtsG2pPhonemizeProse)->Unit(benchmark::kMillisecond);

void BM_VeskTtsG2pBaselineNormalizeOnly(benchmark::State& state) {
    using N = aurelon::VeskTtsEnglishNormalizer;
    const std::string text = testing::vesktts::syntheticProse(lexicon(), kProseWords);
    for (auto _ : state) {
        const std::string normalized = N::normalizeNumbers(N::expandAbbreviations(N::mapPunctuations(text)));
        benchmark::DoNotOptimize(normalized.data());
    }
    state.counters["words_per_second"] =
        benchmark::Counter(static_cast<double>(wordCount(text)) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VeskTtsG2pBaselineNormalizeOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
