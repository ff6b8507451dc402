// Cadrel speech cost over a scripted micro set whose decoders do about 1 GFLOP per second of audio
// (192 latent channels, residual feed-forward layers of 640 over each frame): the real-time factor of
// a 2,048-frame chunk, and the host work of such a chunk outside the two predictions (393,216
// Gaussians, the prior expansion, trim, fades, clamp and the input and output copies), which is to stay
// under 10 ms and under 5% of the chunk: the real-time factor's passes report their time outside the
// predictions. Its chunks take consecutive seeds and name the next, as a text's chunks do, so each
// finds its noise drawn while the chunk before was decoded; the host-work benchmark draws all of it
// itself.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "aurelon/shared/AppLogger.h"
#include "aurelon/tts/cadrel/CadrelModelStore.h"
#include "aurelon/tts/cadrel/CadrelSynthesizer.h"
#include "bench/HostShare.h"
#include "testing/TemporaryDirectory.h"
#include "testing/cadrel/CadrelModelSet.h"

namespace {

namespace tc = testing::cadrel;
using namespace aurelon;

constexpr int kChannels = 192;
constexpr int kFrames = 2048;

struct Bench {
    testing::TemporaryDirectory root{"cadrel-bench"};
    std::shared_ptr<CadrelModelStore> store;

    Bench() {
        AppLogger::setMinimumLevel(AppLogger::Level::warning);
        // Only the bucket the chunk uses pays the cost, so the set stays small on disk.
        const auto folder = root.path() / "cadrel-coreml" / "micro";
        tc::writeRepository(folder, {.channels = kChannels});
        tc::writeBundle(folder, "synthesizer_f2048.mlmodelc", {.channels = kChannels, .decoderCost = 640});
        store = std::make_shared<CadrelModelStore>(CadrelVariant::micro, root.path(),
                                                   platform::coreml::MLComputeUnits::cpuOnly);
        store->loadIfNeeded();
    }
    static Bench& shared() {
        static Bench bench;
        return bench;
    }
};

// 512 tokens of 4 frames (id 3): the 2,048 frames of the largest bucket.
std::vector<std::int32_t> chunkTokens() {
    return std::vector<std::int32_t>(512, 3);
}

void BM_CadrelChunkRealTimeFactor(benchmark::State& state) {
    const CadrelSynthesizer synthesizer(Bench::shared().store, CadrelVariant::micro);
    const auto tokens = chunkTokens();
    synthesizer.synthesize(tokens, 0.667f, 1.0f, 1);  // the bucket loads outside the timing
    double audioSeconds = 0;
    hostshare::Split split;
    std::uint64_t seed = 1;
    for (auto _ : state) {
        const auto audio = split.pass([&] {
            ++seed;
            return synthesizer.synthesize(tokens, 0.667f, 1.0f, seed, seed + 1);
        });
        audioSeconds += static_cast<double>(audio.size()) / 24000.0;
    }
    state.counters["rtf"] =
        benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // The chunk's time outside its two predictions: "hostMs" under 10, "hostShare" under 0.05.
    split.report(state);
}
BENCHMARK(BM_CadrelChunkRealTimeFactor)->Unit(benchmark::kMillisecond)->UseRealTime();

// The host side of a full 2,048-frame chunk: durations, the latent with its 393,216 Gaussians, the
// copies of the decoder's output and the finish.
void BM_CadrelChunkHostWork(benchmark::State& state) {
    std::vector<float> mean(kChannels * 512), logDeviation(kChannels * 512), logw(512);
    for (std::size_t k = 0; k < mean.size(); ++k) {
        mean[k] = 0.01f * static_cast<float>(k % 97);
        logDeviation[k] = -0.5f + 0.001f * static_cast<float>(k % 13);
    }
    for (std::size_t j = 0; j < logw.size(); ++j) logw[j] = std::log(3.5f);  // 4 frames each
    std::vector<float> noise(static_cast<std::size_t>(kFrames) * kChannels);
    std::vector<float> zp(static_cast<std::size_t>(kFrames) * kChannels);
    std::vector<float> decoded(static_cast<std::size_t>(kFrames) * 256, 0.25f);
    for (auto _ : state) {
        const auto durations = CadrelSynthesizer::roundedDurations(logw, 512, 1.0f);
        CadrelSynthesizer::sampleLatent(mean, logDeviation, durations, kChannels, kFrames, 0.667f, 1, noise,
                                        zp);
        const std::vector<float> audio = CadrelSynthesizer::finishedAudio(decoded, kFrames);
        benchmark::DoNotOptimize(zp.data());
        benchmark::DoNotOptimize(audio.data());
    }
    // Seconds of audio per second of host work: 20 or more keeps it under 5% of the chunk.
    state.counters["audioPerHostSecond"] = benchmark::Counter(
        static_cast<double>(kFrames) * 256 / 24000.0 * static_cast<double>(state.iterations()),
        benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CadrelChunkHostWork)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
