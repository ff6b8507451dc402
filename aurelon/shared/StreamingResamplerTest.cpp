/*
 * Checks that a live stream cut into buffers comes out of StreamingResampler as the same signal
 * that AudioConverter::resample gives for the whole audio at once. Each test takes such a one-shot
 * conversion as its reference and compares lengths exactly and samples within 1e-4. Reference and
 * stream share one converter, so target format and quality are the same on both sides. Beyond
 * plain streaming, the tests cover a change of format midway, a reset and a conversion that fails.
 */
#include "aurelon/shared/StreamingResampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "aurelon/shared/AudioConverter.h"
#include "platform/avfoundation/AVAudioPCMBuffer.h"
#include "testing/audio/Tone.h"
#include "testing/streaming/ToneAudio.h"

namespace aurelon {
namespace {

// Half a second of two tones at `rate`.
std::vector<float> twoTones(double rate) {
    // Both tones lie well below 8 kHz, half of the 16 kHz target rate, so they survive the
    // downsampling and the comparisons work on real signal.
    return testing::mix(testing::makeTone(440, rate, 0.5, 0.4f), testing::makeTone(3100, rate, 0.5, 0.3f));
}

// Every buffer of `frames` frames converted, then the stream finished.
std::vector<float> inPieces(StreamingResampler& resampler, std::span<const float> audio, double rate,
                            std::size_t frames) {
    std::vector<float> out;
    // The last buffer may be shorter: 24000 samples in buffers of 7 give 3428 full ones and one of
    // 4 frames.
    for (std::size_t at = 0; at < audio.size(); at += frames)
        resampler.convert(
            *testing::streaming::pcmBuffer(audio.subspan(at, std::min(frames, audio.size() - at)), rate),
            out);
    // Without this the samples still in the filter would be missing from the length. It also drops
    // the converter, so the same resampler can take the next buffer size.
    resampler.finish(out);
    return out;
}

// Looks only at the samples both spans have, and gives 0 if one is empty, so the tests check the
// lengths separately.
float worstDifference(std::span<const float> a, std::span<const float> b) {
    float worst = 0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        worst = std::max(worst, std::fabs(a[i] - b[i]));
    return worst;
}

TEST(StreamingResamplerTest, BuffersOfAnySizeAddUpToOneConversionOfTheWhole) {
    for (const double rate : {44100.0, 48000.0}) {
        const auto audio = twoTones(rate);
        AudioConverter converter;
        const auto whole = converter.resample(audio, rate);
        StreamingResampler resampler(converter);
        // A single frame at 48 kHz is a third of an output sample, while 24000 frames take the
        // whole half second in one buffer.
        for (const std::size_t frames : {1, 2, 7, 160, 4096, 24000}) {
            SCOPED_TRACE(testing::Message() << rate << " Hz, buffers of " << frames << " frames");
            const auto pieces = inPieces(resampler, audio, rate, frames);
            EXPECT_EQ(pieces.size(), whole.size());
            EXPECT_LT(worstDifference(pieces, whole), 1e-4f);
            EXPECT_FALSE(resampler.running());
        }
    }
}

TEST(StreamingResamplerTest, AnotherFormatEndsTheStreamBeforeItsOwnSamples) {
    const auto first = twoTones(48000);
    const auto second = twoTones(16000);
    const auto third = twoTones(44100);
    AudioConverter converter;
    const auto firstWhole = converter.resample(first, 48000);
    const auto thirdWhole = converter.resample(third, 44100);
    StreamingResampler resampler(converter);
    std::vector<float> out;
    // Half a second at 48 kHz is 24000 samples, exactly 50 buffers of 480, so subspan never
    // reaches past the end.
    for (std::size_t at = 0; at < first.size(); at += 480)
        resampler.convert(*testing::streaming::pcmBuffer(std::span(first).subspan(at, 480), 48000), out);
    EXPECT_TRUE(resampler.running());
    EXPECT_LT(out.size(), firstWhole.size());  // the filter holds the last few samples
    // At the target rate already: the tail of the 48 kHz audio, then the samples as they are.
    resampler.convert(*testing::streaming::pcmBuffer(second, 16000), out);
    EXPECT_FALSE(resampler.running());
    ASSERT_EQ(out.size(), firstWhole.size() + second.size());
    EXPECT_LT(worstDifference(std::span(out).first(firstWhole.size()), firstWhole), 1e-4f);
    // Compared for exact equality, unlike the resampled part, because samples already at the
    // target rate are copied without a filter.
    EXPECT_TRUE(std::equal(second.begin(), second.end(),
                           out.begin() + static_cast<std::ptrdiff_t>(firstWhole.size())));
    // Another rate starts a new stream; so does a rate change without audio at the target rate between.
    out.clear();
    resampler.convert(*testing::streaming::pcmBuffer(first, 48000), out);
    // No finish() comes before this call: the change of rate itself has to flush the 48 kHz tail
    // ahead of the first 44.1 kHz sample.
    resampler.convert(*testing::streaming::pcmBuffer(third, 44100), out);
    resampler.finish(out);
    ASSERT_EQ(out.size(), firstWhole.size() + thirdWhole.size());
    EXPECT_LT(worstDifference(std::span(out).first(firstWhole.size()), firstWhole), 1e-4f);
    EXPECT_LT(worstDifference(std::span(out).subspan(firstWhole.size()), thirdWhole), 1e-4f);
}

TEST(StreamingResamplerTest, ResetDropsWhatTheFilterHolds) {
    const auto audio = twoTones(48000);
    AudioConverter converter;
    const auto whole = converter.resample(audio, 48000);
    StreamingResampler resampler(converter);
    std::vector<float> out;
    resampler.convert(*testing::streaming::pcmBuffer(audio, 48000), out);
    resampler.reset();
    EXPECT_FALSE(resampler.running());
    std::vector<float> after;
    // With no converter running, finish() has nothing to append; any sample here would be a tail
    // that outlived the reset.
    resampler.finish(after);
    EXPECT_TRUE(after.empty());
    // The next buffer starts with a clean filter: nothing of the audio before the reset comes out.
    resampler.convert(*testing::streaming::pcmBuffer(audio, 48000), after);
    resampler.finish(after);
    ASSERT_EQ(after.size(), whole.size());
    EXPECT_LT(worstDifference(after, whole), 1e-4f);
}

TEST(StreamingResamplerTest, AFailedConversionLeavesTheOutputAndStartsAfresh) {
    auto audio = twoTones(48000);
    AudioConverter converter;
    const auto whole = converter.resample(audio, 48000);
    StreamingResampler resampler(converter);
    // Two samples already in place show that convert() appends, and that a failure keeps what the
    // caller had before.
    std::vector<float> out{1.0f, 2.0f};
    resampler.convert(*testing::streaming::pcmBuffer(std::span(audio).first(4800), 48000), out);
    std::vector<float> broken(480, 0.1f);
    // One NaN among 480 samples is enough to make the conversion of this buffer fail.
    broken[7] = std::nanf("");
    // Taken after the good buffer, so the comparison also covers the samples that buffer has
    // already delivered.
    const auto before = out;
    EXPECT_THROW(resampler.convert(*testing::streaming::pcmBuffer(broken, 48000), out), AudioConverterError);
    EXPECT_EQ(out, before);
    EXPECT_FALSE(resampler.running());
    std::vector<float> again;
    // Starts again from the first sample. The result equals the reference only if neither the 4800
    // earlier frames nor the broken buffer left anything in the filter.
    resampler.convert(*testing::streaming::pcmBuffer(audio, 48000), again);
    resampler.finish(again);
    ASSERT_EQ(again.size(), whole.size());
    EXPECT_LT(worstDifference(again, whole), 1e-4f);
}

}  // namespace
}  // namespace aurelon
