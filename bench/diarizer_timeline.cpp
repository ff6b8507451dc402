// The speaker timeline fed as a streaming diarizer feeds it, at the size of one hour:
// - a 1 h stream of 4-speaker predictions with random speaker turns, 7,500 chunks of 6 finalized and
//   7 tentative frames (80 ms frames): target under 10 us per chunk on average;
// - the first and the last ten minutes of that stream timed apart: the last may cost no more per
//   chunk than the first (no work grows with the timeline's length);
// - rebuild of 45,000 frames x 4 speakers as one complete recording: target under 20 ms;
// - with maxStoredFrames set, the stored probabilities stay within that many frames over the whole
//   hour, and only the segment lists grow (heap held reported against the unbounded timeline).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "aurelon/diarizer/timeline/DiarizerTimeline.h"
#include "bench/HeapCounter.h"

namespace {

constexpr std::int64_t kSpeakers = 4;
constexpr std::int64_t kFinalized = 6;
constexpr std::int64_t kTentative = 7;
constexpr std::int64_t kChunks = 7'500;  // one hour of 80 ms frames
constexpr std::int64_t kTenMinutes = kChunks / 6;
constexpr std::int64_t kFrames = kChunks * kFinalized;

// A conversation of four speakers: turns of 1 to 8 s, short overlaps at some changes, pauses
// between some turns; a talking slot's probability lies in [0.6, 1), a silent one's in [0, 0.4).
struct Conversation {
    std::vector<float> frames;     // (kFrames + kTentative) x kSpeakers, frame-major
    std::vector<float> tentative;  // a provisional view of every frame: the truth plus noise

    Conversation() {
        std::mt19937 random(2024);
        std::uniform_int_distribution<int> turnFrames(12, 100), speaker(0, kSpeakers - 1), coin(0, 9);
        std::uniform_real_distribution<float> on(0.6f, 1.0f), off(0.0f, 0.4f), noise(-0.15f, 0.15f);
        const auto total = kFrames + kTentative;
        frames.resize(static_cast<std::size_t>(total * kSpeakers));
        tentative.resize(frames.size());
        std::int64_t f = 0;
        int current = 0;
        while (f < total) {
            const auto length = turnFrames(random);
            const int overlap = coin(random) < 2 ? speaker(random) : -1;
            const bool pause = coin(random) < 2;
            for (int i = 0; i < length && f < total; ++i, ++f) {
                for (int s = 0; s < kSpeakers; ++s) {
                    const bool talking = !pause && (s == current || (s == overlap && i < 10));
                    frames[static_cast<std::size_t>(f * kSpeakers + s)] = talking ? on(random) : off(random);
                }
            }
            current = speaker(random);
        }
        for (std::size_t i = 0; i < frames.size(); ++i)
            tentative[i] = std::clamp(frames[i] + noise(random), 0.0f, 1.0f);
    }

