// Text ready to be spoken, on one core.
//  - EnglishTextNormalizer::normalizeForFrontend over a 10,000-sentence mixed corpus with the library
//    call giving NULL, so that every pass runs: at least 5,000 sentences per second. The rate with
//    the real library (vori_tn_fst) is reported beside it.
//  - SayAsInterpreter::interpret with "cardinal": at least 200,000 calls per second.
//  - SSMLProcessor::process on 100 KB holding 1,000 elements: under 50 ms.
//  - Megabyte texts (numbers for the normaliser, unclosed tags for SSML) at 256 KB and 1 MB: the time
//    per byte (bytes per second) stays flat.
#include <benchmark/benchmark.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "aurelon/tts/shared/EnglishTextNormalizer.h"
#include "aurelon/tts/shared/SayAsInterpreter.h"
#include "aurelon/tts/shared/ssml/SSMLProcessor.h"

namespace {

std::optional<std::string> libraryGivesNull(std::string_view) {
    return std::nullopt;
}

// Everyday sentences with clock times, decades, decimals, ordinals, zero-led codes, years, plain
// numbers and list markers, and some without any.
std::vector<std::string> mixedCorpus(std::size_t count) {
    std::mt19937 engine(12);
    auto number = [&engine](int low, int high) {
        return std::to_string(low + static_cast<int>(engine() % (high - low + 1)));
    };
    const char* suffixes[] = {"th", "st", "nd", "rd"};
    std::vector<std::string> out;
    out.reserve(count);
    for (std::size_t i = 0; out.size() < count; ++i) {
        switch (i % 8) {
            case 0:
                out.push_back("The meeting starts at " + number(1, 12) + ":" + number(10, 59) + " PM sharp.");
                break;
            case 1:
                out.push_back("In the " + number(195, 201) + "0s, prices rose by " + number(1, 9) + "." +
                              number(10, 99) + " percent.");
                break;
            case 2:
                out.push_back("She finished " + number(4, 20) + "th out of " + number(21, 400) + " runners.");
                break;
            case 3:
                out.push_back("Agent 00" + number(1, 9) + " arrived in " + number(1950, 2030) +
                              " with a bag.");
                break;
            case 4:
                out.push_back("(i) apples (ii) pears and " + number(2, 99) + " plums for the road.");
                break;
            case 5:
                out.push_back("Hello there, how are you today? I am fine, thank you.");
                break;
            case 6:
                out.push_back("On the " + number(1, 3) + suffixes[engine() % 4] + " of May, " +
                              number(3, 60) + " people left.");
                break;
            default:
                out.push_back("Version 1.2.3 shipped, and A4 paper costs 1,234 at 10:30.");
                break;
        }
    }
    return out;
}

void BM_NormalizeForFrontendCorpus(benchmark::State& state) {
    const bool realLibrary = state.range(0) != 0;
    const auto corpus = mixedCorpus(10'000);
    const aurelon::EnglishTextNormalizer::LibraryRewrite library =
        realLibrary
            ? aurelon::EnglishTextNormalizer::LibraryRewrite(aurelon::EnglishTextNormalizer::libraryRewrite)
            : aurelon::EnglishTextNormalizer::LibraryRewrite(libraryGivesNull);
    aurelon::EnglishTextNormalizer::normalizeForFrontend("1",
                                                         library);  // tables and grammars built before timing
    for (auto _ : state) {
        for (const auto& sentence : corpus) {
            auto spoken = aurelon::EnglishTextNormalizer::normalizeForFrontend(sentence, library);
            benchmark::DoNotOptimize(spoken.data());
        }
    }
    state.counters["sentencesPerSecond"] =
        benchmark::Counter(static_cast<double>(corpus.size()) * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}
BENCHMARK(BM_NormalizeForFrontendCorpus)
    ->ArgName("realLibrary")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond);

void BM_SayAsCardinal(benchmark::State& state) {
    std::mt19937_64 engine(5);
    std::vector<std::string> numbers;
    for (int i = 0; i < 1000; ++i) numbers.push_back(std::to_string(engine() % 10'000'000'000ULL));
    std::size_t next = 0;
    for (auto _ : state) {
        auto words = aurelon::SayAsInterpreter::interpret(numbers[next], "cardinal");
        benchmark::DoNotOptimize(words.data());
        next = (next + 1) % numbers.size();
    }
    state.counters["callsPerSecond"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SayAsCardinal);

void BM_SSMLProcess100KB(benchmark::State& state) {
    // 1,000 elements (phoneme, sub and say-as in turn) in about 100 KB of plain words.
    std::string text;
    const char* elements[] = {
        "<phoneme alphabet='ipa' ph='t \xC9\x99 m e\xC9\xAA t o\xCA\x8A'>tomato</phoneme>",
        "<sub alias='World Health Organization'>WHO</sub>",
        "<say-as interpret-as='date' format='dmy'>25/12/2024</say-as>"};
    for (int i = 0; i < 1000; ++i) {
        text += "The quick brown fox jumps over the lazy dog, and then it said: ";
        text += elements[i % 3];
        text += ". ";
    }
    for (auto _ : state) {
        auto result = aurelon::SSMLProcessor::process(text);
        benchmark::DoNotOptimize(result.text.data());
    }
    state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_SSMLProcess100KB)->Unit(benchmark::kMillisecond);

void BM_MegabyteTexts(benchmark::State& state) {
    const bool ssml = state.range(0) != 0;
    const auto size = static_cast<std::size_t>(state.range(1)) * 1024;
    const std::string piece = ssml ? "<phoneme x<sub a<say-as b> word "
                                   : "(ii) At 9:30 PM in the 1990s, 3.14 of 1999 had 42 cats; ";
    std::string text;
    while (text.size() < size) text += piece;
    for (auto _ : state) {
        if (ssml) {
            auto result = aurelon::SSMLProcessor::process(text);
            benchmark::DoNotOptimize(result.text.data());
        } else {
            auto spoken = aurelon::EnglishTextNormalizer::normalizeForFrontend(text, libraryGivesNull);
            benchmark::DoNotOptimize(spoken.data());
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(text.size()) * state.iterations());
}
BENCHMARK(BM_MegabyteTexts)
    ->ArgNames({"ssml", "kb"})
    ->Args({0, 256})
    ->Args({0, 1024})
    ->Args({1, 256})
    ->Args({1, 1024})
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
