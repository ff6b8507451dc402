// The number readers of the Tessel English front end, driven the way the word pass drives them: at
// each word the multi-word readers (scaled, digitRun, endingIn), then the one-word chain numbers ->
// currency; a reading advances by the words it used, a declined word by one.
//   BM_TesselMixedWords: 100,000 words of prose mixed with numbers, amounts, ranges, phone groups and
//     card endings. Target: under 50 ms. "declined" is the share of words no reader took.
//   BM_TesselDeclinedWords: 100,000 words every reader declines (plain words, words with
//     punctuation, hyphens, lone symbols). "allocations_per_word" counts operator new calls per word
//     beyond the word list itself. Target: 0; the run reports an error above it.
#include <benchmark/benchmark.h>

#include <array>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "aurelon/tts/pockettts/tessel/TesselScalar.h"
#include "aurelon/tts/pockettts/tessel/TesselTextRewriter.h"
#include "bench/HeapCounter.h"
#include "platform/foundation/Unicode.h"

namespace {

namespace rewriter = aurelon::TesselTextRewriter;

constexpr std::size_t kWords = 100'000;

constexpr std::array<std::string_view, 24> kPlain{
    "the",    "quick", "report", "said",       "Hello,",    "sales.",       "we",     "expect",
    "growth", "in",    "March;", "well-known", "co-op",     "and/or",       "e.g.",   "\"quoted\"",
    "it's",   "-",     "$",      "\u2026",     "caf\u00E9", "\u4E2D\u6587", "ending", "(aside)"};

constexpr std::array<std::string_view, 24> kNumbers{"1234567",
                                                    "3.14",
                                                    "-42",
                                                    "2020",
                                                    "007",
                                                    "1,500.25",
                                                    "999",
                                                    "5000",
                                                    "0.5",
                                                    "123456789012",
                                                    "12,34",
                                                    "1999.",
                                                    "10-20",
                                                    "1990-95",
                                                    "2019-20",
                                                    "100-250",
                                                    "5-year",
                                                    "1500-page",
                                                    "$12.50",
                                                    "\u20AC1.2bn",
                                                    "5$",
                                                    "$5k.",
                                                    "\u00A31,250.10",
                                                    "-$5"};

// Multi-word pieces, appended word by word.
constexpr std::array<std::string_view, 6> kPhrases{"555 123 4567", "+1 555 0100",           "020 7946 0000.",
                                                   "$5 million.",  "card ending in -4321.", "0800 123"};

std::vector<std::u32string> wordsOf(std::string_view text) {
    return aurelon::TesselScalar::split(platform::foundation::unicode::toCodePoints(text), U' ');
}

std::vector<std::u32string> mixedWords() {
    std::mt19937 random(7);
    std::vector<std::u32string> words;
    words.reserve(kWords + 8);
    while (words.size() < kWords) {
        const auto pick = random() % 10;
        if (pick < 6) {
            words.push_back(wordsOf(kPlain[random() % kPlain.size()])[0]);
        } else if (pick < 9) {
            words.push_back(wordsOf(kNumbers[random() % kNumbers.size()])[0]);
        } else {
            for (auto& word : wordsOf(kPhrases[random() % kPhrases.size()])) words.push_back(std::move(word));
        }
    }
    words.resize(kWords);
    return words;
}

std::vector<std::u32string> declinedWords() {
    std::vector<std::u32string> words;
    words.reserve(kWords);
    for (std::size_t i = 0; words.size() < kWords; ++i) {
        // "ending" before "in" would start a card ending; keep it before a plain word.
        words.push_back(wordsOf(kPlain[i % kPlain.size()])[0]);
    }
    return words;
}

struct PassResult {
    std::size_t declined = 0;
    std::size_t readingScalars = 0;
};

// The reader part of the word pass, with the text of the word before as `previous`.
PassResult readAll(std::span<const std::u32string> words) {
    PassResult result;
    std::u32string last;
    std::optional<std::u32string_view> previous;
    std::size_t i = 0;
    while (i < words.size()) {
        const auto rest = words.subspan(i);
        auto multi = rewriter::scaled(rest);
        if (!multi) multi = rewriter::digitRun(rest);
        if (!multi) multi = rewriter::endingIn(previous, rest);
        if (multi) {
            last = std::move(multi->text);
            previous = last;
            result.readingScalars += last.size();
            i += multi->wordsUsed;
            continue;
        }
        auto one = rewriter::numbers(words[i]);
        if (!one) one = rewriter::currency(words[i]);
        if (one) {
            last = std::move(*one);
            previous = last;
            result.readingScalars += last.size();
        } else {
            previous = words[i];
            ++result.declined;
        }
        ++i;
    }
    return result;
}

void BM_TesselMixedWords(benchmark::State& state) {
    const auto words = mixedWords();
    PassResult result;
    for (auto _ : state) {
        result = readAll(words);
        benchmark::DoNotOptimize(result);
    }
    state.counters["declined"] = static_cast<double>(result.declined) / static_cast<double>(words.size());
    state.counters["words_per_second"] = benchmark::Counter(
        static_cast<double>(words.size() * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_TesselMixedWords)->Unit(benchmark::kMillisecond);

void BM_TesselDeclinedWords(benchmark::State& state) {
    const auto words = declinedWords();
    std::int64_t allocations = 0;
    for (auto _ : state) {
        const auto before = heapcounter::allocations.load();
        const PassResult result = readAll(words);
        allocations = heapcounter::allocations.load() - before;
        benchmark::DoNotOptimize(result);
        if (result.declined != words.size()) {
            state.SkipWithError("a reader took a word meant to be declined");
            return;
        }
    }
    state.counters["allocations_per_word"] =
        static_cast<double>(allocations) / static_cast<double>(words.size());
    if (allocations != 0) state.SkipWithError("declined words allocated");
}
BENCHMARK(BM_TesselDeclinedWords)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
