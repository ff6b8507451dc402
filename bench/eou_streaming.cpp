// The end-of-utterance streaming recogniser on model sets of real widths (encoder features 512, an
// LSTM of 640 units, a joint with the real projections, 17 feed-forward layers of encoder work).
//
// BM_EouStreaming/<size>: ten seconds of speech-like audio fed one shift at a time, as a live stream
// is. Reports the latency per window, the real-time factor and the share of the time spent outside
// model predictions (the recogniser's own work: conversion, mel, bookkeeping; the aim at 160 ms is
// below 5%).
// BM_EouDecodePerFrame/<fused>: the RNN-T decoder alone over 16 encoder frames, reference (two
// predictions per step) against fused (one): microseconds per frame.
// BM_EouLongAppend: ten minutes of a 160 ms stream on a small set appended in one buffer, then
// decoded: seconds, the real-time factor and the share outside the windows (the pending audio's
// bookkeeping).
// BM_EouStreamMemory: five minutes of a 160 ms stream on a small set; resident memory growth after
// the first minute (pending audio and the replay tail stay bounded; only the token lists grow).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>

#include "aurelon/asr/parakeet/streaming/eou/RnntDecoder.h"
#include "aurelon/asr/parakeet/streaming/eou/StreamingEouAsrManager.h"
#include "aurelon/shared/SystemInfo.h"
#include "bench/StreamingBench.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"
#include "testing/TemporaryDirectory.h"
#include "testing/eou/EouModelSet.h"
#include "testing/eou/EouTestSupport.h"

