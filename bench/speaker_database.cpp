// The speaker database and the per-speaker clean-up at realistic sizes:
// - assignSpeaker of a 256-value embedding against 1,000 speakers with full histories; the embedding
//   matches one of them and moves its main embedding (target under 100 us per call);
// - findMergeablePairs over 1,000 speakers (target under 100 ms);
// - cleanEmbeddingsBySpeaker on one hour's result: 360 chunks of 10 s, 3 local speakers each, 10
//   speakers (target under 50 ms);
// - the heap held by 1,000 speakers with 50 raw embeddings each, as bytes per speaker and in total
//   (target: the whole database under 64 MB).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "aurelon/diarizer/clustering/SpeakerManager.h"
#include "aurelon/diarizer/clustering/SpeakerUtilities.h"
#include "aurelon/diarizer/core/DiarizerTypes.h"
#include "aurelon/diarizer/offline/utils/VDSPOperations.h"
#include "aurelon/shared/AppLogger.h"
#include "bench/HeapCounter.h"
#include "platform/foundation/Identifiers.h"

namespace {

constexpr int kSpeakers = 1000;
constexpr std::size_t kSize = aurelon::SpeakerManager::embeddingSize;

std::vector<float> randomUnit(std::mt19937_64& random) {
    std::normal_distribution<float> value;
    std::vector<float> v(kSize);
    for (auto& x : v) x = value(random);
    return aurelon::VDSPOperations::l2Normalize(v);
}

std::vector<float> near(const std::vector<float>& base, std::mt19937_64& random, float spread) {
    std::normal_distribution<float> noise(0.0f, spread);
    std::vector<float> v = base;
    for (auto& x : v) x += noise(random);
    return aurelon::VDSPOperations::l2Normalize(v);
}

// 1,000 speakers of random directions, each with 50 raw embeddings near its main embedding.
aurelon::SpeakerManager fullDatabase(std::vector<std::vector<float>>& mains) {
    std::mt19937_64 random(17);
    aurelon::SpeakerManager database(0.84f, 0.56f, 1.0f, 2.0f);
    for (int s = 0; s < kSpeakers; ++s) {
        mains.push_back(randomUnit(random));
        std::vector<aurelon::RawEmbedding> raws;
        for (int r = 0; r < 50; ++r)
            raws.emplace_back(platform::foundation::makeUuidString(), near(mains.back(), random, 0.02f),
                              std::chrono::system_clock::now());
        database.upsertSpeaker(std::to_string(s + 1), std::nullopt, mains.back(), 60.0f, std::move(raws), 50,
                               std::nullopt, std::nullopt, false);
    }
    return database;
}

class QuietLogs {
public:
    QuietLogs() { aurelon::AppLogger::setMinimumLevel(aurelon::AppLogger::Level::fault); }
    ~QuietLogs() { aurelon::AppLogger::setMinimumLevel(aurelon::AppLogger::Level::debug); }
};

void BM_AssignSpeaker1000(benchmark::State& state) {
    QuietLogs quiet;
    std::vector<std::vector<float>> mains;
    auto database = fullDatabase(mains);
    std::mt19937_64 random(5);
    std::vector<std::vector<float>> probes;
    for (int i = 0; i < 64; ++i) probes.push_back(near(mains[(i * 37) % kSpeakers], random, 0.02f));
    std::size_t next = 0;
    for (auto _ : state) {
        auto speaker = database.assignSpeaker(probes[next++ % probes.size()], 2.0f);
        benchmark::DoNotOptimize(speaker);
    }
}
BENCHMARK(BM_AssignSpeaker1000)->Unit(benchmark::kMicrosecond);

void BM_FindMergeablePairs1000(benchmark::State& state) {
    QuietLogs quiet;
    std::vector<std::vector<float>> mains;
    const auto database = fullDatabase(mains);
    std::size_t pairs = 0;
    for (auto _ : state) pairs = database.findMergeablePairs(0.2f).size();
    state.counters["pairs"] = static_cast<double>(pairs);
}
BENCHMARK(BM_FindMergeablePairs1000)->Unit(benchmark::kMillisecond);

// One hour in 360 chunks of 10 s. In each chunk three of the ten speakers talk in turns that overlap
// by half a second; each local speaker's chunk embedding covers its turn.
aurelon::DiarizationResult oneHour() {
    std::mt19937_64 random(23);
    std::vector<std::vector<float>> voices;
    for (int s = 0; s < 10; ++s) voices.push_back(randomUnit(random));
    std::uniform_int_distribution<int> pick(0, 9);
    aurelon::DiarizationResult result;
    result.chunkEmbeddings.emplace();
    for (int c = 0; c < 360; ++c) {
        const double chunkStart = c * 10.0;
        int local[3] = {pick(random), pick(random), pick(random)};
        for (int k = 0; k < 3; ++k) {
            const std::string id = std::to_string(local[k] + 1);
            const double start = chunkStart + k * 3.3, end = std::min(chunkStart + 10.0, start + 3.8);
            result.segments.emplace_back(id, std::vector<float>{}, static_cast<float>(start),
                                         static_cast<float>(end), 1.0f);
            result.chunkEmbeddings->push_back(aurelon::ChunkEmbedding{
                id, c, k, start, end, near(voices[static_cast<std::size_t>(local[k])], random, 0.03f), {}});
        }
    }
    return result;
}

void BM_CleanEmbeddingsOneHour(benchmark::State& state) {
    QuietLogs quiet;
    const auto result = oneHour();
    std::size_t speakers = 0;
    for (auto _ : state)
        speakers = aurelon::SpeakerUtilities::cleanEmbeddingsBySpeaker(result, 1.0, 5.0, 0.3f, 0.5, 3).size();
    state.counters["speakers"] = static_cast<double>(speakers);
}
BENCHMARK(BM_CleanEmbeddingsOneHour)->Unit(benchmark::kMillisecond);

void BM_DatabaseMemory1000(benchmark::State& state) {
    QuietLogs quiet;
    std::int64_t held = 0;
    for (auto _ : state) {
        const auto before = heapcounter::liveBytes.load();
        std::vector<std::vector<float>> mains;
        const auto database = fullDatabase(mains);
        std::vector<std::vector<float>>().swap(mains);  // only the database stays
        held = heapcounter::liveBytes.load() - before;
        benchmark::DoNotOptimize(database.speakerCount());
    }
    state.counters["bytes_per_speaker"] = static_cast<double>(held) / kSpeakers;
    state.counters["database_MB"] = static_cast<double>(held) / (1024.0 * 1024.0);
}
BENCHMARK(BM_DatabaseMemory1000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
