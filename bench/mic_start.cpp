// Time from a key press's start of the microphone to its first captured buffer, with a warm device:
// the audio library already initialised and the device list read, as in the application after its
// first dictation. The input is a private PulseAudio server's tone source, which delivers on its own
// clock at the latency its reader asks for as a microphone does, so the figure is the engine's and the
// sound server's own latency, not a hardware device's. Each iteration is one press:
// `MicrophoneCapture::start()`, wait for the first buffer, `stop()`; the iteration time is the
// capture's own `micStartDelay()`, the figure the timing log writes as "mic_start_ms". 500 presses, so
// that the 95th percentile (the target: under 50 ms) and the worst press are seen, and so that a start
// or stop racing the audio thread would have shown up (it once crashed about one press in 230).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "platform/avfoundation/AudioEngine.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/MainLoop.h"
#include "testing/audio/SoundServer.h"
#include "voxtil/desktop/MicrophoneCapture.h"

namespace {

using testing::audio::SoundServer;

// Waits for the capture's first buffer; nothing when none came within `limit`.
std::optional<double> firstBufferDelay(const voxtil::MicrophoneCapture& capture, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (const auto delay = capture.micStartDelay()) return delay;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return std::nullopt;
}

void BM_WarmMicrophoneStartToFirstBuffer(benchmark::State& state) {
    SoundServer server(SoundServer::Setup::toneSource);
    if (!server.running()) {
        state.SkipWithError("no private sound server (pulseaudio missing?)");
        return;
    }
    platform::avfoundation::PortAudioEngine::prepare();
    platform::dispatch::ManualMainLoop loop;
    voxtil::MicrophoneCapture capture(std::make_unique<platform::avfoundation::PortAudioEngine>(), loop,
                                      platform::dispatch::SystemClock::shared());

    // The application's first press opens the device once; time the presses after it.
    capture.start();
    const auto firstPress = firstBufferDelay(capture, std::chrono::seconds(20));
    capture.stop();
    if (!firstPress) {
        state.SkipWithError("the first start delivered no buffer");
        return;
    }

    std::vector<double> delays;
    delays.reserve(static_cast<std::size_t>(state.max_iterations));
    for (auto _ : state) {
        capture.start();
        const auto delay = firstBufferDelay(capture, std::chrono::seconds(5));
        capture.stop();
        if (!delay) {
            state.SkipWithError("a start delivered no buffer");
            break;
        }
        delays.push_back(*delay);
        state.SetIterationTime(*delay / 1000.0);
    }
    if (delays.empty()) return;
    std::sort(delays.begin(), delays.end());
    const auto at = [&](double share) {
        return delays[std::min(delays.size() - 1, static_cast<std::size_t>(share * static_cast<double>(delays.size())))];
    };
    state.counters["first_press_ms"] = *firstPress;
    state.counters["median_ms"] = at(0.5);
    state.counters["p95_ms"] = at(0.95);
    state.counters["worst_ms"] = delays.back();
    state.counters["target_p95_ms"] = 50;
}
BENCHMARK(BM_WarmMicrophoneStartToFirstBuffer)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(500);

}  // namespace

BENCHMARK_MAIN();
