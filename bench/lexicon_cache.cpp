// The English lexicon of 100,000 words (and 5,000 case-sensitive ones) filtered to a model's tokens.
//  - A load from the derived binary sidecar: at least 5 times faster than the first load from the JSON
//    and under 150 ms. The JSON load is what a first start pays: the parse, the filtering and the
//    writing of the sidecar (BM_LexiconEncode shows the encoding part of that).
//  - Memory of a sidecar load (counters of BM_LexiconDerivedLoadMemory): afterwards the JSON is no
//    longer mapped, and the resident growth stays under 1.5 times the heap the two maps hold.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "HeapCounter.h"
#include "aurelon/shared/AppLogger.h"
#include "aurelon/tts/shared/LexiconAssetCache.h"
#include "aurelon/tts/shared/LexiconDerivedCache.h"
#include "platform/foundation/FileIO.h"
#include "platform/foundation/ProcessInfo.h"
#include "testing/TemporaryDirectory.h"

namespace {

namespace fs = std::filesystem;
using aurelon::LexiconAssetCache;
using aurelon::LexiconDerivedCache;

// The phoneme alphabet of the generated lexicon: letters and IPA symbols of one to three bytes.
const std::vector<std::string>& alphabet() {
    static const std::vector<std::string> tokens{
        "a", "b", "d", "e", "f", "h", "i", "j", "k", "l", "m", "n", "o", "p", "s", "t", "u",
        "v", "w", "z", "æ", "ð", "ŋ", "ɑ", "ɔ", "ə", "ɛ", "ɜ", "ɡ", "ɪ", "ɹ", "ʃ", "ʊ", "ʌ",
        "ʒ", "θ", "ˈ", "ˌ", "ː", "ᵻ", "ʤ", "ʧ", "A", "I", "O", "W", "Y", "ɾ", "ɐ", "ʔ"};
    return tokens;
}

// The tokens a model accepts: all but the last three of the alphabet, so that filtering has work.
aurelon::PhonemeTokenSet allowedTokens() {
    const auto& tokens = alphabet();
    return aurelon::PhonemeTokenSet(tokens.begin(), tokens.end() - 3);
}

// A lexicon JSON of `words` lower-case words of 3 to 12 letters with 3 to 10 tokens each, and
// `caseSensitive` capitalised ones, in the published files' shape.
std::string lexiconJson(std::size_t words, std::size_t caseSensitive) {
    std::mt19937 engine(2024);
    std::uniform_int_distribution<int> letterCount(3, 12), tokenCount(3, 10), letter('a', 'z');
    std::uniform_int_distribution<std::size_t> token(0, alphabet().size() - 1);
    std::set<std::string> seen;
    std::string json = "{\"lower\": {";
    const auto entry = [&](const std::string& word) {
        json += (json.back() == '{' ? "\"" : ", \"") + word + "\": [";
        const int n = tokenCount(engine);
        for (int t = 0; t < n; ++t) json += (t ? ", \"" : "\"") + alphabet()[token(engine)] + "\"";
        json += "]";
    };
    while (seen.size() < words) {
        std::string word;
        for (int k = letterCount(engine); k > 0; --k) word += static_cast<char>(letter(engine));
        if (seen.insert(word).second) entry(word);
    }
    json += "}, \"caseSensitive\": {";
    std::size_t made = 0;
    for (auto it = seen.begin(); made < caseSensitive && it != seen.end(); ++it, ++made) {
        std::string word = *it;
        word[0] = static_cast<char>(word[0] - 'a' + 'A');
        entry(word);
    }
    json += "}}";
    return json;
}

struct Lexicon {
    testing::TemporaryDirectory folder;
    std::string json;
    aurelon::PhonemeTokenSet tokens = allowedTokens();

