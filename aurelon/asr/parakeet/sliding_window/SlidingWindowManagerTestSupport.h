#pragma once

// Test-only: a sliding-window recogniser over the scripted fake batch recogniser, on a manual clock,
// with its log captured, and helpers to feed it counting samples.

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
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

// The library's log lines while it lives, with a wait for the first of several lines to appear (a
// condition wait). Tests add their own marks with note().
class WindowLog {
public:
    WindowLog() {
        clear();
        AppLogger::Sinks sinks;
        sinks.writeConsole = [](std::string_view) { return true; };
        sinks.systemLogEnabled = [](AppLogger::Level) { return true; };
        sinks.writeSystemLog = [](AppLogger::Level level, std::string_view, std::string_view category,
                                  std::string_view message) {
            add({level, std::string(category), std::string(message)});
        };
        AppLogger::setSinks(sinks);
        AppLogger::setMinimumLevel(AppLogger::Level::debug);
    }
    ~WindowLog() { AppLogger::setSinks(AppLogger::defaultSinks()); }
    WindowLog(const WindowLog&) = delete;
    WindowLog& operator=(const WindowLog&) = delete;

    void clear() {
        std::lock_guard lock(state().mutex);
        state().entries.clear();
    }
    std::vector<testlog::Entry> all() const {
        std::lock_guard lock(state().mutex);
        return state().entries;
    }
    std::vector<std::string> messages(const std::string& category) const {
        std::vector<std::string> out;
        for (const auto& entry : all())
            if (entry.category == category) out.push_back(entry.message);
        return out;
    }
    void note(std::string message) { add({AppLogger::Level::info, "Test", std::move(message)}); }
    // Blocks until one of the messages has been logged; returns the first of them that was.
    std::string waitForAny(const std::vector<std::string>& wanted) const {
        std::unique_lock lock(state().mutex);
        std::string found;
        state().changed.wait(lock, [&] {
            for (const auto& entry : state().entries) {
                if (std::find(wanted.begin(), wanted.end(), entry.message) != wanted.end()) {
                    found = entry.message;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<testlog::Entry> entries;
    };
    static State& state() {
        static State instance;
        return instance;
    }
    static void add(testlog::Entry entry) {
        {
            std::lock_guard lock(state().mutex);
            state().entries.push_back(std::move(entry));
        }
        state().changed.notify_all();
    }
};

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
    WindowLog log;
    platform::dispatch::ManualClock clock;
    std::shared_ptr<FakeWindowRecognizer> fake = std::make_shared<FakeWindowRecognizer>();
};

}  // namespace aurelon::testing_windows
