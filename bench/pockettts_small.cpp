// Small PocketTTS packs: constants and voices.
//  - Loading a pack with 8 MB of tables (text vocabulary 4,096 × width 512, the 4,001-piece
//    tokenizer) and then its 6-layer, 512-slot snapshot voice (8 heads of 64): under 30 ms. Each table
//    is read once, straight into its buffer; the voice file is read once and copied once into its
//    layers. The tables alone and the voice alone are reported too.
//  - embed of 512 token ids (512 rows of 512 floats): under 50 µs.
#include <benchmark/benchmark.h>

#include "aurelon/tts/pockettts/small/PocketTtsSmallConstants.h"
#include "testing/TemporaryDirectory.h"
#include "testing/pockettts/SmallPack.h"

namespace {

namespace fs = std::filesystem;
namespace tp = testing::pockettts;

constexpr tp::SmallPackDims dims{.dModel = 512,
                                 .numLayers = 6,
                                 .numKvHeads = 8,
                                 .headDim = 64,
                                 .ldim = 32,
                                 .textVocab = 4096,
                                 .kvCacheLen = 512,
                                 .condPrefillTMax = 128,
                                 .packSizedTokenizer = true};

const fs::path& pack() {
    static const testing::TemporaryDirectory folder{"voxtil-bench-small-pack"};
    static const fs::path root = [] {
        tp::SmallPack writer(dims);
        writer.addSnapshotVoice("long", 512);
        return writer.write(folder / "pack");
    }();
    return root;
}

void BM_PocketTtsSmallLoadPackAndVoice(benchmark::State& state) {
    const fs::path& root = pack();
    for (auto _ : state) {
        const auto constants = aurelon::PocketTtsSmallConstants::load(root);
        const auto voice = constants.loadVoice("long");
        benchmark::DoNotOptimize(constants.textEmbedTable.data());
        benchmark::DoNotOptimize(voice.kLayers.data());
    }
}
BENCHMARK(BM_PocketTtsSmallLoadPackAndVoice)->Unit(benchmark::kMillisecond);

void BM_PocketTtsSmallLoadPack(benchmark::State& state) {
    const fs::path& root = pack();
    for (auto _ : state) {
        const auto constants = aurelon::PocketTtsSmallConstants::load(root);
        benchmark::DoNotOptimize(constants.textEmbedTable.data());
    }
}
BENCHMARK(BM_PocketTtsSmallLoadPack)->Unit(benchmark::kMillisecond);

void BM_PocketTtsSmallLoadVoice(benchmark::State& state) {
    const auto constants = aurelon::PocketTtsSmallConstants::load(pack());
    for (auto _ : state) {
        const auto voice = constants.loadVoice("long");
        benchmark::DoNotOptimize(voice.kLayers.data());
    }
}
BENCHMARK(BM_PocketTtsSmallLoadVoice)->Unit(benchmark::kMillisecond);

void BM_PocketTtsSmallEmbed512(benchmark::State& state) {
    const auto constants = aurelon::PocketTtsSmallConstants::load(pack());
    std::vector<int> ids(512);
    for (std::size_t k = 0; k < ids.size(); ++k) ids[k] = static_cast<int>((k * 2654435761u) % 4096);
    for (auto _ : state) {
        const std::vector<float> rows = constants.embed(ids);
        benchmark::DoNotOptimize(rows.data());
    }
    state.SetBytesProcessed(state.iterations() * 512 * 512 * 4);
}
BENCHMARK(BM_PocketTtsSmallEmbed512)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
