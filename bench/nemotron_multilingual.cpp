// The multilingual Nemotron recogniser's per-frame and per-chunk helpers, and its model loading.
//
// BM_FillEncoderStep: one encoder frame copied out of a strided "encoded" [1, 1024, 14] (a padded
// model output) into the reusable step buffer. Reports nanoseconds per frame (aim: under 2 µs) and the
// heap taken during the loop (aim: none).
// BM_MelCacheChunk: the mel context of one 1120 ms chunk: the carried frames put in front of the
// chunk's 113 mel frames ([1, 128, 121]) and the next cache cut from it. Microseconds per chunk (aim:
// under 50 µs).
// BM_LoadRealisticSet: loadModels of a directory of the real widths (encoder frame 1024, decoder
// 2 x 640, joint 640 wide to 13,088 logits, 13,087 pieces), with the warm-up.
// BM_LoadPackagesAgain: loading a directory that holds only packages, after the first load compiled
// them, against the same models as compiled bundles; reports the ratio (aim: within 10 %).
// BM_AdoptSharedSet: loadFromShared of a preloaded realistic set (default cache shapes) against
// loadModels of the same folder, same run (aim: under 5 %), and the bytes of the arrays one adopter
// holds for its stream (caches, decoder state, buffers, output backings; aim: under 20 MB).
// BM_PreloadPackagesTwenty: twenty preloads of a package-only folder: entries left in temporary storage
// (aim: none) and resident growth after the first preload (aim: none beyond noise).
// BM_SharedStreamsAtOnce: eight recognisers on one shared set, eight 10 s streams at once against one
// after another (aim: at least 2 x sooner, identical texts).
// BM_StreamSixtySeconds/<prefetch>/<layers>/<piece>: 60 s of tones and pauses fed in pieces of
// <piece> samples (0: all at once) to a recogniser of the real widths (D 1024, decoder 2 x 640 with two
// LSTM layers, joint projections to 640 and 13,088 logits of work, an encoder doing <layers>
// feed-forward layers 1024 to 4096 and back per chunk), prefetch off (0) or on (1). Reports the recogniser's
// own stage timers per chunk (prep, enc, dec), the real-time factor, the share of wall time outside the three
// stages (aim: under 5 %) and the wall time per chunk (aim: prefetch on at most 0.8 x off).
// BM_SilenceDecode/<speculation>: the decoding stage of 60 s of silence per chunk with the frame loop
// (0) or with speculative windows of 8 frames (1) (aim: speculation at least 2 x faster).
// BM_SpanTracking: the blank-span rescue's span tracking of one 1120 ms chunk of words and pauses.
// Microseconds per chunk (aim: under 50 µs).
// BM_RescueChunk: the chunk that closes a blank span of 15 s (pre-roll included), rescue inside it,
// against 16 chunks of the same audio decoded without prefetch and without rescue, on the set of the
// real decoder widths. Reports both in milliseconds of the calling thread's processor time (the rescue
// and these chunks run on it) and their ratio (aim: at most 1.1).
// BM_RescuePublication: the rescue-aware partial publication's work after 10 minutes of tokens (3,750
// tokens of a 13,087-piece vocabulary, a tag every 100): the shown prefix and its text. Microseconds
// per chunk (aim: under 1 ms).
// BM_HourOfSpeech: an hour of words and pauses in 100 ms pieces, a blank word rescued every 5 s, on
// the small set. Reports resident memory and live heap growth from minute 5 to minute 60 (aim: flat;
// at most 16 MB) and the largest buffer the recogniser held.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numbers>
#include <optional>
#include <set>
#include <span>
#include <thread>

#include "aurelon/asr/parakeet/streaming/nemotron/NemotronBlankRescue.h"
#include "aurelon/asr/parakeet/streaming/nemotron/NemotronMultilingualBuffers.h"
#include "aurelon/asr/parakeet/streaming/nemotron/NemotronMultilingualTokenizer.h"
#include "aurelon/asr/parakeet/streaming/nemotron/StreamingNemotronMultilingualAsrManager.h"
#include "aurelon/shared/AppLogger.h"
#include "bench/HeapCounter.h"
#include "bench/ThreadTime.h"
#include "platform/accelerate/Blas.h"
#include "platform/coreml/MLMultiArray.h"
#include "platform/foundation/Directories.h"
#include "testing/TemporaryDirectory.h"
#include "testing/nemotron/NemotronMultilingualSet.h"
#include "testing/streaming/ScriptedStreaming.h"
#include "testing/streaming/ToneAudio.h"

