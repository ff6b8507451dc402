// The Cohere Transcribe recogniser's own work:
// - the mel front end on 35 s of audio, against the library's shared front end on the same audio
//   (budget: within 1.5x of it);
// - the decoding loop outside the model: 108 steps of 8 layers' caches and 16,384 logits with the
//   repetition penalty and the no-repeat rule on, the predictions replaced by ready outputs
//   (budget: under 50 us per step);
// - transcribeLong on 10 minutes with a decoder of realistic per-step cost, for 1, 2, 4 and 8 windows
//   at once: "efficiency" is the speed-up over one window at a time divided by the windows at once
//   (budget: at least 0.7 up to the machine's cores);
// - transcribeLong on one hour with 4 windows at once: the growth of resident memory above the
//   recording (budget: under 64 MB).
// Run with OPENBLAS_NUM_THREADS=1 so that parallel windows, not the matrix library, use the cores.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <ctime>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "aurelon/asr/cohere/CohereDecoding.h"
#include "aurelon/asr/cohere/CohereMelSpectrogram.h"
#include "aurelon/asr/cohere/CoherePipeline.h"
#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/AudioMelSpectrogram.h"
#include "platform/accelerate/Blas.h"
#include "platform/accelerate/Float16.h"
#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLMultiArray.h"
#include "testing/TemporaryDirectory.h"
#include "testing/audio/Tone.h"
#include "testing/cohere/CohereModelSet.h"

