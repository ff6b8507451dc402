/*
 * Checks which PCM formats may exist and that stream descriptions convert without loss. The first
 * test feeds make() unusable values and then looks at the standard format. The second sends valid
 * formats through streamDescription() and back, then spoils one field at a time in a good
 * description and expects no format.
 */
#include "platform/avfoundation/AVAudioFormat.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace platform::avfoundation {
namespace {

TEST(AVAudioFormatTest, RefusesFormatsThatCannotHoldAudio) {
    struct Case {
        AVAudioCommonFormat format;
        double rate;
        std::uint32_t channels;
    };
    // Each row has a single fault, so a refusal can only come from the rule it is meant for.
    const Case refused[] = {
        {AVAudioCommonFormat::pcmFormatFloat32, 0, 1},
        {AVAudioCommonFormat::pcmFormatFloat32, -16000, 1},
        {AVAudioCommonFormat::pcmFormatFloat32, std::nan(""), 1},
        {AVAudioCommonFormat::pcmFormatFloat32, std::numeric_limits<double>::infinity(), 1},
        {AVAudioCommonFormat::pcmFormatInt16, 16000, 0},
        {AVAudioCommonFormat::otherFormat, 16000, 1},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.rate);
        EXPECT_FALSE(AVAudioFormat::make(c.format, c.rate, c.channels, false));
    }
    const auto standard = AVAudioFormat::standard(44100, 2);
    ASSERT_TRUE(standard);
    EXPECT_TRUE(standard->isStandard());
    EXPECT_EQ(standard->bytesPerSample(), 4u);
    // One channel has no interleaving, so both spellings are the same format.
    EXPECT_EQ(*AVAudioFormat::make(AVAudioCommonFormat::pcmFormatFloat32, 16000, 1, true),
              *AVAudioFormat::standard(16000, 1));
}

TEST(AVAudioFormatTest, ReadsLinearPcmStreamDescriptions) {
    // Together these cover the four supported sample formats, both layouts and the single-channel
    // case.
    for (const auto& format : {*AVAudioFormat::make(AVAudioCommonFormat::pcmFormatInt16, 48000, 2, true),
                               *AVAudioFormat::make(AVAudioCommonFormat::pcmFormatFloat32, 16000, 6, false),
                               *AVAudioFormat::make(AVAudioCommonFormat::pcmFormatInt32, 8000, 1, false),
                               *AVAudioFormat::make(AVAudioCommonFormat::pcmFormatFloat64, 22050, 2, true)}) {
        SCOPED_TRACE(format.description());
        const auto back = AVAudioFormat::fromStreamDescription(format.streamDescription());
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, format);
    }
    // Mono Float32 has 4 bytes a frame. Each case below starts again from this copy, so earlier
    // damage cannot cause a later refusal.
    auto description = AVAudioFormat::standard(16000, 1)->streamDescription();
    auto broken = description;
    broken.mBitsPerChannel = 24;  // packed 24-bit has no common format here
    EXPECT_FALSE(AVAudioFormat::fromStreamDescription(broken));
    broken = description;
    broken.mChannelsPerFrame = 0;
    EXPECT_FALSE(AVAudioFormat::fromStreamDescription(broken));
    broken = description;
    // The description's own checks do not look at the rate; this refusal comes from make().
    broken.mSampleRate = 0;
    EXPECT_FALSE(AVAudioFormat::fromStreamDescription(broken));
    broken = description;
    broken.mFormatFlags |= kAudioFormatFlagIsBigEndian;
    EXPECT_FALSE(AVAudioFormat::fromStreamDescription(broken));
    broken = description;
    broken.mFormatID = 0x61616320;  // 'aac '
    EXPECT_FALSE(AVAudioFormat::fromStreamDescription(broken));
    broken = description;
    // Eight bytes for a 4-byte sample would mean padding, which packed formats do not have.
    broken.mBytesPerFrame = 8;
    EXPECT_FALSE(AVAudioFormat::fromStreamDescription(broken));
}

}  // namespace
}  // namespace platform::avfoundation
