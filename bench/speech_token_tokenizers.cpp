// The text tokenizers of the speech-token engines (Chatterbox, Chatterbox Nano, NeuTts), each with
// a 50,000-symbol vocabulary and 50,000 merges:
//  - a 250-token prompt encodes in under 1 ms;
//  - 1 MB of prose encodes at least at 1 MB/s (bytes_per_second);
//  - loading the vocabulary and merges takes under 100 ms.
#include <benchmark/benchmark.h>

#include <cctype>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "aurelon/tts/chatterbox/tokenizer/ByteLevelBpe.h"
#include "aurelon/tts/chatterbox/tokenizer/ChatterboxNanoTokenizer.h"
#include "aurelon/tts/chatterbox/tokenizer/ChatterboxTokenizer.h"
#include "aurelon/tts/neutts/tokenizer/NeuTtsBpeTokenizer.h"
#include "testing/TemporaryDirectory.h"

namespace {

using Json = nlohmann::json;

// Synthesises a text corpus and a BPE vocabulary, writes them to disk in the three layouts the
// tokenizers read, then times loading, a prompt and the whole corpus for each tokenizer. The
// corpus feeds the vocabulary, the vocabulary feeds the files, and every benchmark reads those
// files through one shared object built on first use. The random seeds are fixed, so runs of one
// build work on the same text and merges. Setup stays ahead of each timing loop, which is why the
// tokenizers of the encoding benchmarks are constructed before it.
constexpr std::size_t kMerges = 50'000;
constexpr std::size_t kPromptTokens = 250;

// English prose: sentences of a plain report, shuffled and repeated to 1 MB.
const std::string& prose() {
    // Built on the first call and kept until exit, so later calls return the same string at no
    // cost.
    static const std::string text = [] {
        const std::vector<std::string> sentences = {
            "The committee met on Tuesday to review the budget for the coming year.",
            "Several members raised questions about the cost of repairing the old bridge, which has been "
            "closed "
            "since the spring floods.",
            "After a long discussion, they agreed to ask the engineers for a second estimate.",
            "Meanwhile, the library will extend its opening hours during the winter months.",
            "Children from the local schools visited the museum and wrote short essays about what they saw.",
            "The weather stayed mild, although the forecast warned of heavy rain later in the week!",
            "Is there enough money left to finish the playground before the summer holidays?",
            "Nobody could say for certain, but the mayor promised a clear answer by the end of the month.",
            "Farmers in the valley reported a good harvest of apples, pears and late potatoes.",
            "The new train timetable starts next Monday; passengers should check the times of their usual "
            "connections.",
        };
        std::mt19937 random(7);
        // Both bounds are inclusive, hence the minus one. The same distribution also picks the
        // separator below: with ten sentences, about one in ten is followed by a newline instead
        // of a space.
        std::uniform_int_distribution<std::size_t> pick(0, sentences.size() - 1);
        std::string out;
        while (out.size() < (1u << 20)) {
            out += sentences[pick(random)];
            out += pick(random) == 0 ? "\n" : " ";
        }
        // The loop stops just past the target, so the cut gives exactly 1,048,576 bytes and may
        // fall inside a word. The sentences are ASCII, so it can't split a multi-byte character.
        out.resize(1u << 20);
        return out;
    }();
    return text;
}

// The words the merges spell: those of the prose, then made-up words of syllables until the chain
// merges (one per prefix of two symbols or more) reach kMerges.
struct Vocabulary {
    // The position decides the token id: 10 + i in the Chatterbox file, i in the byte-level ones.
    // Each merge appends exactly one symbol, so the size is the number of single symbols plus the
    // number of merges.
    std::vector<std::string> symbols;                         // single symbols first
    std::vector<std::pair<std::string, std::string>> merges;  // in rank order
};

// Adds the left-to-right merge chain of one word: "the" gives (t, h) and (th, e), with the symbols
// "th" and "the". The left side of each merge is a single symbol or the result of an earlier
// merge, so a merge never ranks before one it depends on. Empty and one-character words add
// nothing.
void addWord(const std::vector<std::string>& characters, std::set<std::string>& seen,
             Vocabulary& vocabulary) {
    std::string prefix = characters.empty() ? std::string() : characters.front();
    for (std::size_t i = 1; i < characters.size() && vocabulary.merges.size() < kMerges; ++i) {
        const std::string joined = prefix + characters[i];
        // Words with a common beginning share its merges: after "the", the word "then" adds only
        // (the, n). Without this check a symbol would appear twice and take two ids.
        if (seen.insert(joined).second) {
            vocabulary.merges.emplace_back(prefix, characters[i]);
            vocabulary.symbols.push_back(joined);
        }
        // The prefix advances even when the merge was already known, otherwise the rest of the
        // chain would be built on the wrong left side.
        prefix = joined;
    }
}

// Splits the prose into runs of letters, in text order and with repeats. A run is stored only when
// a non-letter ends it, so a word split by the cut at the end of the prose never gets in.
std::vector<std::string> proseWords(bool lowercase) {
    std::vector<std::string> words;
    std::string word;
    for (const char c : prose()) {
        if (std::isalpha(static_cast<unsigned char>(c))) {
            word += lowercase ? static_cast<char>(std::tolower(static_cast<unsigned char>(c))) : c;
        } else if (!word.empty()) {
            words.push_back(word);
            word.clear();
        }
    }
    return words;
}

// `byteLevel`: symbols are byte-map characters, words also with a leading space (U+0120).
Vocabulary vocabulary(bool byteLevel) {
    Vocabulary v;
    std::set<std::string> seen;
    if (byteLevel) {
        for (const auto& c : aurelon::ByteLevelBpe::byteChars()) v.symbols.push_back(c), seen.insert(c);
    } else {
        // The 94 printable ASCII characters from "!" to "~". The space is left out, which lets the
        // merges be written as two symbols with a space between them.
        for (char32_t c = 0x21; c < 0x7F; ++c) v.symbols.push_back(std::string(1, static_cast<char>(c)));
        for (const auto& s : v.symbols) seen.insert(s);
    }
    auto characters = [](const std::string& word, bool space) {
        std::vector<std::string> out;
        // The byte map's entry for the space byte becomes the word's first symbol, so "the" with a
        // space starts its chain with (U+0120, t).
        if (space) out.push_back(aurelon::ByteLevelBpe::byteChars()[' ']);
        for (const char c : word) out.push_back(std::string(1, c));
        return out;
    };
    const std::vector<std::string> all = proseWords(!byteLevel);
    // The set drops the repeats and sorts the words, so the ranks don't depend on where a word
    // first occurs in the prose.
    const std::set<std::string> distinct(all.begin(), all.end());
    const std::vector<std::string> words(distinct.begin(), distinct.end());
    const char* syllables[] = {"the", "an",  "ing", "er", "re", "on",  "at", "en",   "ti",
                               "ver", "com", "pro", "ex", "al", "con", "ly", "ment", "ness",
                               "st",  "ou",  "ar",  "im", "pl", "ca",  "di", "mo"};
    std::mt19937 random(11);
    std::uniform_int_distribution<std::size_t> syllable(0, std::size(syllables) - 1), length(2, 5);
    // The real words come first and so get the lowest ranks. After them, made-up words of two to
    // five syllables fill the rest; one that repeats known prefixes adds nothing and the loop goes
    // on. addWord checks the limit too, so the total is exactly kMerges even when it is reached in
    // the middle of a word.
    for (std::size_t i = 0; v.merges.size() < kMerges; ++i) {
        std::string word;
        if (i < words.size()) {
            word = words[i];
        } else {
            for (std::size_t n = length(random); n > 0; --n) word += syllables[syllable(random)];
        }
        addWord(characters(word, false), seen, v);
        if (byteLevel) addWord(characters(word, true), seen, v);
    }
    return v;
}

// Writes the vocabularies once for all benchmarks. The directory is declared first because the
// constructor writes into it, and members are constructed in order of declaration.
struct Files {
    testing::TemporaryDirectory tmp{"speech-token-tokenizer-bench"};
    std::filesystem::path chatterbox, nanoVocab, nanoMerges, nanoAdded, neutts;

