// PocketTTS pack cache and voice cloning.
//  - ensureModels on a pack that is complete in the cache (the path every manager start takes): under
//    5 ms. It tests each required bundle for completeness and the backfill files for presence.
//  - Cloning 10 s of audio with a scripted Mimi encoder of the real width (125 rows of 1024), with the
//    speaker projection: reported. The work around the prediction (filling the encoder input, taking
//    the rows out of a float32 or float16 output, and the two projection products) is measured on its
//    own: under 5 ms.
#include <benchmark/benchmark.h>

#include <cstring>

#include "aurelon/tts/pockettts/assets/PocketTtsResourceDownloader.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsVoiceCloner.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"
#include "testing/TemporaryDirectory.h"
#include "testing/pockettts/PocketTtsPack.h"

namespace {

namespace fs = std::filesystem;
namespace tp = testing::pockettts;
namespace cloner = aurelon::PocketTtsVoiceCloner;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

const testing::TemporaryDirectory& folder() {
    static const testing::TemporaryDirectory instance{"voxtil-bench-pocket"};
    return instance;
}

std::vector<float> tenSeconds() {
    std::vector<float> samples(240000);
    for (std::size_t k = 0; k < samples.size(); ++k)
        samples[k] = 0.2f * static_cast<float>((k / 1920) % 7) - 0.5f + ((k % 2) ? 0.01f : -0.01f);
    return samples;
}

const cloner::SpeakerProjection& projection() {
    static const cloner::SpeakerProjection instance(tp::encoderRecoverPinv(), tp::speakerProjWeight());
    return instance;
}

void BM_PocketTtsEnsureModelsWarm(benchmark::State& state) {
    const fs::path cache = folder() / "cache";
    const fs::path repo = aurelon::PocketTtsResourceDownloader::repositoryDirectory(cache);
    tp::writePack(repo, {.extras = false});
    tp::writeSharedFiles(repo);
    for (auto _ : state) {
        const fs::path root = aurelon::PocketTtsResourceDownloader::ensureModels(
            aurelon::PocketTtsLanguage::english, cache, aurelon::PocketTtsPrecision::fp16,
            aurelon::PocketTtsModelPlacement::gpu);
        benchmark::DoNotOptimize(root.native().data());
    }
}
BENCHMARK(BM_PocketTtsEnsureModelsWarm)->Unit(benchmark::kMillisecond);

void BM_PocketTtsCloneTenSeconds(benchmark::State& state) {
    const auto encoder = platform::coreml::MLModel::load(tp::writeMimiEncoder(folder() / "encoder.mlmodelc"));
    const std::vector<float> samples = tenSeconds();
    for (auto _ : state) {
        auto voice = cloner::cloneVoice(samples, *encoder, projection());
        benchmark::DoNotOptimize(voice.audioPrompt.data());
    }
}
BENCHMARK(BM_PocketTtsCloneTenSeconds)->Unit(benchmark::kMillisecond);

// Everything of a clone but the prediction: the encoder input filled, the rows taken out of the
// output (argument: 0 float32, 1 float16) and re-projected.
void BM_PocketTtsCloneOutsidePrediction(benchmark::State& state) {
    const bool half = state.range(0) == 1;
    const std::vector<float> samples = tenSeconds();
    const auto output = MLMultiArray::create(
        {1, 125, 1024}, half ? MLMultiArrayDataType::float16 : MLMultiArrayDataType::float32);
    for (std::int64_t k = 0; k < output->count(); ++k)
        output->setValue(k, 0.001 * static_cast<double>(k % 977));
    for (auto _ : state) {
        auto input = MLMultiArray::create({1, 1, 240000}, MLMultiArrayDataType::float32);
        std::memcpy(input->data<float>(), samples.data(), samples.size() * sizeof(float));
        benchmark::DoNotOptimize(input->dataPointer());
        const std::vector<float> rows = cloner::extractConditioning(*output, 125, 1024);
        auto projected = cloner::reproject(rows, 125, projection());
        benchmark::DoNotOptimize(projected.data());
    }
}
BENCHMARK(BM_PocketTtsCloneOutsidePrediction)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
