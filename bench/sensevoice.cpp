// The SenseVoice recogniser's own work around its model predictions.
//   BM_TranscribeOutsidePredictions: one detailed transcription of 5.12 s (512 feature frames) by the
//     manager with scripted models doing a real recogniser's kind of work (a filter-bank front end over
//     the short-time Fourier transform, two encoder layers of 512 and 2048 over every frame and a CTC
//     head over a 25,055-piece vocabulary; a real encoder has dozens of layers, so the predictions here
//     are cheaper and the shares an upper bound), against the same two predictions run bare,
//     alternating: the median share of the thread's processor time spent outside predictions
//     ("outsidePercent", a difference of two runs, noisy on a shared machine), and the manager's own
//     steps timed on their own against the predictions ("ownWorkPercent"). Target: under 5%.
//   BM_TagScoring: the three probability lists of one call (language, emotion, event) from the first
//     output frames of a 25,055-wide vocabulary.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "aurelon/asr/parakeet/ctc/CtcDecoder.h"
#include "aurelon/asr/sensevoice/SenseVoiceManager.h"
#include "aurelon/shared/FeatureFrames.h"
#include "aurelon/shared/LogitsArgmax.h"
#include "bench/ThreadTime.h"
#include "platform/accelerate/Blas.h"
#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"
#include "testing/TemporaryDirectory.h"
#include "testing/sensevoice/SenseVoiceModelSet.h"

