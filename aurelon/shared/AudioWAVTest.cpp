/*
 * Checks the WAV writer byte by byte: the header fields, the conversion of floats to 16-bit
 * samples, and that audio given in pieces yields the same file as audio given whole. Small readers
 * decode the little-endian output independently of the writer. The piecewise test uses data() as
 * its reference and then works out the samples separately, so an error shared by all the building
 * paths would still show.
 */
#include "aurelon/shared/AudioWAV.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace aurelon {
namespace {

std::uint32_t u32(const std::vector<std::uint8_t>& b, size_t at) {
    // The top byte is widened to unsigned first; as a promoted int, a value of 0x80 or more
    // shifted by 24 would reach the sign bit.
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
std::uint16_t u16(const std::vector<std::uint8_t>& b, size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::vector<std::int16_t> samplesOf(const std::vector<std::uint8_t>& b) {
    // Needs at least the 44 header bytes, since the unsigned subtraction would wrap on anything
    // shorter.
    std::vector<std::int16_t> out((b.size() - 44) / 2);
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::int16_t>(u16(b, 44 + 2 * i));
    return out;
}

TEST(AudioWAVTest, WritesTheFortyFourByteHeader) {
    const std::vector<float> samples = {0.0f, 0.5f, -0.5f};
    // The fractional rate shows that the byte rate is doubled before truncation: 2 * 22050.7 gives
    // 44101, where doubling the truncated rate would give 44100.
    const auto bytes = AudioWAV::data(samples, 22050.7, false);
    ASSERT_EQ(bytes.size(), 50u);
    // The size after RIFF counts the 36 header bytes that follow it plus 6 bytes of samples, hence
    // 42; the data size at the end is the 6 alone.
    const std::uint8_t expected[44] = {'R',  'I',  'F', 'F', 42,  0,   0,   0,   'W', 'A', 'V', 'E',
                                       'f',  'm',  't', ' ', 16,  0,   0,   0,   1,   0,   1,   0,
                                       0x22, 0x56, 0,   0,  // 22050, truncated
                                       0x45, 0xAC, 0,   0,  // 44101.4 truncated to 44101
                                       2,    0,    16,  0,   'd', 'a', 't', 'a', 6,   0,   0,   0};
    EXPECT_EQ(std::memcmp(bytes.data(), expected, 44), 0);
    // 0.5 * 32767 is 16383.5 and is cut toward zero, so both signs give the same magnitude.
    EXPECT_EQ(samplesOf(bytes), (std::vector<std::int16_t>{0, 16383, -16383}));

    // Normalising nothing leaves the peak at 0, which the writer replaces by 1, and the result is
    // a bare header.
    const auto empty = AudioWAV::data({}, 16000, true);
    ASSERT_EQ(empty.size(), 44u);
    EXPECT_EQ(u32(empty, 4), 36u);
    EXPECT_EQ(u32(empty, 40), 0u);
    EXPECT_EQ(u32(empty, 24), 16000u);
    EXPECT_EQ(u32(empty, 28), 32000u);
}

TEST(AudioWAVTest, ConvertsClipsAndNormalisesSamples) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::vector<float> in;
        bool normalize;
        std::vector<std::int16_t> out;
    };
    // 0.99999 * 32767 is about 32766.7 and truncates to 32766. With a peak of 0.4, 0.1 becomes
    // 0.25 and then 8191. In the last case infinity does not count for the peak, so 0.25 is the
    // loudest and reaches full scale, while the infinity clips.
    const Case cases[] = {
        {{1.0f, -1.0f, 2.0f, -3.0f, 0.99999f}, false, {32767, -32767, 32767, -32767, 32766}},
        {{0.25f, -0.5f}, true, {16383, -32767}},
        {{0.1f, 0.4f, -0.2f}, true, {8191, 32767, -16383}},
        {{0.0f, 0.0f}, true, {0, 0}},
        // NaN is silence, not a full-scale click; it takes no part in the peak.
        {{nan, 0.5f}, false, {0, 16383}},
        {{nan, 0.5f}, true, {0, 32767}},
        {{inf, -inf, 0.5f}, false, {32767, -32767, 16383}},
        {{inf, 0.25f}, true, {32767, 32767}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in.size());
        EXPECT_EQ(samplesOf(AudioWAV::data(c.in, 16000, c.normalize)), c.out);
    }
}

TEST(AudioWAVTest, PiecesGiveTheBytesOfTheJoinedSamples) {
    // Longer than the encoder's block, so block and piece boundaries fall at different places.
    std::vector<float> joined(5000);
    for (std::size_t i = 0; i < joined.size(); ++i)
        joined[i] = 0.9f * static_cast<float>(std::sin(0.01 * static_cast<double>(i)));
    joined[4321] = -1.5f;  // the loudest, in the last piece
    const std::span<const float> all(joined);
    struct Case {
        const char* name;
        std::vector<std::span<const float>> pieces;
    };
    // The cuts at 1 and 3000 fall inside the writer's blocks of 2048 samples, the cut at 2048
    // exactly on a block's end. Empty pieces must add no bytes.
    const Case cases[] = {
        {"one", {all}},
        {"uneven", {all.subspan(0, 1), all.subspan(1, 2999), all.subspan(3000)}},
        {"with empty pieces", {all.subspan(0, 0), all.subspan(0, 2048), all.subspan(2048, 0), all.subspan(2048)}},
    };
    for (const bool normalize : {false, true})
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (normalize ? " normalised" : ""));
            const auto bytes = AudioWAV::joinedData(c.pieces, 24000, normalize);
            EXPECT_EQ(bytes, AudioWAV::data(joined, 24000, normalize));
            if (!normalize) {
                // Built a piece at a time, after a longer file's PCM was cleared from the same memory.
                std::vector<std::uint8_t> pcm(3 * joined.size(), 0x5A);
                pcm.clear();
                for (const auto& piece : c.pieces) AudioWAV::appendSamples(piece, pcm);
                EXPECT_EQ(AudioWAV::framed(pcm, 24000), bytes);
            }
            const auto pcm = samplesOf(bytes);
            ASSERT_EQ(pcm.size(), joined.size());
            // The peak of 1.5 is the divisor when normalising; otherwise the samples are left as
            // they are.
            const float scale = normalize ? 1.5f : 1.0f;
            std::vector<std::int16_t> expected(joined.size());
            // Only the lower bound is clamped because the one sample beyond full scale is
            // negative; the sine stays within 0.9. Sample 4321 gives -32767 either way, by
            // clipping -1.5 or by dividing it by 1.5.
            for (std::size_t i = 0; i < joined.size(); ++i)
                expected[i] = static_cast<std::int16_t>(std::max(joined[i] / scale, -1.0f) * 32767.0f);
            EXPECT_EQ(pcm, expected);
            EXPECT_EQ(pcm[4321], -32767);
        }
    EXPECT_EQ(AudioWAV::joinedData({}, 24000, true).size(), 44u);
}

}  // namespace
}  // namespace aurelon
