#pragma once

// Shared set-up of the streaming recognisers' benchmarks: audio cut into the buffers a live caller
// sends, a speech-like frame pattern, and the timing of a live feed.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/avfoundation/AVAudioPCMBuffer.h"
#include "testing/streaming/ToneAudio.h"

namespace streamingbench {

using Buffers = std::vector<std::unique_ptr<platform::avfoundation::AVAudioPCMBuffer>>;

// The audio in 16 kHz mono buffers of `size` samples (the last one shorter when the audio ends first).
inline Buffers splitIntoBuffers(const std::vector<float>& audio, std::size_t size) {
    Buffers out;
    for (std::size_t at = 0; at < audio.size(); at += size) {
        const std::size_t end = std::min(audio.size(), at + size);
        out.push_back(testing::streaming::pcmBuffer(
            std::vector<float>(audio.begin() + static_cast<std::ptrdiff_t>(at),
                               audio.begin() + static_cast<std::ptrdiff_t>(end))));
    }
    return out;
}

// A word every third frame (from frame `phase` on) through nine symbols, a two-piece word among them,
// in the first 40 frames of every 50; the rest is pause (-1).
inline std::vector<int> wordFrames(std::size_t count, std::size_t phase) {
    std::vector<int> frames(count, -1);
    for (std::size_t n = 0; n < count; ++n) {
        const std::size_t phrase = n % 50;
        if (phrase < 40 && phrase % 3 == phase) frames[n] = static_cast<int>((n / 3) % 9);
    }
    return frames;
}

// The wall time of a live feed: each buffer appended and drained at once, as a live stream is.
struct LiveFeed {
    double total = 0;  // seconds, all steps of all runs
    double worst = 0;  // seconds, the longest single step

    template <class Manager>
    void feed(Manager& manager, const Buffers& buffers) {
        using Clock = std::chrono::steady_clock;
        for (const auto& buffer : buffers) {
            const auto started = Clock::now();
            manager.appendAudio(*buffer);
            manager.processBufferedAudio();
            const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
            total += seconds;
            worst = std::max(worst, seconds);
        }
    }

    // "<perUnit>" (milliseconds per chunk or window), "worst_ms", "rtf" over `audioSamples` at 16 kHz
    // a run, and "outside_models_pct": the share of the time outside the model predictions.
    void report(benchmark::State& state, const char* perUnit, std::int64_t units,
                std::chrono::nanoseconds predictions, std::size_t audioSamples) const {
        const double audioSeconds =
            static_cast<double>(audioSamples) / 16000.0 * static_cast<double>(state.iterations());
        const double inside = std::chrono::duration<double>(predictions).count();
        state.counters[perUnit] = units > 0 ? 1000.0 * total / static_cast<double>(units) : 0.0;
        state.counters["worst_ms"] = 1000.0 * worst;
        state.counters["rtf"] = total / audioSeconds;
        state.counters["outside_models_pct"] = total > 0 ? 100.0 * (total - inside) / total : 0.0;
    }
};

// Ten minutes of audio handed over in one buffer and then decoded, as a caller with a whole recording
// (or one that appends faster than it decodes) does: the cost of keeping the pending audio shows here,
// since every chunk is taken from the front of minutes of it.
inline constexpr std::size_t kLongAppendSamples = 10 * 60 * 16000;

struct LongAppend {
    double total = 0;  // seconds, all runs

    template <class Manager>
    void run(Manager& manager, const platform::avfoundation::AVAudioPCMBuffer& recording) {
        using Clock = std::chrono::steady_clock;
        const auto started = Clock::now();
        manager.appendAudio(recording);
        manager.processBufferedAudio();
        total += std::chrono::duration<double>(Clock::now() - started).count();
    }

    // "seconds" a run, "rtf" over `audioSamples` at 16 kHz a run, and "outside_chunks_pct": the share
    // of the time outside the chunks' own work (`inside`: mel, predictions, decoding).
    void report(benchmark::State& state, std::chrono::nanoseconds inside, std::size_t audioSamples) const {
        const double runs = static_cast<double>(state.iterations());
        const double in = std::chrono::duration<double>(inside).count();
        state.counters["seconds"] = total / runs;
        state.counters["rtf"] = total / (static_cast<double>(audioSamples) / 16000.0 * runs);
        state.counters["outside_chunks_pct"] = total > 0 ? 100.0 * (total - in) / total : 0.0;
    }
};

}  // namespace streamingbench
