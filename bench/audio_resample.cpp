// 16 kHz resampling of a 60 s, 48 kHz WAV file (and of a 44.1 kHz one, whose ratio is not whole), read
// and converted block by block, for each resampler quality; reported as a real-time factor (seconds of
// audio per second of work).
#include <benchmark/benchmark.h>

#include <filesystem>

#include "aurelon/shared/AudioConverter.h"
#include "testing/TemporaryDirectory.h"
#include "testing/audio/Tone.h"
#include "testing/audio/WavBuilder.h"

namespace {

constexpr double kSeconds = 60.0;

std::filesystem::path sourceFile(int rate) {
    static testing::TemporaryDirectory dir("voxtil-bench-resample");
    const auto path = dir / ("speech" + std::to_string(rate) + ".wav");
    if (!std::filesystem::exists(path)) {
        const auto audio = testing::mix(testing::makeTone(440, rate, kSeconds, 0.4f),
                                        testing::makeNoise(static_cast<size_t>(rate * kSeconds), 1, 0.05f));
        testing::writeWav16(path, audio, rate);
    }
    return path;
}

void BM_ResampleFile(benchmark::State& state) {
    const auto quality = static_cast<aurelon::AudioConverter::ResamplerQuality>(state.range(0));
    aurelon::AudioConverter converter(16000.0, quality);
    const auto path = sourceFile(static_cast<int>(state.range(1)));
    for (auto _ : state) {
        auto samples = converter.resampleAudioFile(path);
        benchmark::DoNotOptimize(samples.data());
    }
    state.counters["realTimeFactor"] =
        benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ResampleFile)
    ->ArgNames({"fast0_balanced1_best2", "sourceRate"})
    ->ArgsProduct({{0, 1, 2}, {48000, 44100}})
    ->Unit(benchmark::kMillisecond);

// The plain baseline: reading the same file without any conversion.
void BM_ReadFileOnly(benchmark::State& state) {
    const auto path = sourceFile(48000);
    for (auto _ : state) {
        auto file = platform::avfoundation::AVAudioFile::forReading(path);
        auto buffer = platform::avfoundation::AVAudioPCMBuffer::make(file->processingFormat(), 48000);
        do {
            file->read(*buffer);
        } while (buffer->frameLength() > 0);
    }
    state.counters["realTimeFactor"] =
        benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadFileOnly)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