namespace {

namespace tn = testing::nemotron;
using Clock = std::chrono::steady_clock;
using aurelon::NemotronMultilingualBuffers;
using aurelon::StreamingNemotronMultilingualAsrManager;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

double seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

std::shared_ptr<MLMultiArray> seeded(std::vector<std::int64_t> shape, std::vector<std::int64_t> strides,
                                     std::uint32_t seed) {
    auto array = MLMultiArray::create(std::move(shape), MLMultiArrayDataType::float32, std::move(strides));
    const auto values =
        testing::streaming::seededValues(static_cast<std::size_t>(array->count()), seed, 1.0f);
    for (std::int64_t i = 0; i < array->count(); ++i) array->setValue(i, values[static_cast<std::size_t>(i)]);
    return array;
}

void BM_FillEncoderStep(benchmark::State& state) {
    constexpr std::int64_t D = 1024, T = 14;
    // Rows padded to 16 frames, as a model's output may be.
    const auto encoded = seeded({1, D, T}, {D * 16, 16, 1}, 1);
    auto buffer = MLMultiArray::create({1, D, 1}, MLMultiArrayDataType::float32);
    std::int64_t frames = 0;
    const auto heap = heapcounter::startPeak();
    for (auto _ : state) {
        for (std::int64_t t = 0; t < T; ++t) {
            const bool filled = NemotronMultilingualBuffers::fillEncoderStep(*buffer, *encoded, t);
            benchmark::DoNotOptimize(filled);
        }
        benchmark::ClobberMemory();
        frames += T;
    }
    state.counters["heap_bytes"] = static_cast<double>(heapcounter::peakSince(heap));
    // Seconds per frame (printed with an SI prefix, "552n" for 552 ns).
    state.counters["per_frame"] = benchmark::Counter(
        static_cast<double>(frames), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FillEncoderStep)->MinTime(1.0);

void BM_MelCacheChunk(benchmark::State& state) {
    const auto chunk = seeded({1, 128, 113}, {128 * 113, 113, 1}, 2);
    auto cache = NemotronMultilingualBuffers::extractMelCachePure(*chunk, 128, 9);
    for (auto _ : state) {
        auto input = NemotronMultilingualBuffers::prependMelCachePure(cache.get(), *chunk, 121, 128, 9);
        cache = NemotronMultilingualBuffers::extractMelCachePure(*chunk, 128, 9);
        benchmark::DoNotOptimize(input->dataPointer());
    }
}
BENCHMARK(BM_MelCacheChunk)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// D 1024, decoder 2 x 640, 13,087 tokens and the blank: the real decoder (two LSTM layers) and a joint
// of the real widths to 13,088 logits.
tn::MultilingualDirectory realistic() {
    tn::MultilingualDirectory directory;
    directory.values.encoderDim = 1024;
    directory.values.vocabSize = 13'087;
    directory.values.blankIdx = 13'087;
    directory.realWork = true;
    directory.models = {"decoder"};
    return directory;
}

void writeRealistic(const std::filesystem::path& folder, const tn::MultilingualDirectory& directory) {
    tn::writeMultilingualDirectory(folder, directory);
    tn::writeRealSizedJoint(folder / "joint.mlmodelc", 1024, 640, 13'088);
}

void BM_LoadRealisticSet(benchmark::State& state) {
    aurelon::AppLogger::setMinimumLevel(aurelon::AppLogger::Level::error);
    testing::TemporaryDirectory folder("bench-nemotron-ml-load");
    writeRealistic(folder / "set", realistic());
    for (auto _ : state) {
        StreamingNemotronMultilingualAsrManager manager;
        manager.loadModels(folder / "set");
        benchmark::DoNotOptimize(manager.inspect().lastToken);
    }
}
BENCHMARK(BM_LoadRealisticSet)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_LoadPackagesAgain(benchmark::State& state) {
    aurelon::AppLogger::setMinimumLevel(aurelon::AppLogger::Level::error);
    testing::TemporaryDirectory folder("bench-nemotron-ml-packages");
    auto directory = realistic();
    directory.models = {"decoder", "joint", "decoder_joint"};
    tn::writeMultilingualDirectory(folder / "compiled", directory);
    directory.packages = directory.models;
    tn::writeMultilingualDirectory(folder / "packages", directory);
    StreamingNemotronMultilingualAsrManager(std::nullopt).loadModels(folder / "packages");  // compiles once
    double compiledSeconds = 0, packageSeconds = 0;
    for (auto _ : state) {
        {
            const auto start = Clock::now();
            StreamingNemotronMultilingualAsrManager manager;
            manager.loadModels(folder / "compiled");
            compiledSeconds += seconds(Clock::now() - start);
        }
        {
            const auto start = Clock::now();
            StreamingNemotronMultilingualAsrManager manager;
            manager.loadModels(folder / "packages");
            packageSeconds += seconds(Clock::now() - start);
        }
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["compiled_ms"] = 1e3 * compiledSeconds / n;
    state.counters["packages_again_ms"] = 1e3 * packageSeconds / n;
    state.counters["ratio"] = compiledSeconds > 0 ? packageSeconds / compiledSeconds : 0.0;
}
BENCHMARK(BM_LoadPackagesAgain)->Unit(benchmark::kMillisecond)->MinTime(2.0);

tn::MultilingualDirectory streamingSet(std::set<std::string> models);
std::vector<float> sixtySeconds(bool speech);

// The realistic set with the default cache shapes ([1, 24, 56, 1024] and [1, 24, 1024, 8]).
tn::MultilingualDirectory realisticWithDefaultCaches() {
    auto directory = realistic();
    const tn::MultilingualMetadata defaults;
    directory.values.cacheChannelShape = defaults.cacheChannelShape;
    directory.values.cacheTimeShape = defaults.cacheTimeShape;
    return directory;
}

// The bytes of the arrays a recogniser holds for its stream: caches, decoder state, mel context, step
// buffers and output backings (each array once).
std::int64_t perStreamBytes(const StreamingNemotronMultilingualAsrManager::Inspection& state) {
    std::set<const MLMultiArray*> seen;
    std::int64_t bytes = 0;
    const auto add = [&](const std::shared_ptr<MLMultiArray>& array) {
        if (array && seen.insert(array.get()).second)
            bytes +=
                array->count() * static_cast<std::int64_t>(platform::coreml::elementSize(array->dataType()));
    };
    for (const auto& array :
         {state.cacheChannel, state.cacheTime, state.cacheLen, state.hState, state.cState, state.melCache,
          state.encoderStepBuf, state.encoderProjStepBuf, state.tokenInputBuf, state.tokenLenBuf})
        add(array);
    for (const auto& [role, arrays] : state.outputBackingArrays)
        for (const auto& [name, array] : arrays) add(array);
    return bytes;
}

void BM_AdoptSharedSet(benchmark::State& state) {
    aurelon::AppLogger::setMinimumLevel(aurelon::AppLogger::Level::error);
    testing::TemporaryDirectory folder("bench-nemotron-ml-adopt");
    writeRealistic(folder / "set", realisticWithDefaultCaches());
    const auto shared = StreamingNemotronMultilingualAsrManager::preloadShared(folder / "set");
    double loadSeconds = 0, adoptSeconds = 0;
    std::int64_t heldBytes = 0;
    for (auto _ : state) {
        {
            const auto start = Clock::now();
            StreamingNemotronMultilingualAsrManager manager;
            manager.loadModels(folder / "set");
            loadSeconds += seconds(Clock::now() - start);
        }
        const auto start = Clock::now();
        StreamingNemotronMultilingualAsrManager manager;
        manager.loadFromShared(shared);
        adoptSeconds += seconds(Clock::now() - start);
        heldBytes = std::max(heldBytes, perStreamBytes(manager.inspect()));
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["load_ms"] = 1e3 * loadSeconds / n;
    state.counters["adopt_ms"] = 1e3 * adoptSeconds / n;
    state.counters["adopt_share_of_load"] = adoptSeconds / loadSeconds;
    state.counters["adopter_state_mb"] = static_cast<double>(heldBytes) / (1024.0 * 1024.0);
}
BENCHMARK(BM_AdoptSharedSet)->Unit(benchmark::kMillisecond)->MinTime(2.0);

double residentMegabytes() {
    std::ifstream statm("/proc/self/statm");
    double size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Twenty preloads of a folder of packages (each compiled into a temporary folder and loaded): what the
// temporary storage holds afterwards and how resident memory grows after the first.
void BM_PreloadPackagesTwenty(benchmark::State& state) {
    aurelon::AppLogger::setMinimumLevel(aurelon::AppLogger::Level::error);
    testing::TemporaryDirectory folder("bench-nemotron-ml-preload");
    const testing::TemporaryDirectory temporary("bench-nemotron-ml-tmp");
    platform::foundation::Directories::setOverride(platform::foundation::Directories::Kind::temporary,
                                                   temporary.path());
    auto directory = realistic();
    directory.models = {"decoder", "joint", "decoder_joint"};
    directory.packages = {"encoder", "decoder", "joint", "decoder_joint"};
    tn::writeMultilingualDirectory(folder / "set", directory);
    double growth = 0, leftBehind = 0, perPreload = 0;
    for (auto _ : state) {
        StreamingNemotronMultilingualAsrManager::preloadShared(folder / "set");
        const double first = residentMegabytes();
        const auto start = Clock::now();
        for (int i = 1; i < 20; ++i) StreamingNemotronMultilingualAsrManager::preloadShared(folder / "set");
        perPreload = 1e3 * seconds(Clock::now() - start) / 19.0;
        growth = std::max(growth, residentMegabytes() - first);
        leftBehind = static_cast<double>(std::distance(std::filesystem::directory_iterator(temporary.path()),
                                                       std::filesystem::directory_iterator()));
    }
    platform::foundation::Directories::setOverride(platform::foundation::Directories::Kind::temporary,
                                                   std::nullopt);
    state.counters["preload_ms"] = perPreload;
    state.counters["resident_growth_mb_after_first"] = growth;
    state.counters["temporary_entries_left"] = leftBehind;
}
BENCHMARK(BM_PreloadPackagesTwenty)->Unit(benchmark::kMillisecond)->Iterations(1);

// Eight recognisers on one shared set: eight 10 s streams transcribed at once (one thread each) against
// the same eight one after another. Reports both wall times, the speed-up (aim: at least 2) and whether
// every stream's text was the same both ways.
void BM_SharedStreamsAtOnce(benchmark::State& state) {
    aurelon::AppLogger::setMinimumLevel(aurelon::AppLogger::Level::error);
    testing::TemporaryDirectory folder("bench-nemotron-ml-shared");
    tn::writeMultilingualDirectory(folder / "set", streamingSet({"decoder", "joint"}));
    testing::ScopedEnvironment prefetch{"AURELON_DISABLE_TRIPLE_STAGE", ""};
    const auto shared = StreamingNemotronMultilingualAsrManager::preloadShared(folder / "set");
    constexpr std::size_t kStreams = 8;
    const auto full = sixtySeconds(true);
    std::vector<std::vector<float>> audio;
    for (std::size_t i = 0; i < kStreams; ++i) {
        // Ten seconds each, from different places of the minute, so the texts differ.
        const std::size_t from = i * 4 * 1280 * 8 % (full.size() - 160'000);
        audio.emplace_back(full.begin() + static_cast<std::ptrdiff_t>(from),
                           full.begin() + static_cast<std::ptrdiff_t>(from + 160'000));
    }
    const auto transcribe = [&](StreamingNemotronMultilingualAsrManager& manager, std::size_t i) {
        manager.reset();
        manager.process(audio[i]);
        return manager.finish();
    };
    std::vector<std::unique_ptr<StreamingNemotronMultilingualAsrManager>> managers;
    for (std::size_t i = 0; i < kStreams; ++i) {
        managers.push_back(std::make_unique<StreamingNemotronMultilingualAsrManager>());
        managers.back()->loadFromShared(shared);
    }
    double sequential = 0, together = 0;
    bool identical = true;
    for (auto _ : state) {
        std::vector<std::string> one(kStreams), all(kStreams);
        auto start = Clock::now();
        for (std::size_t i = 0; i < kStreams; ++i) one[i] = transcribe(*managers[i], i);
        sequential += seconds(Clock::now() - start);
        start = Clock::now();
        {
            std::vector<std::jthread> threads;
            for (std::size_t i = 0; i < kStreams; ++i)
                threads.emplace_back([&, i] { all[i] = transcribe(*managers[i], i); });
        }
        together += seconds(Clock::now() - start);
        identical = identical && one == all && !one[0].empty() && one[0] != one[1];
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["sequential_ms"] = 1e3 * sequential / n;
    state.counters["at_once_ms"] = 1e3 * together / n;
    state.counters["speedup"] = sequential / together;
    state.counters["identical_texts"] = identical ? 1 : 0;
}
BENCHMARK(BM_SharedStreamsAtOnce)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

// The decode models of the real widths that spell the script, an encoder that returns projected frames.
tn::MultilingualDirectory streamingSet(std::set<std::string> models) {
    tn::MultilingualDirectory directory;
    directory.values.encoderDim = 1024;
    directory.realWork = true;
    directory.encoderProj = true;
    directory.models = std::move(models);
    for (int tone = 0; tone < 8; ++tone) directory.script.symbols.push_back(tn::Symbol::token(100 + tone));
    return directory;
}

// 60 s: one tone per 80 ms frame in words of four frames, a pause of four frames between words.
std::vector<float> sixtySeconds(bool speech) {
    constexpr std::size_t kFrames = 750;
    std::vector<float> audio(kFrames * 1280, 0.0f);
    if (!speech) return audio;
    for (std::size_t frame = 0; frame < kFrames; ++frame) {
        if (frame % 8 >= 4) continue;
        const int tone = static_cast<int>((frame / 8) % 8);
        const double frequency = testing::streaming::toneFrequency(tone);
        for (std::size_t k = 0; k < 1280; ++k) {
            const std::size_t at = frame * 1280 + k;
            audio[at] = 0.5f * static_cast<float>(std::sin(2.0 * std::numbers::pi * frequency *
                                                           static_cast<double>(at) / 16000.0));
        }
    }
    return audio;
}

void BM_StreamSixtySeconds(benchmark::State& state) {
    aurelon::AppLogger::setMinimumLevel(aurelon::AppLogger::Level::error);
    testing::TemporaryDirectory folder("bench-nemotron-ml-stream");
    // An encoder of real cost (feed-forward layers 1024 to 4096 and back over the chunk's 14 frames)
    // and a joint whose work scores the real 13,088 logits.
    auto directory = streamingSet({"decoder", "joint"});
    directory.encoderWorkLayers = state.range(1);
    directory.jointWorkLogits = 13'088;
    tn::writeMultilingualDirectory(folder / "set", directory);
    testing::ScopedEnvironment prefetch{"AURELON_DISABLE_TRIPLE_STAGE", state.range(0) ? nullptr : ""};
    const auto audio = sixtySeconds(true);
    double wall = 0, prep = 0, enc = 0, dec = 0, chunks = 0, prefetches = 0;
    for (auto _ : state) {
        StreamingNemotronMultilingualAsrManager manager;
        manager.loadModels(folder / "set");
        const auto before = manager.statistics();
        const std::size_t piece =
            state.range(2) > 0 ? static_cast<std::size_t>(state.range(2)) : audio.size();
        const auto start = Clock::now();
        for (std::size_t at = 0; at < audio.size(); at += piece)
            manager.process(
                std::span<const float>(audio).subspan(at, std::min<std::size_t>(piece, audio.size() - at)));
        benchmark::DoNotOptimize(manager.finish());
        wall += seconds(Clock::now() - start);
        const auto after = manager.statistics();
        prep += static_cast<double>(after.prepNanos - before.prepNanos) * 1e-9;
        enc += static_cast<double>(after.encNanos - before.encNanos) * 1e-9;
        dec += static_cast<double>(after.decNanos - before.decNanos) * 1e-9;
        chunks += static_cast<double>(after.chunkCount - before.chunkCount);
        const auto calls = manager.inspect().modelCalls;
        prefetches +=
            calls.count("encoder prefetch") ? static_cast<double>(calls.at("encoder prefetch")) : 0.0;
    }
    // Chunks whose encoder ran ahead, beside the chunk before's decoding.
    state.counters["prefetched_share"] = prefetches / chunks;
    state.counters["prep_ms_per_chunk"] = 1e3 * prep / chunks;
    state.counters["enc_ms_per_chunk"] = 1e3 * enc / chunks;
    state.counters["dec_ms_per_chunk"] = 1e3 * dec / chunks;
    state.counters["wall_ms_per_chunk"] = 1e3 * wall / chunks;
    state.counters["rtf"] = wall / (60.0 * static_cast<double>(state.iterations()));
    // With the prefetch the next chunk's encoder runs beside the decoding, outside the stage timers.
    state.counters["outside_stages_share"] = std::max(0.0, wall - prep - enc - dec) / wall;
}
// Prefetch off and on side by side, with an encoder about as costly as the decoding (8 work layers) and
// with one of the real encoder's order (24 layers); fed live in 100 ms pieces (1600), where a chunk is
// decoded as soon as it is complete and no next chunk is there to encode ahead, and in one call (0),
// as a caller catching up or transcribing a recording does.
BENCHMARK(BM_StreamSixtySeconds)
    ->ArgNames({"prefetch", "layers", "piece"})
    ->Args({0, 8, 1600})
    ->Args({1, 8, 1600})
    ->Args({0, 8, 0})
    ->Args({1, 8, 0})
    ->Args({0, 24, 0})
    ->Args({1, 24, 0})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

// Prefetch off and on in turns, back to back, on one recogniser: the minute in one call each run (so a
// next chunk is always buffered), `runs` of each after a warm-up. Reports the fastest and the median
// wall time per chunk of both and their ratios (aim: on at most 0.8 x off); the fastest is the steadier
// figure on a busy machine, since scheduling noise only ever adds time. Arguments: encoder work layers
// and the most bands a product is split into (0: the pool's size; 1: every product on its own thread,
// as when the encoder runs on an engine of its own beside the decoding core).
void BM_PrefetchPair(benchmark::State& state) {
    aurelon::AppLogger::setMinimumLevel(aurelon::AppLogger::Level::error);
    const int bands = static_cast<int>(state.range(1));
    if (bands > 0) platform::accelerate::setBlasThreadCount(bands);
    testing::TemporaryDirectory folder("bench-nemotron-ml-prefetch");
    auto directory = streamingSet({"decoder", "joint"});
    directory.encoderWorkLayers = state.range(0);
    directory.jointWorkLogits = 13'088;
    tn::writeMultilingualDirectory(folder / "set", directory);
    const auto audio = sixtySeconds(true);
    StreamingNemotronMultilingualAsrManager manager;
    manager.loadModels(folder / "set");
    std::string texts[2];
    const auto run = [&](bool prefetch) {
        testing::ScopedEnvironment switched{"AURELON_DISABLE_TRIPLE_STAGE", prefetch ? nullptr : ""};
        manager.reset();
        const auto chunksBefore = manager.statistics().chunkCount;  // whether reset clears it or not
        const auto start = Clock::now();
        manager.process(audio);
        texts[prefetch ? 1 : 0] = manager.finish();
        const double wall = seconds(Clock::now() - start);
        return wall / static_cast<double>(manager.statistics().chunkCount - chunksBefore);
    };
    constexpr int kRuns = 5;
    std::vector<double> off, on;
    for (auto _ : state) {
        run(false);
        run(true);
        for (int i = 0; i < kRuns; ++i) {
            off.push_back(run(false));
            on.push_back(run(true));
        }
    }
    platform::accelerate::setBlasThreadCount(0);  // back to the pool's size
    const auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    const double offBest = *std::min_element(off.begin(), off.end());
    const double onBest = *std::min_element(on.begin(), on.end());
    state.counters["off_best_ms_per_chunk"] = 1e3 * offBest;
    state.counters["on_best_ms_per_chunk"] = 1e3 * onBest;
    state.counters["ratio_best"] = onBest / offBest;
    state.counters["ratio_median"] = median(on) / median(off);
    state.counters["same_text"] = texts[0] == texts[1] && !texts[0].empty() ? 1 : 0;
}
BENCHMARK(BM_PrefetchPair)
    ->ArgNames({"layers", "bands"})
    ->Args({8, 0})
    ->Args({8, 1})
    ->Args({24, 0})
    ->Args({24, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BM_SilenceDecode(benchmark::State& state) {
    aurelon::AppLogger::setMinimumLevel(aurelon::AppLogger::Level::error);
    testing::TemporaryDirectory folder("bench-nemotron-ml-silence");
    // The joints (the batched one too) do the work of the real 13,088 logits.
    auto directory = streamingSet({"decoder", "joint", "joint_noencproj_batched"});
    directory.jointWorkLogits = 13'088;
    tn::writeMultilingualDirectory(folder / "set", directory);
    testing::ScopedEnvironment speculation{"AURELON_ENABLE_SMART_SPECULATIVE",
                                           state.range(0) ? nullptr : "0"};
    const auto audio = sixtySeconds(false);
    double dec = 0, chunks = 0;
    for (auto _ : state) {
        StreamingNemotronMultilingualAsrManager manager;
        manager.loadModels(folder / "set");
        manager.process(audio);
        const auto stats = manager.statistics();
        dec += static_cast<double>(stats.decNanos) * 1e-9;
        chunks += static_cast<double>(stats.chunkCount);
    }
    state.counters["dec_ms_per_chunk"] = 1e3 * dec / chunks;
}
BENCHMARK(BM_SilenceDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void BM_SpanTracking(benchmark::State& state) {
    constexpr std::size_t kChunk = 17920;
    const auto audio = sixtySeconds(true);
    aurelon::NemotronBlankSpanTracker tracker;
    std::size_t at = 0;
    double closes = 0, chunks = 0;
    for (auto _ : state) {
        tracker.updateRescueSpans(std::span<const float>(audio).subspan(at, kChunk), 0.0025f,
                                  [&](aurelon::NemotronBlankSpanTracker::Span span) {
                                      benchmark::DoNotOptimize(span.audio.data());
                                      closes += 1;
                                  });
        at = at + 2 * kChunk <= audio.size() ? at + kChunk : 0;
        chunks += 1;
    }
    state.counters["spans_per_chunk"] = closes / chunks;
}
BENCHMARK(BM_SpanTracking)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

// Sets "AURELON_DISABLE_BLANK_RESCUE" for the life of the scope; the rescue reads its switches again
// on the way in and out.
class RescueSwitch {
public:
    explicit RescueSwitch(const char* value) {
        variable_.emplace("AURELON_DISABLE_BLANK_RESCUE", value);
        aurelon::NemotronBlankRescue::reloadSwitches();
    }
    ~RescueSwitch() {
        variable_.reset();
        aurelon::NemotronBlankRescue::reloadSwitches();
    }
    RescueSwitch(const RescueSwitch&) = delete;
    RescueSwitch& operator=(const RescueSwitch&) = delete;

private:
    std::optional<testing::ScopedEnvironment> variable_;
};

void BM_RescueChunk(benchmark::State& state) {
    constexpr std::size_t kChunk = 17920, kFrames = 14;
    aurelon::AppLogger::setMinimumLevel(aurelon::AppLogger::Level::error);
    testing::TemporaryDirectory folder("bench-nemotron-ml-rescue");
    tn::writeMultilingualDirectory(folder / "set", streamingSet({"decoder", "joint"}));
    testing::ScopedEnvironment speculation{"AURELON_ENABLE_SMART_SPECULATIVE", nullptr};
    // Chunk 0 silent; from frame 17 182 loud windows of a tone that is no token: with 3 pre-roll
    // windows in front and the 2 quiet ones that close it, 239,360 samples, just under the 240,000 a
    // span keeps. The closing window (frame 200) is in chunk 14.
    std::vector<int> frames(15 * kFrames, -1);
    for (std::size_t f = 17; f < 17 + 182; ++f) frames[f] = 9;
    const auto audio = testing::streaming::spellFrames(1280, frames, 0.5f);
    const auto chunk = [&](std::size_t c) {
        return std::span<const float>(audio).subspan(c * kChunk, kChunk);
    };
    double rescueSeconds = 0, plainSeconds = 0, rescues = 0;
    for (auto _ : state) {
        {
            RescueSwitch on(nullptr);
            StreamingNemotronMultilingualAsrManager manager;
            manager.loadModels(folder / "set");
            for (std::size_t c = 0; c < 14; ++c) manager.process(chunk(c));
            rescueSeconds += threadtime::seconds([&] { manager.process(chunk(14)); });
            rescues += static_cast<double>(manager.statistics().detectedBlankSpanCount);
        }
        {
            RescueSwitch off("1");
            testing::ScopedEnvironment noPrefetch{"AURELON_DISABLE_TRIPLE_STAGE", ""};
            StreamingNemotronMultilingualAsrManager manager;
            manager.loadModels(folder / "set");
            plainSeconds += threadtime::seconds([&] {
                manager.process(std::span<const float>(audio).subspan(0, 15 * kChunk));
                manager.process(chunk(1));
            });
        }
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["rescue_chunk_ms"] = 1e3 * rescueSeconds / n;
    state.counters["sixteen_chunks_ms"] = 1e3 * plainSeconds / n;
    state.counters["ratio"] = plainSeconds > 0 ? rescueSeconds / plainSeconds : 0.0;
    state.counters["spans_rescued"] = rescues / n;
}
BENCHMARK(BM_RescueChunk)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_RescuePublication(benchmark::State& state) {
    constexpr std::int64_t kTokens = 3750, kTagId = 13'000;
    testing::TemporaryDirectory folder("bench-nemotron-ml-publication");
    auto vocabulary = tn::multilingualVocabulary(13'087, {});
    vocabulary[kTagId] = "<de>";
    testing::streaming::writeTextFile(folder / "tokenizer.json", tn::vocabularyJson(vocabulary));
    const aurelon::NemotronMultilingualTokenizer tokenizer(folder / "tokenizer.json", {kTagId});
    std::vector<std::int64_t> ids;
    std::vector<aurelon::TokenTiming> timings;
    for (std::int64_t k = 0; k < kTokens; ++k) {
        if (k % 100 == 0) ids.push_back(kTagId);
        const std::int64_t id = (k * 7919) % 13'000;
        ids.push_back(id);
        const double start = static_cast<double>(2 * k) * 0.08;
        timings.emplace_back(vocabulary.at(id), static_cast<int>(id), start, start + 0.08, 1.0f);
    }
    // A span opened at the last frames: the last tokens are held back.
    const aurelon::NemotronBlankRescue::OpenSpan open{2 * kTokens - 4, 2 * kTokens - 2, 3, false};
    std::optional<std::string> last;
    for (auto _ : state) {
        const auto shown = aurelon::NemotronBlankRescue::partialPublicationTokenIds(ids, timings, {kTagId},
                                                                                    open, 2 * kTokens);
        std::string text = tokenizer.decode(shown).text;
        if (last != text) last = std::move(text);
        benchmark::DoNotOptimize(last);
    }
}
BENCHMARK(BM_RescuePublication)->Unit(benchmark::kMicrosecond)->MinTime(1.0);

double residentBytes() {
    std::ifstream statm("/proc/self/statm");
    double size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<double>(sysconf(_SC_PAGESIZE));
}

void BM_HourOfSpeech(benchmark::State& state) {
    aurelon::AppLogger::setMinimumLevel(aurelon::AppLogger::Level::error);
    testing::TemporaryDirectory folder("bench-nemotron-ml-hour");
    tn::MultilingualDirectory directory;
    for (int tone = 0; tone < 8; ++tone) directory.script.symbols.push_back(tn::Symbol::token(100 + tone));
    // Tone 0 is spelled only from fresh caches: live it decodes blank and is rescued.
    directory.encoderSpellingCalls = 1;
    directory.encoderSpellingTones = {0};
    tn::writeMultilingualDirectory(folder / "set", directory);
    // A minute of words of four frames, four frames apart; the slot after a tone-0 word stays silent,
    // so nothing else is heard within its reach.
    std::vector<float> minute = sixtySeconds(true);
    for (std::size_t frame = 0; frame < 750; ++frame)
        if ((frame / 8) % 8 == 1)
            std::fill_n(minute.begin() + static_cast<std::ptrdiff_t>(frame * 1280), 1280, 0.0f);
    for (auto _ : state) {
        StreamingNemotronMultilingualAsrManager manager;
        manager.loadModels(folder / "set");
        double residentAtFive = 0;
        std::int64_t heapAtFive = 0;
        std::size_t largestBuffer = 0;
        for (int m = 0; m < 60; ++m) {
            if (m == 5) {
                residentAtFive = residentBytes();
                heapAtFive = heapcounter::liveBytes.load();
            }
            for (std::size_t at = 0; at < minute.size(); at += 1600) {
                manager.process(std::span<const float>(minute).subspan(at, 1600));
                largestBuffer = std::max(largestBuffer, manager.inspect().audioBufferSize);
            }
            // A finish a minute, as a dictation would: the token lists start afresh.
            benchmark::DoNotOptimize(manager.finish());
        }
        state.counters["resident_growth_mb"] = (residentBytes() - residentAtFive) / 1e6;
        state.counters["heap_growth_mb"] =
            static_cast<double>(heapcounter::liveBytes.load() - heapAtFive) / 1e6;
        state.counters["largest_buffer_chunks"] = static_cast<double>(largestBuffer) / 17920.0;
        state.counters["rescues"] = static_cast<double>(manager.statistics().blankRescueCount);
    }
}
BENCHMARK(BM_HourOfSpeech)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
