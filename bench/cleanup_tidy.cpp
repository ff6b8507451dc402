// The rule-based tidy over 1,000 dictation pieces of about 30 words: one tidy built per dictation
// from a dictionary of terms and replacements, then clean() and fit() for every piece, as the
// finish of a dictation does. Reports milliseconds per piece; the baseline is the same pieces
// through a plain trim and space collapse, the least any tidy must do.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "voxtil/cleanup/RuleTidy.h"

namespace {

std::vector<std::string> pieces() {
    const std::vector<std::string> sentences = {
        "so  and, then we should move the graphql review to thursday because the devops team is busy.",
        "um i think that, the kubernetes cluster needs more memory e.g. for the build jobs , right?",
        "please send the jay son file to anna before the meeting. it costs 3 dollars. next week maybe",
        "the plan is fine but, we could also ask mcallister about version 2.5 of the api gateway!",
    };
    std::vector<std::string> out;
    for (int i = 0; i < 1000; ++i) out.push_back(sentences[i % 4] + " " + sentences[(i + 1) % 4]);
    return out;
}

voxtil::UserDictionary dictionary() {
    voxtil::UserDictionary dictionary;
    for (const char* term : {"GraphQL", "DevOps", "Kubernetes", "McAllister", "Anna", "PostgreSQL"}) {
        dictionary.terms.push_back({term, {}});
    }
    dictionary.replacements = {{"jay son", "JSON"}, {"api gateway", "API Gateway"}};
    return dictionary;
}

// Wall milliseconds per piece over all iterations.
void setPerPiece(benchmark::State& state, std::size_t count, std::chrono::steady_clock::duration spent) {
    const double ms = std::chrono::duration<double, std::milli>(spent).count();
    state.counters["ms_per_piece"] = ms / static_cast<double>(state.iterations() * count);
}

void BM_RuleTidy1000Pieces(benchmark::State& state) {
    const auto texts = pieces();
    voxtil::FieldContext context;
    context.textBefore = "Notes:";
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const voxtil::RuleTidy tidy(dictionary(), {"DevOps", "iPhone"});
        for (const auto& text : texts) benchmark::DoNotOptimize(tidy.fit(tidy.clean(text), context));
    }
    setPerPiece(state, texts.size(), std::chrono::steady_clock::now() - start);
}
BENCHMARK(BM_RuleTidy1000Pieces)->Unit(benchmark::kMillisecond);

void BM_TrimAndCollapseBaseline(benchmark::State& state) {
    const auto texts = pieces();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        for (const auto& text : texts) {
            std::string out;
            out.reserve(text.size());
            for (char c : text) {
                if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
                out += c;
            }
            while (!out.empty() && out.back() == ' ') out.pop_back();
            benchmark::DoNotOptimize(out);
        }
    }
    setPerPiece(state, texts.size(), std::chrono::steady_clock::now() - start);
}
BENCHMARK(BM_TrimAndCollapseBaseline)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
