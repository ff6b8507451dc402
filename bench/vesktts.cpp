// VeskTts synthesis cost, with a scripted flow-matching decoder of a real one's cost (eight layers of
// width 512 over the 1,024 frames): decoder steps per second, the real-time factor of a one-span and a
// three-span text, and the host work of one pass (prompt mel, start noise, the four state updates,
// condition fills, pause analysis, cross-fade, resampling of the continuation prompt), which should
// stay under 10 ms and under 5 % of a pass.
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "aurelon/shared/AudioConverter.h"
#include "aurelon/shared/PolyphaseResampler.h"
#include "aurelon/tts/styletts2/StyleTTS2NoiseSource.h"
#include "aurelon/tts/vesktts/VeskTtsContinuation.h"
#include "aurelon/tts/vesktts/VeskTtsManager.h"
#include "aurelon/tts/vesktts/VeskTtsMelExtractor.h"
#include "aurelon/tts/vesktts/VeskTtsModelStore.h"
#include "aurelon/tts/vesktts/VeskTtsSolver.h"
#include "aurelon/tts/vesktts/VeskTtsSynthesizer.h"
#include "bench/HostShare.h"
#include "platform/coreml/MLFeatureValue.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"
#include "testing/TemporaryDirectory.h"
#include "testing/audio/WavBuilder.h"
#include "testing/vesktts/VeskTtsModelSet.h"

namespace {

namespace fs = std::filesystem;
namespace tv = testing::vesktts;
using namespace aurelon;

std::vector<float> tone(std::size_t count, float amplitude) {
    std::vector<float> audio(count);
    for (std::size_t i = 0; i < count; ++i)
        audio[i] = amplitude * std::sin(2.0f * 3.14159265f * 220.0f * static_cast<float>(i) / 24000.0f);
    return audio;
}

struct Bench {
    testing::TemporaryDirectory root{"vesktts-bench"};
    std::unique_ptr<VeskTtsManager> manager;
    fs::path prompt;

