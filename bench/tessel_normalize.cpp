// The whole Tessel English front end (TesselTextNormalizer::normalize: scalar pass, word pass,
// closing-quote strip) on mixed English: prose with numbers, amounts, dates, phone numbers, e-mail and
// web addresses, abbreviations, symbols, stars, degrees, accents and emoji.
//   BM_TesselTablesFirstUse: the first normalize of this process, which builds every table (accent
//     folds, top-level domains, abbreviations, slash units), in processor time of the calling thread
//     (wall time beside it). Runs first, once. Target: under 5 ms.
//   BM_TesselNormalize/1 and /10: 1 MB and 10 MB of mixed English. Target: at least 5 MB/s.
//   BM_TesselNormalizeLinear/<input>: processor time of 10 units against 1 unit of the same input,
//     the fastest of five runs of each ("ratio", with freed memory kept for reuse, see there); the run
//     reports an error above 11. Inputs: 0 mixed English (1 MB), 1 one word without spaces (1 MB),
//     2 stars (100,000), 3 ellipses (100,000), 4 ZWJ emoji chains (100,000 scalars), 5 a list of
//     years (100,000 words).
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <array>

#include <chrono>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "aurelon/tts/pockettts/tessel/TesselTextNormalizer.h"
#include "bench/ThreadTime.h"

