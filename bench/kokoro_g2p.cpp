// The English phonemizer of the Kokoro engine, on one core:
//  - 10,000 words of prose over a 100,000-entry pronunciation map, every word known (no fallback
//    call): at least 200,000 words per second (items_per_second);
//  - building a phonemizer over those maps copies none of them: its heap (counter build_heap_bytes)
//    and time stay those of the empty custom lexicon and punctuation set, whatever the maps' size.
// The French and Spanish converters, on one core:
//  - 1,000 French words, every one a lexicon entry (the fallback is never asked), both passes of the
//    converter: under 30 ms;
//  - 1,000 Spanish words by the letter rules: under 10 ms.
// The Japanese converter over a generated MeCab dictionary of a product's size (400,000 entries, a
// 1,316 × 1,316 matrix, some 50 MB):
//  - opening the folder: under 20 ms, adding under 2 MB of heap (counter open_heap_bytes): the files
//    are mapped, only the category names are decoded;
//  - tokenizing and converting a 500-character text: under 3 ms on one core.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "HeapCounter.h"
#include "aurelon/tts/kokoro/g2p/KokoroAneLexicon.h"
#include "aurelon/tts/kokoro/g2p/english/KokoroAneEnglishPhonemizer.h"
#include "aurelon/tts/kokoro/g2p/french/FrenchG2P.h"
#include "aurelon/tts/kokoro/g2p/japanese/JapaneseG2P.h"
#include "aurelon/tts/kokoro/g2p/spanish/SpanishG2P.h"
#include "platform/foundation/Unicode.h"
#include "testing/TemporaryDirectory.h"
#include "testing/kokoro/MecabDictionaryWriter.h"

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
    aurelon::FrenchG2P g2p(std::move(lexicon), [&](const std::string&, std::stop_token) {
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
namespace tk = testing::kokoro;

std::string hiraganaSyllable(std::mt19937& random) {
    static const std::vector<std::string> kana{"あ", "い", "う", "え", "お", "か", "き", "く", "け", "こ", "さ", "し",
                                               "す", "せ", "そ", "た", "ち", "つ", "て", "と", "な", "に", "ぬ", "ね",
                                               "の", "は", "ひ", "ふ", "へ", "ほ", "ま", "み", "む", "め", "も", "や",
                                               "ゆ", "よ", "ら", "り", "る", "れ", "ろ", "わ", "ん", "が", "ざ", "だ",
                                               "ば", "ぱ", "っ", "ー", "ょ"};
    return kana[random() % kana.size()];
}

std::string toKatakana(const std::string& hiragana) {
    std::string out;
    for (std::size_t i = 0; i < hiragana.size(); i += 3) {
        // Hiragana U+3041..U+3096 are E3 81 81..E3 82 96; katakana sit 0x60 higher.
        unsigned code = (static_cast<unsigned char>(hiragana[i]) & 0x0F) << 12 |
                        (static_cast<unsigned char>(hiragana[i + 1]) & 0x3F) << 6 |
                        (static_cast<unsigned char>(hiragana[i + 2]) & 0x3F);
        if (code < 0x3097) code += 0x60;
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
    return out;
}

struct JapaneseSet {
    testing::TemporaryDirectory folder{"voxtil-bench-mecab"};
    std::vector<std::string> words;
};

// 400,000 words (kana words of two to six syllables and kanji words of one to three ideographs), a
// 1,316 × 1,316 matrix with 20,000 non-zero costs, the usual categories and 1,000 joined entries.
const JapaneseSet& japaneseSet() {
    static const JapaneseSet* built = [] {
        auto set = new JapaneseSet;
        std::mt19937 random(11);
        tk::MecabDictionaryContents contents = tk::sampleJapaneseDictionary();
        contents.leftSize = contents.rightSize = 1316;
        std::unordered_set<std::string> seen;
        while (contents.words.size() < 400'000) {
            std::string key, pron;
            if (random() % 4 == 0) {
                for (std::size_t i = 1 + random() % 3; i > 0; --i) {
                    const unsigned code = 0x4E00 + random() % 3000;
                    key += static_cast<char>(0xE0 | (code >> 12));
                    key += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
                    key += static_cast<char>(0x80 | (code & 0x3F));
                }
                for (std::size_t i = 2 + random() % 4; i > 0; --i) pron += hiraganaSyllable(random);
            } else {
                for (std::size_t i = 2 + random() % 5; i > 0; --i) key += hiraganaSyllable(random);
                pron = key;
            }
            if (!seen.insert(key).second) continue;
            const int id = 1 + static_cast<int>(random() % 1315);
            contents.words.push_back({key, id, id, static_cast<int>(random() % 3000), "名詞," + toKatakana(pron) + "," + toKatakana(pron)});
            set->words.push_back(key);
        }
        for (int i = 0; i < 20'000; ++i)
            contents.connections[{static_cast<int>(random() % 1316), static_cast<int>(random() % 1316)}] =
                static_cast<int>(random() % 2000) - 1000;
        for (int i = 0; i < 1'000; ++i)
            contents.wordList.push_back(set->words[random() % set->words.size()] + set->words[random() % set->words.size()]);
        tk::writeMecabDictionary(set->folder.path(), contents);
        return set;
    }();
    return *built;
}

// 500 characters of dictionary words with a comma now and then, a full stop and a number.
std::string japaneseText() {
    std::mt19937 random(5);
    std::u32string text;
    while (text.size() < 490) {
        const std::string& word = japaneseSet().words[random() % japaneseSet().words.size()];
        text += platform::foundation::unicode::toCodePoints(word);
        if (random() % 8 == 0) text += U"、";
    }
    text.resize(490);
    text += U"。2026年12月17日";
    return platform::foundation::unicode::fromCodePoints(text);
}

void BM_JapaneseOpen(benchmark::State& state) {
    const auto& folder = japaneseSet().folder.path();
    std::int64_t heap = 0;
    for (auto _ : state) {
        const auto before = heapcounter::liveBytes.load();
        const aurelon::JapaneseG2P g2p(folder);
        heap = heapcounter::liveBytes.load() - before;
        benchmark::DoNotOptimize(g2p);
    }
    state.counters["open_heap_bytes"] = static_cast<double>(heap);
}
BENCHMARK(BM_JapaneseOpen)->Unit(benchmark::kMillisecond);

void BM_JapanesePhonemize500Characters(benchmark::State& state) {
    const aurelon::JapaneseG2P g2p(japaneseSet().folder.path());
    const std::string text = japaneseText();
    for (auto _ : state) benchmark::DoNotOptimize(g2p.phonemize(text));
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * 500));
}
BENCHMARK(BM_JapanesePhonemize500Characters)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