    Files() {
        {
            const Vocabulary v = vocabulary(false);
            Json vocab = Json::object();
            vocab["[UNK]"] = 1;
            vocab["[SPACE]"] = 2;
            // Ids start at 10 to stay clear of the special tokens 1 to 3: "!" gets 10, the 94
            // characters end at 103, and the first merged symbol gets 104.
            for (std::size_t i = 0; i < v.symbols.size(); ++i) vocab[v.symbols[i]] = 10 + i;
            Json merges = Json::array();
            for (const auto& [left, right] : v.merges) merges.push_back(left + " " + right);
            // nlohmann::json turns a braced list of pairs that each begin with a string into an
            // object; Json::array keeps the outer list an array.
            const Json root{{"added_tokens", Json::array({Json{{"id", 1}, {"content", "[UNK]"}},
                                                          Json{{"id", 2}, {"content", "[SPACE]"}},
                                                          Json{{"id", 3}, {"content", "[en]"}}})},
                            {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}}}};
            chatterbox = tmp.write("chatterbox/tokenizer.json", root.dump());
        }
        // One byte-level vocabulary serves both remaining tokenizers. Its merges are written
        // twice, as text lines for the Nano and as two-element arrays for NeuTts.
        const Vocabulary v = vocabulary(true);
        Json vocab = Json::object();
        for (std::size_t i = 0; i < v.symbols.size(); ++i) vocab[v.symbols[i]] = i;
        std::string mergesText = "#version: 0.2\n";
        Json merges = Json::array();
        for (const auto& [left, right] : v.merges) {
            mergesText += left + " " + right + "\n";
            merges.push_back(Json::array({left, right}));
        }
        nanoVocab = tmp.write("nano/vocab.json", vocab.dump());
        nanoMerges = tmp.write("nano/merges.txt", mergesText);
        // With 256 byte symbols and 50,000 merges the vocabulary ends at id 50255, so the added
        // tokens follow it directly.
        nanoAdded = tmp.write("nano/added_tokens.json", R"({"<|endoftext|>": 50256, "[START]": 50257})");
        // The id 60000 lies well above the vocabulary's range, so it can't collide with a merged
        // symbol.
        const Json root{{"added_tokens", Json::array({Json{{"id", 60000}, {"content", "<|speech_0|>"}}})},
                        {"pre_tokenizer", {{"type", "ByteLevel"}}},
                        {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}}}};
        neutts = tmp.write("neutts/tokenizer.json", root.dump());
    }
};

