// Log-mel features of 15 s of 16 kHz audio on one core, reported as a real-time factor (seconds of
// audio per second of work). The front end must stay above 500x real time.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "aurelon/shared/AudioMelSpectrogram.h"
#include "platform/accelerate/Blas.h"
#include "platform/accelerate/RealFFT.h"
#include "testing/audio/Tone.h"

namespace {

constexpr double kSeconds = 15.0;

// The noise and tone are mixed once, on the first call, and later calls copy the stored 240,000
// samples, so the three benchmarks work on identical input.
std::vector<float> audio() {
    static const std::vector<float> samples =
        testing::mix(testing::makeNoise(static_cast<size_t>(16000 * kSeconds), 3, 0.1f),
                     testing::makeTone(440, 16000, kSeconds, 0.3f));
    return samples;
}

// Call it after the timing loop, when the iteration count is final. The rate divides the audio
// seconds by the measured time: 100 iterations in 2 s give 15 * 100 / 2 = 750.
void report(benchmark::State& state) {
    state.counters["realTimeFactor"] =
        benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_MelBandMajor(benchmark::State& state) {
    // Built before the loop, so its construction is not timed.
    aurelon::AudioMelSpectrogram mel;
    const auto samples = audio();
    for (auto _ : state) {
        auto result = mel.computeFlat(samples, 0.0f);
        benchmark::DoNotOptimize(result.mel.data());
    }
    report(state);
}
BENCHMARK(BM_MelBandMajor)->Unit(benchmark::kMillisecond);

void BM_MelFrameMajor(benchmark::State& state) {
    aurelon::AudioMelSpectrogram mel;
    const auto samples = audio();
    for (auto _ : state) {
        auto result = mel.computeFlatTransposed(samples, 0.0f);
        benchmark::DoNotOptimize(result.mel.data());
    }
    report(state);
}
BENCHMARK(BM_MelFrameMajor)->Unit(benchmark::kMillisecond);

// The plain baseline: the same chain with the filterbank as a per-frame loop over every weight.
void BM_MelPlainFilterbankBaseline(benchmark::State& state) {
    const auto samples = audio();
    // Window, filterbank and FFT are set up once outside the timing; the padded signal and the
    // output are allocated anew in each pass and do count.
    const auto window = aurelon::AudioMelSpectrogram::createHannWindow(400, false);
    const auto filterbank = aurelon::AudioMelSpectrogram::createMelFilterbank(512, 128, 16000, 0, 8000);
    auto fft = platform::accelerate::RealFFT::make(512);
    std::vector<float> frame(512), power(257);
    for (auto _ : state) {
        std::vector<float> padded(samples.size() + 512, 0.0f);
        // The first sample has no predecessor to subtract, so it is copied as it is and the loop
        // starts at 1.
        padded[256] = samples[0];
        for (size_t k = 1; k < samples.size(); ++k) padded[256 + k] = samples[k] - 0.97f * samples[k - 1];
        // For 240,000 samples: 240,112 / 160 rounds down to 1,500, plus 1 gives 1,501 frames.
        const size_t frames = (samples.size() + 512 - 400) / 160 + 1;
        std::vector<float> mel(frames * 128);
        for (size_t i = 0; i < frames; ++i) {
            std::fill(frame.begin(), frame.end(), 0.0f);
            // The 400-sample window sits centred in the 512-point frame, (512 - 400) / 2 = 56
            // zeros on each side. The bound on padded stops a last frame that would run past the
            // end; at 15 s that frame ends at index 240,455 of 240,512.
            for (size_t k = 0; k < 400 && i * 160 + 56 + k < padded.size(); ++k) {
                frame[56 + k] = padded[i * 160 + 56 + k] * window[k];
            }
            fft->powerSpectrum(frame.data(), power.data());
            for (size_t b = 0; b < 128; ++b) {
                float e = 0;
                for (size_t j = 0; j < 257; ++j) e += filterbank[b][j] * power[j];
                // The small offset keeps the logarithm finite when a band has no energy.
                mel[i * 128 + b] = std::log(e + 5.9604645e-8f);
            }
        }
        benchmark::DoNotOptimize(mel.data());
    }
    report(state);
}
BENCHMARK(BM_MelPlainFilterbankBaseline)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // Set before any benchmark runs, which is why main is written out here.
    platform::accelerate::setBlasThreadCount(1);  // one core
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