namespace {

using aurelon::TesselTextNormalizer::normalize;

constexpr std::size_t kMegabyte = 1'000'000;

constexpr std::array<std::string_view, 24> kSentences{
    "The quick brown fox jumps over the lazy dog.",
    "We met on 2024-01-15 and again on Mon., Jan. 5 at approx. 3 pm (local time).",
    "It costs $12.50 \u2014 about 11 \u20AC \u2014 or \u00A31,250.10 for the set of 3.",
    "Revenue grew to $5 million. last year, up from \u20AC2.5bn in 1999.",
    "Call 555 123 4567 or +1 555 0100; the fax is 020 7946 0000.",
    "Write to user.name@example.co.uk or first_last+tag@mail-host.example.com today!",
    "See https://example.org/a-b/2. or www.example.com for the 10-20 page guide.",
    "Lt Col. Smith and Sgt Jones w/o their gear went to Mt. Hood on Sept. 3.",
    "It was soooo good, reeeally, and/or better than the 5-year plan\u2026",
    "Rated \u2605\u2605\u2605\u2605\u00BD by 1,000,000 readers \u2014 N\u00B0 1 in the charts.",
    "The water was 25\u00B0C, the air -1\u00B0 and the oven 180\u00B0F at 10:30.",
    "x\u00B2 + y\u00B2 = r\u00B2, so E=mc\u00B2 and 10\u207B\u00B3 is small; H\u2082O \u2248 water.",
    "\u03B1 and \u03B2 \u00D7 \u03C0 \u2264 \u221E, \u00B15 \u2030 of the time.",
    "I \u2764\uFE0F NY \U0001F600 and caf\u00E9s in \u0141\u00F3d\u017A or p\u0159\u00E1tel\u00E9 in Brno.",
    "\u201CHi,\u201D she said. \u201CIt\u2019s *69 or ~5 km from here.\u201D",
    "TCP/IP, he/she, kg/day and km/h are all fine; C++ and rock+roll too.",
    "The card ending in -4321. was charged 50\u00A2 and \u00A5500 in 2019-20.",
    "Note: the \u2022 list \u2192 has [brackets] and {braces} \u2013 and dashes.",
    "Meet @home or me@home at 1-800-555-0199 or 12_34_56 after 12-25-99.",
    "She read 3.14 pages, then 007 more, then 1,500.25 lines of 123456789012.",
    "In 1990-95 and 1990-2000 the numbers 12,34 and 0.5 were common.",
    "Hmmm, yesss, good, SOOOO, wheeee and Woooow are words people write.",
    "The temperature \u00B1 2 and the \u00BD portion of the \u2606\u2606 review.",
    "Visit hello.world or example.invalid or ok.go or example.com?q=1 now.",
};

std::string mixedEnglish(std::size_t bytes) {
    std::mt19937 random(11);
    std::string text;
    text.reserve(bytes + 128);
    while (text.size() < bytes) {
        text += kSentences[random() % kSentences.size()];
        text += random() % 8 == 0 ? "\n\n" : " ";
    }
    return text;
}

std::string repeated(std::string_view unit, std::size_t count) {
    std::string text;
    text.reserve(unit.size() * count);
    for (std::size_t i = 0; i < count; ++i) text += unit;
    return text;
}

// One unit of each hostile input; the linear benchmark sets ten units against one.
std::string hostile(int input, std::size_t units) {
    switch (input) {
        case 0:
            return mixedEnglish(units * kMegabyte);
        case 1:
            return std::string(units * kMegabyte, 'x');
        case 2:
            return repeated("\u2605", units * 100'000);
        case 3:
            return "Wait" + repeated("\u2026", units * 100'000);
        case 4:
            return repeated("\U0001F468\u200D\U0001F469\u200D\U0001F467\uFE0F", units * 100'000 / 6);
        default:
            return repeated("1999 2000 ", units * 50'000);
    }
}

void BM_TesselTablesFirstUse(benchmark::State& state) {
    const std::string text = "www.example.com Sgt and/or \u0159 \u03B1 soooo";
    for (auto _ : state) {
        // Processor time of this thread: on the shared machine the wall time of a 2 ms call mostly
        // measures how long the thread waited for a processor. Both are reported.
        const auto start = std::chrono::steady_clock::now();
        const double processor = threadtime::seconds([&] { benchmark::DoNotOptimize(normalize(text)); });
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(processor);
        state.counters["first_use_ms"] = processor * 1e3;
        state.counters["first_use_wall_ms"] = elapsed.count() * 1e3;
        if (processor > 0.005) state.SkipWithError("building the tables took over 5 ms");
    }
}
// Registered first and run once: only the first call of the process builds the tables.
BENCHMARK(BM_TesselTablesFirstUse)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_TesselNormalize(benchmark::State& state) {
    const std::string text = mixedEnglish(static_cast<std::size_t>(state.range(0)) * kMegabyte);
    std::size_t out = 0;
    for (auto _ : state) {
        const std::string normalized = normalize(text);
        out = normalized.size();
        benchmark::DoNotOptimize(normalized.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(text.size()) * state.iterations());
    state.counters["output_bytes"] = static_cast<double>(out);
}
BENCHMARK(BM_TesselNormalize)->Arg(1)->Arg(10)->Unit(benchmark::kMillisecond);

void BM_TesselNormalizeLinear(benchmark::State& state) {
    // Memory freed by one call serves the next, whatever its size. By default glibc gives blocks of
    // 32 MB and more (10 MB of text makes several) back to the system at every free, so each call on
    // them touches fresh pages, while the 1 MB run reuses its blocks; on the shared test machine a
    // fresh page costs about 20 us, which made the ratio measure the kernel rather than the front end.
    // Registered last, so the throughput figures above keep the default allocator.
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    const int input = static_cast<int>(state.range(0));
    const std::string one = hostile(input, 1);
    const std::string ten = hostile(input, 10);
    std::vector<double> ratios;
    std::vector<double> smalls;
    std::vector<double> larges;
    // Each run starts with caches holding none of its input, as the large one does anyway: a small
    // input left in the cache by the run before would make the ratio measure the cache sizes.
    std::vector<char> evict(64 << 20);
    const auto cold = [&] {
        for (std::size_t k = 0; k < evict.size(); k += 64) evict[k] = static_cast<char>(evict[k] + 1);
        benchmark::ClobberMemory();
    };
    for (auto _ : state) {
        cold();
        const double small = threadtime::seconds([&] { benchmark::DoNotOptimize(normalize(one)); });
        cold();
        const double large = threadtime::seconds([&] { benchmark::DoNotOptimize(normalize(ten)); });
        ratios.push_back(large / small);
        smalls.push_back(small);
        larges.push_back(large);
    }
    // The checked ratio sets the fastest of the large runs against the fastest of the small ones: the
    // least disturbed measurement of each. On the shared machine the others' work evicts this
    // thread's caches at random, which moves a single pair (the median pair, reported beside it) by
    // a tenth either way.
    const double ratio =
        *std::min_element(larges.begin(), larges.end()) / *std::min_element(smalls.begin(), smalls.end());
    state.counters["ratio"] = ratio;
    state.counters["median_pair_ratio"] = threadtime::median(ratios);
    state.counters["one_unit_ms"] = threadtime::median(smalls) * 1e3;
    if (ratio > 11) state.SkipWithError("ten times the input took more than eleven times as long");
}
BENCHMARK(BM_TesselNormalizeLinear)->DenseRange(0, 5)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
