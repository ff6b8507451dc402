// The English phonemizer of the Kokoro engine, on one core:
//  - 10,000 words of prose over a 100,000-entry pronunciation map, every word known (no fallback
//    call): at least 200,000 words per second (items_per_second);
//  - building a phonemizer over those maps copies none of them: its heap (counter build_heap_bytes)
//    and time stay those of the empty custom lexicon and punctuation set, whatever the maps' size.
// The French and Spanish converters, on one core:
//  - 1,000 French words, every one a lexicon entry (the fallback is never asked), both passes of the
//    converter: under 30 ms;
//  - 1,000 Spanish words by the letter rules: under 10 ms.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "HeapCounter.h"
#include "aurelon/tts/kokoro/g2p/KokoroAneLexicon.h"
#include "aurelon/tts/kokoro/g2p/english/KokoroAneEnglishPhonemizer.h"
#include "aurelon/tts/kokoro/g2p/french/FrenchG2P.h"
#include "aurelon/tts/kokoro/g2p/spanish/SpanishG2P.h"

namespace {

using aurelon::KokoroAneEnglishPhonemizer;
using aurelon::PronunciationMap;

const std::vector<std::string>& alphabet() {
    static const std::vector<std::string> tokens{"b", "d", "f", "h", "k", "l", "m", "n", "p",
                                                 "s", "t", "v", "w", "z", "æ", "ð", "ŋ", "ɑ",
                                                 "ɔ", "ə", "ɛ", "ɪ", "ɹ", "ʃ", "ʊ", "ˈ"};
    return tokens;
}

struct Lexicon {
    std::shared_ptr<const PronunciationMap> lower;
    std::shared_ptr<const PronunciationMap> caseSensitive;
    std::vector<std::string> words;
};

// 100,000 made-up lower-case words of 3 to 10 letters with 3 to 8 tokens each, and 5,000
// case-sensitive entries (the capitals among them).
const Lexicon& lexicon() {
    static const Lexicon built = [] {
        std::mt19937 random(7);
        auto lower = std::make_shared<PronunciationMap>();
        auto caseSensitive = std::make_shared<PronunciationMap>();
        std::vector<std::string> words;
        const auto tokens = [&] {
            std::vector<std::string> out(3 + random() % 6);
            for (auto& token : out) token = alphabet()[random() % alphabet().size()];
            return out;
        };
        while (lower->size() < 100'000) {
            std::string word(3 + random() % 8, 'a');
            for (char& c : word) c = static_cast<char>('a' + random() % 26);
            if (lower->emplace(word, tokens()).second) words.push_back(word);
        }
        for (char c = 'A'; c <= 'Z'; ++c) caseSensitive->emplace(std::string(1, c), tokens());
        while (caseSensitive->size() < 5'000) {
            std::string word(4 + random() % 6, 'a');
            for (char& c : word) c = static_cast<char>('a' + random() % 26);
            word[0] = static_cast<char>('A' + random() % 26);
            caseSensitive->emplace(word, tokens());
        }
        return Lexicon{lower, caseSensitive, words};
    }();
    return built;
}

// Sentences of the lexicon's words, capitalised at the start, with commas and full stops.
std::string prose(std::size_t wordCount) {
    std::mt19937 random(11);
    std::string text;
    bool sentenceStart = true;
    for (std::size_t i = 0; i < wordCount; ++i) {
        std::string word = lexicon().words[random() % lexicon().words.size()];
        if (sentenceStart) word[0] = static_cast<char>(word[0] - 'a' + 'A');
        sentenceStart = false;
        text += word;
        const auto r = random() % 12;
        if (r == 0) {
            text += ". ";
            sentenceStart = true;
        } else {
            text += r == 1 ? ", " : " ";
        }
    }
    return text;
}

void BM_EnglishPhonemize10kWords(benchmark::State& state) {
    constexpr std::size_t kWords = 10'000;
    const std::string text = prose(kWords);
    const KokoroAneEnglishPhonemizer phonemizer(lexicon().lower, lexicon().caseSensitive, {}, {",", "."});
    std::size_t fallbackCalls = 0;
    const KokoroAneEnglishPhonemizer::Fallback fallback = [&](const std::string&) {
        ++fallbackCalls;
        return std::optional<KokoroAneEnglishPhonemizer::Tokens>();
    };
    for (auto _ : state) benchmark::DoNotOptimize(phonemizer.phonemize(text, fallback));
    if (fallbackCalls != 0) state.SkipWithError("a word reached the fallback");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kWords));
}
BENCHMARK(BM_EnglishPhonemize10kWords)->Unit(benchmark::kMillisecond);