    Bench() {
        tv::RepositoryOptions options;
        options.variants = {"gpu"};
        options.models.costWidth = 512;
        options.models.costLayers = 8;
        tv::writeRepository(VeskTtsResourceDownloader::repositoryFolder(root.path()), options);
        manager = std::make_unique<VeskTtsManager>(root.path(), "gpu", platform::coreml::MLComputeUnits::cpuOnly);
        manager->initialize();
        prompt = root.path() / "prompt.wav";
        testing::writeWav16(prompt, tone(51200, 0.3f), 24000);  // 200 frames
    }
    static Bench& shared() {
        static Bench bench;
        return bench;
    }
};

void BM_VeskTtsFlowStep(benchmark::State& state) {
    Bench& bench = Bench::shared();
    const auto decoder = bench.manager->store()->fmDecoder();
    using platform::coreml::MLFeatureValue;
    using platform::coreml::MLMultiArray;
    using platform::coreml::MLMultiArrayDataType;
    const auto f32 = [](std::vector<std::int64_t> shape, float value) {
        auto array = MLMultiArray::create(shape, MLMultiArrayDataType::float32);
        std::fill_n(array->data<float>(), array->count(), value);
        return MLFeatureValue(array);
    };
    const std::map<std::string, MLFeatureValue> inputs{
        {"t", f32({1}, 0.25f)},         {"x", f32({1, 1024, 100}, 0.5f)}, {"text_condition", f32({1, 1024, 100}, 1.0f)},
        {"speech_condition", f32({1, 1024, 100}, -1.0f)}, {"guidance_scale", f32({1}, 3.0f)},
        {"padding_mask", f32({1, 1024}, 0.0f)}};
    for (auto _ : state) benchmark::DoNotOptimize(VeskTtsSynthesizer::predict("FmDecoder step 0", *decoder, inputs));
    state.counters["steps_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VeskTtsFlowStep)->Unit(benchmark::kMillisecond)->UseRealTime();

// 30 text tokens (one span, 300 frames) or 103 (three spans of about 340 frames); rtf = compute time /
// audio time. Each call's time outside the predictions (reading the prompt file included) is
// reported per pass, a pass being a span's synthesis or one of its re-draws: "hostMs" under 10,
// "hostShare" under 0.05.
void BM_VeskTtsRealTimeFactor(benchmark::State& state) {
    Bench& bench = Bench::shared();
    const std::vector<std::int32_t> text(static_cast<std::size_t>(state.range(0)), tv::idOf("a"));
    const std::vector<std::int32_t> prompt(20, tv::idOf("a"));
    const auto spans = state.range(1);
    double audioSeconds = 0;
    hostshare::Split split;
    std::int64_t passes = 0;
    // A new seed each time: later spans' prompts then differ from call to call as they do between
    // texts, and none finds its mel kept from the call before (the first span's prompt, the voice's
    // clip, does).
    std::uint64_t seed = 42;
    for (auto _ : state) {
        const auto result = split.pass(
            [&] { return bench.manager->synthesizeTokenIds(text, bench.prompt, prompt, 1.0f, seed++, 0); });
        audioSeconds += static_cast<double>(result.samples.size()) / result.sampleRate;
        passes += spans + result.redraws;
    }
    state.counters["rtf"] = benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    const double perPass = passes > 0 ? 1e3 / static_cast<double>(passes) : 0.0;
    state.counters["hostMs"] = split.hostSeconds() * perPass;
    state.counters["predictionMs"] = split.predictionSeconds() * perPass;
    state.counters["hostShare"] = split.hostSeconds() / (split.hostSeconds() + split.predictionSeconds());
}
BENCHMARK(BM_VeskTtsRealTimeFactor)
    ->Args({30, 1})
    ->Args({103, 3})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One pass of the synthesizer itself (the prompt already decoded at 24 kHz, 20 prompt and 30 text
// tokens): its time outside the three predictions, without the manager's file reading, span planning
// and joining. Passes take consecutive seeds and name the next, so each finds its start noise drawn
// during the pass before; the prompt's mel is the one kept from the pass before (0). Or (1) the first
// pass in a voice: a prompt whose mel is not kept, and a seed not named before.
void BM_VeskTtsPassHostShare(benchmark::State& state) {
    Bench& bench = Bench::shared();
    const VeskTtsSynthesizer synthesizer(bench.manager->store());
    const std::vector<std::int32_t> text(30, tv::idOf("a")), prompt(20, tv::idOf("a"));
    const bool firstInVoice = state.range(0) == 1;
    // More voices than the synthesizer keeps mels of, taken in turn.
    std::vector<std::vector<float>> voices;
    for (int v = 0; v < (firstInVoice ? 4 : 1); ++v) voices.push_back(tone(51200, 0.3f + 0.01f * static_cast<float>(v)));
    hostshare::Split split;
    std::uint64_t seed = 42;
    for (auto _ : state)
        benchmark::DoNotOptimize(split.pass([&] {
            ++seed;
            return synthesizer.synthesize(prompt, text, voices[seed % voices.size()], 1.0f, seed,
                                          firstInVoice ? std::nullopt : std::optional(seed + 1));
        }));
    split.report(state);
}
BENCHMARK(BM_VeskTtsPassHostShare)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The host side of one full-size pass: 5 s of prompt mel, 1,024 frames of noise, condition fills, four
// state updates, the pause analysis of 554 frames of output, a cross-fade and the continuation prompt's
// resampling.
void BM_VeskTtsHostWorkPerPass(benchmark::State& state) {
    const std::vector<float> prompt = tone(120000, 0.2f);
    const std::vector<float> output = tone(554 * 512, 0.1f);
    std::vector<float> embeds(256 * 100, 0.5f), condition(1024 * 100), velocity(1024 * 100, 0.1f);
    const auto layout = VeskTtsSolver::tokensIndex(255, 1024);
    const auto times = VeskTtsSolver::timeSteps(4, 0.5);
    const auto resampler = PolyphaseResampler::between(48000, 24000);
    VeskTtsMelExtractor extractor;
    std::vector<float> joined;
    for (auto _ : state) {
        benchmark::DoNotOptimize(extractor.extract(prompt));
        std::vector<float> x = StyleTTS2NoiseSource(7).nextGaussianArray(1024 * 100);
        for (std::size_t f = 0; f < layout.size(); ++f)
            std::copy_n(embeds.data() + static_cast<std::size_t>(layout[f]) * 100, 100, condition.data() + f * 100);
        for (int k = 0; k < 4; ++k)
            VeskTtsSolver::anchorEulerUpdate(x, velocity, static_cast<float>(times[static_cast<std::size_t>(k)]),
                                             static_cast<float>(times[static_cast<std::size_t>(k) + 1]), k == 3);
        const auto runs = VeskTtsContinuation::speechRuns(output, 48000);
        benchmark::DoNotOptimize(VeskTtsContinuation::innerPauseCount(runs, 48000));
        joined.assign(output.begin(), output.begin() + 4096);
        VeskTtsContinuation::appendWithCrossfade(output, joined, 1440);
        benchmark::DoNotOptimize(resampler->resample(output));
        benchmark::DoNotOptimize(x.data());
    }
}
BENCHMARK(BM_VeskTtsHostWorkPerPass)->Unit(benchmark::kMillisecond);

// The prompt mel alone: 5 s of prompt, the longest a prompt is kept to (469 frames).
void BM_VeskTtsPromptMel(benchmark::State& state) {
    const std::vector<float> prompt = tone(120000, 0.2f);
    VeskTtsMelExtractor extractor;
    for (auto _ : state) benchmark::DoNotOptimize(extractor.extract(prompt));
}
BENCHMARK(BM_VeskTtsPromptMel)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A continuation prompt from 340 frames of output: 174,080 samples at 48 kHz to 24 kHz, through the
// general converter (0) or the polyphase filter kept for the pair (1), whose bands go over the pool.
void BM_VeskTtsContinuationResample(benchmark::State& state) {
    const std::vector<float> output = tone(340 * 512, 0.1f);
    AudioConverter converter(24000.0);
    const auto resampler = PolyphaseResampler::between(48000, 24000);
    for (auto _ : state) {
        if (state.range(0) == 0)
            benchmark::DoNotOptimize(converter.resample(output, 48000.0));
        else
            benchmark::DoNotOptimize(resampler->resample(output));
    }
}
BENCHMARK(BM_VeskTtsContinuationResample)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
