// The Paraformer recogniser's own work around its model predictions.
//   BM_DecodeWithTimestamps: the timing of 128 pieces read off [1, 128, 8404] decoder logits, with the
//     alphas of 512 encoder frames and 5.12 s of audio (the argmax, the re-fired alphas, the loudness
//     envelope and the search for loud stretches). Target: under 1 ms.
//   BM_TranscribeOutsidePredictions: one 512-frame transcription (128 tokens) by the manager with
//     scripted models doing a real recogniser's kind of work (a filter-bank front end over the short-time
//     Fourier transform, two encoder layers of 512 and 2048 over every frame, an alpha head, a decoder
//     with attention to the encoder frames and an 8,404-wide vocabulary projection; a real encoder has
//     dozens of layers, so the predictions here are cheaper and the shares an upper bound), against the
//     same predictions run bare, alternating: the median share of the thread's processor time spent
//     outside predictions ("outsidePercent", a difference of two runs, noisy on a shared machine), and
//     the manager's own steps timed on their own against the predictions ("ownWorkPercent"). Target:
//     under 5%.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "aurelon/asr/paraformer/ParaformerCif.h"
#include "aurelon/asr/paraformer/ParaformerManager.h"
#include "aurelon/asr/paraformer/ParaformerTensors.h"
#include "aurelon/shared/FeatureFrames.h"
#include "aurelon/shared/LogitsArgmax.h"
#include "bench/ThreadTime.h"
#include "platform/accelerate/Blas.h"
#include "platform/coreml/MLFeatureProvider.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"
#include "testing/TemporaryDirectory.h"
#include "testing/paraformer/ParaformerModelSet.h"

