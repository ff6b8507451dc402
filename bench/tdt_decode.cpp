// The TDT greedy loop over one full window (188 encoder frames) with real-sized decoder and joint
// models. Reports milliseconds of decoding per second of audio and the share of the time spent
// outside the model predictions (the loop's own overhead; the aim is below 5%).

#include <benchmark/benchmark.h>

#include <chrono>
#include <random>

#include "aurelon/asr/parakeet/tdt/TdtDecoderV3.h"
#include "platform/coreml/MLModel.h"
#include "testing/TemporaryDirectory.h"
#include "testing/parakeet/ParakeetModelSet.h"

namespace {

namespace tp = testing::parakeet;
using platform::coreml::MLModel;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

// At the 0.08 s per frame used below, 188 frames stand for 15.04 s of audio.
constexpr std::int64_t kFrames = 188;

struct Models {
    // Declared ahead of the models because members are destroyed in reverse order: the folder
    // outlives the models loaded from it.
    testing::TemporaryDirectory folder{"bench-tdt"};
    std::shared_ptr<MLModel> decoder, joint;
    Models() {
        tp::writeRealSizedDecoderAndJoint(folder.path(), tp::ModelVersion::v3);
        const auto layout = tp::layoutOf(tp::ModelVersion::v3);
        decoder = MLModel::load(folder / layout.decoderFile);
        joint = MLModel::load(folder / layout.jointFile);
    }
};

// The static is built on the first call, so the files are written and loaded once, before the
// timed loop, even when the library calls the benchmark function several times.
Models& models() {
    static Models instance;
    return instance;
}

void BM_TdtGreedyLoop(benchmark::State& state) {
    auto& m = models();
    auto encoder = MLMultiArray::create({1, 1024, kFrames}, MLMultiArrayDataType::float32);
    // The fixed seed gives each run the same noise, which keeps the token count and timings
    // comparable.
    std::mt19937 random(7);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    float* data = static_cast<float*>(encoder->dataPointer());
    for (std::int64_t k = 0; k < encoder->count(); ++k) data[k] = normal(random);

    double total = 0, inside = 0;
    std::int64_t tokens = 0;
    for (auto _ : state) {
        // Decoder, statistics and state are new in each pass, so no pass continues from the one
        // before. Their setup precedes `started`: it stays out of `total` but counts in the
        // library's own time per iteration.
        aurelon::TdtDecoderV3 decoder(aurelon::ASRConfig::defaultConfig());
        aurelon::TdtDecodeStatistics statistics;
        decoder.modelInference.statistics = &statistics;
        aurelon::TdtDecoderState decoderState = aurelon::TdtDecoderState::make(2);
        const auto started = std::chrono::steady_clock::now();
        auto hypothesis = decoder.decodeWithTimings(encoder, kFrames, kFrames, *m.decoder, *m.joint,
                                                    decoderState, 0, true, std::nullopt, 0, std::nullopt,
                                                    nullptr, nullptr, std::nullopt, std::nullopt);
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        inside += std::chrono::duration<double>(statistics.predictionTime).count();
        tokens += static_cast<std::int64_t>(hypothesis.ySequence.size());
        benchmark::DoNotOptimize(hypothesis);
    }
    // Ten iterations make 150.4 s of audio; a `total` of 3 s would then report about 19.9 ms per
    // second.
    const double audioSeconds = static_cast<double>(kFrames) * 0.08 * static_cast<double>(state.iterations());
    state.counters["ms_per_audio_s"] = 1000.0 * total / audioSeconds;
    // With 2.0 s in total and 1.9 s inside predictions this gives 5; the test avoids dividing by
    // zero.
    state.counters["outside_models_pct"] = total > 0 ? 100.0 * (total - inside) / total : 0.0;
    state.counters["tokens_per_window"] =
        static_cast<double>(tokens) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_TdtGreedyLoop)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
