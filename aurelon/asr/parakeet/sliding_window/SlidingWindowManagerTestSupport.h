#pragma once

// Test-only: a sliding-window recogniser over the scripted fake batch recogniser, on a manual clock,
// with its log captured, and helpers to feed it counting samples.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "aurelon/asr/parakeet/sliding_window/FakeWindowRecognizer.h"
#include "aurelon/asr/parakeet/sliding_window/SlidingWindowAsrManager.h"
#include "aurelon/asr/parakeet/vocabulary/VocabularyTestLog.h"
#include "platform/dispatch/Clock.h"
#include "testing/TemporaryDirectory.h"

namespace aurelon::testing_windows {

// Half-open sample ranges and flags of the windows the fake decoded, from their counting samples.
struct DecodedWindow {
    std::int64_t start = 0;
    std::int64_t end = 0;
    bool isLast = false;
    std::int64_t frameOffset = 0;
    bool operator==(const DecodedWindow&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const DecodedWindow& w) {
    return out << "[" << w.start << ", " << w.end << ")" << (w.isLast ? " last" : "") << " +"
               << w.frameOffset;
}

class SlidingWindowManagerTest : public ::testing::Test {
protected:
    // A recogniser over `fake` (made with `pieces`) with the given configuration.
    std::unique_ptr<SlidingWindowAsrManager> makeManager(
        const SlidingWindowAsrConfig& config = SlidingWindowAsrConfig::defaultConfig()) {
        auto manager = std::make_unique<SlidingWindowAsrManager>(config, &clock);
        manager->installRecognizer(fake);
        return manager;
    }

    // Streams counting samples from..from+count in buffers of `bufferSize`.
    static void feed(SlidingWindowAsrManager& manager, std::int64_t from, std::int64_t count,
                     std::int64_t bufferSize = 16000) {
        for (std::int64_t at = from; at < from + count; at += bufferSize) {
            const std::int64_t n = std::min(bufferSize, from + count - at);
            const auto samples = countingSamples(at, n);
            manager.streamAudio(monoBuffer(samples));
        }
    }

    // Streams `count` samples of silence in buffers of `bufferSize`.
    static void feedSilence(SlidingWindowAsrManager& manager, std::int64_t count,
                            std::int64_t bufferSize = 16000) {
        for (std::int64_t at = 0; at < count; at += bufferSize) {
            const std::vector<float> samples(static_cast<std::size_t>(std::min(bufferSize, count - at)),
                                             0.0f);
            manager.streamAudio(monoBuffer(samples));
        }
    }

    std::vector<DecodedWindow> decodedWindows() const {
        std::vector<DecodedWindow> windows;
        for (const auto& call : fake->calls()) {
            windows.push_back({static_cast<std::int64_t>(call.firstSample),
                               static_cast<std::int64_t>(call.lastSample) + 1, call.isLastChunk,
                               call.globalFrameOffset});
        }
        return windows;
    }

    std::vector<std::string> lines() const { return log.messages("SlidingWindowASR"); }
    bool logged(const std::string& line) const {
        const auto all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }

    ::testing::ScopedEnvironment delay{"TDT_EMISSION_DELAY_FRAMES", nullptr};
    testlog::CapturedLog log;
    platform::dispatch::ManualClock clock;
    std::shared_ptr<FakeWindowRecognizer> fake = std::make_shared<FakeWindowRecognizer>();
};

}  // namespace aurelon::testing_windows
