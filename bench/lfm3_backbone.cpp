// The LFM3 language model and audio encoder on the CPU runtime.
//  - Host work of one decode step at a 4,160-slot span (masks, rotary tables, onehot, head scan):
//    under 50 us.
//  - Decode steps of a backbone of real widths (hidden 2048, int8 layers with an 8,192-wide
//    feed-forward, span 4,160, a top-k head): tokens per second against the live need (48 ids per
//    0.96 s chunk, liveRatio) and speech (12.5 steps per s, speechRatio); hostShare is the host work's
//    part of a step (under 5%). The argument is the layers per stage: one (about 38 MB a stage, under
//    the runtime's 64 MB size for keeping weights compressed, so they are expanded to half precision)
//    and four (about 150 MB a stage: like a real pack's stages, over that size, so the weights stay
//    int8).
//  - Memory: resident growth from 10 to 1,000 decode steps (within 1 MB); one stage bundle loaded as
//    four functions against one function (within 1.1x), and against the weight file plus the state
//    (under 1.3x with int8 weights kept compressed), for the same two stage sizes; the last also after
//    a decode step, once the state's working copy exists.
//  - Offline encoding of 30 s and one live 12-row call of a real-width encoder, against 0.96 s.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

#include "aurelon/asr/lfm3audio/LFM3AudioCallInputs.h"
#include "aurelon/asr/lfm3audio/LFM3AudioCoreMLBackbone.h"
#include "aurelon/asr/lfm3audio/LFM3AudioEncoder.h"
#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/mil/CompressedWeights.h"
#include "platform/foundation/CompilerWarnings.h"
#include "platform/foundation/ProcessInfo.h"
#include "testing/TemporaryDirectory.h"
#include "testing/lfm3/PackFiles.h"
#include "testing/lfm3/RealWidthModels.h"

namespace {

using aurelon::LFM3AudioCallInputs;
using Float16 = platform::accelerate::Float16;
namespace lfm3 = testing::lfm3;

// The host side of one decode step, on arrays of the real geometry.
struct HostStep {
    aurelon::LFM3AudioRope full{1e6, 32, 64}, sliding{1e4, 32, 64};
    std::vector<Float16> cosG = std::vector<Float16>(64), sinG = cosG, cosS = cosG, sinS = cosG;
    std::vector<Float16> maskG = std::vector<Float16>(4160), maskS = std::vector<Float16>(513);
    std::vector<Float16> onehot = std::vector<Float16>(4160);
    std::vector<Float16> scores = std::vector<Float16>(16 * 8);
    std::vector<std::int32_t> indices = std::vector<std::int32_t>(16 * 8);
    std::set<std::int32_t> suppress{125012, 125015, 125031, 125032};

    HostStep() {
        for (std::size_t i = 0; i < scores.size(); ++i) {
            scores[i] = Float16(static_cast<float>((i * 37) % 101) / 10.0f);
            indices[i] = static_cast<std::int32_t>((i * 13) % 7815);
        }
    }
    std::int32_t run(std::int64_t slot) {
        LFM3AudioCallInputs::rotary(full, slot - 11, 1, cosG, sinG);
        LFM3AudioCallInputs::rotary(sliding, slot - 11, 1, cosS, sinS);
        LFM3AudioCallInputs::globalMask(slot, 1, 11, 4160, maskG);
        LFM3AudioCallInputs::slidingMask(slot, 1, 11, 512, 512, maskS);
        LFM3AudioCallInputs::onehot(slot, onehot);
        return LFM3AudioCallInputs::greedy(scores, indices, 16, 7815, suppress);
    }
};

void BM_LFM3HostWorkPerDecodeStep(benchmark::State& state) {
    HostStep step;
    std::int64_t slot = 100;
    for (auto _ : state) {
        benchmark::DoNotOptimize(step.run(slot));
        slot = slot < 4000 ? slot + 1 : 100;
    }
}
BENCHMARK(BM_LFM3HostWorkPerDecodeStep)->Unit(benchmark::kMicrosecond);

double hostSecondsPerStep() {
    HostStep step;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 2000; ++i) benchmark::DoNotOptimize(step.run(100 + i));
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / 2000;
}

struct RealWidthSet {
    testing::TemporaryDirectory tmp{"lfm3-bench"};
    lfm3::RealWidthBackbone layout;

    explicit RealWidthSet(int layers = 1) {
        layout.layers = layers;
        layout.write(tmp / "coreml");
        lfm3::writeSparseEmbedding(tmp / "embed_tokens.f16.bin", lfm3::kEmbeddingRows, lfm3::kHidden,
                                   {1, 2, 3, 1000});
    }
    std::shared_ptr<platform::coreml::MLModel> load(const std::string& bundle,
                                                    const std::string& function = {}) const {
        platform::coreml::MLModelConfiguration configuration;
        if (!function.empty()) configuration.functionName = function;
        return platform::coreml::MLModel::load(tmp / "coreml" / bundle, configuration);
    }
    std::unique_ptr<aurelon::LFM3AudioCoreMLBackbone> backbone() const {
        std::map<std::string, aurelon::LFM3AudioStageModel> stages;
        for (int s = 0; s < 2; ++s) {
            stages.emplace(std::to_string(s) + ":decode",
                           aurelon::LFM3AudioStageModel::loaded(
                               load("Stage" + std::to_string(s) + ".mlmodelc", "decode")));
        }
        return std::make_unique<aurelon::LFM3AudioCoreMLBackbone>(
            aurelon::LFM3AudioPackConfig::decode(layout.configJson()),
            aurelon::LFM3AudioEmbeddingTable::open(tmp / "embed_tokens.f16.bin", lfm3::kEmbeddingRows,
                                                   lfm3::kHidden),
            std::move(stages), load("Head.mlmodelc"));
    }
};

