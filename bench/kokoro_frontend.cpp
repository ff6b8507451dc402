// The Kokoro front ends on warm caches.
//  - Warm KokoroAneResourceDownloader::ensureEnglishLexicon, ensureG2PAssets and
//    ensureMultilingualG2PAssets: existence tests only, each under 1 ms, no request to the hub.
//  - 1,000 unknown French words through the French front end's fallback: one check of the
//    multilingual model files for the store (the counter asset_checks, from the hub's listing
//    requests plus the first call's download), and the time per word with the scripted model.
//  - English text of 1,000 words with the phonemizer cached: the front end's own time (normaliser,
//    phonemizer lookup, flap replacement) under 5 ms, the converter's time taken out.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "aurelon/shared/download/ModelRegistry.h"
#include "aurelon/tts/kokoro/assets/KokoroAneResourceDownloader.h"
#include "aurelon/tts/kokoro/assets/KokoroAneVocab.h"
#include "aurelon/tts/kokoro/frontend/KokoroAneFrontEnd.h"
#include "aurelon/tts/kokoro/pipeline/KokoroAneFrontEndLoaders.h"
#include "testing/TemporaryDirectory.h"
#include "testing/kokoro/FrontEndFakes.h"

namespace {

namespace fs = std::filesystem;
namespace tk = testing::kokoro;
using aurelon::KokoroAneResourceDownloader;
using Clock = std::chrono::steady_clock;

constexpr double kWarmLimitMs = 1;
constexpr double kEnglishLimitMs = 5;

struct Hub {
    Hub() {
        aurelon::ModelRegistry::setBaseURL(hub.baseURL());
        tk::serveSharedFrontEnd(hub, staging.path());
    }
    ~Hub() { aurelon::ModelRegistry::clearBaseURL(); }
    testing::LocalHub hub;
    testing::TemporaryDirectory staging{"voxtil-bench-kokoro-front-end-hub"};
    testing::TemporaryDirectory models{"voxtil-bench-kokoro-front-end"};
};

template <class Call>
void warm(benchmark::State& state, Call call) {
    Hub fixture;
    call(fixture.models.path());  // fills the cache
    fixture.hub.clearRequests();
    for (auto _ : state) call(fixture.models.path());
    state.counters["hub_requests"] = static_cast<double>(fixture.hub.requests().size());
    state.counters["limit_ms"] = kWarmLimitMs;
    if (!fixture.hub.requests().empty()) state.SkipWithError("a warm cache asked the hub");
}

void BM_KokoroWarmEnsureEnglishLexicon(benchmark::State& state) {
    warm(state, [](const fs::path& models) {
        benchmark::DoNotOptimize(KokoroAneResourceDownloader::ensureEnglishLexicon(models, false));
    });
}
BENCHMARK(BM_KokoroWarmEnsureEnglishLexicon)->Unit(benchmark::kMillisecond);

void BM_KokoroWarmEnsureG2PAssets(benchmark::State& state) {
    warm(state, [](const fs::path& models) { KokoroAneResourceDownloader::ensureG2PAssets(models); });
}
BENCHMARK(BM_KokoroWarmEnsureG2PAssets)->Unit(benchmark::kMillisecond);

void BM_KokoroWarmEnsureMultilingualG2PAssets(benchmark::State& state) {
    warm(state,
         [](const fs::path& models) { KokoroAneResourceDownloader::ensureMultilingualG2PAssets(models); });
}
BENCHMARK(BM_KokoroWarmEnsureMultilingualG2PAssets)->Unit(benchmark::kMillisecond);

std::string words(int count, const std::string& stem) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        std::string word = stem;
        for (int n = i; n > 0; n /= 26) word += static_cast<char>('a' + n % 26);
        text += (i ? " " : "") + word;
    }
    return text;
}

void BM_KokoroFrenchUnknownWords(benchmark::State& state) {
    Hub fixture;
    tk::FakeConverters fakes;
    aurelon::KokoroAneFrontEndLoaders loaders(
        aurelon::KokoroAneVariant::french, fixture.models.path(), [] { return std::nullopt; }, fakes.table(),
        nullptr, aurelon::AppLogger("KokoroAneModelStore"));
    const auto french = loaders.frenchG2PPipeline();
    const std::string text = words(1000, "mot");
    for (auto _ : state) benchmark::DoNotOptimize(french(text, {}));
    // Each asset check that is more than the once-per-store flag lists the hub's bundle folders.
    state.counters["asset_checks"] = static_cast<double>(fixture.hub.requests("/tree/").size()) / 2;
    state.counters["words"] = 1000;
}
BENCHMARK(BM_KokoroFrenchUnknownWords)->Unit(benchmark::kMillisecond)->Iterations(1);

class BenchModels final : public aurelon::KokoroAneFrontEnd::Models {
public:
    BenchModels(fs::path directory, std::shared_ptr<const aurelon::KokoroAneConverters> converters)
        : directory_(directory),
          loaders_(
              aurelon::KokoroAneVariant::english, directory, [] { return std::nullopt; },
              std::move(converters), nullptr, aurelon::AppLogger("KokoroAneModelStore")) {}
    aurelon::KokoroAneVariant variant() const override { return aurelon::KokoroAneVariant::english; }
    std::optional<fs::path> directory() const override { return directory_; }
    void loadIfNeeded(std::stop_token) override {}
    aurelon::KokoroAneVocab vocabulary() const override {
        aurelon::KokoroAneVocab::Map map;
        for (const auto& [symbol, id] : tk::englishVocab()) map.emplace(symbol, id);
        return aurelon::KokoroAneVocab(map);
    }
    aurelon::KokoroAneFrontEndLoaders& loaders() override { return loaders_; }

private:
    fs::path directory_;
    aurelon::KokoroAneFrontEndLoaders loaders_;
};

void BM_KokoroEnglishFrontEndOverhead(benchmark::State& state) {
    Hub fixture;
    testing::g2p::writeEnglishModelSet(fixture.models / "kokoro");
    auto converters =
        std::make_shared<aurelon::KokoroAneConverters>(aurelon::KokoroAneConverters::available());
    auto converterTime = std::make_shared<Clock::duration>(Clock::duration::zero());
    converters->englishPhonemizer = [converterTime, real = converters->englishPhonemizer](
                                        const aurelon::KokoroAneEnglishPhonemizer& phonemizer,
                                        std::string_view text,
                                        const aurelon::KokoroAneEnglishPhonemizer::Fallback& fallback) {
        const auto start = Clock::now();
        std::string phonemes = real(phonemizer, text, fallback);
        *converterTime += Clock::now() - start;
        return phonemes;
    };
    aurelon::KokoroAneFrontEnd frontEnd(std::make_shared<BenchModels>(fixture.models.path(), converters));
    std::string text;
    for (int i = 0; i < 250; ++i) text += "hello world the cat ";
    frontEnd.phonemes(text);  // builds and caches the phonemizer
    *converterTime = Clock::duration::zero();
    Clock::duration total = Clock::duration::zero();
    for (auto _ : state) {
        const auto start = Clock::now();
        benchmark::DoNotOptimize(frontEnd.phonemes(text));
        total += Clock::now() - start;
    }
    const double iterations = static_cast<double>(state.iterations());
    const double outsideMs =
        std::chrono::duration<double, std::milli>(total - *converterTime).count() / iterations;
    state.counters["outside_converter_ms"] = outsideMs;
    state.counters["limit_ms"] = kEnglishLimitMs;
}
BENCHMARK(BM_KokoroEnglishFrontEndOverhead)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
