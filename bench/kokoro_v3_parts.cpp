// The CPU parts of the Kokoro version-3 runtime, on one core (OPENBLAS_NUM_THREADS=1):
//  - the harmonic source, waveform and spectrum of T acoustic frames (2T F0 values): under 5 ms at
//    T = 240 and under 40 ms at T = 2000;
//  - the alignment expansion at F = 2000 frames, Cd 640, Ct 512: under 3 ms;
//  - readFloats of 1 M half-precision values: under 0.5 ms;
//  - chunking 10,000 characters of phonemes into sentences: under 2 ms;
// and the memory of the waveform at 4,000 F0 values: resident memory after 100 calls within 1 MB of
// that after one (rss_growth_kb).
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "aurelon/tts/kokoro/pipeline/KokoroAneArrays.h"
#include "aurelon/tts/kokoro/v3/KokoroAneSentenceChunker.h"
#include "aurelon/tts/kokoro/v3/KokoroAneV3Alignment.h"
#include "aurelon/tts/kokoro/v3/KokoroAneV3Arrays.h"
#include "aurelon/tts/kokoro/v3/KokoroAneV3NativeSource.h"
#include "platform/coreml/MLMultiArray.h"
#include "platform/foundation/Unicode.h"

namespace {

using namespace aurelon;

KokoroAneV3NativeSource source() {
    KokoroAneV3NativeSource::Parameters parameters;
    for (int h = 1; h <= 9; ++h) parameters.linearWeights.push_back(0.1f * static_cast<float>(h));
    parameters.linearBias = -0.05f;
    for (int b = 0; b < 11; ++b)
        for (int n = 0; n < 20; ++n) {
            const double window = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * n / 20),
                         angle = 2 * std::numbers::pi * b * n / 20;
            parameters.realBasis.push_back(static_cast<float>(window * std::cos(angle)));
            parameters.imagBasis.push_back(static_cast<float>(-window * std::sin(angle)));
        }
    return KokoroAneV3NativeSource(parameters);
}

// A speaking pitch curve with unvoiced stretches, two F0 values per acoustic frame.
std::vector<float> pitchCurve(std::size_t frames) {
    std::vector<float> f0(2 * frames);
    for (std::size_t j = 0; j < f0.size(); ++j)
        f0[j] =
            j % 37 < 5 ? 0.0f : 140.0f + 40.0f * static_cast<float>(std::sin(static_cast<double>(j) * 0.05));
    return f0;
}

void BM_KokoroV3HarmonicSource(benchmark::State& state) {
    const auto s = source();
    const auto f0 = pitchCurve(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(s.spectrum(s.waveform(f0)));
    state.counters["limit_ms"] = state.range(0) == 240 ? 5 : 40;
}
BENCHMARK(BM_KokoroV3HarmonicSource)->Arg(240)->Arg(2000)->Unit(benchmark::kMillisecond);

void BM_KokoroV3Expand(benchmark::State& state) {
    const std::int64_t tokens = 200, cd = 640, ct = 512;
    const std::vector<std::int32_t> durations(tokens, 10);  // 2,000 frames
    const std::vector<std::int64_t> dShape{1, tokens, cd}, tShape{1, ct, tokens};
    const auto d = KokoroAneV3Arrays::float16Array(dShape, std::vector<float>(tokens * cd, 0.5f));
    const auto tEn = KokoroAneV3Arrays::float16Array(tShape, std::vector<float>(tokens * ct, 0.25f));
    for (auto _ : state) benchmark::DoNotOptimize(KokoroAneV3Alignment::expand(*d, *tEn, durations));
    state.counters["limit_ms"] = 3;
}
BENCHMARK(BM_KokoroV3Expand)->Unit(benchmark::kMillisecond);

void BM_KokoroV3ReadFloats(benchmark::State& state) {
    const std::vector<std::int64_t> shape{1, 1000, 1000};
    const auto half = KokoroAneV3Arrays::float16Array(shape, std::vector<float>(1000000, 0.75f));
    for (auto _ : state) benchmark::DoNotOptimize(KokoroAneV3Arrays::readFloats(*half));
    state.counters["limit_ms"] = 0.5;
}
BENCHMARK(BM_KokoroV3ReadFloats)->Unit(benchmark::kMillisecond);

void BM_KokoroV3SentenceChunks(benchmark::State& state) {
    std::string text;
    while (text.size() < 12000)
        text += "h\u0259l\u02C8o\u028A w\u025Dld, \u00F0\u026As \u026Az \u0259 t\u025Bst! ";
    auto characters = platform::foundation::unicode::graphemes(text);
    characters.resize(10000);
    for (auto _ : state)
        benchmark::DoNotOptimize(KokoroAneSentenceChunker::chunkRanges(
            characters, KokoroAneChunkPolicy::firstSentenceThenPacked, 246, 510));
    state.counters["limit_ms"] = 2;
}
BENCHMARK(BM_KokoroV3SentenceChunks)->Unit(benchmark::kMillisecond);

long residentKilobytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

void BM_KokoroV3WaveformMemory(benchmark::State& state) {
    const auto s = source();
    const auto f0 = pitchCurve(2000);
    long afterOne = 0, afterHundred = 0;
    for (auto _ : state) {
        for (int call = 1; call <= 100; ++call) {
            benchmark::DoNotOptimize(s.waveform(f0));
            if (call == 1) afterOne = residentKilobytes();
        }
        afterHundred = residentKilobytes();
    }
    state.counters["rss_growth_kb"] = static_cast<double>(afterHundred - afterOne);
    state.counters["limit_kb"] = 1024;
}
BENCHMARK(BM_KokoroV3WaveformMemory)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
