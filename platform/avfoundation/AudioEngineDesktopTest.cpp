#include "platform/avfoundation/AudioEngine.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace platform::avfoundation {
namespace {

// The test machine has no sound card: the engine reports no input instead of failing badly, and a
// start without a device says why.
TEST(AudioEngineDesktopTest, WithoutAnInputDeviceNothingStarts) {
    PortAudioEngine engine;
    const auto format = engine.inputFormat();
    if (format) GTEST_SKIP() << "this machine has a microphone";
    auto standard = AVAudioFormat::make(AVAudioCommonFormat::pcmFormatFloat32, 48'000, 1, true);
    engine.installTap(1024, *standard, [](const AVAudioPCMBuffer&) {});
    EXPECT_THROW(engine.start(), AudioEngineError);
    EXPECT_FALSE(engine.isRunning());
    engine.stop();
}

}  // namespace
}  // namespace platform::avfoundation
