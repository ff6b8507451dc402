// Cadrel speech cost over a scripted micro set whose decoders do about 1 GFLOP per second of audio
// (192 latent channels, residual feed-forward layers of 640 over each frame): the real-time factor of
// a 2,048-frame chunk, and the host work of such a chunk outside the two predictions (393,216
// Gaussians, the prior expansion, trim, fades, clamp and the input and output copies), which is to stay
// under 10 ms and under 5% of the chunk: the host's share is measured beside the predictions of the
// same pass.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "aurelon/shared/AppLogger.h"
#include "aurelon/tts/cadrel/CadrelConstants.h"
#include "aurelon/tts/cadrel/CadrelModelStore.h"
#include "aurelon/tts/cadrel/CadrelSynthesizer.h"
#include "bench/HostShare.h"
#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"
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
    for (auto _ : state) {
        const auto audio = synthesizer.synthesize(tokens, 0.667f, 1.0f, 1);
        audioSeconds += static_cast<double>(audio.size()) / 24000.0;
    }
    state.counters["rtf"] =
        benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CadrelChunkRealTimeFactor)->Unit(benchmark::kMillisecond)->UseRealTime();

// One 2,048-frame chunk the way the synthesizer runs it, step by step, the two predictions timed apart
// from the host work around them (the arrays, the prior's copies, durations, the latent and its
// Gaussians, the audio copy and its finish). "hostShare" is to stay under 0.05, "hostMs" under 10.
void BM_CadrelChunkHostShare(benchmark::State& state) {
    using platform::coreml::MLFeatureValue;
    using platform::coreml::MLMultiArray;
    using platform::coreml::MLMultiArrayDataType;
    using Provider = platform::coreml::MLDictionaryFeatureProvider;
    auto& store = *Bench::shared().store;
    const auto tokens = chunkTokens();
    const int C = CadrelConstants::interChannels(CadrelVariant::micro);
    const auto encoder = store.encoder();
    store.synthesizer(kFrames);  // the bucket loads outside the timing
    hostshare::Split split;
    std::uint64_t seed = 1;
    for (auto _ : state) {
        auto [tokenArray, maskArray] = split.host([&] {
            auto ids = MLMultiArray::create({1, 512}, MLMultiArrayDataType::int32);
            auto mask = MLMultiArray::create({1, 1, 512}, MLMultiArrayDataType::float32);
            std::copy(tokens.begin(), tokens.end(), ids->data<std::int32_t>());
            std::fill_n(mask->data<float>(), tokens.size(), 1.0f);
            return std::pair(ids, mask);
        });
        const auto encoded = split.predict([&] {
            return encoder->prediction(
                Provider({{"tokens", MLFeatureValue(tokenArray)}, {"x_mask", MLFeatureValue(maskArray)}}));
        });
        auto [total, zpArray, yMaskArray, decoder] = split.host([&] {
            const auto mean = CadrelSynthesizer::outputFloats(*encoded, "m_p");
            const auto logDeviation = CadrelSynthesizer::outputFloats(*encoded, "logs_p");
            const auto logw = CadrelSynthesizer::outputFloats(*encoded, "logw");
            const auto durations = CadrelSynthesizer::roundedDurations(logw, tokens.size(), 1.0f);
            std::int64_t frames = 0;
            for (const auto d : durations) frames += d;
            const auto [model, bucket] = store.synthesizer(frames);
            auto zp = MLMultiArray::create({1, C, bucket}, MLMultiArrayDataType::float32);
            auto yMask = MLMultiArray::create({1, 1, bucket}, MLMultiArrayDataType::float32);
            std::fill_n(yMask->data<float>(), frames, 1.0f);
            const std::size_t values = static_cast<std::size_t>(frames) * static_cast<std::size_t>(C);
            const auto noise = std::make_unique_for_overwrite<float[]>(values);
            CadrelSynthesizer::sampleLatent(mean, logDeviation, durations, C, bucket, 0.667f, seed++,
                                            std::span(noise.get(), values),
                                            std::span(zp->data<float>(), static_cast<std::size_t>(zp->count())));
            return std::tuple(frames, zp, yMask, model);
        });
        const auto decoded = split.predict([&] {
            return decoder->prediction(
                Provider({{"z_p", MLFeatureValue(zpArray)}, {"y_mask", MLFeatureValue(yMaskArray)}}));
        });
        split.host([&] {
            auto audio = CadrelSynthesizer::outputFloats(*decoded, "audio");
            CadrelSynthesizer::finishAudio(audio, total);
            benchmark::DoNotOptimize(audio.data());
        });
    }
    split.report(state, state.iterations());
}
BENCHMARK(BM_CadrelChunkHostShare)->Unit(benchmark::kMillisecond)->UseRealTime();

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
        std::vector<float> audio(decoded);
        CadrelSynthesizer::finishAudio(audio, kFrames);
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
