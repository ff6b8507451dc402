// Throughput of the English taggers: every span of a small corpus offered to every tagger of one
// direction, the way a sentence walk offers candidate spans. The baseline copies and trims the same
// spans, so the ratio of the byte rates shows what the rules cost over touching the text at all.

#include "vori/itn/en/Cardinal.h"
#include "vori/itn/en/Date.h"
#include "vori/itn/en/Decimal.h"
#include "vori/itn/en/Electronic.h"
#include "vori/itn/en/Fraction.h"
#include "vori/itn/en/Measure.h"
#include "vori/itn/en/Money.h"
#include "vori/itn/en/Ordinal.h"
#include "vori/itn/en/Punctuation.h"
#include "vori/itn/en/Telephone.h"
#include "vori/itn/en/Time.h"
#include "vori/itn/en/Whitelist.h"
#include "vori/itn/en/Word.h"
#include "vori/tn/en/Address.h"
#include "vori/tn/en/Cardinal.h"
#include "vori/tn/en/Date.h"
#include "vori/tn/en/Decimal.h"
#include "vori/tn/en/Electronic.h"
#include "vori/tn/en/Fraction.h"
#include "vori/tn/en/Math.h"
#include "vori/tn/en/Measure.h"
#include "vori/tn/en/Money.h"
#include "vori/tn/en/Ordinal.h"
#include "vori/tn/en/Range.h"
#include "vori/tn/en/Roman.h"
#include "vori/tn/en/Serial.h"
#include "vori/tn/en/Telephone.h"
#include "vori/tn/en/TextUtil.h"
#include "vori/tn/en/Time.h"
#include "vori/tn/en/Whitelist.h"
#include "vori/tn/en/Word.h"

#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Tagger = std::optional<std::string> (*)(std::string_view);

// These 24 spans hold 173 bytes. Symbol and digit forms such as "$5.50" and "3/4" sit beside plain
// words such as "quick" and "brown fox", so the measured time covers ordinary text as well as
// formatted text. Adding or changing a span shifts the byte rate of both written benchmarks, so
// figures from before and after such an edit don't compare.
const std::vector<std::string> kWritten = {"$5.50",
                                           "January 5, 2024",
                                           "10:30 pm",
                                           "3.14",
                                           "1,234",
                                           "21st",
                                           "Chapter XIV",
                                           "5 km",
                                           "123 Main St",
                                           "555-123-4567",
                                           "1980s",
                                           "R&D",
                                           "john@example.com",
                                           "2+2=4",
                                           "3/4",
                                           "mid-1980s",
                                           "X123",
                                           "the",
                                           "quick",
                                           "brown fox",
                                           "jumps over the lazy",
                                           "dog.",
                                           "Dr.",
                                           "U.S.A."};

// Input for the opposite direction: 16 lower-case spans with numbers and symbols spelled out,
// again mixed with plain words. It is paired with kItnTaggers only.
const std::vector<std::string> kSpoken = {"twenty five dollars",
                                          "may fifth twenty twenty",
                                          "seven thirty p m",
                                          "one point five",
                                          "twenty third",
                                          "five kilograms",
                                          "three quarters",
                                          "john at example dot com",
                                          "five five five one two three four",
                                          "question mark",
                                          "for example",
                                          "nineteen ninety nine",
                                          "the",
                                          "quick brown",
                                          "fox jumps over",
                                          "the lazy dog"};

// Adapts a two-argument parser to the Tagger signature. A function pointer carries no extra or
// default arguments, so the option has to be fixed in a wrapper before the parser can join the
// table.
std::optional<std::string> itnTime(std::string_view span) {
    return vori::itn::en::time::parse_with_options(span, false);
}
// Needed for the same reason as itnTime: the reading function is bound here, which leaves a call
// that takes just the span.
std::optional<std::string> itnCardinal(std::string_view span) {
    return vori::itn::en::cardinal::parse_with_reading(span, vori::itn::en::cardinal::words_to_number);
}

