// The written-to-spoken grammar path (vori_tn_fst), per language: sentences per second per core over
// a mixed corpus of 10,000 written sentences (numbers, amounts, dates, times, measures, plain text),
// the first call's cost of decoding the language's grammars, and the size of those grammars,
// gzipped as embedded and decoded. Then long texts: 100 KB and 1 MB of the mixed corpus and of each
// shape that has nowhere natural to cut (only full stops, only digits, a script without spaces or
// full stops, one huge word), with the time per byte against the mixed text of the same length, the
// growth of the time from 100 KB to 1 MB, and the peak memory of the call.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "vori.h"
#include "vori/engine/GrammarLoader.h"
#include "vori/engine/GrammarSet.h"
#include "vori/grammars/EmbeddedGrammars.h"

namespace {

constexpr int kSentences = 10'000;

// Sentence templates per language; {n} is a number, {d} a day, {m} a month, {y} a year, {h} an
// hour and {i} minutes.
const std::vector<std::string>& templates(const std::string& language) {
    static const std::vector<std::string> en = {"I paid ${n}.50 for the tickets on {m}/{d}/{y}.",
                                                "The meeting starts at {h}:{i} am on January {d}, {y}.",
                                                "We ran {n} km in {i} min and drank 2.5 l of water.",
                                                "Send the {n} files to john.smith@example.com today.",
                                                "It was the 21st time she called 555.123.4567 this year.",
                                                "Prices rose {n}% in the 1990s.",
                                                "Dr. Smith lives at No. {n}, near St. Louis.",
                                                "This sentence has only plain words in it."};
    static const std::vector<std::string> de = {
        "Am {d}. Mai {y} um {h}:{i} kostete es {n},50 €.",
        "Ich habe {n} Äpfel und 1.234 Birnen gekauft.",
        "Er lief {n} km in 1 h und wog 2,5 kg.",
        "Die Temperatur betrug {n} °C, also 50 % mehr.",
        "Rufen Sie +49 30 1234567 an oder schreiben Sie an info@beispiel.de.",
        "Der Bericht vom {d}.0{m}.{y} nennt 1,5 Mio. Euro.",
        "Das ist ein ganz normaler Satz ohne Zahlen."};
    static const std::vector<std::string> es = {"El {d} de mayo de {y} a las {h}:{i} pagué {n},50 €.",
                                                "Había {n} personas y 200 casas.",
                                                "Corrió {n} km en 1 h a 20 °C.",
                                                "Llegó el 1.º y la 3.ª fue tarde.",
                                                "El Sr. García llamó al +34 912 345 678.",
                                                "Esta frase no tiene ningún número."};
    static const std::vector<std::string> fr = {"Le {d} mai {y} à {h}h{i}, j'ai payé {n},50 €.",
                                                "Il y a {n} personnes et 1 234 livres.",
                                                "Il a couru {n} km en 1 h à 20 °C.",
                                                "Louis XIV et François Ier, au XXIe siècle.",
                                                "Appelez le 01 23 45 67 89.",
                                                "Cette phrase ne contient aucun nombre."};
    static const std::vector<std::string> hi = {
        "मैंने {d}/0{m}/{y} को ₹{n} दिए।", "कुल 1,23,45,678 लोग और {n} किताबें थीं।",
        "उसने {n} km दौड़ा और 2.5 kg वजन उठाया।", "मीटिंग {h}:{i} बजे है।", "यह एक साधारण वाक्य है।"};
    static const std::vector<std::string> it = {
        "Il {d} maggio {y} alle {h}:{i} ho pagato {n},50 €.", "Ci sono {n} persone e 1.234 libri.",
        "Ha corso {n} km in 1 h a 20 °C.", "Luigi XIV e il capitolo IV.", "Questa frase non ha numeri."};
    static const std::vector<std::string> ja = {
        "{y}年{m}月{d}日の{h}:{i}に{n}円を払いました。", "人口は12345678人で、{n}人が来ました。",
        "¥{n}と$5、それに50%と5km。", "電話は03-1234-5678です。", "これは普通の文章です。"};
    static const std::vector<std::string> zh = {"{y}年{m}月{d}日{h}:{i}我付了¥{n}.50。",
                                                "人口是12345678人，来了{n}人。", "价格上涨了50%，走了{n}km。",
                                                "电话138 1234 5678。", "这是一个普通的句子。"};
    if (language == "de") return de;
    if (language == "es") return es;
    if (language == "fr") return fr;
    if (language == "hi") return hi;
    if (language == "it") return it;
    if (language == "ja") return ja;
    if (language == "zh") return zh;
    return en;
}

std::string fill(std::string text, std::mt19937& random) {
    const auto pick = [&](int low, int high) {
        return std::to_string(std::uniform_int_distribution<int>(low, high)(random));
    };
    const std::pair<const char*, std::string> slots[] = {{"{n}", pick(2, 9999)}, {"{d}", pick(1, 28)},
                                                         {"{m}", pick(1, 9)},    {"{y}", pick(1950, 2030)},
                                                         {"{h}", pick(0, 23)},   {"{i}", pick(10, 59)}};
    for (const auto& [slot, value] : slots) {
        for (std::size_t at = text.find(slot); at != std::string::npos; at = text.find(slot)) {
            text.replace(at, std::string(slot).size(), value);
        }
    }
    return text;
}

std::vector<std::string> corpus(const std::string& language) {
    std::mt19937 random(11);
    const auto& forms = templates(language);
    std::vector<std::string> out;
    out.reserve(kSentences);
    for (int i = 0; i < kSentences; ++i)
        out.push_back(fill(forms[static_cast<std::size_t>(i) % forms.size()], random));
    return out;
}

void BM_GrammarSentences(benchmark::State& state, const char* language) {
    const std::vector<std::string> sentences = corpus(language);
    vori_free_string(vori_tn_fst("1", language));  // the grammars are decoded before timing
    std::size_t next = 0;
    for (auto _ : state) {
        char* spoken = vori_tn_fst(sentences[next].c_str(), language);
        benchmark::DoNotOptimize(spoken);
        vori_free_string(spoken);
        next = (next + 1) % sentences.size();
    }
    state.SetItemsProcessed(state.iterations());
}

// A library of its own per run, so that every run decodes the grammars as a first call does.
void BM_GrammarFirstCall(benchmark::State& state, const char* language) {
    std::size_t packed = 0;
    std::size_t decoded = 0;
    for (const auto& grammar : vori::grammars::embedded_grammars()) {
        if (std::string(grammar.language) != language) continue;
        packed += grammar.size;
        decoded += vori::fst::inflate_gzip(grammar.data, grammar.size).size();
    }
    for (auto _ : state) {
        vori::fst::GrammarLibrary library(
            [](std::string_view lang, vori::fst::GrammarRole role) -> std::optional<vori::fst::GrammarBlob> {
                const char* name = role == vori::fst::GrammarRole::classify    ? "classify"
                                   : role == vori::fst::GrammarRole::verbalize ? "verbalize"
                                                                               : "postprocess";
                for (const auto& grammar : vori::grammars::embedded_grammars()) {
                    if (lang == grammar.language && std::string(grammar.role) == name) {
                        return vori::fst::GrammarBlob{grammar.data, grammar.size};
                    }
                }
                return std::nullopt;
            });
        benchmark::DoNotOptimize(library.normalize_lang("1", language));
    }
    state.counters["gzipped_bytes"] = static_cast<double>(packed);
    state.counters["decoded_bytes"] = static_cast<double>(decoded);
}

// Peak resident memory of the process in kB, after `reset` has cleared it to the current use.
long peak_resident_kb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

void reset_peak_resident() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// A long text of the mixed corpus, sentences joined by spaces with a paragraph break now and then:
// the time and the peak memory of one call grow with the length (time) or not at all (memory),
// since a long text is read piece by piece.
void BM_GrammarLongText(benchmark::State& state, const char* language) {
    const std::vector<std::string> sentences = corpus(language);
    const auto bytes = static_cast<std::size_t>(state.range(0));
    const bool spaced = std::string(language) != "ja" && std::string(language) != "zh";
    std::string text;
    for (std::size_t i = 0; text.size() < bytes; ++i) {
        if (i > 0 && spaced) text += i % 20 == 0 ? "\n\n" : " ";
        text += sentences[i % sentences.size()];
    }
    vori_free_string(vori_tn_fst("1", language));
    long peak = 0;
    for (auto _ : state) {
        reset_peak_resident();
        const long before = peak_resident_kb();
        char* spoken = vori_tn_fst(text.c_str(), language);
        benchmark::DoNotOptimize(spoken);
        vori_free_string(spoken);
        peak = std::max(peak, peak_resident_kb() - before);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["peak_growth_MB"] = static_cast<double>(peak) / 1024.0;
}

// A long text of one shape, `bytes` long (cut back to whole characters).
std::string shaped_text(const char* language, const std::string& shape, std::size_t bytes) {
    const bool spaced = std::string(language) != "ja" && std::string(language) != "zh";
    std::string unit;
    if (shape == "dots") unit = ".";
    if (shape == "digits") unit = "1234567890";
    if (shape == "word") unit = "abcdefghij";
    if (shape == "cjk") unit = std::string(language) == "zh" ? "这是一个普通的句子" : "これは普通の文章です";
    std::string text;
    if (unit.empty()) {
        const std::vector<std::string> sentences = corpus(language);
        for (std::size_t i = 0; text.size() < bytes; ++i) {
            if (i > 0 && spaced) text += i % 20 == 0 ? "\n\n" : " ";
            text += sentences[i % sentences.size()];
        }
    } else {
        while (text.size() < bytes) text += unit;
    }
    text.resize(bytes);
    while (!text.empty() && (static_cast<unsigned char>(text.back()) & 0xC0) == 0x80) text.pop_back();
    if (!text.empty() && static_cast<unsigned char>(text.back()) >= 0xC0) text.pop_back();
    return text;
}

// Seconds per byte of each (language, shape, size) run so far, for the ratios of later runs.
std::map<std::pair<std::string, std::string>, double>& seconds_per_byte() {
    static std::map<std::pair<std::string, std::string>, double> runs;
    return runs;
}

// One long text of a shape through vori_tn_fst, three times. Counters, from the quickest run: ns per
// byte; per_byte_vs_mixed, the time
// per byte against the mixed text of the same length and language (run first); growth_1MB_over_100KB,
// the time of 1 MB over that of 100 KB of the same shape; peak_growth_MB, the resident memory the call
// added at its peak.
void BM_GrammarShape(benchmark::State& state, const char* language, const char* shape) {
    const auto bytes = static_cast<std::size_t>(state.range(0));
    const std::string text = shaped_text(language, shape, bytes);
    vori_free_string(vori_tn_fst("1", language));
    long peak = 0;
    // The least time of the runs: the first run of a size also pays for touching fresh memory.
    double seconds = 0;
    for (auto _ : state) {
        reset_peak_resident();
        const long before = peak_resident_kb();
        const auto started = std::chrono::steady_clock::now();
        char* spoken = vori_tn_fst(text.c_str(), language);
        benchmark::DoNotOptimize(spoken);
        const double spent =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        seconds = seconds == 0 ? spent : std::min(seconds, spent);
        vori_free_string(spoken);
        peak = std::max(peak, peak_resident_kb() - before);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["peak_growth_MB"] = static_cast<double>(peak) / 1024.0;
    state.counters["ns_per_byte"] = seconds * 1e9 / static_cast<double>(text.size());
    const double per_byte = seconds / static_cast<double>(text.size());
    auto& runs = seconds_per_byte();
    const std::string size = bytes >= (1u << 20) ? "1MB" : "100KB";
    runs[{language, std::string(shape) + size}] = per_byte;
    if (const auto mixed = runs.find({language, "mixed" + size}); mixed != runs.end()) {
        state.counters["per_byte_vs_mixed"] = per_byte / mixed->second;
    }
    if (size == "1MB") {
        if (const auto small = runs.find({language, std::string(shape) + "100KB"}); small != runs.end()) {
            state.counters["growth_1MB_over_100KB"] =
                per_byte * static_cast<double>(text.size()) / (small->second * 100.0 * 1024.0);
        }
    }
}

#define VORI_SHAPE_BENCH(lang, shape)                                 \
    BENCHMARK_CAPTURE(BM_GrammarShape, lang##_##shape, #lang, #shape) \
        ->Arg(100 << 10)                                              \
        ->Arg(1 << 20)                                                \
        ->Unit(benchmark::kMillisecond)                               \
        ->Iterations(3)
#define VORI_SHAPES_BENCH(lang)     \
    VORI_SHAPE_BENCH(lang, mixed);  \
    VORI_SHAPE_BENCH(lang, dots);   \
    VORI_SHAPE_BENCH(lang, digits); \
    VORI_SHAPE_BENCH(lang, cjk);    \
    VORI_SHAPE_BENCH(lang, word)

#define VORI_GRAMMAR_BENCH(lang)                                                        \
    BENCHMARK_CAPTURE(BM_GrammarSentences, lang, #lang)->Unit(benchmark::kMicrosecond); \
    BENCHMARK_CAPTURE(BM_GrammarFirstCall, lang, #lang)->Unit(benchmark::kMillisecond)->Iterations(3)

VORI_GRAMMAR_BENCH(en);
VORI_GRAMMAR_BENCH(de);
VORI_GRAMMAR_BENCH(es);
VORI_GRAMMAR_BENCH(fr);
VORI_GRAMMAR_BENCH(hi);
VORI_GRAMMAR_BENCH(it);
VORI_GRAMMAR_BENCH(ja);
VORI_GRAMMAR_BENCH(zh);

BENCHMARK_CAPTURE(BM_GrammarLongText, en, "en")
    ->Arg(64 << 10)
    ->Arg(256 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);
BENCHMARK_CAPTURE(BM_GrammarLongText, de, "de")->Arg(1 << 20)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_CAPTURE(BM_GrammarLongText, ja, "ja")->Arg(1 << 20)->Unit(benchmark::kMillisecond)->Iterations(1);

VORI_SHAPES_BENCH(en);
VORI_SHAPES_BENCH(de);
VORI_SHAPES_BENCH(es);
VORI_SHAPES_BENCH(fr);
VORI_SHAPES_BENCH(hi);
VORI_SHAPES_BENCH(it);
VORI_SHAPES_BENCH(ja);
VORI_SHAPES_BENCH(zh);

}  // namespace

BENCHMARK_MAIN();
