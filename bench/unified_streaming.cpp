// The unified streaming recogniser on sets of real widths: encoder frames of 1024 features, a
// prediction network of 640 units with a [2, 1, 640] state, a joint with the real projections to 1025
// logits, and feed-forward layers of encoder work over every frame of the window.
//
// BM_UnifiedMelPerStep/<ms>: the mel front end and its per-band normalisation over one full window of
// the geometry, as every step runs it; reported against the new audio of a step (the aim is below 5%).
// BM_UnifiedDecodePerFrame: the greedy decoder over one window's new frames with the models writing
// into preallocated output arrays, against the same decoder with fresh outputs, alternating in one run.
// BM_UnifiedStreaming/<ms>: ten seconds of speech-like audio fed in 80 ms buffers; milliseconds per
// window, the real-time factor and the shares of mel, encoder and decoding.
// BM_UnifiedLongAppend: ten minutes of a 320 ms stream on a small set appended in one buffer, then
// decoded: seconds, the real-time factor and the share outside the windows' mel, encoder and decoding
// (the pending audio's bookkeeping).
// BM_UnifiedStreamMemory/<vocabulary>: one hour of a 2080 ms stream on a small set, fed in 100 ms
// buffers, with and without vocabulary rescoring (over the test CTC pair): the most audio held for
// windows and for rescoring, and resident memory growth after the first ten minutes.

#include <benchmark/benchmark.h>

#include <chrono>

#include "aurelon/asr/parakeet/ctc/CtcModels.h"
#include "aurelon/asr/parakeet/unified/StreamingUnifiedAsrManager.h"
#include "aurelon/asr/parakeet/unified/UnifiedMelExtractor.h"
#include "aurelon/asr/parakeet/unified/UnifiedRnntDecoder.h"
#include "aurelon/asr/parakeet/vocabulary/CustomVocabularyContext.h"
#include "aurelon/shared/SystemInfo.h"
#include "bench/StreamingBench.h"
#include "bench/UnifiedScript.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"
#include "testing/TemporaryDirectory.h"
#include "testing/ctc/CtcModelPair.h"
#include "testing/unified/UnifiedModelSet.h"
#include "testing/unified/UnifiedTones.h"

