// The model stages of whole-recording diarization over one hour of scripted audio, on the scripted
// offline model set (testing/diarizer): 1,800 windows of 10 s every 2 s through powerset segmentation,
// then FBank, one masked embedding per surviving local speaker and PLDA rho vectors.
// - BM_OfflineStagesHour: wall time of segmentation and extraction; the counter `outside_s` is the
//   wall time minus the stages' own prediction totals (target under 3 s), `predictions_s` those totals,
//   and per stage `segmentation_s`, `fbank_s` (batches of up to 32 windows, run side by side),
//   `embedding_s` and `plda_s`.
// - BM_SegmentationWindowPreparation: filling the model input on the shift path, where each window
//   reads only the 32,000 samples it adds; `prep_ms_per_window` (target under 0.2 ms).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "aurelon/diarizer/offline/extraction/OfflineEmbeddingExtractor.h"
#include "aurelon/diarizer/offline/segmentation/OfflineSegmentationProcessor.h"
#include "aurelon/shared/AppLogger.h"
#include "aurelon/shared/AudioSampleSource.h"
#include "platform/coreml/MLModel.h"
#include "testing/TemporaryDirectory.h"
#include "testing/diarizer/OfflineModelSet.h"

namespace {

namespace td = testing::diarizer;
using Clock = std::chrono::steady_clock;

class QuietLogs {
public:
    QuietLogs() { aurelon::AppLogger::setMinimumLevel(aurelon::AppLogger::Level::fault); }
    ~QuietLogs() { aurelon::AppLogger::setMinimumLevel(aurelon::AppLogger::Level::debug); }
};

struct Fixture {
    testing::TemporaryDirectory folder{"bench-offline-stages"};
    std::shared_ptr<platform::coreml::MLModel> segmentation, fbank, embedding, plda;
    std::unique_ptr<aurelon::ArrayAudioSampleSource> hour;

    Fixture() {
        td::writeOfflineModelSet(folder.path());
        segmentation = platform::coreml::MLModel::load(folder / "Segmentation.mlmodelc");
        fbank = platform::coreml::MLModel::load(folder / "FBank.mlmodelc");
        embedding = platform::coreml::MLModel::load(folder / "Embedding.mlmodelc");
        plda = platform::coreml::MLModel::load(folder / "PldaRho.mlmodelc");
        // Six speakers take 7 s turns with 1 s pauses; every fifth turn overlaps the next by 1 s.
        td::Script script{3600.0, {}};
        double t = 0.5;
        for (int turn = 0; t + 7.0 < 3600.0; ++turn) {
            const int speaker = turn % 6;
            const double end = t + 7.0 + (turn % 5 == 4 ? 1.0 : 0.0);
            script.turns.push_back({speaker, t, end});
            t += 8.0;
        }
        hour = std::make_unique<aurelon::ArrayAudioSampleSource>(td::renderAudio(script));
    }
};

Fixture& fixture() {
    static Fixture instance;
    return instance;
}

void BM_OfflineStagesHour(benchmark::State& state) {
    QuietLogs quiet;
    auto& f = fixture();
    const auto config = aurelon::OfflineDiarizerConfig::defaultConfig();
    const aurelon::OfflineEmbeddingExtractor extractor(
        f.fbank, f.embedding, aurelon::PLDATransform(f.plda, std::vector<double>(128, 0.5)), config);
    double outside = 0, predictions = 0;
    aurelon::OfflineSegmentationProcessor::Timings lastSegmentation;
    aurelon::OfflineEmbeddingExtractor::Timings lastExtraction;
    std::size_t embeddings = 0;
    for (auto _ : state) {
        const auto started = Clock::now();
        aurelon::OfflineSegmentationProcessor::Timings segmentationTimings;
        aurelon::OfflineEmbeddingExtractor::Timings extractionTimings;
        const auto segmentation = aurelon::OfflineSegmentationProcessor().process(
            *f.hour, *f.segmentation, config, {}, {}, &segmentationTimings);
        auto [stream, continuation] = platform::dispatch::AsyncStream<aurelon::SegmentationChunk>::make();
        for (std::int64_t i = 0; i < segmentation.numChunks; ++i) {
            const auto k = static_cast<std::size_t>(i);
            continuation.yield({i, segmentation.chunkOffsets[k], segmentation.frameDuration,
                                segmentation.logProbs[k], segmentation.speakerWeights[k]});
        }
        continuation.finish();
        const auto results = extractor.extractEmbeddings(*f.hour, stream, {}, &extractionTimings);
        const double wall = std::chrono::duration<double>(Clock::now() - started).count();
        const double predicted = segmentationTimings.prediction + extractionTimings.fbank +
                                 extractionTimings.embedding + extractionTimings.plda;
        outside = wall - predicted;
        predictions = predicted;
        lastSegmentation = segmentationTimings;
        lastExtraction = extractionTimings;
        embeddings = results.size();
        benchmark::DoNotOptimize(results.data());
    }
    state.counters["outside_s"] = outside;
    state.counters["predictions_s"] = predictions;
    state.counters["segmentation_s"] = lastSegmentation.prediction;
    state.counters["fbank_s"] = lastExtraction.fbank;
    state.counters["embedding_s"] = lastExtraction.embedding;
    state.counters["plda_s"] = lastExtraction.plda;
    state.counters["embeddings"] = static_cast<double>(embeddings);
}
BENCHMARK(BM_OfflineStagesHour)->Unit(benchmark::kSecond)->Iterations(1)->Repetitions(3)->UseRealTime();

void BM_SegmentationWindowPreparation(benchmark::State& state) {
    QuietLogs quiet;
    auto& f = fixture();
    const auto config = aurelon::OfflineDiarizerConfig::defaultConfig();
    // Ten minutes of the hour: 300 windows, all but the first on the shift path.
    const std::vector<float> tenMinutes(f.hour->samples().begin(), f.hour->samples().begin() + 9'600'000);
    const aurelon::ArrayAudioSampleSource source(tenMinutes);
    double perWindow = 0;
    for (auto _ : state) {
        aurelon::OfflineSegmentationProcessor::Timings timings;
        aurelon::OfflineSegmentationProcessor().process(source, *f.segmentation, config, {}, {}, &timings);
        perWindow = timings.audioPreparation * 1000.0 / static_cast<double>(timings.windows);
    }
    state.counters["prep_ms_per_window"] = perWindow;
}
BENCHMARK(BM_SegmentationWindowPreparation)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(3)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
