/*
 * Exercises the last-chunk step with short, long, exact and empty input and with a failing step,
 * then the append, reset and decode helpers. Lambdas stand in for the model, while the converter
 * and tokenizer are the real ones.
 */
#include "aurelon/asr/parakeet/streaming/StreamingAsrUtils.h"

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>

#include "aurelon/asr/parakeet/streaming/Tokenizer.h"
#include "aurelon/shared/AudioConverter.h"
#include "platform/avfoundation/AVAudioPCMBuffer.h"

namespace aurelon {
namespace {

TEST(StreamingAsrUtilsTest, RunsTheLastChunkPaddedOrCutToOneChunk) {
    struct Case {
        std::size_t samples;
        int calls;
        std::size_t zeros;  // padding the step received
    };
    // In order: 100 samples are padded with 2460 zeros, 3000 lose their last 440, 2560 fit
    // exactly, and an empty list never reaches the step.
    const Case cases[] = {{100, 1, 2460}, {3000, 1, 0}, {2560, 1, 0}, {0, 0, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.samples);
        std::vector<float> buffer(c.samples);
        // Values start at 1 so that no real sample can be mistaken for a padding zero, and they
        // rise so that a shifted or reordered chunk would show.
        for (std::size_t k = 0; k < c.samples; ++k) buffer[k] = 1.0f + static_cast<float>(k);
        int calls = 0;
        std::vector<float> seen;
        const bool ran =
            StreamingAsrUtils::processRemainingAudio(buffer, 2560, [&](std::span<const float> chunk) {
                ++calls;
                seen.assign(chunk.begin(), chunk.end());
            });
        EXPECT_EQ(ran, c.calls == 1);
        EXPECT_EQ(calls, c.calls);
        EXPECT_TRUE(buffer.empty());
        // Without a call nothing was recorded in seen, so the content checks do not apply.
        if (c.calls == 0) continue;
        ASSERT_EQ(seen.size(), 2560u);
        const std::size_t real = 2560 - c.zeros;
        for (std::size_t k = 0; k < real; ++k) ASSERT_EQ(seen[k], 1.0f + static_cast<float>(k));
        for (std::size_t k = real; k < 2560; ++k) ASSERT_EQ(seen[k], 0.0f);
    }
}

TEST(StreamingAsrUtilsTest, AFailingStepLeavesThePaddedSamples) {
    std::vector<float> buffer(100, 0.5f);
    EXPECT_THROW(StreamingAsrUtils::processRemainingAudio(
                     buffer, 2560, [](std::span<const float>) { throw std::runtime_error("model failed"); }),
                 std::runtime_error);
    // Padding happens before the step and clearing after it, so the exception leaves 100 real
    // samples followed by 2460 zeros.
    ASSERT_EQ(buffer.size(), 2560u);
    EXPECT_EQ(buffer[99], 0.5f);
    EXPECT_EQ(buffer[100], 0.0f);
}

TEST(StreamingAsrUtilsTest, AppendsConvertedAudioAndResetsSharedState) {
    AudioConverter converter;
    auto buffer = platform::avfoundation::AVAudioPCMBuffer::make(
        *platform::avfoundation::AVAudioFormat::standard(16000, 1), 320);
    for (std::uint32_t k = 0; k < 320; ++k) buffer->floatChannelData()[0][k] = 0.25f;
    buffer->setFrameLength(320);
    std::vector<float> samples{1.0f};
    StreamingAsrUtils::appendAudio(*buffer, converter, samples);
    // The input is already 16 kHz mono, so 320 frames give 320 samples, placed after the one
    // already in the list.
    ASSERT_EQ(samples.size(), 321u);
    EXPECT_EQ(samples[0], 1.0f);
    EXPECT_EQ(samples[320], 0.25f);

    std::vector<std::int64_t> tokens{1, 2};
    std::int64_t chunks = 7;
    StreamingAsrUtils::resetSharedState(samples, tokens, chunks);
    EXPECT_TRUE(samples.empty());
    EXPECT_TRUE(tokens.empty());
    EXPECT_EQ(chunks, 0);

    // The first piece is the word-start marker followed by a. The literal is split because a is a
    // hex digit and would otherwise be read as part of the \x81 escape.
    const Tokenizer tokenizer(Tokenizer::Vocabulary{{1,
                                                     "\xE2\x96\x81"
                                                     "a"},
                                                    {2, "b"}});
    // Id 3 has no vocabulary entry and adds nothing to the text; the marker on the first piece
    // leaves no leading space.
    const std::vector<std::int64_t> ids{1, 2, 3};
    EXPECT_EQ(StreamingAsrUtils::decodeTokens(ids, tokenizer), "ab");
}

}  // namespace
}  // namespace aurelon
