#pragma once

// Shared by the tests of the streaming recognisers: stream frames carrying tones, samples fed as one
// buffer, and scripted sets written once per test.

#include <algorithm>
#include <filesystem>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "aurelon/asr/parakeet/streaming/StreamingAsrManager.h"
#include "aurelon/shared/AudioConverter.h"
#include "testing/TemporaryDirectory.h"
#include "testing/streaming/ToneAudio.h"

namespace testing::streaming {

// Stream frames: `count` frames without a tone (-1) but for the given tones at the given frames.
inline std::vector<int> toneFrames(std::size_t count, const std::vector<std::pair<std::size_t, int>>& tones) {
    std::vector<int> out(count, -1);
    for (const auto& [frame, tone] : tones) out.at(frame) = tone;
    return out;
}

// Appends the samples as one mono buffer at `sampleRate` (by default the recognisers' own 16 kHz).
inline void appendSamples(aurelon::StreamingAsrManager& manager, const std::vector<float>& samples,
                          double sampleRate = 16000) {
    manager.appendAudio(*pcmBuffer(samples, sampleRate));
}

// appendSamples(), then a drain.
inline void feedSamples(aurelon::StreamingAsrManager& manager, const std::vector<float>& samples,
                        double sampleRate = 16000) {
    appendSamples(manager, samples, sampleRate);
    manager.processBufferedAudio();
}

// Buffer sizes a live caller might send: a sample at a time, a few, and sizes below and well past a
// chunk's length, so that buffers end at many places inside a chunk.
inline constexpr std::size_t kPieceSizes[] = {1, 7, 1000, 5121, 30001};

// Buffer sizes a live caller at 48 kHz might send: a frame at a time, a few (a fraction of a sample at
// 16 kHz), 10 ms, and a typical device buffer.
inline constexpr std::size_t kPieceSizesAt48k[] = {1, 7, 160, 4096};

// The 16 kHz audio at `sampleRate`, as a device running at that rate would deliver it.
inline std::vector<float> atRate(const std::vector<float>& audio, double sampleRate) {
    aurelon::AudioConverter converter(sampleRate);
    return converter.resample(audio, 16000);
}

// The samples (at `sampleRate`) in buffers of `piece` samples (the last one shorter), each drained as
// it arrives, as a live caller sends them.
inline void feedInPieces(aurelon::StreamingAsrManager& manager, const std::vector<float>& samples,
                         std::size_t piece, double sampleRate = 16000) {
    for (std::size_t at = 0; at < samples.size(); at += piece) {
        const auto begin = samples.begin() + static_cast<std::ptrdiff_t>(at);
        const auto end = samples.begin() + static_cast<std::ptrdiff_t>(std::min(samples.size(), at + piece));
        feedSamples(manager, std::vector<float>(begin, end), sampleRate);
    }
}

// Three drains at once: one on a thread until `underWay` is counted down (by a callback of that
// drain), then one more on a thread and one on the caller's. Returns when all three have ended.
inline void drainThreeAtOnce(aurelon::StreamingAsrManager& manager, std::latch& underWay) {
    std::thread first([&] { manager.processBufferedAudio(); });
    underWay.wait();
    std::thread second([&] { manager.processBufferedAudio(); });
    manager.processBufferedAudio();
    first.join();
    second.join();
}

// `scratch`/`key`, which `write` fills the first time the key is asked for (`written` remembers it
// once the writing succeeded).
template <class Write>
std::filesystem::path writtenOnce(const TemporaryDirectory& scratch, std::set<std::string>& written,
                                  const std::string& key, Write&& write) {
    const std::filesystem::path folder = scratch / key;
    if (!written.count(key)) {
        write(folder);
        written.insert(key);
    }
    return folder;
}

}  // namespace testing::streaming