namespace {

namespace fs = std::filesystem;
namespace tu = testing::unified;
using aurelon::UnifiedConfig;
using Clock = std::chrono::steady_clock;

UnifiedConfig configOf(std::int64_t latencyMs) {
    return latencyMs == 320 ? UnifiedConfig::parakeetUnified320ms() : UnifiedConfig::parakeetUnified2080ms();
}

using unifiedbench::script;

// A word every few frames, a two-piece word now and then, and pauses.
std::vector<int> speechFrames(std::size_t count) {
    return streamingbench::wordFrames(count, 1);
}

struct Sets {
    testing::TemporaryDirectory folder{"bench-unified"};
    fs::path real(const UnifiedConfig& config) {
        const fs::path path = folder / ("real-" + config.contextSuffix());
        if (!fs::exists(path)) {
            tu::ModelSetOptions options;
            options.geometry = {config.leftFrames(), config.chunkFrames(), config.rightFrames()};
            options.realWidths = true;
            options.encoderWorkLayers = 4;
            options.encoderWorkWidth = 2048;
            tu::writeModelSet(path, script(), options);
        }
        return path;
    }
    fs::path small(const UnifiedConfig& config) {
        const fs::path path = folder / ("small-" + config.contextSuffix());
        if (!fs::exists(path)) {
            tu::ModelSetOptions options;
            options.geometry = {config.leftFrames(), config.chunkFrames(), config.rightFrames()};
            tu::writeModelSet(path, script(), options);
        }
        return path;
    }
    fs::path ctcPair() {
        const fs::path path = folder / "parakeet-ctc-110m-coreml";
        if (!fs::exists(path)) testing::ctc::writeModelPair(path);
        return path;
    }
};

Sets& sets() {
    static Sets instance;
    return instance;
}

using streamingbench::splitIntoBuffers;

void BM_UnifiedMelPerStep(benchmark::State& state) {
    const UnifiedConfig config = configOf(state.range(0));
    const auto extractor = aurelon::UnifiedMelExtractor::make(config.melFeatures(), config.windowSamples());
    auto window =
        tu::spell(speechFrames(static_cast<std::size_t>(config.windowSamples() / tu::kFrameSamples)));
    double total = 0;
    for (auto _ : state) {
        const auto started = Clock::now();
        auto features = extractor.features(window, config.windowSamples());
        total += std::chrono::duration<double>(Clock::now() - started).count();
        benchmark::DoNotOptimize(features);
    }
    const double perStep = total / static_cast<double>(state.iterations());
    const double stepAudio = static_cast<double>(config.chunkSamples()) / 16000.0;
    state.counters["ms_per_step"] = 1000.0 * perStep;
    state.counters["step_audio_ms"] = 1000.0 * stepAudio;
    state.counters["pct_of_step_audio"] = 100.0 * perStep / stepAudio;
}
BENCHMARK(BM_UnifiedMelPerStep)->Arg(320)->Arg(2080)->Unit(benchmark::kMillisecond);

void BM_UnifiedDecodePerFrame(benchmark::State& state) {
    const UnifiedConfig config = UnifiedConfig::parakeetUnified2080ms();
    const fs::path folder = sets().real(config);
    const auto names = tu::fileNamesOf({});
    aurelon::UnifiedRnntDecoder backed(platform::coreml::MLModel::load(folder / names.decoder),
                                       platform::coreml::MLModel::load(folder / names.jointDecision), config,
                                       true);
    aurelon::UnifiedRnntDecoder fresh(platform::coreml::MLModel::load(folder / names.decoder),
                                      platform::coreml::MLModel::load(folder / names.jointDecision), config,
                                      false);
    // The 13 new frames of a 2080 ms step: a token every third frame, a pair now and then, blank between.
    constexpr std::int64_t kFrames = 13;
    auto encoded = platform::coreml::MLMultiArray::create({1, tu::kRealWidth, kFrames},
                                                          platform::coreml::MLMultiArrayDataType::float32);
    for (std::int64_t t = 0; t < kFrames; ++t) {
        const bool word = t % 3 == 0;
        encoded->setValue({0, 0, t}, word ? 100 + (t % 8) : tu::kParakeetBlank);
        encoded->setValue({0, 1, t}, word && t % 9 == 0 ? 300 + t : tu::kParakeetBlank);
    }
    double backedTime = 0, freshTime = 0;
    std::int64_t round = 0;
    for (auto _ : state) {
        // Alternating which goes first, so neither gains from a warmer cache.
        for (int k = 0; k < 2; ++k) {
            const bool useBacked = (round + k) % 2 == 0;
            auto& decoder = useBacked ? backed : fresh;
            decoder.reset();
            const auto started = Clock::now();
            auto emissions = decoder.decode(*encoded, {0, kFrames}, 0);
            (useBacked ? backedTime : freshTime) +=
                std::chrono::duration<double>(Clock::now() - started).count();
            benchmark::DoNotOptimize(emissions);
        }
        ++round;
    }
    const double frames = static_cast<double>(kFrames * state.iterations());
    state.counters["us_per_frame_backed"] = 1e6 * backedTime / frames;
    state.counters["us_per_frame_fresh"] = 1e6 * freshTime / frames;
    state.counters["backed_over_fresh"] = freshTime > 0 ? backedTime / freshTime : 0.0;
    state.counters["predictions_per_frame"] =
        static_cast<double>(backed.statistics().decoderCalls + backed.statistics().jointCalls) / frames;
}
BENCHMARK(BM_UnifiedDecodePerFrame)->Unit(benchmark::kMicrosecond);

void BM_UnifiedStreaming(benchmark::State& state) {
    const UnifiedConfig config = configOf(state.range(0));
    aurelon::StreamingUnifiedAsrManager manager(std::nullopt, config, aurelon::UnifiedEncoderPrecision::int8);
    manager.loadModels(sets().real(config));
    const std::vector<float> audio = tu::spell(speechFrames(125));  // ten seconds
    const auto input = splitIntoBuffers(audio, static_cast<std::size_t>(tu::kFrameSamples));
    double total = 0;
    aurelon::StreamingUnifiedStatistics sum;
    for (auto _ : state) {
        manager.reset();
        const auto before = manager.statistics();
        const auto started = Clock::now();
        for (const auto& buffer : input) {
            manager.appendAudio(*buffer);
            manager.processBufferedAudio();
        }
        total += std::chrono::duration<double>(Clock::now() - started).count();
        const auto after = manager.statistics();
        sum.windows += after.windows - before.windows;
        sum.melTime += after.melTime - before.melTime;
        sum.encoderTime += after.encoderTime - before.encoderTime;
        sum.decodeTime += after.decodeTime - before.decodeTime;
        benchmark::DoNotOptimize(manager.getPartialTranscript());
    }
    const double audioSeconds =
        static_cast<double>(audio.size()) / 16000.0 * static_cast<double>(state.iterations());
    const auto share = [&](std::chrono::nanoseconds part) {
        return total > 0 ? 100.0 * std::chrono::duration<double>(part).count() / total : 0.0;
    };
    state.counters["ms_per_window"] =
        sum.windows > 0 ? 1000.0 * total / static_cast<double>(sum.windows) : 0.0;
    state.counters["rtf"] = total / audioSeconds;
    state.counters["mel_pct"] = share(sum.melTime);
    state.counters["encoder_pct"] = share(sum.encoderTime);
    state.counters["decode_pct"] = share(sum.decodeTime);
}
BENCHMARK(BM_UnifiedStreaming)->Arg(320)->Arg(2080)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_UnifiedLongAppend(benchmark::State& state) {
    const UnifiedConfig config = UnifiedConfig::parakeetUnified320ms();
    aurelon::StreamingUnifiedAsrManager manager(std::nullopt, config, aurelon::UnifiedEncoderPrecision::int8);
    manager.loadModels(sets().small(config));
    const std::vector<float> audio = tu::spell(
        speechFrames(streamingbench::kLongAppendSamples / static_cast<std::size_t>(tu::kFrameSamples)));
    const auto recording = testing::streaming::pcmBuffer(audio);
    streamingbench::LongAppend run;
    std::chrono::nanoseconds inside{0};
    for (auto _ : state) {
        manager.reset();
        const auto before = manager.statistics();
        run.run(manager, *recording);
        const auto after = manager.statistics();
        inside += (after.melTime - before.melTime) + (after.encoderTime - before.encoderTime) +
                  (after.decodeTime - before.decodeTime);
        state.counters["windows"] = static_cast<double>(after.windows - before.windows);
        benchmark::DoNotOptimize(manager.finish());
    }
    run.report(state, inside, audio.size());
}
BENCHMARK(BM_UnifiedLongAppend)->Unit(benchmark::kSecond)->Iterations(1);

void BM_UnifiedStreamMemory(benchmark::State& state) {
    const bool boosting = state.range(0) != 0;
    const UnifiedConfig config = UnifiedConfig::parakeetUnified2080ms();
    aurelon::StreamingUnifiedAsrManager manager(std::nullopt, config, aurelon::UnifiedEncoderPrecision::int8);
    manager.loadModels(sets().small(config));
    if (boosting) {
        manager.configureVocabularyBoosting(
            aurelon::CustomVocabularyContext{{aurelon::CustomVocabularyTerm("world")}},
            aurelon::CtcModels::loadDirect(sets().ctcPair()));
    }
    // One minute of audio fed in 100 ms buffers, sixty times over.
    const auto minute = splitIntoBuffers(tu::spell(speechFrames(750)), 1600);
    double growth = 0;
    std::int64_t samples = 0, vocabulary = 0;
    for (auto _ : state) {
        manager.reset();
        std::uint64_t afterTenMinutes = 0;
        for (int m = 0; m < 60; ++m) {
            for (const auto& buffer : minute) {
                manager.appendAudio(*buffer);
                manager.processBufferedAudio();
                samples = std::max(samples, manager.bufferedSampleCount());
                vocabulary = std::max(vocabulary, manager.vocabularyAudioSampleCount());
            }
            // A caller collects its timings and replacements as it goes.
            benchmark::DoNotOptimize(manager.consumeTokenTimings());
            benchmark::DoNotOptimize(manager.consumeVocabularyReplacements());
            if (m == 9) afterTenMinutes = aurelon::SystemInfo::currentResidentMemoryBytes().value_or(0);
        }
        const std::uint64_t end = aurelon::SystemInfo::currentResidentMemoryBytes().value_or(0);
        growth += static_cast<double>(end) - static_cast<double>(afterTenMinutes);
        state.counters["windows"] = static_cast<double>(manager.processedChunks());
        state.counters["segments"] = static_cast<double>(manager.statistics().rescoredSegments);
    }
    state.counters["max_buffered_samples"] = static_cast<double>(samples);
    state.counters["window_plus_chunk"] = static_cast<double>(config.windowSamples() + config.chunkSamples());
    state.counters["max_vocabulary_samples"] = static_cast<double>(vocabulary);
    state.counters["rss_growth_kb_50min"] = growth / 1024.0 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_UnifiedStreamMemory)->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