namespace {

using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;
namespace ts = ::testing::sensevoice;

constexpr std::int64_t kVocabulary = 25055;

// The scripted pieces, then ordinary ones up to a real vocabulary's size.
std::map<int, std::string> realisticPieces() {
    auto pieces = ts::defaultPieces();
    for (int id = 160; id < kVocabulary; ++id) pieces[id] = "\xE2\x96\x81p" + std::to_string(id);
    return pieces;
}

void BM_TranscribeOutsidePredictions(benchmark::State& state) {
    // Every product and element-wise op of the predictions stays on this thread, so its processor
    // time holds all of their work.
    platform::accelerate::setBlasThreadCount(1);
    ::testing::TemporaryDirectory tmp{"voxtil-bench-sensevoice"};
    ts::writeModelSet(tmp / "set", {.logitWidth = kVocabulary, .realisticCost = true}, realisticPieces());
    const auto models =
        aurelon::SenseVoiceModels::load(tmp / "set", aurelon::SenseVoiceEncoderPrecision::fp16);
    aurelon::SenseVoiceManager manager(models, 0, 15);
    // 512 frames: words of eight frames (a level row each) with a frame of silence between them.
    std::vector<float> audio;
    for (int frame = 0; frame < 512; ++frame)
        audio.insert(audio.end(), 160, frame % 9 == 8 ? 0.0f : ts::level(8 + (frame / 9) % 50));

    auto waveform =
        MLMultiArray::create({1, static_cast<std::int64_t>(audio.size())}, MLMultiArrayDataType::float32);
    for (std::size_t i = 0; i < audio.size(); ++i) waveform->data<float>()[i] = audio[i] * 32768.0f;
    const MLDictionaryFeatureProvider preprocessorInputs({{"waveform", MLFeatureValue(waveform)}});
    const auto features =
        models.preprocessor->prediction(preprocessorInputs)->featureValue("features")->multiArrayValue();
    const auto scalar = [](std::int32_t value) {
        auto array = MLMultiArray::create({1}, MLMultiArrayDataType::int32);
        array->data<std::int32_t>()[0] = value;
        return array;
    };
    const MLDictionaryFeatureProvider encoderInputs(
        {{"speech", MLFeatureValue(aurelon::FeatureFrames::padded(*features, 512, 512))},
         {"speech_lengths", MLFeatureValue(scalar(512))},
         {"language", MLFeatureValue(scalar(0))},
         {"textnorm", MLFeatureValue(scalar(15))}});
    const auto logits =
        models.encoder->prediction(encoderInputs)->featureValue("ctc_logits")->multiArrayValue();
    const auto bare = [&] {
        benchmark::DoNotOptimize(models.preprocessor->prediction(preprocessorInputs).get());
        benchmark::DoNotOptimize(models.encoder->prediction(encoderInputs).get());
    };
    const auto& candidates = manager.tagCandidates();
    // The manager's own work of a call on its own: the scaled waveform, the padded features, the argmax
    // over every valid frame, the collapse into text, the tags and the three score lists.
    const auto ownWork = [&] {
        auto scaled =
            MLMultiArray::create({1, static_cast<std::int64_t>(audio.size())}, MLMultiArrayDataType::float32);
        std::transform(audio.begin(), audio.end(), scaled->data<float>(),
                       [](float s) { return s * 32768.0f; });
        benchmark::DoNotOptimize(aurelon::FeatureFrames::padded(*features, 512, 512).get());
        const auto ids = aurelon::LogitsArgmax::argmaxPerFrame(*logits, 516);
        const auto raw =
            aurelon::decodeCtcTokenIds(aurelon::SenseVoiceManager::keptCtcIds(ids), models.vocabulary);
        benchmark::DoNotOptimize(aurelon::SenseVoiceManager::readRawText(raw).text.data());
        const auto rows = aurelon::LogitsArgmax::leadingRows(*logits, 4);
        benchmark::DoNotOptimize(aurelon::SenseVoiceTagScoring::score(rows[0], candidates.language).data());
        benchmark::DoNotOptimize(aurelon::SenseVoiceTagScoring::score(rows[1], candidates.emotion).data());
        benchmark::DoNotOptimize(aurelon::SenseVoiceTagScoring::score(rows[2], candidates.event).data());
        benchmark::ClobberMemory();
    };

    std::vector<double> shares, ownShares;
    std::size_t words = 0;
    double predictions = 0;
    bool managerFirst = true;
    const auto transcribe = [&] {
        const auto result = manager.transcribeDetailed(audio);
        words = static_cast<std::size_t>(std::count(result.text.begin(), result.text.end(), ' ')) + 1;
    };
    for (auto _ : state) {
        double managed = 0;
        if (managerFirst) managed = threadtime::seconds(transcribe);
        state.PauseTiming();
        const double alone = threadtime::seconds(bare);
        const double own = threadtime::seconds(ownWork);
        state.ResumeTiming();
        if (!managerFirst) managed = threadtime::seconds(transcribe);
        managerFirst = !managerFirst;
        predictions += alone;
        shares.push_back((managed - alone) / managed);
        ownShares.push_back(own / (alone + own));
    }
    // 512 frames make 57 words (56 whole ones of eight frames and the start of one more).
    if (words != 57) state.SkipWithError("the call decoded the wrong text");
    state.counters["outsidePercent"] = 100.0 * threadtime::median(shares);
    state.counters["ownWorkPercent"] = 100.0 * threadtime::median(ownShares);
    state.counters["predictionsSeconds"] = predictions / static_cast<double>(state.iterations());
    platform::accelerate::setBlasThreadCount(0);
}
BENCHMARK(BM_TranscribeOutsidePredictions)->Unit(benchmark::kMillisecond)->Iterations(9)->UseRealTime();

void BM_TagScoring(benchmark::State& state) {
    std::unordered_map<int, std::string> vocabulary;
    for (const auto& [id, piece] : realisticPieces()) vocabulary[id] = piece;
    const aurelon::SenseVoiceTagScoring::Candidates candidates(vocabulary);
    std::mt19937 generator(3);
    std::normal_distribution<float> normal(0.0f, 3.0f);
    std::vector<std::vector<float>> rows(3, std::vector<float>(kVocabulary));
    for (auto& row : rows)
        for (auto& v : row) v = normal(generator);
    for (auto _ : state) {
        benchmark::DoNotOptimize(aurelon::SenseVoiceTagScoring::score(rows[0], candidates.language).data());
        benchmark::DoNotOptimize(aurelon::SenseVoiceTagScoring::score(rows[1], candidates.emotion).data());
        benchmark::DoNotOptimize(aurelon::SenseVoiceTagScoring::score(rows[2], candidates.event).data());
    }
}
BENCHMARK(BM_TagScoring)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