void BM_EnglishPhonemizerBuild(benchmark::State& state) {
    lexicon();
    std::int64_t heap = 0;
    for (auto _ : state) {
        const auto before = heapcounter::liveBytes.load();
        const KokoroAneEnglishPhonemizer phonemizer(lexicon().lower, lexicon().caseSensitive);
        heap = heapcounter::liveBytes.load() - before;
        benchmark::DoNotOptimize(phonemizer);
    }
    state.counters["build_heap_bytes"] = static_cast<double>(heap);
}
BENCHMARK(BM_EnglishPhonemizerBuild);

// Made-up words of two to four syllables from a few onsets and vowels, with their pronunciations.
struct RomanceWords {
    std::vector<std::string> spellings;
    std::vector<std::string> phonemes;
};

RomanceWords romanceWords(std::size_t count, std::uint32_t seed) {
    static const std::vector<std::pair<std::string, std::string>> onsets{
        {"b", "b"}, {"ch", "ʃ"}, {"d", "d"}, {"f", "f"}, {"l", "l"}, {"m", "m"}, {"p", "p"}, {"r", "ʁ"},
        {"s", "s"}, {"t", "t"}, {"v", "v"}, {"gr", "ɡʁ"}};
    static const std::vector<std::pair<std::string, std::string>> vowels{
        {"a", "a"}, {"e", "ə"}, {"i", "i"}, {"o", "o"}, {"ou", "u"}, {"é", "e"}, {"on", "ɔ̃"}};
    std::mt19937 random(seed);
    RomanceWords words;
    while (words.spellings.size() < count) {
        std::string spelling, phonemes;
        for (std::size_t syllable = 2 + random() % 3; syllable > 0; --syllable) {
            const auto& onset = onsets[random() % onsets.size()];
            const auto& vowel = vowels[random() % vowels.size()];
            spelling += onset.first + vowel.first;
            phonemes += onset.second + vowel.second;
        }
        words.spellings.push_back(spelling);
        words.phonemes.push_back(phonemes);
    }
    return words;
}

std::string romanceProse(const std::vector<std::string>& words, std::size_t count) {
    std::mt19937 random(5);
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += words[random() % words.size()];
        text += random() % 10 == 0 ? ", " : " ";
    }
    return text;
}

void BM_French1kLexiconWords(benchmark::State& state) {
    const RomanceWords words = romanceWords(20'000, 3);
    aurelon::KokoroAneLexicon lexicon;
    for (std::size_t i = 0; i < words.spellings.size(); ++i) lexicon.lower[words.spellings[i]] = words.phonemes[i];
    std::size_t fallbackCalls = 0;
    aurelon::FrenchG2P g2p(std::move(lexicon), [&](const std::string&) {
        ++fallbackCalls;
        return std::optional<std::string>();
    });
    const std::string text = romanceProse(words.spellings, 1'000);
    for (auto _ : state) benchmark::DoNotOptimize(g2p.phonemize(text));
    if (fallbackCalls != 0) state.SkipWithError("a word reached the fallback");
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 1'000));
}
BENCHMARK(BM_French1kLexiconWords)->Unit(benchmark::kMillisecond);

void BM_Spanish1kWords(benchmark::State& state) {
    const RomanceWords words = romanceWords(2'000, 9);
    const std::string text = romanceProse(words.spellings, 1'000);
    const aurelon::KokoroAneLexicon lexicon;
    for (auto _ : state) benchmark::DoNotOptimize(aurelon::SpanishG2P::phonemize(text, lexicon));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 1'000));
}
BENCHMARK(BM_Spanish1kWords)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
