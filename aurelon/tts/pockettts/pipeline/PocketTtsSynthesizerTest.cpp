#include "aurelon/tts/pockettts/pipeline/PocketTtsSynthesizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <fstream>

#include "aurelon/tts/pockettts/PocketTTSError.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsModelStore.h"
#include "aurelon/tts/pockettts/pipeline/PocketTtsSynthesizerContext.h"
#include "aurelon/tts/shared/AudioPostProcessor.h"
#include "platform/avfoundation/AVAudioFile.h"
#include "platform/avfoundation/AVAudioPCMBuffer.h"
#include "platform/dispatch/TaskGroup.h"
#include "testing/pockettts/PocketTtsHub.h"

namespace aurelon::PocketTtsSynthesizer {
namespace {

namespace fs = std::filesystem;
namespace tp = testing::pockettts;
using Language = PocketTtsLanguage;

// A finished stream of these frames (ending with `error` when given).
FrameStream streamOf(std::vector<AudioFrame> frames, std::exception_ptr error = nullptr) {
    auto [stream, continuation] =
        FrameStream::Stream::make(FrameStream::Stream::BufferingPolicy::unbounded());
    for (AudioFrame& frame : frames) continuation.yield(std::move(frame));
    continuation.finish(error);
    return FrameStream(std::move(stream), nullptr);
}

AudioFrame frameOf(std::vector<float> samples, int frameIndex, int chunkIndex, int chunkCount) {
    return {std::move(samples), frameIndex, chunkIndex, chunkCount, std::nullopt};
}

// `count` samples from `first` in steps of `step`.
std::vector<float> ramp(std::size_t count, float first, float step) {
    std::vector<float> samples(count);
    for (std::size_t k = 0; k < count; ++k) samples[k] = first + step * static_cast<float>(k);
    return samples;
}

class PocketTtsSynthesizerTest : public tp::PocketTtsHubTest {
protected:
    // The WAV bytes written to a file and read back as floats; the file's rate goes to `rate`.
    std::vector<float> readBack(const std::vector<std::uint8_t>& wav, double& rate) {
        const fs::path file = models / "out.wav";
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(wav.data()), static_cast<std::streamsize>(wav.size()));
        const auto audio = platform::avfoundation::AVAudioFile::forReading(file);
        rate = audio->fileFormat().sampleRate();
        const auto buffer = platform::avfoundation::AVAudioPCMBuffer::make(
            audio->processingFormat(), static_cast<std::uint32_t>(audio->length()));
        audio->read(*buffer);
        return {buffer->floatChannelData()[0], buffer->floatChannelData()[0] + buffer->frameLength()};
    }
};

// Frames are joined end to end across chunks; the samples keep their level while the WAV is
// peak-normalised.
TEST_F(PocketTtsSynthesizerTest, FramesAreJoinedWithoutGapAndTheWavIsNormalised) {
    const std::vector<float> a = ramp(1920, -0.25f, 0.0001f), b = ramp(1920, 0.1f, -0.0001f),
                             c = ramp(1920, 0.5f, -0.0002f);
    const SynthesisResult result =
        joinFrames(streamOf({frameOf(a, 0, 0, 2), frameOf(b, 1, 0, 2), frameOf(c, 0, 1, 2)}), false);
    EXPECT_EQ(result.frameCount, 3);
    ASSERT_EQ(result.samples.size(), 3u * 1920);
    EXPECT_TRUE(std::equal(a.begin(), a.end(), result.samples.begin()));
    EXPECT_TRUE(std::equal(c.begin(), c.end(), result.samples.begin() + 2 * 1920));
    EXPECT_FALSE(result.eosStep);
    EXPECT_EQ(*std::max_element(result.samples.begin(), result.samples.end()), 0.5f);

    double rate = 0;
    const std::vector<float> wav = readBack(result.audio, rate);
    EXPECT_EQ(rate, 24000);
    ASSERT_EQ(wav.size(), result.samples.size());
    EXPECT_EQ(wav[2 * 1920], 32767.0f / 32768);  // the loudest sample, 0.5, becomes full scale
    EXPECT_EQ(wav[0], std::trunc(-0.5f * 32767) / 32768);
    EXPECT_EQ(logs.countTimed("INFO PocketTtsSynthesizer: Generated 3 frames in "), 1u);
    EXPECT_TRUE(logs.contains("INFO PocketTtsSynthesizer: Audio duration: 0.24s"));
}

// De-essing is the 80 Hz high-pass, then the shelf with its fixed coefficients (bit patterns
// 0x3F5765AC, 0x3DAE250D, 0x3E155183, 0xBDCEF8C5, 0x3E31771C) in transposed direct form II.
TEST_F(PocketTtsSynthesizerTest, DeEssingIsTheHighPassThenTheFixedShelf) {
    const std::vector<float> samples = ramp(1920, 0.3f, -0.0003f);
    std::vector<float> expected = samples;
    AudioPostProcessor::removeRumble(expected, 24000, 80);
    const float b0 = std::bit_cast<float>(0x3F5765ACu), b1 = std::bit_cast<float>(0x3DAE250Du),
                b2 = std::bit_cast<float>(0x3E155183u), a1 = std::bit_cast<float>(0xBDCEF8C5u),
                a2 = std::bit_cast<float>(0x3E31771Cu);
    float z1 = 0, z2 = 0;
    for (float& x : expected) {
        const float y = b0 * x + z1;
        z1 = b1 * x - a1 * y + z2;
        z2 = b2 * x - a2 * y;
        x = y;
    }
    const SynthesisResult result = joinFrames(streamOf({frameOf(samples, 0, 0, 1)}), true);
    EXPECT_EQ(result.samples, expected);

    // Under 3 samples only the high-pass runs.
    std::vector<float> two{0.5f, -0.25f};
    std::vector<float> highPassed = two;
    AudioPostProcessor::removeRumble(highPassed, 24000, 80);
    EXPECT_EQ(joinFrames(streamOf({frameOf(two, 0, 0, 1)}), true).samples, highPassed);
}

TEST_F(PocketTtsSynthesizerTest, NoFramesFailuresAndCancellation) {
    const SynthesisResult empty = joinFrames(streamOf({}), true);
    EXPECT_EQ(empty.frameCount, 0);
    EXPECT_TRUE(empty.samples.empty());
    EXPECT_EQ(empty.audio.size(), 44u);
    EXPECT_EQ(logs.countTimed("INFO PocketTtsSynthesizer: Generated 0 frames in "), 1u);

    // A stream that ends with an error fails the call with it: no partial result.
    try {
        joinFrames(streamOf({frameOf(ramp(1920, 0, 0), 0, 0, 1)},
                            std::make_exception_ptr(PocketTTSError::processingFailed("step failed"))),
                   false);
        ADD_FAILURE() << "a failed stream gave a result";
    } catch (const PocketTTSError& error) {
        EXPECT_EQ(error.text(), "step failed");
    }

    // A caller who stops gets no truncated audio as a success.
    std::stop_source caller;
    caller.request_stop();
    EXPECT_THROW(joinFrames(streamOf({frameOf(ramp(1920, 0, 0), 0, 0, 1)}), false, caller.get_token()),
                 platform::dispatch::CancellationError);
}

// The whole pipeline on the English pack: 1920 samples a frame, the stream's frames, and the English
// default temperature of 0.3.
TEST_F(PocketTtsSynthesizerTest, SynthesisSpeaksTheStreamsFrames) {
    publishPack();
    PocketTtsModelStore store(Language::english, cache(), PocketTtsPrecision::fp16,
                              PocketTtsModelPlacement::gpu, PocketTtsComputeUnits{}, config);
    store.loadIfNeeded();
    const std::string text = "Hi.";
    const SynthesisResult result = withModelStore(
        store, [&] { return synthesize(text, "alba", std::nullopt, 5, false, 100, Language::english); });
    ASSERT_GT(result.frameCount, 0);
    EXPECT_EQ(result.samples.size(), 1920u * static_cast<std::size_t>(result.frameCount));
    EXPECT_FALSE(result.eosStep);
    EXPECT_TRUE(logs.contains("INFO PocketTtsSynthesizer: PocketTTS synthesizing with custom voice: 'Hi.'"));

    std::vector<float> streamed;
    FrameStream stream = withModelStore(
        store, [&] { return synthesizeStreaming(text, "alba", 0.3f, 5, 100, Language::english); });
    while (auto frame = stream.next())
        streamed.insert(streamed.end(), frame->samples.begin(), frame->samples.end());
    EXPECT_EQ(result.samples, streamed);
    const SynthesisResult warmer = withModelStore(
        store, [&] { return synthesize(text, "alba", 0.7f, 5, false, 100, Language::english); });
    EXPECT_NE(warmer.samples, result.samples);

    EXPECT_THROW(synthesize(text, "alba", std::nullopt, 5, false, 100, Language::english), PocketTTSError);
}

// Every pack but the English one samples at 0.7 when no temperature is given.
TEST_F(PocketTtsSynthesizerTest, OtherPacksDefaultToTemperatureSevenTenths) {
    publishPack({.language = Language::german, .ane = false, .aneState = false});
    PocketTtsModelStore store(Language::german, cache(), PocketTtsPrecision::fp16,
                              PocketTtsModelPlacement::gpu, PocketTtsComputeUnits{}, config);
    store.loadIfNeeded();
    const auto speak = [&](std::optional<float> temperature) {
        return withModelStore(store, [&] {
            return synthesize("Hallo.", "alba", temperature, 9, false, 100, Language::german).samples;
        });
    };
    const std::vector<float> byDefault = speak(std::nullopt);
    EXPECT_EQ(byDefault, speak(0.7f));
    EXPECT_NE(byDefault, speak(0.3f));
}

}  // namespace
}  // namespace aurelon::PocketTtsSynthesizer
