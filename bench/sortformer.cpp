// The Sortformer diarizers' own work around their model predictions, with scripted models of the real
// input and output sizes (chunk [1, 112, 128], cache [1, 188, 512], FIFO [1, 40, 512], predictions
// [1, 242, 4], embeddings [1, 14, 512]; whole-file mel [1, 128, 3072] to [1, 384, 4]) whose own
// computation is small, so what is timed is the diarizers' work:
//   BM_StreamingChunkHostWork: one 0.48 s piece of a four-voice conversation through process() (mel
//     frames, chunk cut, input copies, prediction, output reads, state update with the cache
//     compressions that fall due, timeline), in a long stream; "host_per_chunk" is that minus the bare
//     prediction on the same inputs, in thread processor time. Target: under 1 ms.
//   BM_StateUpdateWithCompression: one streaming update that pops 31 FIFO frames into a full cache and
//     compresses 219 frames back to 188 (the costliest update).
//   BM_WholeFileHostWork: one hour through the whole-file diarizer (mel of the hour, 159 windows,
//     window copies, stitching, the timeline); "host" is that minus the bare predictions of its
//     windows on inputs already in place. Target: under 3 s.
//   BM_StreamingMemoryOverAnHour: an hour streamed in 0.48 s pieces with maxStoredFrames 750; the heap
//     the diarizer holds at minute 60 against minute 10 ("growth_bytes"). Target: under 8 MB; the run
//     reports an error above it.
#include <benchmark/benchmark.h>

#include <cmath>
#include <ctime>
#include <memory>
#include <random>
#include <vector>

#include "aurelon/diarizer/sortformer/SortformerDiarizer.h"
#include "aurelon/diarizer/sortformer/SortformerModels.h"
#include "aurelon/diarizer/sortformer/SortformerStateUpdater.h"
#include "aurelon/diarizer/sortformer/offline/OfflineSortformerDiarizer.h"
#include "bench/HeapCounter.h"
#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"
#include "testing/TemporaryDirectory.h"
#include "testing/diarizer/SortformerAudio.h"
#include "testing/diarizer/SortformerModelSet.h"

