// Sentence normalisation throughput: 10,000 dictated sentences spoken-to-written
// (vori_normalize_sentence) and 10,000 written sentences written-to-spoken
// (vori_tn_normalize_sentence), reported as sentences per second per core. The threaded runs show
// how the per-core rate holds up when every core normalises at once. The baseline is the same walk
// over the same sentences with a chain that declines every span: what the span search itself costs.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "platform/foundation/CompilerWarnings.h"
#include "vori.h"
#include "vori/chains/SpanSearch.h"

namespace {

// Two generators fill fixed lists of sentences from seeded random numbers, cycling through eight
// templates, and three benchmarks pass whole lists through the code they measure. The two C entry
// points share one templated timing loop, which frees every returned string. The baseline has its
// own loop because it calls a C++ function whose result cleans up after itself. Each benchmark
// keeps its list in a constant local static, built once before timing starts and only read
// afterwards, so its threads can share it. All three set the same counter, which makes their
// figures comparable.
constexpr int kSentences = 10'000;

const char* const kUnits[] = {"zero",    "one",     "two",       "three",    "four",
                              "five",    "six",     "seven",     "eight",    "nine",
                              "ten",     "eleven",  "twelve",    "thirteen", "fourteen",
                              "fifteen", "sixteen", "seventeen", "eighteen", "nineteen"};
// Indexed by the tens digit. Only 20 to 99 are looked up here, so indices 2 to 9 are used and the
// first two entries just keep the positions aligned.
const char* const kTens[] = {"",      "",      "twenty",  "thirty", "forty",
                             "fifty", "sixty", "seventy", "eighty", "ninety"};

// Takes the largest group first and calls itself for the remainder, which is left out when zero:
// 300 gives "three hundred" and 4071 gives "four thousand seventy one". The argument must not be
// negative, since it indexes the tables; the callers here pass 0 to 9999.
std::string words(int n) {
    if (n < 20) return kUnits[n];
    if (n < 100) return std::string(kTens[n / 10]) + (n % 10 ? std::string(" ") + kUnits[n % 10] : "");
    if (n < 1000) {
        VOXTIL_GCC12_STRING_INSERT_BEGIN
        return std::string(kUnits[n / 100]) + " hundred" + (n % 100 ? " " + words(n % 100) : "");
        VOXTIL_GCC12_WARNINGS_END
    }
    VOXTIL_GCC12_STRING_INSERT_BEGIN
    return words(n / 1000) + " thousand" + (n % 1000 ? " " + words(n % 1000) : "");
    VOXTIL_GCC12_WARNINGS_END
}

// Dictation as a recogniser writes it: lower case, numbers, amounts, dates and marks in words.
std::vector<std::string> dictatedSentences() {
    // The fixed seed repeats the same sentences on each run of a build. Another toolchain may
    // produce different ones, because the distribution's algorithm is left to the library and the
    // order of several picks within one expression is left to the compiler.
    std::mt19937 random(7);
    // Both bounds are included, so pick(0, 5) covers exactly the six months or the six ordinals
    // below; a change to either array has to change its bounds too.
    const auto pick = [&](int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(random);
    };
    const char* const months[] = {"january", "march", "may", "july", "september", "november"};
    const char* const ordinals[] = {"first", "second", "third", "fifth", "twelfth", "twenty first"};
    std::vector<std::string> out;
    out.reserve(kSentences);
    for (int i = 0; i < kSentences; ++i) {
        // The template follows from the index, not from chance, so each of the eight appears
        // exactly 10,000 / 8 = 1250 times.
        switch (i % 8) {
            case 0:
                out.push_back("i paid " + words(pick(2, 999)) + " dollars for the tickets yesterday");
                break;
            case 1:
                out.push_back("the meeting is on " + std::string(months[pick(0, 5)]) + " " +
                              ordinals[pick(0, 5)] + " at " + words(pick(1, 12)) + " thirty pm");
                break;
            case 2:
                // Four separate picks of one digit each keep the number spoken digit by digit, as
                // in "five five five two zero nine one".
                out.push_back("please call me back at five five five " + words(pick(0, 9)) + " " +
                              words(pick(0, 9)) + " " + words(pick(0, 9)) + " " + words(pick(0, 9)));
                break;
            case 3:
                out.push_back("we need " + words(pick(1, 20)) + " point " + words(pick(1, 9)) +
                              " liters of water comma and some bread period");
                break;
            case 4:
                out.push_back("send the report to anna at example dot com before " + words(pick(1, 11)) +
                              " am");
                break;
            case 5:
                out.push_back("about " + words(pick(1, 99)) + " percent of the " + words(pick(100, 9999)) +
                              " users came back the next day");
                break;
            case 6:
                out.push_back("she finished " + std::string(ordinals[pick(0, 5)]) + " out of " +
                              words(pick(10, 90)) + " runners in the race");
                break;
            default:
                out.push_back("so i think we should just go home and get some rest now");
                break;
        }
    }
    return out;
}

// Written text as a speech front end receives it.
std::vector<std::string> writtenSentences() {
    std::mt19937 random(11);
    const auto pick = [&](int low, int high) {
        return std::uniform_int_distribution<int>(low, high)(random);
    };
    std::vector<std::string> out;
    out.reserve(kSentences);
    for (int i = 0; i < kSentences; ++i) {
        // Drawn on every pass although only cases 4 and 5 use it. Moving it into those cases would
        // shift the random sequence and change the other sentences.
        const std::string n = std::to_string(pick(2, 9999));
        switch (i % 8) {
            case 0:
                out.push_back("The tickets cost $" + std::to_string(pick(2, 999)) +
                              ".50 each, so we paid more.");
                break;
            case 1:
                out.push_back("The meeting moved to March " + std::to_string(pick(1, 28)) + ", 2024 at " +
                              std::to_string(pick(1, 12)) + ":30 pm.");
                break;
            case 2:
                // The lower bound of 1000 guarantees four digits after the dash without any
                // padding.
                out.push_back("Call 555-" + std::to_string(pick(1000, 9999)) +
                              " or write to anna@example.com today.");
                break;
            case 3:
                out.push_back("We measured " + std::to_string(pick(1, 99)) + ".5 km in the 3rd round.");
                break;
            case 4:
                out.push_back("Dr. Smith lives at " + n + " Main St with " + std::to_string(pick(2, 9)) +
                              " cats.");
                break;
            case 5:
                out.push_back("About " + std::to_string(pick(1, 99)) + "% of " + n +
                              " users returned in the 1990s.");
                break;
            case 6:
                // The two ranges do not overlap, so the first page is always below the last, as in
                // "42-180".
                out.push_back("Chapter XIV covers pages " + std::to_string(pick(10, 99)) + "-" +
                              std::to_string(pick(100, 300)) + " of the book.");
                break;
            default:
                out.push_back("So we just went home and got some rest after that long day.");
                break;
        }
    }
    return out;
}

// The function is a template argument, so its address is fixed at compile time for each
// instantiation. One iteration covers the whole list, not a single sentence.
template <char* (*Normalize)(const char*)>
void run(benchmark::State& state, const std::vector<std::string>& sentences) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        for (const std::string& sentence : sentences) {
            char* result = Normalize(sentence.c_str());
            if (result == nullptr) {
                state.SkipWithError("normalisation returned NULL");
                return;
            }
            // The length has to be read before the string is freed. The running sum also gives the
            // loop a value that depends on every result.
            bytes += std::char_traits<char>::length(result);
            vori_free_string(result);
        }
        benchmark::DoNotOptimize(bytes);
    }
    // Rate averaged over threads: sentences per second on each core.
    state.counters["sentences_per_second_per_core"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(sentences.size()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kAvgThreads);
}

