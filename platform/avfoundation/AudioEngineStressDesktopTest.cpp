#include "platform/avfoundation/AudioEngine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "testing/audio/SoundServer.h"

#ifndef VOXTIL_AUDIO_STRESS_CYCLES
#define VOXTIL_AUDIO_STRESS_CYCLES 1000
#endif

namespace platform::avfoundation {
namespace {

using testing::audio::SoundServer;

// What one cycle's tap works on, the way the microphone capture's tap converts and meters: it reads
// every sample into storage of its own. The cycle destroys it right after removing the tap.
struct TapWork {
    std::mutex mutex;
    std::condition_variable arrived;
    int buffers = 0;
    std::vector<float> copy = std::vector<float>(8192);
    double energy = 0;

    void consume(const AVAudioPCMBuffer& buffer) {
        const float* samples = buffer.floatChannelData()[0];
        const std::size_t count =
            std::min<std::size_t>(copy.size(), std::size_t{buffer.frameLength()} * buffer.format().channelCount());
        for (int pass = 0; pass < 4; ++pass) {
            for (std::size_t i = 0; i < count; ++i) {
                copy[i] = samples[i];
                energy += static_cast<double>(copy[i]) * copy[i];
            }
        }
        std::lock_guard lock(mutex);
        ++buffers;
        arrived.notify_all();
    }
    // The limit is only a safety net for an input that never delivers.
    bool waitForFirst() {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, std::chrono::seconds(20), [&] { return buffers > 0; });
    }
};

// Presses and releases far faster than a person could, against a real stream: each cycle installs a
// tap, starts the input, waits for the tap's first buffer and then, while the audio thread keeps
// delivering small buffers, removes the tap as a key release does, destroys what the tap worked on,
// and stops the input. A call of the tap still running or starting after the removal works on
// freed storage (the sanitizers report it) and is counted here.
TEST(AudioEngineStressDesktopTest, RemovingTheTapIsSafeWhileTheInputDelivers) {
    SoundServer server(SoundServer::Setup::toneSource);
    ASSERT_TRUE(server.running());
    PortAudioEngine engine;
    const auto format = engine.inputFormat();
    ASSERT_TRUE(format);

    std::atomic<bool> removed{false};
    std::atomic<int> callsAfterRemoval{0};
    std::atomic<long> buffers{0};
    for (int cycle = 0; cycle < VOXTIL_AUDIO_STRESS_CYCLES; ++cycle) {
        auto work = std::make_unique<TapWork>();
        engine.installTap(1024, *format, [target = work.get(), &removed, &callsAfterRemoval,
                                        &buffers](const AVAudioPCMBuffer& buffer) {
            if (removed.load()) ++callsAfterRemoval;
            target->consume(buffer);
            ++buffers;
        });
        ASSERT_NO_THROW(engine.start()) << "cycle " << cycle;
        ASSERT_TRUE(work->waitForFirst()) << "cycle " << cycle;
        // Every other cycle swaps in a fresh tap first, as a restart after a configuration change
        // does, while the stream runs.
        if (cycle % 2 == 1) {
            auto next = std::make_unique<TapWork>();
            engine.installTap(1024, *format, [target = next.get()](const AVAudioPCMBuffer& b) { target->consume(b); });
            work.reset();
            work = std::move(next);
        }
        engine.removeTap();
        removed = true;
        work.reset();
        engine.stop();
        removed = false;
        ASSERT_FALSE(engine.isRunning());
    }
    EXPECT_EQ(callsAfterRemoval.load(), 0);
    EXPECT_GE(buffers.load(), VOXTIL_AUDIO_STRESS_CYCLES / 2);
}

}  // namespace
}  // namespace platform::avfoundation
