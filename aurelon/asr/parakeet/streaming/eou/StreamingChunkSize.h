#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "aurelon/shared/download/Repo.h"

namespace aurelon {

// The three published chunk sizes of the end-of-utterance model, each in its own repository, and the
// numbers that go with each. The 320 ms size reads a 630 ms window and advances 320 ms; the 160 ms
// size reads 160 ms and advances 80 ms; the 1280 ms size reads and advances 1280 ms.
class StreamingChunkSize {
public:
    enum Case : int { ms160, ms320, ms1280 };

    constexpr StreamingChunkSize(Case value) : value_(value) {}
    static const std::vector<StreamingChunkSize>& allCases();

    constexpr Case value() const { return value_; }

    // Audio samples at 16 kHz in one encoder window: 2560, 10080, 20480.
    constexpr std::int64_t chunkSamples() const {
        return value_ == ms160 ? 2560 : value_ == ms320 ? 10080 : 20480;
    }
    // Mel frames the front end makes from one window: 1 + (window + 512 - 400) / 160.
    constexpr std::int64_t melFrames() const { return 1 + (chunkSamples() + 512 - 400) / 160; }
    // The window length in milliseconds: 160, 630, 1280.
    constexpr std::int64_t durationMs() const { return value_ == ms160 ? 160 : value_ == ms320 ? 630 : 1280; }
    // "160ms", "320ms", "1280ms".
    std::string modelSubdirectory() const;
    // Encoder output frames of a window that are decoded: 2, 4, 16.
    constexpr std::int64_t validOutputLen() const { return value_ == ms160 ? 2 : value_ == ms320 ? 4 : 16; }
    // Frames of the encoder's pre-encode cache: 16, 9, 16.
    constexpr std::int64_t preCacheSize() const { return value_ == ms320 ? 9 : 16; }
    // Samples the stream advances after each window: 1280, 5120, 20480.
    constexpr std::int64_t shiftSamples() const {
        return value_ == ms160 ? 1280 : value_ == ms320 ? 5120 : 20480;
    }
    // Milliseconds of one decoded encoder frame: the shift over the valid output length, rounded
    // (40 for ms160, 80 for the others).
    std::int64_t frameDurationMs() const;
    // The repository of the size's model set.
    Repo repo() const;

    constexpr bool operator==(const StreamingChunkSize& other) const { return value_ == other.value_; }
    constexpr bool operator==(Case other) const { return value_ == other; }

private:
    Case value_;
};

}  // namespace aurelon
