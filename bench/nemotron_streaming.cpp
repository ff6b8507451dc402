// The English Nemotron streaming recogniser on tiers of real widths: encoder frames of 1024 features,
// a prediction network of two LSTM layers of 640 units, a joint with the real projections to 1025
// logits, the real caches [1, 24, 70, 1024] and [1, 24, 1024, 8], and feed-forward layers of encoder
// work over every frame.
//
// BM_NemotronStreaming/560: ten seconds of speech-like audio fed in 80 ms buffers, as a live stream
// is. Reports the latency per chunk, the real-time factor and the share of the time spent outside
// model predictions (the recogniser's own work: conversion, mel, carried frames, arg-max, bookkeeping;
// the aim is below 5%).
// BM_NemotronLongAppend: ten minutes of a 560 ms stream on a small tier appended in one buffer, then
// decoded: seconds, the real-time factor and the share outside the chunks (the pending audio's
// bookkeeping).
// BM_NemotronDecodePerFrame/<fused>/<real>: the greedy decoder alone over one chunk of 28 encoder
// frames, separate prediction and joint networks (two predictions per step) against the fused model
// (one): microseconds per frame, on the real widths and on the small tier (where the cost of a
// prediction call, not its arithmetic, dominates).
// BM_NemotronStreamMemory/<finish>: one hour of a 560 ms stream on a small tier; resident memory growth
// after the first ten minutes. With 0 the token lists of the whole hour are kept (they are all that
// grows); with 1 finish() ends an utterance every minute and empties them.

#include <benchmark/benchmark.h>

#include <chrono>

#include "aurelon/asr/parakeet/streaming/EncoderCacheManager.h"
#include "aurelon/asr/parakeet/streaming/nemotron/NemotronGreedyDecoder.h"
#include "aurelon/asr/parakeet/streaming/nemotron/StreamingNemotronAsrManager.h"
#include "aurelon/shared/SystemInfo.h"
#include "bench/StreamingBench.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"
#include "testing/TemporaryDirectory.h"
#include "testing/nemotron/NemotronModelSet.h"
#include "testing/nemotron/NemotronTestSupport.h"