    Lexicon() : json(lexiconJson(100'000, 5'000)) {
        platform::foundation::writeFileAtomically(folder / "us_lexicon_cache.json", json);
    }
    fs::path sidecar() const {
        return LexiconDerivedCache::url(folder / "us_lexicon_cache.json",
                                        LexiconDerivedCache::Key(json, tokens));
    }
    void ensureSidecar() const {
        if (!fs::exists(sidecar()))
            LexiconAssetCache().ensureLoaded(folder.path(), tokens, "us_lexicon_cache.json");
    }
};

const Lexicon& lexicon() {
    static const Lexicon instance;
    return instance;
}

void silenceLogs() {
    aurelon::AppLogger::setMinimumLevel(aurelon::AppLogger::Level::warning);
}

// Runs first, before the other benchmarks have grown the heap. Its time is no speed figure: its one load
// comes right after the lexicon generator freed its hundred thousand words, and the allocator sorts
// those free chunks while the maps are built (BM_LexiconDerivedLoad is the load's speed).
void BM_LexiconDerivedLoadMemory(benchmark::State& state) {
    silenceLogs();
    const Lexicon& lex = lexicon();
    lex.ensureSidecar();
    const std::string jsonPath = (lex.folder / "us_lexicon_cache.json").string();
    for (auto _ : state) {
        state.PauseTiming();
        malloc_trim(0);
        std::ofstream("/proc/self/clear_refs") << "5";  // restarts the resident high-water mark
        const auto residentBefore = platform::foundation::ProcessInfo::residentMemory();
        const auto heapBefore = heapcounter::startPeak();
        state.ResumeTiming();

        auto cache = std::make_unique<LexiconAssetCache>();
        cache->ensureLoaded(lex.folder.path(), lex.tokens, "us_lexicon_cache.json");

        state.PauseTiming();
        const auto mapBytes = static_cast<double>(heapcounter::liveBytes.load() - heapBefore);
        const auto residentAfter = platform::foundation::ProcessInfo::residentMemory();
        const auto peakResident = platform::foundation::ProcessInfo::peakResidentMemory();
        const std::string maps = platform::foundation::readFile("/proc/self/maps");
        state.counters["entries"] = static_cast<double>(cache->lexicons().word().size());
        state.counters["mapsMiB"] = mapBytes / 1048576.0;
        state.counters["residentGrowthMiB"] =
            (static_cast<double>(residentAfter) - static_cast<double>(residentBefore)) / 1048576.0;
        state.counters["residentGrowthOverMaps"] =
            (static_cast<double>(residentAfter) - static_cast<double>(residentBefore)) / mapBytes;
        state.counters["peakResidentGrowthOverMaps"] =
            (static_cast<double>(peakResident) - static_cast<double>(residentBefore)) / mapBytes;
        state.counters["heapPeakOverMaps"] =
            static_cast<double>(heapcounter::peakSince(heapBefore)) / mapBytes;
        state.counters["jsonStillMapped"] = maps.find(jsonPath) != std::string::npos ? 1 : 0;
        if (cache->lastSource() != LexiconAssetCache::Source::derivedCache)
            state.SkipWithError("not a sidecar load");
        cache.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_LexiconDerivedLoadMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_LexiconJsonLoad(benchmark::State& state) {
    silenceLogs();
    const Lexicon& lex = lexicon();
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove(lex.sidecar());
        auto cache = std::make_unique<LexiconAssetCache>();
        state.ResumeTiming();
        cache->ensureLoaded(lex.folder.path(), lex.tokens, "us_lexicon_cache.json");
        state.PauseTiming();
        if (cache->lastSource() != LexiconAssetCache::Source::json) state.SkipWithError("not a JSON load");
        cache.reset();
        state.ResumeTiming();
    }
    state.counters["jsonMiB"] = static_cast<double>(lex.json.size()) / 1048576.0;
}
BENCHMARK(BM_LexiconJsonLoad)->Unit(benchmark::kMillisecond);

void BM_LexiconDerivedLoad(benchmark::State& state) {
    silenceLogs();
    const Lexicon& lex = lexicon();
    lex.ensureSidecar();
    for (auto _ : state) {
        state.PauseTiming();
        auto cache = std::make_unique<LexiconAssetCache>();
        state.ResumeTiming();
        cache->ensureLoaded(lex.folder.path(), lex.tokens, "us_lexicon_cache.json");
        state.PauseTiming();
        if (cache->lastSource() != LexiconAssetCache::Source::derivedCache)
            state.SkipWithError("not a sidecar load");
        cache.reset();
        state.ResumeTiming();
    }
    state.counters["sidecarMiB"] = static_cast<double>(fs::file_size(lex.sidecar())) / 1048576.0;
}
BENCHMARK(BM_LexiconDerivedLoad)->Unit(benchmark::kMillisecond);

void BM_LexiconEncode(benchmark::State& state) {
    silenceLogs();
    const Lexicon& lex = lexicon();
    lex.ensureSidecar();
    LexiconAssetCache cache;
    cache.ensureLoaded(lex.folder.path(), lex.tokens, "us_lexicon_cache.json");
    const aurelon::LexiconMaps maps{cache.lexicons().word(), cache.lexicons().caseSensitive()};
    const LexiconDerivedCache::Key key(lex.json, lex.tokens);
    for (auto _ : state) {
        auto bytes = LexiconDerivedCache::encode(maps, key);
        benchmark::DoNotOptimize(bytes.data());
    }
}
BENCHMARK(BM_LexiconEncode)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
