#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/avfoundation/AudioEngine.h"
#include "platform/dispatch/Clock.h"
#include "platform/dispatch/MainLoop.h"
#include "voxtil/dictation/AudioCapture.h"

namespace voxtil {

// The microphone capture over an audio engine: every tapped buffer is converted to 32-bit float,
// 16 kHz mono on the audio thread and goes either to the recording or to a rolling pre-roll of the
// last half second, while the level, the recording's loudest 20-ms frame and the end of its last
// loud frame are metered under the capture's one lock. Control calls on the main thread.
class MicrophoneCapture final : public AudioCapture {
public:
    static constexpr double targetRate = 16'000;
    static constexpr std::uint32_t tapBufferSize = 1024;
    static constexpr std::size_t preRollLimit = 8'000;  // 0.5 s
    static constexpr std::size_t preRollKept = 4'000;   // 0.25 s prepended to a recording
    static constexpr std::size_t frameLength = 320;     // 20 ms

    struct FramePeak {
        float peak = 0;
        std::size_t trailingQuiet = 0;  // samples after the end of the last loud frame
    };
    // The loudest 20-ms frame (root mean square) and how many samples follow the last frame louder
    // than `threshold`.
    static FramePeak framePeak(const float* samples, std::size_t count, float threshold);
    // Room for the converted form of a tapped buffer: 16,000 / rate x frames, plus 64 frames.
    static std::uint32_t outputCapacity(double inputRate, std::uint32_t frames);

    MicrophoneCapture(std::unique_ptr<platform::avfoundation::AudioEngine> engine,
                      platform::dispatch::MainLoop& loop, platform::dispatch::Clock& clock);
    ~MicrophoneCapture() override;

    void start() override;
    void stop() override;
    bool isRunning() const override { return isRunning_; }
    bool beginRecording() override;
    Recording endRecording() override;
    float peak(long index) const override;

    std::size_t sampleCount() const override;
    std::vector<float> recordedSamples() const override;
    float currentLevel() const override;
    float currentPeak() const override;
    double quietMilliseconds() const override;
    double lastBufferTime() const override;
    std::optional<double> micStartDelay() const override;

    struct State;

private:
    void configurationChanged();

    std::unique_ptr<platform::avfoundation::AudioEngine> engine_;
    platform::dispatch::MainLoop& loop_;
    std::shared_ptr<State> state_;
    bool observing_ = false;
    bool isRunning_ = false;
};

}  // namespace voxtil
