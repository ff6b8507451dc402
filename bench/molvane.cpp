// Molvane synthesis cost: the real-time factor of a 5 s chunk through scripted models of a real
// acoustic model's cost (two feed-forward layers of 2,048 over a projection of the 736 feature
// channels to 7,168, about 5 GFLOP per second of audio), and the host work around the models for the
// largest chunk (4,000 frames): 2.4 M Gaussians, the expansions to 736 × F and the read of the output.
// For that chunk: the pass's time outside its two predictions (under 60 ms and under 5% of the
// chunk), and the memory the pass holds at its peak beyond what the models' own predictions hold
// (under 48 MB).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <vector>

#include "aurelon/tts/cadrel/BoxMullerNoiseSource.h"
#include "aurelon/tts/molvane/MolvaneConstants.h"
#include "aurelon/tts/molvane/MolvaneSynthesizer.h"
#include "bench/HostShare.h"
#include "bench/ResidentMemory.h"
#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"
#include "testing/TemporaryDirectory.h"
#include "testing/molvane/MolvaneModelSet.h"

namespace {

namespace fs = std::filesystem;
namespace tm = testing::molvane;
using namespace aurelon;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

constexpr std::int64_t kCostWidth = 7168;

struct Bench {
    testing::TemporaryDirectory root{"molvane-bench"};
    std::shared_ptr<platform::coreml::MLModel> text, acoustic;

