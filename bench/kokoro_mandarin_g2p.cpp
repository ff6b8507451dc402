// The Kokoro Mandarin converter on a 1,000-character text, one core:
//  - without the polyphone model: under 5 ms per text;
//  - the same with one more phrase in the dictionary, of 21,845 ideographs (the longest key the
//    phrase file can hold): within twice the time above, as the phrase search tries only the
//    lengths some phrase has (trying every length up to the longest costs the text's length cubed:
//    seconds for this text);
//  - with a scripted g2pW model that costs next to nothing, so the time is the converter's own
//    (tokenising once, masks, bins, one batch of predictions): under 50 µs per ambiguous character,
//    so items_per_second (ambiguous characters) at least 20,000;
//  - with a g2pW of the published size (12 BERT layers of 768, 12 heads, a feed-forward of 3,072, a
//    sentence of 512 tokens) on every core, the predictions of one call going through the pool as one
//    batch: the time per ambiguous character ("msPerPrediction"). The sentence is the text's first 510
//    characters, so only the ambiguous characters among them reach the model ("predictions"); one in
//    fifty characters is ambiguous here to keep a run short.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "aurelon/tts/kokoro/g2p/mandarin/MandarinG2P.h"
#include "aurelon/tts/kokoro/g2p/mandarin/MandarinG2pwModel.h"
#include "platform/foundation/Unicode.h"
#include "testing/TemporaryDirectory.h"
#include "testing/kokoro/G2pwModelSet.h"