namespace {

namespace fs = std::filesystem;
namespace te = testing::eou;
using Clock = std::chrono::steady_clock;

te::ModelSetScript script() {
    te::ModelSetScript s;
    for (std::int32_t k = 0; k < 8; ++k) s.symbols.push_back(te::Symbol::token(100 + k));
    s.symbols.push_back(te::Symbol::eou());
    return s;
}

// A word every few frames, a pause with an end of utterance now and then.
std::vector<int> speechFrames(std::size_t count) {
    std::vector<int> frames(count, -1);
    for (std::size_t n = 0; n < count; ++n) {
        const std::size_t phrase = n % 60;
        if (phrase < 40 && phrase % 4 == 0) frames[n] = static_cast<int>((n / 4) % 8);
        if (phrase == 44) frames[n] = 8;
    }
    return frames;
}

struct Sets {
    testing::TemporaryDirectory folder{"bench-eou"};
    fs::path real(te::ChunkSize size) {
        const fs::path path = folder / ("real-" + te::geometryOf(size).folder);
        if (!fs::exists(path)) {
            te::ModelSetOptions options;
            options.chunkSize = size;
            options.realWidths = true;
            options.fused = true;
            options.encoderWorkLayers = 17;
            options.encoderWorkWidth = 2048;
            te::writeModelSet(path, script(), options);
        }
        return path;
    }
    fs::path small() {
        const fs::path path = folder / "small";
        if (!fs::exists(path)) te::writeModelSet(path, script(), {});
        return path;
    }
};

Sets& sets() {
    static Sets instance;
    return instance;
}

aurelon::StreamingChunkSize chunkSizeOf(te::ChunkSize size) {
    return size == te::ChunkSize::ms160   ? aurelon::StreamingChunkSize::ms160
           : size == te::ChunkSize::ms320 ? aurelon::StreamingChunkSize::ms320
                                          : aurelon::StreamingChunkSize::ms1280;
}

void BM_EouStreaming(benchmark::State& state) {
    const auto size = state.range(0) == 160 ? te::ChunkSize::ms160 : te::ChunkSize::ms1280;
    const te::Geometry g = te::geometryOf(size);
    unsetenv("AUREL_EOU_FUSED");
    aurelon::StreamingEouAsrManager manager(aurelon::StreamingEouAsrManager::defaultModelConfiguration(),
                                            chunkSizeOf(size));
    manager.loadModels(sets().real(size));
    const std::size_t frames = static_cast<std::size_t>(10 * 16000 / g.frameSamples);
    const std::vector<float> audio = te::spell(size, speechFrames(frames));
    const auto buffers = streamingbench::splitIntoBuffers(audio, static_cast<std::size_t>(g.shiftSamples));

    streamingbench::LiveFeed live;
    std::int64_t windows = 0;
    std::chrono::nanoseconds predictions{0};
    for (auto _ : state) {
        manager.reset();
        const auto before = manager.statistics();
        live.feed(manager, buffers);
        const auto after = manager.statistics();
        windows += after.windows - before.windows;
        predictions += after.predictionTime - before.predictionTime;
        benchmark::DoNotOptimize(manager.getPartialTranscript());
    }
    live.report(state, "ms_per_window", windows, predictions, audio.size());
}
BENCHMARK(BM_EouStreaming)->Arg(160)->Arg(1280)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_EouLongAppend(benchmark::State& state) {
    unsetenv("AUREL_EOU_FUSED");
    aurelon::StreamingEouAsrManager manager;
    manager.loadModels(sets().small());
    const te::Geometry g = te::geometryOf(te::ChunkSize::ms160);
    const std::vector<float> audio = te::spell(
        te::ChunkSize::ms160,
        speechFrames(streamingbench::kLongAppendSamples / static_cast<std::size_t>(g.frameSamples)));
    const auto recording = testing::streaming::pcmBuffer(audio);
    streamingbench::LongAppend run;
    std::chrono::nanoseconds inside{0};
    for (auto _ : state) {
        manager.reset();
        const auto before = manager.statistics();
        run.run(manager, *recording);
        inside += manager.statistics().windowTime - before.windowTime;
        state.counters["windows"] = static_cast<double>(manager.statistics().windows - before.windows);
        benchmark::DoNotOptimize(manager.finish());
    }
    run.report(state, inside, audio.size());
}
BENCHMARK(BM_EouLongAppend)->Unit(benchmark::kSecond)->Iterations(1);

void BM_EouDecodePerFrame(benchmark::State& state) {
    const bool fused = state.range(0) != 0;
    const fs::path folder = sets().real(te::ChunkSize::ms1280);
    const auto decoder = platform::coreml::MLModel::load(folder / "decoder.mlmodelc");
    const auto joint = platform::coreml::MLModel::load(folder / "joint_decision.mlmodelc");
    const auto both =
        fused ? platform::coreml::MLModel::load(folder / "decoder_joint_decision_fused.mlmodelc") : nullptr;
    constexpr std::int64_t kFrames = 16;
    auto encoded = platform::coreml::MLMultiArray::create({1, te::kRealWidth, kFrames},
                                                          platform::coreml::MLMultiArrayDataType::float32);
    for (std::int64_t t = 0; t < kFrames; ++t) {
        // A token every third frame, blank between: one or two steps per frame, as in speech.
        encoded->setValue({0, 0, t}, t % 3 == 0 ? 100 + (t % 8) : te::kBlankId);
        encoded->setValue({0, 1, t}, te::kBlankId);
    }
    aurelon::RnntDecoder rnnt(decoder, joint, both);
    double total = 0;
    for (auto _ : state) {
        const auto started = Clock::now();
        auto result = rnnt.decodeWithEOU(*encoded, 0, 0, std::nullopt);
        total += std::chrono::duration<double>(Clock::now() - started).count();
        benchmark::DoNotOptimize(result);
    }
    const double frames = static_cast<double>(kFrames * state.iterations());
    state.counters["us_per_frame"] = 1e6 * total / frames;
    state.counters["calls_per_frame"] = static_cast<double>(rnnt.statistics().modelCalls) / frames;
    state.counters["outside_models_pct"] =
        total > 0
            ? 100.0 * (total - std::chrono::duration<double>(rnnt.statistics().predictionTime).count()) /
                  total
            : 0.0;
}
BENCHMARK(BM_EouDecodePerFrame)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_EouStreamMemory(benchmark::State& state) {
    unsetenv("AUREL_EOU_FUSED");
    aurelon::StreamingEouAsrManager manager;
    manager.loadModels(sets().small());
    // One minute of audio fed in 100 ms buffers, again and again.
    const std::vector<float> minute = te::spell(te::ChunkSize::ms160, speechFrames(60 * 25));
    const auto buffers = streamingbench::splitIntoBuffers(minute, 1600);
    double growth = 0;
    for (auto _ : state) {
        manager.reset();
        std::uint64_t afterFirstMinute = 0;
        for (int m = 0; m < 5; ++m) {
            for (const auto& buffer : buffers) {
                manager.appendAudio(*buffer);
                manager.processBufferedAudio();
            }
            if (m == 0) afterFirstMinute = aurelon::SystemInfo::currentResidentMemoryBytes().value_or(0);
        }
        const std::uint64_t end = aurelon::SystemInfo::currentResidentMemoryBytes().value_or(0);
        growth += static_cast<double>(end) - static_cast<double>(afterFirstMinute);
        state.counters["tokens"] = static_cast<double>(manager.getTokenTimestampsMs().size());
    }
    state.counters["rss_growth_kb_4min"] = growth / 1024.0 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_EouStreamMemory)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