    Bench() {
        tm::writeTextModel(root.path() / "MolvaneText.mlmodelc", true);
        tm::writeAcousticModel(root.path() / "MolvaneAcoustic.mlmodelc", true, {.costWidth = kCostWidth});
        platform::coreml::MLModelConfiguration configuration;
        configuration.computeUnits = platform::coreml::MLComputeUnits::cpuOnly;
        text = platform::coreml::MLModel::load(root.path() / "MolvaneText.mlmodelc", configuration);
        acoustic = platform::coreml::MLModel::load(root.path() / "MolvaneAcoustic.mlmodelc", configuration);
    }
    static Bench& shared() {
        static Bench bench;
        return bench;
    }
};

// 5 s of audio: 40 tokens of 5 frames (id 10 lasts 5 frames at speed 1) and the two framing zeros.
void BM_MolvaneChunkRealTimeFactor(benchmark::State& state) {
    Bench& bench = Bench::shared();
    std::vector<std::int32_t> ids(40, 10);
    ids.insert(ids.begin(), 0);
    ids.push_back(0);
    double audioSeconds = 0;
    std::uint64_t seed = 1;
    for (auto _ : state) {
        const auto audio = MolvaneSynthesizer::synthesize(ids, MolvaneVoice::afHeart, 1.0f, seed++, *bench.text,
                                                          *bench.acoustic);
        audioSeconds += static_cast<double>(audio.size()) / MolvaneConstants::sampleRate;
    }
    state.counters["rtf"] = benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MolvaneChunkRealTimeFactor)->Unit(benchmark::kMillisecond)->UseRealTime();

// 4,000 frames: the framing zeros (1 frame each), 397 tokens of 10 frames (id 20) and one of 28 (id
// 56), at speed 1.
std::vector<std::int32_t> longestChunk() {
    std::vector<std::int32_t> ids(397, 20);
    ids.push_back(56);
    ids.insert(ids.begin(), 0);
    ids.push_back(0);
    return ids;
}

void BM_MolvaneLongestChunkHostShare(benchmark::State& state) {
    Bench& bench = Bench::shared();
    const auto ids = longestChunk();
    hostshare::Split split;
    std::uint64_t seed = 1;
    double audioSeconds = 0;
    for (auto _ : state) {
        const auto audio = split.pass([&] {
            return MolvaneSynthesizer::synthesize(ids, MolvaneVoice::afHeart, 1.0f, seed++, *bench.text,
                                                  *bench.acoustic);
        });
        audioSeconds += static_cast<double>(audio.size()) / MolvaneConstants::sampleRate;
    }
    // The chunk's time outside its two predictions: "hostMs" under 60, "hostShare" under 0.05.
    split.report(state);
    state.counters["rtf"] = benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MolvaneLongestChunkHostShare)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

// The peak resident memory of a whole 4,000-frame synthesis above that of the two predictions alone
// (their inputs made beforehand): what the pass holds beyond the models' own work, to stay under
// 48 MB; and what it still holds after it returned.
void BM_MolvaneLongestChunkMemory(benchmark::State& state) {
    Bench& bench = Bench::shared();
    const auto ids = longestChunk();
    std::int64_t passPeak = 0, predictionPeak = 0, held = 0;
    for (auto _ : state) {
        // Warm: the runtime's first prediction of a shape plans it.
        benchmark::DoNotOptimize(
            MolvaneSynthesizer::synthesize(ids, MolvaneVoice::afHeart, 1.0f, 1, *bench.text, *bench.acoustic));
        platform::coreml::releaseUnusedMemory();
        const std::int64_t before = residentmemory::statusBytes("VmRSS");
        passPeak = residentmemory::peakGrowth([&] {
            benchmark::DoNotOptimize(
                MolvaneSynthesizer::synthesize(ids, MolvaneVoice::afHeart, 1.0f, 1, *bench.text, *bench.acoustic));
        });
        platform::coreml::releaseUnusedMemory();
        held = residentmemory::statusBytes("VmRSS") - before;
        // The inputs the synthesizer would make, made before the measurement.
        std::shared_ptr<platform::coreml::MLFeatureProvider> textResult;
        MolvaneSynthesizer::Inputs textInputs{
            {"input_ids", MolvaneSynthesizer::multiArray(ids, {1, static_cast<std::int64_t>(ids.size())})},
            {"voice", MLMultiArray::create({1}, MLMultiArrayDataType::int32)}};
        using C = MolvaneConstants;
        constexpr std::int64_t frames = C::maxFrames;
        MolvaneSynthesizer::Inputs acousticInputs{
            {"en", MLMultiArray::create({1, C::prosodyChannels, frames}, MLMultiArrayDataType::float32)},
            {"asr", MLMultiArray::create({1, C::textChannels, frames}, MLMultiArrayDataType::float32)},
            {"noise", MLMultiArray::create({1, 1, frames * C::samplesPerFrame}, MLMultiArrayDataType::float32)},
            {"voice", MLMultiArray::create({1}, MLMultiArrayDataType::int32)}};
        predictionPeak = residentmemory::peakGrowth([&] {
            benchmark::DoNotOptimize(MolvaneSynthesizer::predict(*bench.text, textInputs));
            benchmark::DoNotOptimize(MolvaneSynthesizer::predict(*bench.acoustic, acousticInputs));
        });
        if (passPeak < 0 || predictionPeak < 0)
            state.SkipWithError("cannot reset the peak resident memory (/proc/self/clear_refs)");
    }
    state.counters["passPeakMB"] = static_cast<double>(passPeak) / 1048576.0;
    state.counters["predictionPeakMB"] = static_cast<double>(predictionPeak) / 1048576.0;
    state.counters["beyondModelsMB"] = static_cast<double>(passPeak - predictionPeak) / 1048576.0;
    state.counters["heldAfterMB"] = static_cast<double>(held) / 1048576.0;
}
BENCHMARK(BM_MolvaneLongestChunkMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Everything the synthesizer does for a 4,000-frame chunk besides the two predictions.
void BM_MolvaneHostWorkPerChunk(benchmark::State& state) {
    constexpr std::int64_t n = 512;
    constexpr std::int64_t frames = MolvaneConstants::maxFrames;
    constexpr std::int64_t samples = frames * MolvaneConstants::samplesPerFrame;
    std::vector<std::int64_t> counts(n, frames / n);
    counts.back() += frames - (frames / n) * n;
    const std::vector<float> d(MolvaneConstants::prosodyChannels * n, 0.25f);
    const std::vector<float> asrTok(MolvaneConstants::textChannels * n, 0.5f);
    auto audio = MLMultiArray::create({1, samples}, MLMultiArrayDataType::float32);
    const platform::coreml::MLDictionaryFeatureProvider output({{"audio", platform::coreml::MLFeatureValue(audio)}});
    std::uint64_t seed = 1;
    for (auto _ : state) {
        auto en = MLMultiArray::create({1, MolvaneConstants::prosodyChannels, frames}, MLMultiArrayDataType::float32);
        auto asr = MLMultiArray::create({1, MolvaneConstants::textChannels, frames}, MLMultiArrayDataType::float32);
        auto noise = MLMultiArray::create({1, 1, samples}, MLMultiArrayDataType::float32);
        MolvaneSynthesizer::expandInto(d, MolvaneConstants::prosodyChannels, counts,
                                       {en->data<float>(), static_cast<std::size_t>(en->count())});
        MolvaneSynthesizer::expandInto(asrTok, MolvaneConstants::textChannels, counts,
                                       {asr->data<float>(), static_cast<std::size_t>(asr->count())});
        BoxMullerNoiseSource source(seed++);
        source.fill({noise->data<float>(), static_cast<std::size_t>(samples)});
        benchmark::DoNotOptimize(MolvaneSynthesizer::readChannelsByTime(output, "audio", 1, samples));
    }
}
BENCHMARK(BM_MolvaneHostWorkPerChunk)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