namespace {

using platform::coreml::MLDictionaryFeatureProvider;
using platform::coreml::MLFeatureValue;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;
namespace tp = ::testing::paraformer;

constexpr std::int64_t kVocabulary = 8404;

void BM_DecodeWithTimestamps(benchmark::State& state) {
    std::mt19937 generator(5);
    std::normal_distribution<float> normal(0.0f, 2.0f);
    // A vocabulary of realistic size, and logits whose best ids are ordinary pieces.
    aurelon::PieceVocabulary vocabulary;
    for (int id = 0; id < kVocabulary; ++id) {
        std::string& piece = vocabulary[id];
        piece = id < 3 ? "<s>" : "p";
        if (id >= 3) piece += std::to_string(id);
    }
    auto logits = MLMultiArray::create({1, 128, kVocabulary}, MLMultiArrayDataType::float32);
    float* values = logits->data<float>();
    for (std::int64_t k = 0; k < logits->count(); ++k) values[k] = normal(generator);
    std::uniform_int_distribution<int> pick(3, kVocabulary - 1);
    for (std::int64_t position = 0; position < 128; ++position)
        values[position * kVocabulary + pick(generator)] = 50.0f;
    // 512 frames whose alphas fire 128 times, and 5.12 s of syllables: 150 ms of sound, 50 ms of near
    // silence.
    const std::vector<float> alphas(512, 0.25f);
    std::vector<float> audio(81920);
    for (std::size_t i = 0; i < audio.size(); ++i)
        audio[i] = (i % 3200 < 2400 ? 0.3f : 0.002f) * normal(generator);

    std::size_t segments = 0;
    for (auto _ : state) {
        const auto result =
            aurelon::ParaformerTimestamps::decodeWithTimestamps(*logits, 128, alphas, audio, vocabulary);
        segments = result.size();
        benchmark::DoNotOptimize(result.data());
    }
    if (segments != 128) state.SkipWithError("the timing did not place 128 pieces");
    state.counters["segments"] = static_cast<double>(segments);
}
BENCHMARK(BM_DecodeWithTimestamps)->Unit(benchmark::kMicrosecond);

void BM_TranscribeOutsidePredictions(benchmark::State& state) {
    // Every product and element-wise op of the predictions stays on this thread, so its processor
    // time holds all of their work.
    platform::accelerate::setBlasThreadCount(1);
    ::testing::TemporaryDirectory tmp{"voxtil-bench-paraformer"};
    tp::Script script;
    for (std::int32_t id = 3; id < 131; ++id) script.tokens.push_back(id);
    tp::writeModelSet(tmp / "set", script, {.logitWidth = kVocabulary, .realisticCost = true});
    const auto models = aurelon::ParaformerModels::load(tmp / "set", aurelon::ParaformerPrecision::fp16);
    aurelon::ParaformerManager manager(models);
    // 512 frames (5.12 s) at 0.25: 128 fires.
    const auto audio = tp::levelAudio({{512 * 160, 0.25f}});

    // The same predictions with inputs made once from the call's own arrays: what the call costs
    // without the manager's own work.
    auto waveform =
        MLMultiArray::create({1, static_cast<std::int64_t>(audio.size())}, MLMultiArrayDataType::float32);
    for (std::size_t i = 0; i < audio.size(); ++i) waveform->data<float>()[i] = audio[i] * 32768.0f;
    const MLDictionaryFeatureProvider preprocessorInputs({{"waveform", MLFeatureValue(waveform)}});
    const auto features =
        models.preprocessor->prediction(preprocessorInputs)->featureValue("features")->multiArrayValue();
    auto lengths = MLMultiArray::create({1}, MLMultiArrayDataType::int32);
    lengths->data<std::int32_t>()[0] = 512;
    const MLDictionaryFeatureProvider encoderInputs(
        {{"speech", MLFeatureValue(aurelon::FeatureFrames::padded(*features, 512, 512))},
         {"speech_lengths", MLFeatureValue(lengths)}});
    const auto encOut = models.encoder->prediction(encoderInputs)->featureValue("enc_out")->multiArrayValue();
    const MLDictionaryFeatureProvider alphaInputs({{"enc_out", MLFeatureValue(encOut)}});
    const auto alphasArray =
        models.cifAlphas->prediction(alphaInputs)->featureValue("alphas")->multiArrayValue();
    const auto alphas = aurelon::ParaformerTensors::readAlphas(*alphasArray, 512);
    auto enc = MLMultiArray::create({1, 512, 512}, MLMultiArrayDataType::float32);
    auto ac = MLMultiArray::create({1, 128, 512}, MLMultiArrayDataType::float32);
    aurelon::ParaformerTensors::readEncoderRows(*encOut, 512,
                                                std::span<float>(enc->data<float>(), 512 * 512));
    aurelon::ParaformerCif::integrateAndFire(std::span<const float>(enc->data<float>(), 512 * 512), 512, 512,
                                             alphas, std::span<float>(ac->data<float>(), 128 * 512));
    auto tokenCount = MLMultiArray::create({1}, MLMultiArrayDataType::int32);
    tokenCount->data<std::int32_t>()[0] = 128;
    const MLDictionaryFeatureProvider decoderInputs({{"enc", MLFeatureValue(enc)},
                                                     {"elen", MLFeatureValue(lengths)},
                                                     {"ac", MLFeatureValue(ac)},
                                                     {"tn", MLFeatureValue(tokenCount)}});
    const auto logits = models.decoder->prediction(decoderInputs)->featureValue("logits")->multiArrayValue();
    const auto bare = [&] {
        benchmark::DoNotOptimize(models.preprocessor->prediction(preprocessorInputs).get());
        benchmark::DoNotOptimize(models.encoder->prediction(encoderInputs).get());
        benchmark::DoNotOptimize(models.cifAlphas->prediction(alphaInputs).get());
        benchmark::DoNotOptimize(models.decoder->prediction(decoderInputs).get());
    };
    // The manager's own work of a call on its own: the scaled waveform, the padded features, the
    // alphas and encoder rows read out, the integrate-and-fire into fresh decoder inputs, the argmax.
    const auto ownWork = [&] {
        auto scaled =
            MLMultiArray::create({1, static_cast<std::int64_t>(audio.size())}, MLMultiArrayDataType::float32);
        std::transform(audio.begin(), audio.end(), scaled->data<float>(),
                       [](float s) { return s * 32768.0f; });
        benchmark::DoNotOptimize(aurelon::FeatureFrames::padded(*features, 512, 512).get());
        const auto weights = aurelon::ParaformerTensors::readAlphas(*alphasArray, 512);
        auto rows = MLMultiArray::create({1, 512, 512}, MLMultiArrayDataType::float32);
        auto embeddings = MLMultiArray::create({1, 128, 512}, MLMultiArrayDataType::float32);
        aurelon::ParaformerTensors::readEncoderRows(*encOut, 512,
                                                    std::span<float>(rows->data<float>(), 512 * 512));
        aurelon::ParaformerCif::integrateAndFire(std::span<const float>(rows->data<float>(), 512 * 512), 512,
                                                 512, weights,
                                                 std::span<float>(embeddings->data<float>(), 128 * 512));
        benchmark::DoNotOptimize(aurelon::LogitsArgmax::argmaxPerFrame(*logits, 128).data());
        benchmark::ClobberMemory();
    };

    std::vector<double> shares, ownShares;
    std::size_t length = 0;
    double predictions = 0;
    bool managerFirst = true;
    for (auto _ : state) {
        // Alternating which runs first, so a drift of the machine's speed cancels out.
        double managed = 0;
        if (managerFirst) managed = threadtime::seconds([&] { length = manager.transcribe(audio).size(); });
        state.PauseTiming();
        const double alone = threadtime::seconds(bare);
        const double own = threadtime::seconds(ownWork);
        state.ResumeTiming();
        if (!managerFirst) managed = threadtime::seconds([&] { length = manager.transcribe(audio).size(); });
        managerFirst = !managerFirst;
        predictions += alone;
        shares.push_back((managed - alone) / managed);
        ownShares.push_back(own / (alone + own));
    }
    // 128 CJK characters of three bytes each.
    if (length != 128 * 3) state.SkipWithError("the call decoded the wrong text");
    state.counters["outsidePercent"] = 100.0 * threadtime::median(shares);
    state.counters["ownWorkPercent"] = 100.0 * threadtime::median(ownShares);
    state.counters["predictionsSeconds"] = predictions / static_cast<double>(state.iterations());
    platform::accelerate::setBlasThreadCount(0);
}
BENCHMARK(BM_TranscribeOutsidePredictions)->Unit(benchmark::kMillisecond)->Iterations(9)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