namespace {

namespace tc = testing::cohere;
using aurelon::CohereAsrConfig;
using aurelon::CoherePipeline;
using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

std::vector<float> speechLike(double seconds) {
    const auto count = static_cast<std::size_t>(16000 * seconds);
    return testing::mix(testing::makeNoise(count, 7, 0.1f), testing::makeTone(440, 16000, seconds, 0.3f));
}

void BM_CohereMel35s(benchmark::State& state) {
    const auto samples = speechLike(35.0);
    for (auto _ : state) {
        aurelon::CohereMelSpectrogram mel(aurelon::CohereMelSpectrogram::modelConfig());
        auto output = mel.compute(samples);
        benchmark::DoNotOptimize(output.mel.data());
    }
}
BENCHMARK(BM_CohereMel35s)->Unit(benchmark::kMillisecond);

void BM_SharedMel35s(benchmark::State& state) {
    const auto samples = speechLike(35.0);
    for (auto _ : state) {
        aurelon::AudioMelSpectrogram mel;
        auto output = mel.computeFlat(samples, 0.0f);
        benchmark::DoNotOptimize(output.mel.data());
    }
}
BENCHMARK(BM_SharedMel35s)->Unit(benchmark::kMillisecond);

// The loop of one window with every prediction answered by the same ready outputs.
void BM_CohereDecoderLoopWithoutPredictions(benchmark::State& state) {
    constexpr int kLayers = 8, kHeads = 8, kSlots = 108, kHeadDim = 128, kVocabulary = 16384;
    const auto hidden = MLMultiArray::create({1, 438, 1280}, MLMultiArrayDataType::float32);
    std::map<std::string, MLFeatureValue> outputs;
    auto logits = MLMultiArray::create({1, 1, kVocabulary}, MLMultiArrayDataType::float16);
    std::mt19937 generator(5);
    std::uniform_real_distribution<float> score(-8.0f, 8.0f);
    auto* halves = logits->data<std::uint16_t>();
    for (int k = 0; k < kVocabulary; ++k) halves[k] = platform::accelerate::floatToHalfBits(score(generator));
    halves[CohereAsrConfig::SpecialTokens::eosToken] = platform::accelerate::floatToHalfBits(-60000.0f);
    outputs["logits"] = MLFeatureValue(logits);
    for (int i = 0; i < kLayers; ++i)
        for (const char* kind : {"k_cache_", "v_cache_"})
            outputs[kind + std::to_string(i) + "_out"] = MLFeatureValue(
                MLMultiArray::create({1, kHeads, kSlots, kHeadDim}, MLMultiArrayDataType::float16));
    const MLDictionaryFeatureProvider ready(outputs);
    const auto prompt = CohereAsrConfig::promptSequence(CohereAsrConfig::Model::transcribeMarch2026,
                                                        CohereAsrConfig::Language::english,
                                                        CohereAsrConfig::TranscriptMode::clean);
    std::int64_t steps = 0;
    for (auto _ : state) {
        aurelon::CohereDecoding::Session session(hidden, 300, prompt, kSlots, 1.1f, 3, kLayers, kHeads,
                                                 kHeadDim, kSlots, MLMultiArrayDataType::float16, true);
        for (int p = 0; p < session.stepCount(); ++p) {
            benchmark::DoNotOptimize(&session.prepareStep(p));
            if (session.finishStep(p, ready)) break;
            ++steps;
        }
        benchmark::DoNotOptimize(session.tokens().data());
    }
    state.counters["perStep"] = benchmark::Counter(static_cast<double>(steps),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CohereDecoderLoopWithoutPredictions)->Unit(benchmark::kMicrosecond);

// A model set of realistic cost: every window decodes 40 tokens through eight 1024-wide layers that
// attend to 1280-wide encoder states and a 16,384-wide projection per step.
struct RealisticSet {
    RealisticSet() {
        tc::Script script;
        std::vector<int> words;
        for (int k = 0; k < 40; ++k) words.push_back(200 + k);
        for (int row = 0; row < tc::kRows; ++row) script.say(row, 62, words);
        tc::EncoderOptions encoder;
        encoder.hidden = 1280;
        encoder.realisticCost = true;
        tc::DecoderOptions decoder;
        decoder.headDim = 16;
        decoder.realisticCost = true;
        tc::writeModelSet(folder.path(), script, encoder, decoder);
        models = CoherePipeline::loadModels(
            folder.path(), folder.path(), folder.path(), CohereAsrConfig::Model::transcribe2,
            CoherePipeline::DecoderVariant::v3, platform::coreml::MLComputeUnits::cpuOnly);
        // The first predictions read the weights in; keep that out of the timed calls.
        CoherePipeline pipeline(aurelon::CohereMelSpectrogram::modelConfig());
        pipeline.transcribeLong(speechLike(40.0), models, CohereAsrConfig::Language::english);
    }
    testing::TemporaryDirectory folder;
    CoherePipeline::LoadedModels models;
};

double processCpuSeconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void BM_CohereTranscribeLong10Minutes(benchmark::State& state) {
    // Each matrix product on its own thread: the windows, not products split over idle pool threads,
    // are what spreads the work here, so one window at a time uses one core.
    platform::accelerate::setBlasThreadCount(1);
    static RealisticSet set;
    static double oneAtATime = 0.0;
    aurelon::AppLogger::setMinimumLevel(aurelon::AppLogger::Level::warning);
    const int concurrency = static_cast<int>(state.range(0));
    const auto samples = speechLike(600.0);
    CoherePipeline pipeline(aurelon::CohereMelSpectrogram::modelConfig());
    double seconds = 0.0;
    const double cpuBefore = processCpuSeconds();
    for (auto _ : state) {
        const auto result =
            pipeline.transcribeLong(samples, set.models, CohereAsrConfig::Language::english,
                                    CohereAsrConfig::TranscriptMode::clean, std::nullopt, std::nullopt,
                                    std::nullopt, CoherePipeline::ChunkingMode::sliding(), true, concurrency);
        seconds += result.totalSeconds;
        benchmark::DoNotOptimize(result.tokenIds.data());
    }
    const double perCall = seconds / static_cast<double>(state.iterations());
    // The cores the call kept busy on average (process CPU time over wall time): about N when N cores
    // are free for it; less shows cores taken by other processes or windows waiting on each other.
    state.counters["busyCores"] = (processCpuSeconds() - cpuBefore) / seconds;
    if (concurrency == 1) oneAtATime = perCall;
    if (oneAtATime > 0.0) {
        state.counters["speedup"] = oneAtATime / perCall;
        state.counters["efficiency"] = oneAtATime / perCall / concurrency;
    }
    state.counters["cores"] = static_cast<double>(std::thread::hardware_concurrency());
}
BENCHMARK(BM_CohereTranscribeLong10Minutes)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Arg(8)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

std::int64_t statusBytes(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.rfind(prefix, 0) == 0) return std::stoll(line.substr(prefix.size())) * 1024;
    return 0;
}

// Resets the kernel's high-water mark of this process's resident memory.
void resetPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

void BM_CohereTranscribeLongOneHourMemory(benchmark::State& state) {
    testing::TemporaryDirectory folder;
    tc::Script script;
    for (int row = 0; row < tc::kRows; ++row) script.say(row, 62, {200, 201, 202, 203, 204, 205});
    tc::DecoderOptions decoder;
    decoder.headDim = 16;
    tc::writeModelSet(folder.path(), script, {}, decoder);
    const auto models = CoherePipeline::loadModels(
        folder.path(), folder.path(), folder.path(), CohereAsrConfig::Model::transcribe2,
        CoherePipeline::DecoderVariant::v3, platform::coreml::MLComputeUnits::cpuOnly);
    aurelon::AppLogger::setMinimumLevel(aurelon::AppLogger::Level::warning);
    CoherePipeline pipeline(aurelon::CohereMelSpectrogram::modelConfig());
    // Warm the pools and the models on a short call first.
    pipeline.transcribeLong(speechLike(70.0), models, CohereAsrConfig::Language::english);
    const auto samples = speechLike(3600.0);
    double growth = 0.0;
    for (auto _ : state) {
        resetPeak();
        const auto before = statusBytes("VmRSS");
        const auto result = pipeline.transcribeLong(
            samples, models, CohereAsrConfig::Language::english, CohereAsrConfig::TranscriptMode::clean,
            std::nullopt, std::nullopt, std::nullopt, CoherePipeline::ChunkingMode::sliding(), true, 4);
        benchmark::DoNotOptimize(result.tokenIds.data());
        growth = static_cast<double>(statusBytes("VmHWM") - before);
    }
    state.counters["growthMB"] = growth / (1024.0 * 1024.0);
    state.counters["inputMB"] = static_cast<double>(samples.size() * sizeof(float)) / (1024.0 * 1024.0);
}
BENCHMARK(BM_CohereTranscribeLongOneHourMemory)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
