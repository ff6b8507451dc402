// The chunked diarizer over one hour (360 chunks of 10 s) of a scripted conversation in which three
// of six voices take turns in every chunk, so each chunk runs the segmentation and three embeddings:
//   BM_LightHour: the light scripted models (a few thousand weights); "x_real_time" is audio seconds
//     per second of processing. Target: at least 500; the run reports an error below it.
//   BM_RealSizedHour: models of the published size (about 1.5 M segmentation and 6.6 M embedding
//     weights, with their work over the whole window); "x_real_time", and "outside_predictions_pct",
//     the share of the hour (thread processor time) spent outside the bare predictions of the same chunks on
//     inputs already in place, the fastest of three alternating rounds of each. Target: under 3 %; the
//     run reports an error above it.
//   BM_ResidentGrowthOverAnHour: resident memory after the hour against before it, less the returned
//     segments and the speaker database ("growth_bytes"). Target: under 16 MB; error above it.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <fstream>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "aurelon/diarizer/core/DiarizerManager.h"
#include "aurelon/shared/ZeroCopyDiarizerFeatureProvider.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"
#include "testing/TemporaryDirectory.h"
#include "testing/diarizer/ChunkedModelSet.h"

namespace {

namespace td = ::testing::diarizer;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

constexpr double kHour = 3600.0;

const ::testing::TemporaryDirectory& folder() {
    static const ::testing::TemporaryDirectory instance("voxtil-bench-chunked-diarizer");
    return instance;
}

aurelon::DiarizerModels models(bool realSized) {
    td::ChunkedModelSetOptions options;
    options.realSized = realSized;
    options.segmentation.realSized = realSized;
    const auto paths = td::writeChunkedModelSet(folder() / (realSized ? "real" : "light"), options);
    return aurelon::DiarizerModels::load(paths[0], paths[1]);
}

// Every 10 s: three voices of one of two groups (0, 1, 2 or 3, 4, 5: each in its own slot), 3 s each
// with pauses between.
const std::vector<float>& hour() {
    static const std::vector<float> audio = [] {
        td::Script script{kHour, {}};
        for (int chunk = 0; chunk < 360; ++chunk) {
            const double start = chunk * 10.0;
            const int group = (chunk / 7) % 2 * 3;
            for (int k = 0; k < 3; ++k)
                script.turns.push_back({group + k, start + 0.2 + 3.3 * k, start + 3.2 + 3.3 * k});
        }
        return td::renderAudio(script);
    }();
    return audio;
}

double residentBytes() {
    std::ifstream statm("/proc/self/statm");
    double size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// Processor time of this thread: the diarizer and the predictions run on it (one BLAS thread), and it
// does not count the time other programs on a shared machine take.
double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The bare predictions of `chunks` chunks: segmentation and three embedding runs, inputs in place.
double barePredictions(const aurelon::DiarizerModels& set, int chunks) {
    auto audio = MLMultiArray::create({1, 1, 160000}, MLMultiArrayDataType::float32);
    auto waveform = MLMultiArray::create({3, 160000}, MLMultiArrayDataType::float32);
    auto mask = MLMultiArray::create({3, 589}, MLMultiArrayDataType::float32);
    std::copy(hour().begin(), hour().begin() + 160000, audio->data<float>());
    std::copy(hour().begin(), hour().begin() + 160000, waveform->data<float>());
    std::fill(mask->data<float>(), mask->data<float>() + 589, 1.0f);
    const aurelon::ZeroCopyDiarizerFeatureProvider segmentationInput({{"audio", MLFeatureValue(audio)}});
    const aurelon::ZeroCopyDiarizerFeatureProvider embeddingInput(
        {{"waveform", MLFeatureValue(waveform)}, {"mask", MLFeatureValue(mask)}});
    const double start = threadSeconds();
    for (int c = 0; c < chunks; ++c) {
        benchmark::DoNotOptimize(set.segmentationModel->prediction(segmentationInput));
        for (int k = 0; k < 3; ++k) benchmark::DoNotOptimize(set.embeddingModel->prediction(embeddingInput));
    }
    return threadSeconds() - start;
}

void BM_LightHour(benchmark::State& state) {
    const auto set = models(false);
    const auto& audio = hour();
    double total = 0;
    std::size_t segments = 0;
    for (auto _ : state) {
        aurelon::DiarizerManager manager;
        manager.initialize(set);
        const auto start = std::chrono::steady_clock::now();
        const auto result = manager.performCompleteDiarization(audio);
        total += seconds(start);
        segments = result.segments.size();
    }
    const double factor = kHour / (total / static_cast<double>(state.iterations()));
    state.counters["x_real_time"] = factor;
    state.counters["segments"] = static_cast<double>(segments);
    if (segments < 360 * 3) state.SkipWithError("the scripted speakers were not all found");
    if (factor < 500) state.SkipWithError("below 500 x real time");
}
BENCHMARK(BM_LightHour)->Unit(benchmark::kSecond)->Iterations(1);

void BM_RealSizedHour(benchmark::State& state) {
    const auto set = models(true);
    const auto& audio = hour();
    // The hour and the bare predictions alternate for a few rounds and the fastest of each counts:
    // on a shared machine one measurement of either swings by several per cent, more than the share.
    constexpr int kRounds = 3;
    double total = std::numeric_limits<double>::infinity(), predictions = total;
    for (auto _ : state) {
        for (int round = 0; round < kRounds; ++round) {
            aurelon::DiarizerManager manager;
            manager.initialize(set);
            const double start = threadSeconds();
            benchmark::DoNotOptimize(manager.performCompleteDiarization(audio));
            total = std::min(total, threadSeconds() - start);
            predictions = std::min(predictions, barePredictions(set, 360));
        }
    }
    const double share = 100.0 * (total - predictions) / total;
    state.counters["x_real_time"] = kHour / total;
    state.counters["outside_predictions_pct"] = share;
    if (share > 3.0)
        state.SkipWithError(("more than 3 % outside the predictions: " + std::to_string(share) + " % of " +
                             std::to_string(total) + " s")
                                .c_str());
}
BENCHMARK(BM_RealSizedHour)->Unit(benchmark::kSecond)->Iterations(1);

void BM_ResidentGrowthOverAnHour(benchmark::State& state) {
    const auto set = models(false);
    const auto& audio = hour();
    double growth = 0;
    for (auto _ : state) {
        aurelon::DiarizerManager manager;
        manager.initialize(set);
        manager.performCompleteDiarization(std::span<const float>(audio).first(160000));  // warm pools
        const double before = residentBytes();
        const auto result = manager.performCompleteDiarization(audio);
        const double after = residentBytes();
        double kept = 0;
        for (const auto& s : result.segments)
            kept += static_cast<double>(sizeof s + s.embedding.capacity() * sizeof(float) + s.id.capacity() +
                                        s.speakerId.capacity());
        for (const auto& speaker : manager.speakerManager.getSpeakerList())
            for (const auto& raw : speaker.rawEmbeddings)
                kept += static_cast<double>(raw.embedding.size() * 4 + 64);
        growth = after - before - kept;
    }
    state.counters["growth_bytes"] = growth;
    if (growth > 16.0 * 1024 * 1024) state.SkipWithError("resident growth above 16 MB");
}
BENCHMARK(BM_ResidentGrowthOverAnHour)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
