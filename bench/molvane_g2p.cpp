// Molvane grapheme-to-phoneme converter with the scripted G2P model of testing/molvane on the CPU
// runtime.
//  - A 10,000-word French text of which every tenth word is missing from the lexicon: the 1,000
//    misses go to the model together, in 16 calls (counter model_calls, counted from the batch sizes
//    the model writes into its output). The host work (everything but the predictions) must stay
//    under 50 ms: subtract BM_MolvaneG2PPredictionsOnly, which runs the same 16 predictions alone.
//  - Loading a "molvane_g2p.json" of 200,000 lexicon entries: under 1 s.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

#include "aurelon/tts/molvane/g2p/MolvaneG2P.h"
#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"
#include "testing/TemporaryDirectory.h"
#include "testing/molvane/MolvaneG2PFiles.h"

namespace {

namespace tm = testing::molvane;
using aurelon::MolvaneG2P;
using aurelon::MolvaneG2PData;
using aurelon::MolvaneLanguage;

constexpr int kWords = 10'000;
constexpr int kLexiconWords = 2'000;

// A pronounceable invented word for `n`, unique per n.
std::string inventedWord(std::uint64_t n, const char* tail) {
    static const char* const syllables[] = {"ba",  "ce",  "di",  "fo",  "gu",  "la",  "me",
                                            "ni",  "po",  "ru",  "sa",  "te",  "vi",  "zo",
                                            "que", "ran", "mon", "lis", "tor", "chai"};
    std::string word;
    do {
        word += syllables[n % 20];
        n /= 20;
    } while (n > 0);
    return word + tail;
}

struct Fixture {
    testing::TemporaryDirectory folder;
    std::unique_ptr<MolvaneG2P> g2p;
    std::string text;

    Fixture() {
        tm::Tables tables = tm::defaultTables();
        for (int i = 0; i < kLexiconWords; ++i)
            tables.lexicon["fr"].words[inventedWord(i, "")] = "ph" + std::to_string(i);
        tm::writeRepository(folder.path(), tables);
        g2p = std::make_unique<MolvaneG2P>(MolvaneG2PData::load(folder / "molvane_g2p.json"),
                                           platform::coreml::MLModel::load(folder / "MolvaneG2P.mlmodelc"));
        for (int i = 0; i < kWords; ++i) {
            if (i > 0) text += (i % 12 == 0) ? ", " : " ";
            // Every tenth word is a miss ("x" ends no lexicon word).
            text += i % 10 == 9 ? inventedWord(i, "x") : inventedWord((i * 7919) % kLexiconWords, "");
        }
    }
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

// Model calls, from the "[B]" batch marks of the output: B marks per call of B rows.
int modelCalls(const std::string& phonemes) {
    std::map<int, int> marks;
    for (std::size_t at = phonemes.find('['); at != std::string::npos; at = phonemes.find('[', at + 1)) {
        const std::size_t end = phonemes.find(']', at);
        if (end == std::string::npos) break;
        ++marks[std::stoi(phonemes.substr(at + 1, end - at - 1))];
    }
    int calls = 0;
    for (const auto& [batch, count] : marks) calls += (count + batch - 1) / batch;
    return calls;
}

void BM_MolvaneG2PPhonemizeFrench10k(benchmark::State& state) {
    Fixture& f = fixture();
    std::string phonemes;
    for (auto _ : state) {
        phonemes = f.g2p->phonemize(f.text, MolvaneLanguage::french);
        benchmark::DoNotOptimize(phonemes.data());
    }
    state.counters["model_calls"] = modelCalls(phonemes);
    state.counters["phoneme_bytes"] = static_cast<double>(phonemes.size());
}
BENCHMARK(BM_MolvaneG2PPhonemizeFrench10k)->Unit(benchmark::kMillisecond);

// The 16 predictions of the text above alone: 15 batches of 64 rows and one of 40, each row as long
// as a miss's (5 + 7 ids), padded to the longest.
void BM_MolvaneG2PPredictionsOnly(benchmark::State& state) {
    Fixture& f = fixture();
    std::vector<std::shared_ptr<platform::coreml::MLDictionaryFeatureProvider>> inputs;
    for (int b = 0; b < 16; ++b) {
        const std::int64_t rows = b < 15 ? 64 : 40;
        const std::int64_t length = 14;
        using platform::coreml::MLMultiArray;
        const auto chars =
            MLMultiArray::create({rows, length}, platform::coreml::MLMultiArrayDataType::int32);
        const auto pad = MLMultiArray::create({rows, length}, platform::coreml::MLMultiArrayDataType::int32);
        for (std::int64_t i = 0; i < rows * length; ++i)
            chars->data<std::int32_t>()[i] = 80 + static_cast<std::int32_t>(i % 26);
        inputs.push_back(std::make_shared<platform::coreml::MLDictionaryFeatureProvider>(
            std::map<std::string, platform::coreml::MLFeatureValue>{
                {"chars", platform::coreml::MLFeatureValue(chars)},
                {"pad", platform::coreml::MLFeatureValue(pad)}}));
    }
    for (auto _ : state) {
        for (const auto& input : inputs) benchmark::DoNotOptimize(f.g2p->model()->prediction(*input).get());
    }
}
BENCHMARK(BM_MolvaneG2PPredictionsOnly)->Unit(benchmark::kMillisecond);

void BM_MolvaneG2PLoad200kEntries(benchmark::State& state) {
    testing::TemporaryDirectory folder;
    tm::Tables tables = tm::defaultTables();
    // 80,000 French words with 40,000 context entries, 50,000 American and 30,000 British words, a
    // tenth of the English ones capitalised.
    for (int i = 0; i < 80'000; ++i)
        tables.lexicon["fr"].words[inventedWord(i, "")] = "ph" + std::to_string(i);
    for (int i = 0; i < 40'000; ++i)
        tables.lexicon["fr"].inContext[inventedWord(i, "") + "\ta\t#"] = "pc" + std::to_string(i);
    for (int i = 0; i < 50'000; ++i) {
        std::string word = inventedWord(i, "s");
        if (i % 10 == 0) word[0] = static_cast<char>(word[0] - 'a' + 'A');
        tables.lexicon["en-us"].words[word] = "us" + std::to_string(i);
        if (i < 30'000) tables.lexicon["en-gb"].words[word] = "gb" + std::to_string(i);
    }
    tm::writeDataFile(folder / "molvane_g2p.json", tables);
    std::size_t entries = 0;
    for (auto _ : state) {
        const MolvaneG2PData data = MolvaneG2PData::load(folder / "molvane_g2p.json");
        entries = 0;
        for (const auto& [code, lexicon] : data.lexicon)
            entries += lexicon.words.size() + lexicon.inContext.size();
        benchmark::DoNotOptimize(&data);
    }
    state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_MolvaneG2PLoad200kEntries)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