const Files& files() {
    static const Files value;
    return value;
}

// The shortest prefix of the prose (ending at a word) that encodes to kPromptTokens or more.
template <class Encode>
std::string prompt(Encode&& encode) {
    // The search resumes one past the last space; starting at the space itself would find it again
    // and never advance. Each step encodes the whole prefix anew, which is slow but happens before
    // the timing. If no space is left, end becomes npos, the loop ends and the whole prose is
    // returned.
    std::size_t end = 0;
    while (end < prose().size()) {
        end = prose().find(' ', end + 1);
        if (encode(prose().substr(0, end)).size() >= kPromptTokens) break;
    }
    return prose().substr(0, end);
}

void BM_ChatterboxLoad(benchmark::State& state) {
    files();  // written once, outside the timing
    for (auto _ : state) {
        // Construction and destruction both fall inside the loop, so the time covers reading the
        // file, building the tables and freeing them.
        aurelon::ChatterboxTokenizer tokenizer(files().chatterbox);
        benchmark::DoNotOptimize(tokenizer.unkId());
    }
}
BENCHMARK(BM_ChatterboxLoad)->Unit(benchmark::kMillisecond);

void BM_ChatterboxNanoLoad(benchmark::State& state) {
    files();  // written once, outside the timing
    for (auto _ : state) {
        aurelon::ChatterboxNanoTokenizer tokenizer(files().nanoVocab, files().nanoMerges, files().nanoAdded);
        benchmark::DoNotOptimize(tokenizer.addedTokens().data());
    }
}
BENCHMARK(BM_ChatterboxNanoLoad)->Unit(benchmark::kMillisecond);