// 17 entries, so one pass over kWritten makes 24 * 17 = 408 calls. The table's size also sets the
// pass count of the written baseline, so adding a tagger here keeps the two in step without
// another edit.
const std::vector<Tagger> kTnTaggers = {
    vori::tn::en::whitelist::parse,  vori::tn::en::math::parse,    vori::tn::en::roman::parse,
    vori::tn::en::money::parse,      vori::tn::en::measure::parse, vori::tn::en::address::parse,
    vori::tn::en::date::parse,       vori::tn::en::time::parse,    vori::tn::en::fraction::parse,
    vori::tn::en::electronic::parse, vori::tn::en::range::parse,   vori::tn::en::telephone::parse,
    vori::tn::en::ordinal::parse,    vori::tn::en::decimal::parse, vori::tn::en::cardinal::parse,
    vori::tn::en::serial::parse,     vori::tn::en::word::parse};

// 13 entries, giving 16 * 13 = 208 calls per pass over kSpoken. The two wrappers stand in for the
// parsers that need a second argument.
const std::vector<Tagger> kItnTaggers = {vori::itn::en::whitelist::parse,
                                         vori::itn::en::punctuation::parse,
                                         vori::itn::en::money::parse,
                                         vori::itn::en::measure::parse,
                                         vori::itn::en::date::parse,
                                         itnTime,
                                         vori::itn::en::electronic::parse,
                                         vori::itn::en::decimal::parse,
                                         vori::itn::en::fraction::parse,
                                         vori::itn::en::ordinal::parse,
                                         vori::itn::en::word::parse,
                                         vori::itn::en::telephone::parse,
                                         itnCardinal};

// Counts bytes, not characters, which would differ if a non-ASCII span were added. The sum is
// signed 64-bit to match what SetBytesProcessed takes.
std::int64_t corpusBytes(const std::vector<std::string>& corpus) {
    std::int64_t bytes = 0;
    for (const std::string& span : corpus) bytes += static_cast<std::int64_t>(span.size());
    return bytes;
}

void runTaggers(benchmark::State& state, const std::vector<std::string>& corpus,
                const std::vector<Tagger>& taggers) {
    for (auto _ : state) {
        for (const std::string& span : corpus) {
            // There is no stop at the first match: the remaining taggers still run after one
            // returns a value, so table order doesn't change the number of calls. DoNotOptimize
            // keeps the unused result from being discarded along with the work behind it.
            for (Tagger tagger : taggers) benchmark::DoNotOptimize(tagger(span));
        }
    }
    // A span counts once per tagger that reads it, not once per iteration. For the written corpus
    // that is 173 * 17 = 2941 bytes an iteration. The total is computed after the loop, outside
    // the timed region.
    state.SetBytesProcessed(state.iterations() * corpusBytes(corpus) *
                            static_cast<std::int64_t>(taggers.size()));
}

// The caller must pass the size of the matching tagger table as passes. Both runs then touch the
// same number of bytes per iteration, and their rates can be divided directly.
void runBaseline(benchmark::State& state, const std::vector<std::string>& corpus, std::size_t passes) {
    for (auto _ : state) {
        for (const std::string& span : corpus) {
            for (std::size_t i = 0; i < passes; ++i) {
                // Building a std::string makes each pass pay for a copy of the trimmed text, not
                // just for finding its ends.
                benchmark::DoNotOptimize(std::string(vori::en::trim(span)));
            }
        }
    }
    // Must use the same formula as runTaggers, with passes in place of the table size, or the
    // ratio of the two rates loses its meaning.
    state.SetBytesProcessed(state.iterations() * corpusBytes(corpus) * static_cast<std::int64_t>(passes));
}

void BM_WrittenToSpokenTaggers(benchmark::State& state) {
    runTaggers(state, kWritten, kTnTaggers);
}
void BM_WrittenBaselineTrimCopy(benchmark::State& state) {
    // Takes the count from the table itself, so it can't drift from the run it is compared with.
    runBaseline(state, kWritten, kTnTaggers.size());
}
void BM_SpokenToWrittenTaggers(benchmark::State& state) {
    runTaggers(state, kSpoken, kItnTaggers);
}
void BM_SpokenBaselineTrimCopy(benchmark::State& state) {
    // Compare this with the spoken tagger run only: the written pair has another corpus and
    // another number of passes.
    runBaseline(state, kSpoken, kItnTaggers.size());
}

BENCHMARK(BM_WrittenToSpokenTaggers);
BENCHMARK(BM_WrittenBaselineTrimCopy);
BENCHMARK(BM_SpokenToWrittenTaggers);
BENCHMARK(BM_SpokenBaselineTrimCopy);

}  // namespace

// Stays outside the unnamed namespace because it defines main, which has to be in the global
// namespace to be the program's entry point.
BENCHMARK_MAIN();