namespace {

namespace td = ::testing::diarizer;
using platform::coreml::MLFeatureValue;

constexpr std::int64_t kPiece = 7680;  // 0.48 s

template <class F>
double threadSeconds(F&& body) {
    const auto now = [] {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
    };
    const double start = now();
    body();
    return now() - start;
}

const ::testing::TemporaryDirectory& folder() {
    static const ::testing::TemporaryDirectory instance("voxtil-bench-sortformer");
    return instance;
}

std::shared_ptr<platform::coreml::MLModel> streamingModel() {
    static const auto model = [] {
        td::writeStreamingBundle(folder() / "Sortformer.mlmodelc");
        return platform::coreml::MLModel::load(folder() / "Sortformer.mlmodelc");
    }();
    return model;
}

// Four voices taking turns of 1.5 to 6 s with overlaps and pauses; piece k of 0.48 s.
std::vector<float> piece(std::int64_t k) {
    const double start = static_cast<double>(k * kPiece) / 16000.0;
    std::vector<td::Turn> turns;
    for (double t = std::floor(start / 3.0) * 3.0 - 6.0; t < start + 0.48; t += 3.0) {
        const int turn = static_cast<int>(t / 3.0 + 1000);
        if (turn % 7 == 3) continue;  // a pause
        const double length = 1.5 + (turn * 37 % 10) * 0.45;
        turns.push_back({t - start, t - start + length, turn % 4});
    }
    return td::speakerAudio(0.48, turns);
}

aurelon::DiarizerTimelineConfig timelineConfig(std::optional<std::int64_t> maxStoredFrames) {
    auto config = aurelon::DiarizerTimelineConfig::sortformerDefault();
    config.onsetPadFrames = 1;
    config.offsetPadFrames = 1;
    config.minFramesOn = 3;
    config.minFramesOff = 4;
    config.maxStoredFrames = maxStoredFrames;
    return config;
}

void BM_StreamingChunkHostWork(benchmark::State& state) {
    const auto& config = aurelon::SortformerConfig::defaultConfig();
    aurelon::SortformerModels models(config, streamingModel(), 0.0);
    aurelon::SortformerDiarizer diarizer(config, timelineConfig(7'500));
    diarizer.initialize(models);
    std::vector<std::vector<float>> pieces;
    for (std::int64_t k = 0; k < 200; ++k) pieces.push_back(piece(k));
    // Past the first compressions, so every chunk carries a full cache.
    for (std::int64_t k = 0; k < 80; ++k)
        diarizer.process(pieces[static_cast<std::size_t>(k % 200)], std::nullopt);
    const platform::coreml::MLDictionaryFeatureProvider bare({
        {"chunk", MLFeatureValue(models.chunkArray())},
        {"chunk_lengths", MLFeatureValue(models.chunkLengthArray())},
        {"spkcache", MLFeatureValue(models.spkcacheArray())},
        {"spkcache_lengths", MLFeatureValue(models.spkcacheLengthArray())},
        {"fifo", MLFeatureValue(models.fifoArray())},
        {"fifo_lengths", MLFeatureValue(models.fifoLengthArray())},
    });
    double total = 0, prediction = 0;
    std::int64_t k = 80;
    for (auto _ : state) {
        const auto& input = pieces[static_cast<std::size_t>(k++ % 200)];
        total += threadSeconds([&] { benchmark::DoNotOptimize(diarizer.process(input, std::nullopt)); });
        prediction += threadSeconds([&] { benchmark::DoNotOptimize(streamingModel()->prediction(bare)); });
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["total_per_chunk"] = total / n;
    state.counters["prediction_per_chunk"] = prediction / n;
    state.counters["host_per_chunk"] = (total - prediction) / n;
    state.counters["cache_frames"] = static_cast<double>(diarizer.state().spkcacheLength);
}
BENCHMARK(BM_StreamingChunkHostWork)->Unit(benchmark::kMicrosecond)->Iterations(2000);

void BM_StateUpdateWithCompression(benchmark::State& state) {
    const auto& config = aurelon::SortformerConfig::defaultConfig();
    const aurelon::SortformerStateUpdater updater(config);
    // A full cache with its probabilities and a FIFO one chunk from overflowing.
    aurelon::SortformerStreamingState full(config);
    std::mt19937 random(11);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    full.spkcacheLength = 188;
    full.spkcache.resize(188 * 512);
    for (auto& v : full.spkcache) v = unit(random);
    full.spkcachePreds = std::vector<float>(188 * 4);
    for (auto& v : *full.spkcachePreds) v = unit(random) < 0.3f ? 0.9f : 0.05f;
    full.fifoLength = 40;
    full.fifo.resize(40 * 512);
    full.fifoPreds = std::vector<float>(40 * 4, 0.05f);
    std::vector<float> chunk(14 * 512), preds((188 + 40 + 14) * 4);
    for (auto& v : chunk) v = unit(random);
    for (auto& v : preds) v = unit(random);
    for (auto _ : state) {
        state.PauseTiming();
        auto work = full;
        state.ResumeTiming();
        benchmark::DoNotOptimize(updater.streamingUpdate(work, chunk, preds, 1, 7));
        if (work.spkcacheLength != 188) state.SkipWithError("no compression");
    }
}
BENCHMARK(BM_StateUpdateWithCompression)->Unit(benchmark::kMicrosecond);

void BM_WholeFileHostWork(benchmark::State& state) {
    td::writeOfflineBundle(folder() / "Offline.mlmodelc");
    const auto model = platform::coreml::MLModel::load(folder() / "Offline.mlmodelc");
    const auto& config = aurelon::OfflineSortformerConfig::offlineV2_1();
    aurelon::OfflineSortformerModels models(config, model, 0.0);
    aurelon::OfflineSortformerDiarizer diarizer(config);
    diarizer.initialize(models);
    std::vector<float> hour;
    hour.reserve(3600 * 16000);
    for (std::int64_t k = 0; k * kPiece < 3600 * 16000; ++k) {
        const auto p = piece(k);
        hour.insert(hour.end(), p.begin(), p.end());
    }
    const std::int64_t windows = (360'001 - 3072 + 2271) / 2272 + 1;
    // The bare prediction on the filled input arrays: copying a window into them is the diarizer's work.
    models.runOffline(std::vector<float>(3072 * 128, -5.0f), 3072);
    const platform::coreml::MLDictionaryFeatureProvider bare(
        {{"mel", MLFeatureValue(models.melArray())},
         {"mel_length", MLFeatureValue(models.melLengthArray())}});
    double total = 0, predictions = 0;
    std::int64_t segments = 0;
    for (auto _ : state) {
        std::shared_ptr<aurelon::DiarizerTimeline> timeline;
        total += threadSeconds([&] { timeline = diarizer.processComplete(hour); });
        predictions += threadSeconds([&] {
            for (std::int64_t w = 0; w < windows; ++w) benchmark::DoNotOptimize(model->prediction(bare));
        });
        segments = 0;
        for (const auto& [slot, speaker] : timeline->speakers()) segments += speaker->segmentCount();
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["total_s"] = total / n;
    state.counters["predictions_s"] = predictions / n;
    state.counters["host_s"] = (total - predictions) / n;
    state.counters["windows"] = static_cast<double>(windows);
    state.counters["segments"] = static_cast<double>(segments);
}
BENCHMARK(BM_WholeFileHostWork)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_StreamingMemoryOverAnHour(benchmark::State& state) {
    const auto& config = aurelon::SortformerConfig::defaultConfig();
    constexpr std::int64_t kPieces = 3600 * 16000 / kPiece;  // 7,500
    std::int64_t growth = 0, atTen = 0, atSixty = 0;
    for (auto _ : state) {
        const auto base = heapcounter::liveBytes.load();
        auto diarizer = std::make_unique<aurelon::SortformerDiarizer>(config, timelineConfig(750));
        diarizer->initialize(aurelon::SortformerModels(config, streamingModel(), 0.0));
        for (std::int64_t k = 0; k < kPieces; ++k) {
            diarizer->process(piece(k), std::nullopt);
            if (k + 1 == kPieces / 6) atTen = heapcounter::liveBytes.load() - base;
        }
        atSixty = heapcounter::liveBytes.load() - base;
        growth = atSixty - atTen;
        if (growth >= 8 * 1024 * 1024) state.SkipWithError("the stream's memory grew by 8 MB or more");
    }
    state.counters["minute10_bytes"] = static_cast<double>(atTen);
    state.counters["minute60_bytes"] = static_cast<double>(atSixty);
    state.counters["growth_bytes"] = static_cast<double>(growth);
}
BENCHMARK(BM_StreamingMemoryOverAnHour)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
