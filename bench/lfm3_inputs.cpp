// The inputs of the LFM3 audio model.
//  - Log-mel of 30 s of 16 kHz audio (both products through sgemm), offline and streamed in 100 ms
//    pieces: under 40 ms, at least 750x real time (counter realTimeFactor).
//  - Byte-level BPE encoding of 1 MB of English prose with a realistic-size tokenizer: at least 1 MB/s
//    with a cold piece cache, 5 MB/s warm (bytes_per_second).
//  - The quiet-point split of 10 minutes of audio: under 20 ms.
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "aurelon/asr/lfm3audio/LFM3AudioConfig.h"
#include "aurelon/asr/lfm3audio/LFM3AudioMel.h"
#include "aurelon/asr/lfm3audio/LFM3AudioTokenizer.h"
#include "testing/TemporaryDirectory.h"
#include "testing/audio/Tone.h"
#include "testing/lfm3/TokenizerFile.h"

namespace {

// Mixes noise with a 440 Hz tone at 16 kHz, so audio(30) gives 480,000 samples. The callers build
// it before their timing loops, which keeps its cost out of the results.
std::vector<float> audio(double seconds) {
    return testing::mix(testing::makeNoise(static_cast<size_t>(16000 * seconds), 3, 0.1f),
                        testing::makeTone(440, 16000, seconds, 0.3f));
}

void BM_LFM3MelOffline30s(benchmark::State& state) {
    const aurelon::LFM3AudioLogMel mel;
    const auto samples = audio(30);
    for (auto _ : state) {
        auto frames = mel(samples);
        benchmark::DoNotOptimize(frames.data.data());
    }
    // kIsRate divides the 30 s of audio per iteration by the elapsed time: at 40 ms an iteration
    // the counter reads 750.
    state.counters["realTimeFactor"] =
        benchmark::Counter(30.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LFM3MelOffline30s)->Unit(benchmark::kMillisecond);

void BM_LFM3MelStreamed30s(benchmark::State& state) {
    const aurelon::LFM3AudioLogMel mel;
    const auto samples = audio(30);
    for (auto _ : state) {
        // A new stream for each iteration keeps one pass from continuing the state of the last,
        // while the mel object is shared by all of them.
        aurelon::LFM3AudioMelStream stream(mel);
        std::int64_t frames = 0;
        // 1,600 samples are 100 ms, so 30 s takes 300 pushes. The min keeps subspan within the
        // buffer if the length is ever not a multiple of 1,600.
        for (std::size_t at = 0; at < samples.size(); at += 1600)
            frames +=
                stream
                    .push(std::span(samples).subspan(at, std::min<std::size_t>(1600, samples.size() - at)),
                          false)
                    .frames;
        // The one call that passes true, with no samples, so that whatever the stream yields at
        // its end is timed and counted too.
        frames += stream.push({}, true).frames;
        benchmark::DoNotOptimize(frames);
    }
    state.counters["realTimeFactor"] =
        benchmark::Counter(30.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LFM3MelStreamed30s)->Unit(benchmark::kMillisecond);

// Pseudo-English: a few thousand words made of syllables, drawn with a Zipf-like law, with commas,
// full stops, capitals and line breaks.
struct Prose {
    std::vector<std::string> words;
    std::string text;
};

// Built once, on the first call, and shared: the tokenizer file takes its words from the same
// value that supplies the text, so the two must stay in step. The fixed seed repeats the text from
// run to run, though the standard distributions may draw differently under another standard
// library.
const Prose& prose() {
    static const Prose value = [] {
        Prose p;
        const char* syllables[] = {"the", "an",  "ing", "er", "re",  "on", "at",   "en",   "ti",  "ver",
                                   "com", "pro", "ex",  "al", "con", "ly", "ment", "ness", "st",  "ou",
                                   "ar",  "im",  "pl",  "ca", "di",  "mo", "sa",   "tor",  "ble", "fa",
                                   "ge",  "ho",  "ju",  "ki", "lu",  "na", "po",   "qu",   "wi"};
        std::mt19937 random(42);
        // Both bounds are inclusive, hence the - 1. A length of at least 1 also means no word is
        // empty, which the w[0] access below relies on.
        std::uniform_int_distribution<int> syllable(0, std::size(syllables) - 1), length(1, 3);
        for (int i = 0; i < 4000; ++i) {
            std::string w;
            for (int n = length(random); n > 0; --n) w += syllables[syllable(random)];
            p.words.push_back(w);
        }
        std::vector<double> weights;
        // The word at index 0 is drawn twice as often as the one at index 1 and 4,000 times as
        // often as the last. Repeated spellings add up their weights.
        for (std::size_t i = 0; i < p.words.size(); ++i) weights.push_back(1.0 / static_cast<double>(i + 1));
        std::discrete_distribution<std::size_t> pick(weights.begin(), weights.end());
        std::uniform_int_distribution<int> punctuation(0, 30);
        bool capital = true;
        while (p.text.size() < (1u << 20)) {
            std::string w = p.words[pick(random)];
            // Plain ASCII arithmetic, valid because every syllable is lower-case letters.
            if (capital) w[0] = static_cast<char>(w[0] - 'a' + 'A');
            p.text += (p.text.empty() ? "" : " ") + w;
            // One of 31 values: 0 and 1 end a sentence and make the next word a capital, 2 adds a
            // comma, the other 28 add nothing.
            const int mark = punctuation(random);
            capital = mark < 2;
            if (mark == 0) p.text += ".";
            if (mark == 1) p.text += ".\n\n";
            if (mark == 2) p.text += ",";
        }
        // The loop stops past the limit, so this cuts the text to exactly 1,048,576 bytes,
        // possibly inside a word.
        p.text.resize(1u << 20);
        return p;
    }();
    return value;
}

// A tokenizer whose merges spell the frequent words (with and without a leading space).
const std::filesystem::path& tokenizerPath() {
    // Static and declared before the path, so the directory exists when the file is written and
    // outlives every benchmark.
    static testing::TemporaryDirectory tmp("lfm3-bench");
    static const std::filesystem::path path = [] {
        testing::lfm3::TokenizerFile file;
        // The first 3,000 words carry the largest weights; the remaining 1,000 get only about 3%
        // of the draws.
        for (std::size_t i = 0; i < 3000; ++i) {
            file.words.push_back(" " + prose().words[i]);
            file.words.push_back(prose().words[i]);
        }
        return file.write(tmp / "tokenizer.json");
    }();
    return path;
}

// Each iteration encodes with a tokenizer that has seen no text, so no piece is cached from an
// earlier pass.
void BM_LFM3TokenizerCold(benchmark::State& state) {
    const auto& text = prose().text;
    for (auto _ : state) {
        state.PauseTiming();
        auto tokenizer = std::make_unique<aurelon::LFM3AudioTokenizer>(tokenizerPath());
        state.ResumeTiming();
        auto ids = tokenizer->encode(text);
        benchmark::DoNotOptimize(ids.data());
        // Destroys the tokenizer while the clock is stopped; left to the end of the scope, its
        // destructor would be timed.
        state.PauseTiming();
        tokenizer.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(text.size()) * state.iterations());
}
BENCHMARK(BM_LFM3TokenizerCold)->Unit(benchmark::kMillisecond);

void BM_LFM3TokenizerWarm(benchmark::State& state) {
    const auto& text = prose().text;
    aurelon::LFM3AudioTokenizer tokenizer(tokenizerPath());
    // An untimed pass over the same text fills the piece cache before the loop.
    benchmark::DoNotOptimize(tokenizer.encode(text));
    for (auto _ : state) {
        auto ids = tokenizer.encode(text);
        benchmark::DoNotOptimize(ids.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(text.size()) * state.iterations());
    state.counters["cachedPieces"] = static_cast<double>(tokenizer.cachedPieceCount());
}
BENCHMARK(BM_LFM3TokenizerWarm)->Unit(benchmark::kMillisecond);

// The 9.6 million samples are made once, so the loop times the split alone.
void BM_LFM3SplitLongAudio10min(benchmark::State& state) {
    const auto samples = audio(600);
    for (auto _ : state) {
        auto slices = aurelon::LFM3AudioConfig::splitLongAudio(samples, 30, 40, 5, 16000);
        benchmark::DoNotOptimize(slices.data());
    }
}
BENCHMARK(BM_LFM3SplitLongAudio10min)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