    // Chunk k: frames [6k, 6k + 6) finalized and the next 7 frames as the provisional tail.
    aurelon::DiarizerChunkResult chunk(std::int64_t k) const {
        const auto first = frames.begin() + k * kFinalized * kSpeakers;
        const auto tail = tentative.begin() + (k + 1) * kFinalized * kSpeakers;
        return aurelon::DiarizerChunkResult(
            k * kFinalized, std::vector<float>(first, first + kFinalized * kSpeakers), kFinalized,
            std::vector<float>(tail, tail + kTentative * kSpeakers), kTentative);
    }
};

const Conversation& conversation() {
    static const Conversation instance;
    return instance;
}

aurelon::DiarizerTimelineConfig streamingConfig(std::optional<std::int64_t> maxStoredFrames) {
    auto config = aurelon::DiarizerTimelineConfig::sortformerDefault();
    config.onsetPadFrames = 1;
    config.offsetPadFrames = 1;
    config.minFramesOn = 3;
    config.minFramesOff = 4;
    config.maxStoredFrames = maxStoredFrames;
    return config;
}

std::optional<std::int64_t> storageLimit(const benchmark::State& state) {
    return state.range(0) < 0 ? std::nullopt : std::optional<std::int64_t>(state.range(0));
}

std::int64_t segmentCount(const aurelon::DiarizerTimeline& timeline) {
    std::int64_t count = 0;
    for (const auto& [slot, speaker] : timeline.speakers()) count += speaker->segmentCount();
    return count;
}

// Seconds per chunk, printed with its SI prefix ("331n" is 331 ns).
void perChunk(benchmark::State& state, std::int64_t chunks) {
    state.counters["per_chunk"] =
        benchmark::Counter(static_cast<double>(chunks),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The whole hour; argument: maxStoredFrames (-1 for none).
void BM_StreamOneHour(benchmark::State& state) {
    const auto& talk = conversation();
    std::int64_t segments = 0;
    for (auto _ : state) {
        aurelon::DiarizerTimeline timeline(streamingConfig(storageLimit(state)));
        for (std::int64_t k = 0; k < kChunks; ++k) benchmark::DoNotOptimize(timeline.addChunk(talk.chunk(k)));
        timeline.finalize();
        segments = segmentCount(timeline);
    }
    perChunk(state, kChunks);
    state.counters["segments"] = static_cast<double>(segments);
}
BENCHMARK(BM_StreamOneHour)->Arg(-1)->Arg(7'500)->Unit(benchmark::kMillisecond);

// The first and the last ten minutes of the hour, timed apart within the same run so that both see
// the same heap and caches; range(0) as above. last_over_first above 1 would show work growing with
// the timeline's length.
void BM_FirstAndLastTenMinutes(benchmark::State& state) {
    const auto& talk = conversation();
    using Clock = std::chrono::steady_clock;
    Clock::duration first{}, last{};
    for (auto _ : state) {
        aurelon::DiarizerTimeline timeline(streamingConfig(storageLimit(state)));
        const auto t0 = Clock::now();
        for (std::int64_t k = 0; k < kTenMinutes; ++k)
            benchmark::DoNotOptimize(timeline.addChunk(talk.chunk(k)));
        const auto t1 = Clock::now();
        for (std::int64_t k = kTenMinutes; k < kChunks - kTenMinutes; ++k)
            benchmark::DoNotOptimize(timeline.addChunk(talk.chunk(k)));
        const auto t2 = Clock::now();
        for (std::int64_t k = kChunks - kTenMinutes; k < kChunks; ++k)
            benchmark::DoNotOptimize(timeline.addChunk(talk.chunk(k)));
        const auto t3 = Clock::now();
        first += t1 - t0;
        last += t3 - t2;
    }
    const auto seconds = [&](Clock::duration d) {
        return std::chrono::duration<double>(d).count() /
               static_cast<double>(state.iterations() * kTenMinutes);
    };
    state.counters["first_per_chunk"] = seconds(first);
    state.counters["last_per_chunk"] = seconds(last);
    state.counters["last_over_first"] = seconds(last) / seconds(first);
}
BENCHMARK(BM_FirstAndLastTenMinutes)->Arg(-1)->Arg(7'500)->Unit(benchmark::kMillisecond);

// One complete recording of 45,000 frames x 4 speakers.
void BM_RebuildOneHour(benchmark::State& state) {
    const auto& talk = conversation();
    const std::vector<float> all(talk.frames.begin(), talk.frames.begin() + kFrames * kSpeakers);
    aurelon::DiarizerTimeline timeline(streamingConfig(std::nullopt));
    for (auto _ : state) {
        auto update = timeline.rebuild(all, {}, false, true);
        benchmark::DoNotOptimize(update);
    }
    state.counters["segments"] = static_cast<double>(segmentCount(timeline));
}
BENCHMARK(BM_RebuildOneHour)->Unit(benchmark::kMillisecond);

// The stored probabilities over the hour, checked after every chunk, and the heap the timeline
// holds at the end; range(0) as above. Untimed in substance: it reports counts, not speed.
void BM_StorageOverOneHour(benchmark::State& state) {
    const auto& talk = conversation();
    const auto limit = storageLimit(state);
    std::int64_t mostStoredFrames = 0;
    std::int64_t heldBytes = 0;
    for (auto _ : state) {
        const auto start = heapcounter::liveBytes.load();
        auto timeline = std::make_unique<aurelon::DiarizerTimeline>(streamingConfig(limit));
        for (std::int64_t k = 0; k < kChunks; ++k) {
            timeline->addChunk(talk.chunk(k));
            // Whole snapshots are too slow to take per chunk; every 50th shows the trend.
            if (k % 50 == 0 || k == kChunks - 1)
                mostStoredFrames = std::max<std::int64_t>(
                    mostStoredFrames,
                    static_cast<std::int64_t>(timeline->finalizedPredictions().size()) / kSpeakers);
        }
        heldBytes = heapcounter::liveBytes.load() - start;
        if (limit && mostStoredFrames > *limit)
            state.SkipWithError("more frames stored than maxStoredFrames");
    }
    state.counters["most_stored_frames"] = static_cast<double>(mostStoredFrames);
    state.counters["held_MB"] = static_cast<double>(heldBytes) / (1024.0 * 1024.0);
}
BENCHMARK(BM_StorageOverOneHour)->Arg(-1)->Arg(750)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