namespace {

namespace tk = testing::kokoro;
using namespace aurelon;

constexpr std::uint32_t characterCount = 3000;

// Every `ambiguousEvery`-th character reads xíng or háng (ambiguous), the others shì; phrases are
// pairs of neighbours at every seventh position.
MandarinPinyinDict dictionary(std::uint32_t ambiguousEvery = 5, bool veryLongPhrase = false) {
    MandarinPinyinDict::SingleEntries singles;
    for (std::uint32_t i = 0; i < characterCount; ++i)
        singles.push_back({0x4E00 + i, i % ambiguousEvery == 0 ? std::vector<std::string>{"xíng", "háng"}
                                                               : std::vector<std::string>{"shì"}});
    MandarinPinyinDict::PhraseEntries phrases;
    for (std::uint32_t i = 1; i + 1 < characterCount; i += 7) {
        std::string key;
        platform::foundation::unicode::appendUtf8(key, 0x4E00 + i);
        platform::foundation::unicode::appendUtf8(key, 0x4E00 + i + 1);
        phrases.push_back({key, {"shì", "shì"}});
    }
    if (veryLongPhrase) {
        std::string key;
        for (int i = 0; i < 21845; ++i) platform::foundation::unicode::appendUtf8(key, 0x4E00 + 1);
        phrases.push_back({key, {"shì"}});
    }
    return MandarinPinyinDict(MandarinPinyinDict::PhraseMap(phrases), MandarinPinyinDict::SingleMap(singles));
}

// 1,000 characters: runs of 12 ideographs between commas. `ambiguous` counts the ambiguous ones,
// `inSentence` those among the first `sentence` characters.
std::string text(std::int64_t& ambiguous, std::uint32_t ambiguousEvery = 5,
                 std::int64_t* inSentence = nullptr, int sentence = 0) {
    std::string out;
    ambiguous = 0;
    if (inSentence) *inSentence = 0;
    std::uint32_t state = 12345;
    for (int i = 0; i < 1000; ++i) {
        if (i % 13 == 12) {
            out += "，";
            continue;
        }
        state = state * 1103515245u + 12345u;
        const std::uint32_t k = (state >> 8) % characterCount;
        ambiguous += k % ambiguousEvery == 0;
        if (inSentence && i < sentence) *inSentence += k % ambiguousEvery == 0;
        platform::foundation::unicode::appendUtf8(out, 0x4E00 + k);
    }
    return out;
}

// The catalogue of the ambiguous characters: xíng, háng each.
std::string catalogueOf(std::uint32_t ambiguousEvery) {
    std::string catalogue;
    for (std::uint32_t i = 0; i < characterCount; i += ambiguousEvery) {
        std::string ch;
        platform::foundation::unicode::appendUtf8(ch, 0x4E00 + i);
        catalogue += ch + " ㄒㄧㄥˊ\n" + ch + " ㄏㄤˊ\n";
    }
    return catalogue;
}

void BM_MandarinG2PWithoutModel(benchmark::State& state) {
    const MandarinG2P g2p(dictionary(), std::nullopt, nullptr);
    std::int64_t ambiguous = 0;
    const std::string input = text(ambiguous);
    for (auto _ : state) benchmark::DoNotOptimize(g2p.phonemizeTracingPunctuation(input));
}
BENCHMARK(BM_MandarinG2PWithoutModel)->Unit(benchmark::kMillisecond);

void BM_MandarinG2PWithAVeryLongPhrase(benchmark::State& state) {
    const MandarinG2P g2p(dictionary(5, true), std::nullopt, nullptr);
    std::int64_t ambiguous = 0;
    const std::string input = text(ambiguous);
    for (auto _ : state) benchmark::DoNotOptimize(g2p.phonemizeTracingPunctuation(input));
}
BENCHMARK(BM_MandarinG2PWithAVeryLongPhrase)->Unit(benchmark::kMillisecond);

void BM_MandarinG2PScriptedModel(benchmark::State& state) {
    testing::TemporaryDirectory folder;
    // Every character is [UNK] (id 3), whose row makes háng (label 0) win.
    const std::string catalogue = catalogueOf(5);
    tk::G2pwModelOptions options;
    options.scores = {{0, 0}, {0, 0}, {0, 0}, {5, 1}};
    options.maxLength = 1024;
    tk::writeG2pwAssets(folder.path(), "[CLS]\n[SEP]\n[PAD]\n[UNK]\n", catalogue, options);
    const MandarinG2P g2p(dictionary(), std::nullopt, MandarinG2pwModel::load(folder.path()));
    std::int64_t ambiguous = 0;
    const std::string input = text(ambiguous);
    for (auto _ : state) benchmark::DoNotOptimize(g2p.phonemizeTracingPunctuation(input));
    state.counters["ambiguous"] = static_cast<double>(ambiguous);
    state.SetItemsProcessed(ambiguous * static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_MandarinG2PScriptedModel)->Unit(benchmark::kMillisecond);

void BM_MandarinG2PRealWidthModel(benchmark::State& state) {
    constexpr std::uint32_t kAmbiguousEvery = 50;
    constexpr std::int64_t kTokens = 512;
    testing::TemporaryDirectory folder;
    tk::G2pwModelOptions options;
    options.scores = {{0, 0}, {0, 0}, {0, 0}, {5, 1}};
    options.maxLength = kTokens;
    options.encoderLayers = 12;
    tk::writeG2pwAssets(folder.path(), "[CLS]\n[SEP]\n[PAD]\n[UNK]\n", catalogueOf(kAmbiguousEvery), options);
    const MandarinG2P g2p(dictionary(kAmbiguousEvery), std::nullopt, MandarinG2pwModel::load(folder.path()));
    std::int64_t ambiguous = 0, predictions = 0;
    const std::string input = text(ambiguous, kAmbiguousEvery, &predictions, kTokens - 2);
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(g2p.phonemizeTracingPunctuation(input));
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["ambiguous"] = static_cast<double>(ambiguous);
    state.counters["predictions"] = static_cast<double>(predictions);
    state.counters["msPerPrediction"] =
        1000.0 * seconds / static_cast<double>(predictions * static_cast<std::int64_t>(state.iterations()));
    state.SetItemsProcessed(predictions * static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_MandarinG2PRealWidthModel)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
