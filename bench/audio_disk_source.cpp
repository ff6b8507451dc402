// A two-hour recording read window by window through the disk-backed sample source: a 16 kHz WAV
// mapped in place, and a 22.05 kHz WAV converted into the temporary raw file first. Reports the
// peak growth of the process's anonymous memory (the budget is 64 MB) and the load time. The files
// take about 800 MB of disk while the benchmark runs.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

#include "aurelon/shared/AudioSourceFactory.h"
#include "testing/TemporaryDirectory.h"
#include "testing/audio/WavBuilder.h"
#include "bench/ResidentMemory.h"

namespace {

constexpr double kSeconds = 2 * 3600.0;

using residentmemory::anonymousBytes;
using residentmemory::PeakSampler;

// A 16-bit mono WAV of a tone, written in blocks so the writer itself stays small.
void writeLongWav(const std::filesystem::path& path, std::uint32_t rate, double seconds) {
    const auto frames = static_cast<std::uint64_t>(rate * seconds);
    testing::WavBuilder header;
    header.sampleRate = rate;
    header.declaredDataSize = static_cast<std::uint32_t>(frames * 2);
    std::ofstream out(path, std::ios::binary);
    out << header.build("");
    std::vector<std::int16_t> block(rate);
    for (std::uint64_t start = 0; start < frames; start += block.size()) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), frames - start));
        for (std::size_t i = 0; i < n; ++i) {
            block[i] = static_cast<std::int16_t>(
                8000 * std::sin(2 * std::numbers::pi * 440 * double(start + i) / rate));
        }
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n * 2));
    }
}

void readAllWindows(const aurelon::AudioSampleSource& source, benchmark::State& state) {
    constexpr std::int64_t kWindow = 240000;  // 15 s at 16 kHz
    std::vector<float> window(kWindow);
    double sum = 0;
    for (std::int64_t offset = 0; offset < source.sampleCount(); offset += kWindow) {
        source.copySamples(window.data(), offset, kWindow);
        sum += window[0];
    }
    benchmark::DoNotOptimize(sum);
    state.counters["samples"] = static_cast<double>(source.sampleCount());
}

void run(benchmark::State& state, std::uint32_t rate) {
    testing::TemporaryDirectory dir("voxtil-bench-disk");
    const auto path = dir / "long.wav";
    writeLongWav(path, rate, kSeconds);
    aurelon::AppLogger::setMinimumLevel(aurelon::AppLogger::Level::warning);
    std::int64_t growth = 0;
    double load = 0;
    for (auto _ : state) {
        const auto before = anonymousBytes();
        PeakSampler sampler;
        aurelon::AudioSourceFactory factory;
        auto [source, loadDuration] =
            factory.makeDiskBackedSource(path, 16000, aurelon::AudioConverter::ResamplerQuality::balanced);
        readAllWindows(source, state);
        source.cleanup();
        growth = std::max(growth, sampler.peak() - before);
        load = loadDuration;
    }
    state.counters["anonymousPeakGrowthMB"] = static_cast<double>(growth) / (1024.0 * 1024.0);
    state.counters["loadSeconds"] = load;
    state.counters["withinBudget64MB"] = growth < 64ll * 1024 * 1024 ? 1 : 0;
}

void BM_TwoHoursMappedInPlace(benchmark::State& state) {
    run(state, 16000);
}
BENCHMARK(BM_TwoHoursMappedInPlace)->Iterations(1)->Unit(benchmark::kSecond);

void BM_TwoHoursConverted(benchmark::State& state) {
    run(state, 22050);
}
BENCHMARK(BM_TwoHoursConverted)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