void BM_SpokenToWritten(benchmark::State& state) {
    // Initialisation of a local static happens once even when several threads arrive together; the
    // others wait until the list is complete.
    static const std::vector<std::string> sentences = dictatedSentences();
    run<vori_normalize_sentence>(state, sentences);
}

void BM_WrittenToSpoken(benchmark::State& state) {
    static const std::vector<std::string> sentences = writtenSentences();
    run<vori_tn_normalize_sentence>(state, sentences);
}

void BM_WalkBaseline(benchmark::State& state) {
    static const std::vector<std::string> sentences = dictatedSentences();
    // Returns an empty optional for whatever span it is offered, so no time goes into scoring or
    // rewriting.
    const vori::Scorer declines = [](std::string_view) { return std::optional<vori::ScoredRewrite>(); };
    std::size_t bytes = 0;
    for (auto _ : state) {
        for (const std::string& sentence : sentences)
            bytes += vori::sentence_walk(sentence, 16, declines, {}).size();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["sentences_per_second_per_core"] =
        benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(sentences.size()),
                           benchmark::Counter::kIsRate | benchmark::Counter::kAvgThreads);
}

BENCHMARK(BM_WalkBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();
// Runs once with one thread and once with a thread per CPU. Real time makes the rates use the wall
// clock, so time a thread spends waiting lowers them; CPU time would hide it.
BENCHMARK(BM_SpokenToWritten)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1)->ThreadPerCpu();
BENCHMARK(BM_WrittenToSpoken)->Unit(benchmark::kMillisecond)->UseRealTime()->Threads(1)->ThreadPerCpu();

}  // namespace

BENCHMARK_MAIN();
