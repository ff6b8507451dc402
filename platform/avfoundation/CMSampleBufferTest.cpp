/*
 * Runs copyPCMData over a table of frame counts, byte sizes and ranges, and compares the status
 * with the expected one. Where the copy succeeds, the copied bytes are also compared with the
 * matching slice of the source.
 */
#include "platform/avfoundation/CMSampleBuffer.h"

#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace platform::avfoundation {
namespace {

// A sample buffer whose frame count does not fit its bytes, or a range past its frames, is refused
// before anything is copied, however large the figures: a count whose byte size passes 64 bits must
// not wrap around to a size the bytes seem to cover.
TEST(CMSampleBufferTest, CopiesOnlyRangesTheBytesHold) {
    constexpr std::int64_t kHuge = std::numeric_limits<std::int64_t>::max();
    const auto mono = *AVAudioFormat::standard(16000, 1);
    // Two 16-bit channels make a 4-byte frame, so 4 frames fill 16 bytes exactly, and 2^62 frames
    // would come to 2^64 bytes, which wraps to 0 in 64 bits.
    const auto stereo = *AVAudioFormat::make(AVAudioCommonFormat::pcmFormatInt16, 16000, 2, true);
    struct Case {
        const char* name;
        AVAudioFormat format;
        std::int64_t numSamples;
        std::size_t bytes;
        std::int64_t offset;
        std::int64_t count;
        std::int32_t status;
    };
    // Refusals come from two different checks. Too few bytes for the claimed frames passes the
    // range check and fails on size: 15 / 4 gives 3 whole frames, fewer than 4. The others fail on
    // range, such as offset 1 against 4 - 4 = 0.
    const Case cases[] = {
        {"all of it", mono, 4, 16, 0, 4, kCMSampleBufferNoErr},
        {"the last frames", stereo, 4, 16, 2, 2, kCMSampleBufferNoErr},
        {"fewer bytes than frames", mono, 4, 15, 0, 4, kCMSampleBufferError_ArrayTooSmall},
        {"2^62 frames in 16 bytes", mono, std::int64_t{1} << 62, 16, 0, 4,
         kCMSampleBufferError_ArrayTooSmall},
        {"2^62 stereo frames in 16 bytes", stereo, std::int64_t{1} << 62, 16, 0, 4,
         kCMSampleBufferError_ArrayTooSmall},
        {"a range past the end", mono, 4, 16, 1, 4, kCMSampleBufferError_ArrayTooSmall},
        {"an offset whose end passes 64 bits", mono, 4, 16, kHuge, 1, kCMSampleBufferError_ArrayTooSmall},
        {"a count whose end passes 64 bits", mono, kHuge, 16, 1, kHuge, kCMSampleBufferError_ArrayTooSmall},
        {"a negative frame count", mono, -1, 16, 0, 1, kCMSampleBufferError_ArrayTooSmall},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> bytes(c.bytes);
        // Every byte gets a different nonzero value, so a copy from the wrong offset shows up.
        for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i + 1);
        const CMSampleBuffer sample(c.format.streamDescription(), c.numSamples, bytes);
        // Room for 8 frames is more than the small counts need, so capacity is not what refuses
        // them.
        auto destination = AVAudioPCMBuffer::make(c.format, 8);
        ASSERT_TRUE(destination);
        EXPECT_EQ(sample.copyPCMData(c.offset, c.count, *destination), c.status);
        if (c.status != kCMSampleBufferNoErr) continue;
        const std::size_t frameBytes = c.format.bytesPerSample() * c.format.channelCount();
        // Block 0 holds everything here, since the formats are either mono or interleaved.
        const std::vector<std::uint8_t> copied(destination->blockBytes(0),
                                               destination->blockBytes(0) + c.count * frameBytes);
        // For the last two stereo frames this is bytes 8 up to 16, holding the values 9 to 16.
        EXPECT_EQ(copied, std::vector<std::uint8_t>(bytes.begin() + c.offset * frameBytes,
                                                    bytes.begin() + (c.offset + c.count) * frameBytes));
    }
}

}  // namespace
}  // namespace platform::avfoundation