namespace {

namespace fs = std::filesystem;
namespace tn = testing::nemotron;
using Clock = std::chrono::steady_clock;

tn::ModelSetScript script() {
    tn::ModelSetScript s;
    for (std::int32_t k = 0; k < 8; ++k) s.symbols.push_back(tn::Symbol::token(100 + k));
    s.symbols.push_back(tn::Symbol::tokens(200, 201));
    return s;
}

// A word every few frames, a two-piece word now and then, and pauses.
std::vector<int> speechFrames(std::size_t count) {
    return streamingbench::wordFrames(count, 0);
}

struct Sets {
    testing::TemporaryDirectory folder{"bench-nemotron"};
    fs::path real() {
        const fs::path path = folder / "real";
        if (!fs::exists(path)) {
            tn::ModelSetOptions options = tn::realSized(tn::Tier::ms560);
            options.fused = true;
            options.encoderWorkLayers = 8;
            options.encoderWorkWidth = 2048;
            tn::writeModelSet(path, script(), options);
        }
        return path;
    }
    fs::path small() {
        const fs::path path = folder / "small";
        if (!fs::exists(path)) {
            tn::ModelSetOptions options;
            options.fused = true;
            tn::writeModelSet(path, script(), options);
        }
        return path;
    }
};

Sets& sets() {
    static Sets instance;
    return instance;
}

using streamingbench::splitIntoBuffers;

void BM_NemotronStreaming(benchmark::State& state) {
    aurelon::StreamingNemotronAsrManager manager(std::nullopt, aurelon::NemotronChunkSize::ms560);
    manager.loadModels(sets().real());
    const std::vector<float> audio = tn::spell(speechFrames(125));  // ten seconds
    const auto input = splitIntoBuffers(audio, static_cast<std::size_t>(tn::kFrameSamples));

    streamingbench::LiveFeed live;
    std::int64_t chunks = 0;
    std::chrono::nanoseconds predictions{0};
    for (auto _ : state) {
        manager.reset();
        const auto before = manager.statistics();
        live.feed(manager, input);
        const auto after = manager.statistics();
        chunks += after.chunks - before.chunks;
        predictions += after.predictionTime - before.predictionTime;
        benchmark::DoNotOptimize(manager.getPartialTranscript());
    }
    live.report(state, "ms_per_chunk", chunks, predictions, audio.size());
}
BENCHMARK(BM_NemotronStreaming)->Arg(560)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_NemotronLongAppend(benchmark::State& state) {
    aurelon::StreamingNemotronAsrManager manager(std::nullopt, aurelon::NemotronChunkSize::ms560);
    manager.loadModels(sets().small());
    const std::vector<float> audio = tn::spell(
        speechFrames(streamingbench::kLongAppendSamples / static_cast<std::size_t>(tn::kFrameSamples)));
    const auto recording = testing::streaming::pcmBuffer(audio);
    streamingbench::LongAppend run;
    std::chrono::nanoseconds inside{0};
    for (auto _ : state) {
        manager.reset();
        const auto before = manager.statistics();
        run.run(manager, *recording);
        inside += manager.statistics().chunkTime - before.chunkTime;
        state.counters["chunks"] = static_cast<double>(manager.statistics().chunks - before.chunks);
        benchmark::DoNotOptimize(manager.finish());
    }
    run.report(state, inside, audio.size());
}
BENCHMARK(BM_NemotronLongAppend)->Unit(benchmark::kSecond)->Iterations(1);

void BM_NemotronDecodePerFrame(benchmark::State& state) {
    const bool fused = state.range(0) != 0;
    const bool real = state.range(1) != 0;
    const fs::path folder = real ? sets().real() : sets().small();
    const std::int64_t width = real ? 1024 : 16, hidden = real ? 640 : 16;
    const aurelon::NemotronDecoderModels models{
        platform::coreml::MLModel::load(folder / "decoder.mlmodelc"),
        platform::coreml::MLModel::load(folder / "joint.mlmodelc"),
        fused ? platform::coreml::MLModel::load(folder / "decoder_joint.mlmodelc") : nullptr};
    constexpr std::int64_t kFrames = 28;
    auto encoded = platform::coreml::MLMultiArray::create({1, width, kFrames},
                                                          platform::coreml::MLMultiArrayDataType::float32);
    for (std::int64_t t = 0; t < kFrames; ++t) {
        // A token every third frame, blank between: one to three steps per frame, as in speech.
        const bool word = t % 3 == 0;
        encoded->setValue({0, 0, t}, word ? 100 + (t % 8) : tn::kBlankId);
        encoded->setValue({0, 1, t}, word && t % 9 == 0 ? 300 + t : tn::kBlankId);
    }
    const aurelon::NemotronDecoderState start{
        aurelon::EncoderCacheManager::createZeroArray({2, 1, hidden},
                                                      platform::coreml::MLMultiArrayDataType::float32),
        aurelon::EncoderCacheManager::createZeroArray({2, 1, hidden},
                                                      platform::coreml::MLMultiArrayDataType::float32),
        tn::kBlankId};
    double total = 0, inside = 0, calls = 0;
    for (auto _ : state) {
        const auto started = Clock::now();
        auto result =
            aurelon::NemotronGreedyDecoder::decode(models, *encoded, start, tn::kBlankId, 0, nullptr);
        total += std::chrono::duration<double>(Clock::now() - started).count();
        inside += std::chrono::duration<double>(result.predictionTime).count();
        calls += static_cast<double>(result.modelCalls);
        benchmark::DoNotOptimize(result);
    }
    const double frames = static_cast<double>(kFrames * state.iterations());
    state.counters["us_per_frame"] = 1e6 * total / frames;
    state.counters["calls_per_frame"] = calls / frames;
    state.counters["outside_models_pct"] = total > 0 ? 100.0 * (total - inside) / total : 0.0;
}
BENCHMARK(BM_NemotronDecodePerFrame)
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Unit(benchmark::kMicrosecond);

void BM_NemotronStreamMemory(benchmark::State& state) {
    const bool finishEachMinute = state.range(0) != 0;
    aurelon::StreamingNemotronAsrManager manager(std::nullopt, aurelon::NemotronChunkSize::ms560);
    manager.loadModels(sets().small());
    // One minute of audio fed in 100 ms buffers, sixty times over.
    const auto minute = splitIntoBuffers(tn::spell(speechFrames(750)), 1600);
    double growth = 0;
    for (auto _ : state) {
        manager.reset();
        std::uint64_t afterTenMinutes = 0;
        for (int m = 0; m < 60; ++m) {
            for (const auto& buffer : minute) {
                manager.appendAudio(*buffer);
                manager.processBufferedAudio();
            }
            if (finishEachMinute) benchmark::DoNotOptimize(manager.finish());
            if (m == 9) afterTenMinutes = aurelon::SystemInfo::currentResidentMemoryBytes().value_or(0);
        }
        const std::uint64_t end = aurelon::SystemInfo::currentResidentMemoryBytes().value_or(0);
        growth += static_cast<double>(end) - static_cast<double>(afterTenMinutes);
        state.counters["tokens"] = static_cast<double>(manager.getTokenTimings().size());
        state.counters["chunks"] = static_cast<double>(manager.processedChunks());
    }
    state.counters["rss_growth_kb_50min"] = growth / 1024.0 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_NemotronStreamMemory)->Arg(0)->Arg(1)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