double stageWeightMB(const std::filesystem::path& bundle) {
    return static_cast<double>(platform::coreml::mil::bundleWeightBytes(bundle)) / (1 << 20);
}
double keptCompressed(const std::filesystem::path& bundle) {
    return platform::coreml::mil::bundleWeightBytes(bundle) >
                   platform::coreml::mil::compressedWeightThreshold()
               ? 1.0
               : 0.0;
}

// Sets the runtime's size for keeping weights compressed while a case loads its models.
struct CompressionSize {
    explicit CompressionSize(std::uint64_t bytes)
        : previous(platform::coreml::mil::compressedWeightThreshold()) {
        platform::coreml::mil::setCompressedWeightThreshold(bytes);
    }
    ~CompressionSize() { platform::coreml::mil::setCompressedWeightThreshold(previous); }
    std::uint64_t previous;
};

// layers: layers per stage; kept: 1 keeps the stages' int8 weights compressed even when they are
// under the runtime's compression size (one layer), so both forms of a stage are timed side by side.
void BM_LFM3DecodeRealWidth(benchmark::State& state) {
    RealWidthSet set(static_cast<int>(state.range(0)));
    const auto stage0 = set.tmp / "coreml" / "Stage0.mlmodelc";
    const std::uint64_t stageBytes = platform::coreml::mil::bundleWeightBytes(stage0);
    std::unique_ptr<aurelon::LFM3AudioCoreMLBackbone> backbone;
    double compressed = 0;
    {
        CompressionSize size(
            state.range(1) != 0 ? std::min(stageBytes - 1, platform::coreml::mil::compressedWeightThreshold())
                                : platform::coreml::mil::compressedWeightThreshold());
        backbone = set.backbone();
        compressed = keptCompressed(stage0);
    }
    const std::vector<std::int32_t> token{1000};
    backbone->feed(aurelon::LFM3AudioRows::tokens(token), aurelon::LFM3AudioWant::greedy());
    for (auto _ : state) {
        if (backbone->slot() >= 4000) {
            state.PauseTiming();
            backbone->reset();
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(
            backbone->feed(aurelon::LFM3AudioRows::tokens(token), aurelon::LFM3AudioWant::greedy()));
    }
    state.counters["tokensPerSecond"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["liveRatio"] = benchmark::Counter(static_cast<double>(state.iterations()) / (48.0 / 0.96),
                                                     benchmark::Counter::kIsRate);
    state.counters["speechRatio"] =
        benchmark::Counter(static_cast<double>(state.iterations()) / 12.5, benchmark::Counter::kIsRate);
    // The host's part: its seconds per step times steps per second.
    state.counters["hostShare"] = benchmark::Counter(
        hostSecondsPerStep() * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["headRows"] = static_cast<double>(set.layout.headRows);
    state.counters["stageWeightMB"] = stageWeightMB(stage0);
    state.counters["compressed"] = compressed;
}
BENCHMARK(BM_LFM3DecodeRealWidth)
    ->ArgNames({"layers", "kept"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({4, 1})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(5.0)
    ->UseRealTime();

double residentMB() {
    return static_cast<double>(platform::foundation::ProcessInfo::residentMemory()) / (1 << 20);
}

void BM_LFM3DecodeResidentGrowth(benchmark::State& state) {
    RealWidthSet set;
    auto backbone = set.backbone();
    const std::vector<std::int32_t> token{1000};
    for (auto _ : state) {
        backbone->reset();
        for (int i = 0; i < 10; ++i)
            backbone->feed(aurelon::LFM3AudioRows::tokens(token), aurelon::LFM3AudioWant::greedy());
        const double after10 = residentMB();
        for (int i = 10; i < 1000; ++i)
            backbone->feed(aurelon::LFM3AudioRows::tokens(token), aurelon::LFM3AudioWant::greedy());
        state.counters["growthMB"] = residentMB() - after10;
    }
}
BENCHMARK(BM_LFM3DecodeResidentGrowth)->Unit(benchmark::kSecond)->Iterations(1);

// One decode step of a stage function on zero inputs but slot 0's mask (the memory it touches is that
// of any step).
void stageStep(const platform::coreml::MLModel& model, platform::coreml::MLState& cache) {
    std::map<std::string, platform::coreml::MLFeatureValue> features;
    for (const auto& [name, description] : model.modelDescription().inputDescriptionsByName) {
        const auto& constraint = *description.multiArrayConstraint;
        features.emplace(name, platform::coreml::MLFeatureValue(platform::coreml::MLMultiArray::create(
                                   constraint.shape, constraint.dataType)));
    }
    auto mask = features.at("mask_g").multiArrayValue();
    for (std::int64_t i = 1; i < mask->count(); ++i) mask->setValue(i, -30000.0);
    benchmark::DoNotOptimize(
        model.prediction(platform::coreml::MLDictionaryFeatureProvider(std::move(features)), cache));
}

void BM_LFM3StageFunctionsResident(benchmark::State& state) {
    lfm3::RealWidthBackbone layout;
    layout.functions = 4;
    layout.layers = static_cast<int>(state.range(0));
    testing::TemporaryDirectory tmp("lfm3-bench");
    layout.write(tmp / "coreml");
    const auto bundle = tmp / "coreml" / "Stage0.mlmodelc";
    const double weightsMB = stageWeightMB(bundle);
    const double stateMB = static_cast<double>(layout.stateBytes()) / (1 << 20);
    const std::uint64_t stageBytes = platform::coreml::mil::bundleWeightBytes(bundle);
    // kept: as in BM_LFM3DecodeRealWidth, a stage under the compression size keeps its int8 weights too.
    CompressionSize size(state.range(1) != 0
                             ? std::min(stageBytes - 1, platform::coreml::mil::compressedWeightThreshold())
                             : platform::coreml::mil::compressedWeightThreshold());
    for (auto _ : state) {
        std::vector<std::shared_ptr<platform::coreml::MLModel>> models;
        const double before = residentMB();
        platform::coreml::MLModelConfiguration configuration;
        configuration.functionName = "decode";
        models.push_back(platform::coreml::MLModel::load(bundle, configuration));
        auto cache = models.back()->makeState();
        const double one = residentMB() - before;
        for (const auto& name : layout.functionNames()) {
            if (name == "decode") continue;
            configuration.functionName = name;
            models.push_back(platform::coreml::MLModel::load(bundle, configuration));
        }
        const double four = residentMB() - before;
        for (const auto& model : models) stageStep(*model, *cache);
        const double stepped = residentMB() - before;
        state.counters["weightFileMB"] = weightsMB;
        state.counters["stateMB"] = stateMB;
        state.counters["compressed"] = keptCompressed(bundle);
        state.counters["oneFunctionMB"] = one;
        state.counters["fourFunctionsMB"] = four;
        state.counters["fourOverOne"] = four / one;
        state.counters["fourOverFilePlusState"] = four / (weightsMB + stateMB);
        state.counters["afterStepsOverFilePlusState"] = stepped / (weightsMB + stateMB);
    }
}
BENCHMARK(BM_LFM3StageFunctionsResident)
    ->ArgNames({"layers", "kept"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({4, 1})
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

struct EncoderSet {
    testing::TemporaryDirectory tmp{"lfm3-bench"};
    std::unique_ptr<aurelon::LFM3AudioCoreMLEncoder> encoder;

    EncoderSet() {
        lfm3::writeRealWidthEncoder(tmp.path());
        std::map<std::int64_t, std::shared_ptr<platform::coreml::MLModel>> models;
        for (const std::int64_t n : {12, 375}) {
            platform::coreml::MLModelConfiguration configuration;
            VOXTIL_GCC12_STRING_INSERT_BEGIN
            configuration.functionName = "n" + std::to_string(n);
            VOXTIL_GCC12_WARNINGS_END
            models[n] = platform::coreml::MLModel::load(tmp / "AudioEncoder.mlmodelc", configuration);
        }
        encoder = std::make_unique<aurelon::LFM3AudioCoreMLEncoder>(models);
    }
};

aurelon::LFM3AudioMelBuffer melFrames(std::int64_t frames) {
    aurelon::LFM3AudioMelBuffer mel;
    mel.frames = frames;
    mel.data.resize(static_cast<std::size_t>(128 * frames));
    for (std::size_t i = 0; i < mel.data.size(); ++i) mel.data[i] = static_cast<float>(i % 97) / 50.0f - 1.0f;
    return mel;
}

void BM_LFM3EncoderOffline30s(benchmark::State& state) {
    EncoderSet set;
    const auto mel = melFrames(3000);
    for (auto _ : state) benchmark::DoNotOptimize(set.encoder->encode(mel).data());
    state.counters["realTimeFactor"] =
        benchmark::Counter(30.0 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LFM3EncoderOffline30s)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_LFM3EncoderLiveCall(benchmark::State& state) {
    EncoderSet set;
    aurelon::LFM3AudioEncoderPlanner planner(12);
    const auto calls = planner.push(melFrames(96), false);
    std::vector<Float16> rows;
    for (auto _ : state) {
        rows.clear();
        set.encoder->run(calls, 12, rows);
        benchmark::DoNotOptimize(rows.data());
    }
    // How many times over a live call keeps up with the 0.96 s of audio it covers.
    state.counters["realTimeFactor"] =
        benchmark::Counter(0.96 * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LFM3EncoderLiveCall)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