void BM_NeuTtsLoad(benchmark::State& state) {
    files();  // written once, outside the timing
    for (auto _ : state) {
        aurelon::NeuTtsBpeTokenizer tokenizer(files().neutts);
        benchmark::DoNotOptimize(tokenizer.vocab().size());
    }
}
BENCHMARK(BM_NeuTtsLoad)->Unit(benchmark::kMillisecond);

void BM_ChatterboxPrompt(benchmark::State& state) {
    const aurelon::ChatterboxTokenizer tokenizer(files().chatterbox);
    // The prompt is cut with the tokenizer under test, so the engines get texts of different
    // lengths but about the same number of tokens.
    const std::string text = prompt([&](const std::string& t) { return tokenizer.encode(t, "en"); });
    std::size_t tokens = 0;
    for (auto _ : state) tokens = tokenizer.encode(text, "en").size();
    // The count can pass 250, since the last word added may bring several tokens; the counter
    // shows the real number beside the time.
    state.counters["tokens"] = static_cast<double>(tokens);
}
BENCHMARK(BM_ChatterboxPrompt)->Unit(benchmark::kMicrosecond);

void BM_ChatterboxNanoPrompt(benchmark::State& state) {
    const aurelon::ChatterboxNanoTokenizer tokenizer(files().nanoVocab, files().nanoMerges,
                                                     files().nanoAdded);
    const std::string text = prompt([&](const std::string& t) { return tokenizer.encode(t); });
    std::size_t tokens = 0;
    for (auto _ : state) tokens = tokenizer.encode(text).size();
    state.counters["tokens"] = static_cast<double>(tokens);
}
BENCHMARK(BM_ChatterboxNanoPrompt)->Unit(benchmark::kMicrosecond);

void BM_NeuTtsPrompt(benchmark::State& state) {
    const aurelon::NeuTtsBpeTokenizer tokenizer(files().neutts);
    const std::string text = prompt([&](const std::string& t) { return tokenizer.encode(t); });
    std::size_t tokens = 0;
    for (auto _ : state) tokens = tokenizer.encode(text).size();
    state.counters["tokens"] = static_cast<double>(tokens);
}
BENCHMARK(BM_NeuTtsPrompt)->Unit(benchmark::kMicrosecond);

void BM_ChatterboxProse1MB(benchmark::State& state) {
    const aurelon::ChatterboxTokenizer tokenizer(files().chatterbox);
    // Creating the files has already built the prose, so the first iteration doesn't pay for it.
    for (auto _ : state) benchmark::DoNotOptimize(tokenizer.encode(prose(), "en").data());
    // Set after the loop, when iterations() holds the final count; the library divides the total
    // by the measured time to get bytes_per_second.
    state.SetBytesProcessed(static_cast<std::int64_t>(prose().size()) * state.iterations());
}
BENCHMARK(BM_ChatterboxProse1MB)->Unit(benchmark::kMillisecond);

void BM_ChatterboxNanoProse1MB(benchmark::State& state) {
    const aurelon::ChatterboxNanoTokenizer tokenizer(files().nanoVocab, files().nanoMerges,
                                                     files().nanoAdded);
    for (auto _ : state) benchmark::DoNotOptimize(tokenizer.encode(prose()).data());
    state.SetBytesProcessed(static_cast<std::int64_t>(prose().size()) * state.iterations());
}
BENCHMARK(BM_ChatterboxNanoProse1MB)->Unit(benchmark::kMillisecond);

void BM_NeuTtsProse1MB(benchmark::State& state) {
    const aurelon::NeuTtsBpeTokenizer tokenizer(files().neutts);
    for (auto _ : state) benchmark::DoNotOptimize(tokenizer.encode(prose()).data());
    state.SetBytesProcessed(static_cast<std::int64_t>(prose().size()) * state.iterations());
}
BENCHMARK(BM_NeuTtsProse1MB)->Unit(benchmark::kMillisecond);

}  // namespace

// Defines main, so it must stand outside the unnamed namespace.
BENCHMARK_MAIN();
