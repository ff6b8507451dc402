// On-device clean-up of a 30-word piece with a tiny llama-architecture model written here: the
// model's next-token table spells the piece back with capitals and a full stop, so each clean-up
// tokenises the prompt, decodes it as one batch, then samples and decodes 31 tokens one by one and
// runs the acceptance test, as a dictation does. Reports milliseconds per piece, with the library's
// default thread count and with one thread.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "testing/TemporaryDirectory.h"
#include "testing/llama/TinyLlama.h"
#include "voxtil/cleanup/LlamaLocalCleaner.h"

namespace {

const std::vector<std::string> words = {
    "please", "send",   "the",     "quarterly", "report", "to",   "Anna",  "before", "Friday",  "and",
    "ask",    "her",    "whether", "marketing", "agreed", "with", "our",   "budget", "numbers", "for",
    "next",   "spring", "because", "finance",   "wants",  "a",    "final", "answer", "very",    "soon"};

std::filesystem::path writeModel(const testing::TemporaryDirectory& folder) {
    const std::string start = "\u2581";
    testing::TinyLlama::Spec spec;
    spec.words = {"text"};
    std::vector<std::string> pieces;
    for (std::size_t i = 0; i < words.size(); ++i) {
        std::string word = words[i];
        if (i == 0) word[0] = static_cast<char>(word[0] - 'a' + 'A');
        spec.words.push_back(word);
        pieces.push_back(start + word);
    }
    spec.successors.push_back({":", pieces.front()});
    for (std::size_t i = 0; i + 1 < pieces.size(); ++i) spec.successors.push_back({pieces[i], pieces[i + 1]});
    spec.successors.push_back({pieces.back(), "."});
    spec.successors.push_back({".", "</s>"});
    const auto path = folder / "tiny.gguf";
    testing::TinyLlama::write(path, spec);
    return path;
}

std::string piece() {
    std::string text;
    for (const auto& word : words) text += (text.empty() ? "" : " ") + word;
    return text;
}

void BM_LocalCleanup30Words(benchmark::State& state) {
    testing::TemporaryDirectory folder("voxtil-bench");
    voxtil::LlamaLocalCleaner cleaner(platform::dispatch::SystemClock::shared(),
                                      static_cast<int>(state.range(0)));
    if (!cleaner.load(writeModel(folder))) {
        state.SkipWithError("the tiny model did not load");
        return;
    }
    const std::string input = piece();
    if (!cleaner.clean(input, {})) {
        state.SkipWithError("the tiny model's answer was not accepted");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(cleaner.clean(input, {}));
    state.counters["threads"] = static_cast<double>(
        state.range(0) > 0 ? state.range(0) : voxtil::LlamaLocalCleaner::defaultThreads());
    cleaner.unload();
}
BENCHMARK(BM_LocalCleanup30Words)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
