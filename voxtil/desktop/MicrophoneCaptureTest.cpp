/*
 * Drives the capture through a fake engine and a manual loop, so buffers are consumed
 * synchronously on the test's thread and time moves only when the loop is advanced. A typical test
 * starts the capture or a recording, delivers samples to the tap and reads the getters. The fake's
 * default format has the target's rate and channel count, which lets sample counts and times be
 * checked exactly.
 */
#include "voxtil/desktop/MicrophoneCapture.h"

#include <gtest/gtest.h>

#include <cmath>

namespace voxtil {
namespace {

using namespace std::chrono_literals;
using platform::avfoundation::AVAudioCommonFormat;
using platform::avfoundation::AVAudioFormat;
using platform::avfoundation::AVAudioPCMBuffer;

// An engine whose microphone is the test: deliver() hands a buffer to the tap at once.
class FakeEngine final : public platform::avfoundation::AudioEngine {
public:
    std::optional<AVAudioFormat> format =
        AVAudioFormat::make(AVAudioCommonFormat::pcmFormatFloat32, 16'000, 1, true);
    bool running = false;
    int starts = 0;
    TapBlock tap;
    std::function<void()> onChange;

    std::optional<AVAudioFormat> inputFormat() override { return format; }
    void installTap(std::uint32_t, const AVAudioFormat&, TapBlock t) override { tap = std::move(t); }
    void removeTap() override { tap = nullptr; }
    void start() override {
        running = true;
        ++starts;
    }
    void stop() override { running = false; }
    bool isRunning() const override { return running; }
    void setConfigurationChangeHandler(std::function<void()> h) override { onChange = std::move(h); }

    void deliver(const std::vector<float>& samples) {
        // The samples of all channels are counted together: 9,600 values in stereo are 4,800
        // frames.
        const auto frames = static_cast<std::uint32_t>(samples.size() / format->channelCount());
        auto buffer = AVAudioPCMBuffer::make(*format, frames);
        // The formats here are interleaved, so the first channel's pointer reaches the samples of
        // every channel.
        std::copy(samples.begin(), samples.end(), buffer->floatChannelData()[0]);
        // consume() skips a buffer whose frame length is zero, so the length has to be set after
        // filling.
        buffer->setFrameLength(frames);
        // Once the capture has removed its tap, delivered buffers go nowhere, as with a stopped
        // engine.
        if (tap) tap(*buffer);
    }
};

// The start value marks the buffer: with starts 0, 400, 800 and so on, a sample's value tells when
// it was sent.
std::vector<float> ramp(std::size_t n, float start) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = start + static_cast<float>(i) * 1e-6f;
    return v;
}

class MicrophoneCaptureTest : public ::testing::Test {
protected:
    platform::dispatch::ManualMainLoop loop;
    // The capture owns the engine; this pointer is for driving it and is valid as long as the
    // capture lives.
    FakeEngine* engine = new FakeEngine;
    MicrophoneCapture capture{std::unique_ptr<FakeEngine>(engine), loop, loop.clock()};
};

TEST_F(MicrophoneCaptureTest, ARecordingOnAStoppedCaptureHoldsOnlyWhatCameAfter) {
    EXPECT_FALSE(capture.beginRecording());
    EXPECT_TRUE(capture.isRunning());
    engine->deliver(std::vector<float>(1024, 0.01f));
    EXPECT_EQ(capture.sampleCount(), 1024u);
    const auto recording = capture.endRecording();
    EXPECT_EQ(recording.samples.size(), 1024u);
    EXPECT_NEAR(recording.peak, 0.01f, 1e-6);
    // Ending twice gives no samples, since the first call moved them out, but the peak is still
    // there.
    const auto again = capture.endRecording();
    EXPECT_TRUE(again.samples.empty());
    EXPECT_EQ(again.peak, recording.peak);
}

TEST_F(MicrophoneCaptureTest, ARunningCapturePrependsAtMostAQuarterSecondOfPreRoll) {
    struct Case {
        std::size_t heard;
        std::size_t prepended;
    };
    for (const auto& c : {Case{1'600, 1'600}, Case{8'000, 4'000}, Case{20'000, 4'000}}) {
        SCOPED_TRACE(c.heard);
        // Restarting empties the pre-roll, so each case hears exactly its own samples. In the
        // first pass stop() has nothing to do.
        capture.stop();
        capture.start();
        // For 20,000 samples, 50 buffers are sent; the pre-roll keeps the last 8,000 and the
        // recording takes 4,000 of those.
        for (std::size_t sent = 0; sent < c.heard; sent += 400)
            engine->deliver(ramp(400, static_cast<float>(sent)));
        EXPECT_TRUE(capture.beginRecording());
        const auto samples = capture.recordedSamples();
        ASSERT_EQ(samples.size(), c.prepended);
        EXPECT_FLOAT_EQ(samples.back(), static_cast<float>(c.heard - 400) + 399e-6f) << "the newest audio";
        // Needed so that the next case's buffers go to the pre-roll and not to this recording.
        capture.endRecording();
    }
}

TEST_F(MicrophoneCaptureTest, LoudnessIsRelativeToTheRecordingsPeakWithAFloor) {
    capture.beginRecording();
    loop.advance(100ms);
    // Quiet buffer under the 0.005 floor: the last loud time stays at the start.
    engine->deliver(std::vector<float>(640, 0.004f));
    EXPECT_DOUBLE_EQ(capture.quietMilliseconds(), 100);
    // A buffer whose last frame is loud marks now.
    engine->deliver(std::vector<float>(640, 0.2f));
    EXPECT_DOUBLE_EQ(capture.quietMilliseconds(), 0);
    EXPECT_FLOAT_EQ(capture.currentPeak(), 0.2f);
    loop.advance(50ms);
    // Now the threshold is 0.02: a frame of 0.01 is quiet; a loud first frame followed by quiet
    // marks the end of that frame.
    std::vector<float> mixed(640, 0.01f);
    // At 150 ms the first frame, 0.05, is above 0.02 and the second is not, so the last loud
    // moment is 130 ms.
    std::fill(mixed.begin(), mixed.begin() + 320, 0.05f);
    engine->deliver(mixed);
    EXPECT_DOUBLE_EQ(capture.quietMilliseconds(), 20) << "320 quiet samples after the loud frame";
}

TEST_F(MicrophoneCaptureTest, FramePeaksUseShortLastFrames) {
    // One full frame of 320 silent samples and a short one of 10 loud ones.
    std::vector<float> samples(330, 0.0f);
    std::fill(samples.begin() + 320, samples.end(), 0.5f);
    const auto result = MicrophoneCapture::framePeak(samples.data(), samples.size(), 0.1f);
    EXPECT_FLOAT_EQ(result.peak, 0.5f) << "the 10-sample frame's own root mean square";
    EXPECT_EQ(result.trailingQuiet, 0u);
    const auto quiet = MicrophoneCapture::framePeak(samples.data(), 320, 0.1f);
    EXPECT_EQ(quiet.trailingQuiet, 320u);
    EXPECT_EQ(MicrophoneCapture::framePeak(nullptr, 0, 0.1f).peak, 0.0f);
    EXPECT_EQ(MicrophoneCapture::outputCapacity(48'000, 1'024), 405u);
}

TEST_F(MicrophoneCaptureTest, PeakSinceCountsFramesFromTheIndex) {
    capture.beginRecording();
    std::vector<float> samples(640, 0.0f);
    // The loud stretch is exactly one frame long when counted from 100. Counted from 0 it splits
    // into 220 and 100 samples, and the louder frame reaches only 0.3 x sqrt(220 / 320), about
    // 0.25.
    std::fill(samples.begin() + 100, samples.begin() + 420, 0.3f);
    engine->deliver(samples);
    EXPECT_FLOAT_EQ(capture.peak(100), 0.3f);
    EXPECT_LT(capture.peak(0), 0.3f) << "frames start at 0 and split the loud stretch";
    EXPECT_FLOAT_EQ(capture.peak(-5), capture.peak(0));
    // An index equal to the sample count is already past the end and yields zero.
    EXPECT_EQ(capture.peak(640), 0.0f);
    EXPECT_EQ(capture.peak(10'000), 0.0f);
}

TEST_F(MicrophoneCaptureTest, LevelDecaysAndPreRollStaysBounded) {
    capture.start();
    engine->deliver(std::vector<float>(320, 0.5f));
    EXPECT_FLOAT_EQ(capture.currentLevel(), 0.5f);
    engine->deliver(std::vector<float>(320, 0.0f));
    // One silent buffer leaves 0.6 x 0.5.
    EXPECT_FLOAT_EQ(capture.currentLevel(), 0.3f);
    // 30,000 samples pass through the pre-roll, well over its limit of 8,000.
    for (int i = 0; i < 30; ++i) engine->deliver(std::vector<float>(1000, 0.0f));
    capture.stop();
    // The capture was stopped, so beginRecording() starts it anew, which clears the pre-roll and
    // returns false.
    EXPECT_TRUE(capture.beginRecording() == false);
    EXPECT_EQ(capture.sampleCount(), 0u) << "a fresh start empties the pre-roll";
}

TEST_F(MicrophoneCaptureTest, FirstBufferDelayIsSetOncePerStart) {
    capture.start();
    EXPECT_EQ(capture.micStartDelay(), std::nullopt);
    loop.advance(30ms);
    engine->deliver(std::vector<float>(320, 0.0f));
    loop.advance(30ms);
    // The second buffer, at 60 ms, moves the last buffer time but not the delay, which stays at
    // the first buffer's 30 ms.
    engine->deliver(std::vector<float>(320, 0.0f));
    EXPECT_EQ(capture.micStartDelay(), 30.0);
    EXPECT_DOUBLE_EQ(capture.lastBufferTime(), 60);
    capture.stop();
    capture.start();
    // The new start forgets the old delay until a buffer arrives.
    EXPECT_EQ(capture.micStartDelay(), std::nullopt);
}

TEST_F(MicrophoneCaptureTest, AConfigurationChangeRestartsWithoutLosingTheRecording) {
    capture.beginRecording();
    engine->deliver(std::vector<float>(800, 0.1f));
    // The new device runs at 48 kHz.
    engine->format = AVAudioFormat::make(AVAudioCommonFormat::pcmFormatFloat32, 48'000, 2, true);
    engine->onChange();
    // The handler only posts to the loop; the restart with the new format happens here.
    loop.runPending();
    // One start came from beginRecording() and one from the restart.
    EXPECT_EQ(engine->starts, 2);
    EXPECT_TRUE(capture.isRunning());
    EXPECT_EQ(capture.sampleCount(), 800u);
    // 4,800 stereo frames at 48 kHz become about 1,600 mono samples at 16 kHz, added to the 800
    // recorded before the change.
    engine->deliver(std::vector<float>(4800 * 2, 0.1f));  // 0.1 s of stereo
    EXPECT_NEAR(static_cast<double>(capture.sampleCount()), 800 + 1600, 300)
        << "converted to 16 kHz (less what the filter still holds)";
}

TEST_F(MicrophoneCaptureTest, NoInputDeviceIsAnError) {
    engine->format.reset();
    try {
        capture.beginRecording();
        FAIL() << "no error";
    } catch (const CaptureError& e) {
        EXPECT_EQ(e.kind(), CaptureError::Kind::noInputDevice);
        EXPECT_STREQ(e.what(), "No microphone is available.");
    }
    // The error leaves start() before the running flag is set, so a later attempt is not skipped.
    EXPECT_FALSE(capture.isRunning());
}

}  // namespace
}  // namespace voxtil
