/*
 * Exercises AVAudioConverter through its pull interface: a caller passes convert() an output
 * buffer and an input block, and the converter calls that block for more frames until the output
 * is full, the input runs dry, the stream ends or something fails. The blocks here are lambdas
 * whose captured cursors, counters and flags script when data, a pause or the end arrives. The
 * tests then compare the returned status, the output's frame length and the samples. A converter
 * keeps its stream state between calls, so tests that start a second stream on the same converter
 * call reset() first.
 */
#include "platform/avfoundation/AVAudioConverter.h"

#include <soxr.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>

#include <gtest/gtest.h>

#include "testing/audio/Tone.h"

namespace platform::avfoundation {
namespace {

// Wraps the samples in a one-channel float buffer whose capacity is exactly their number, so the
// copy fills it. The frame length is set separately, because the capacity only says how many
// frames fit, not how many are valid.
std::unique_ptr<AVAudioPCMBuffer> monoBuffer(const std::vector<float>& samples, double rate) {
    auto buffer =
        AVAudioPCMBuffer::make(*AVAudioFormat::standard(rate, 1), static_cast<std::uint32_t>(samples.size()));
    std::memcpy(buffer->floatChannelData()[0], samples.data(), samples.size() * sizeof(float));
    buffer->setFrameLength(static_cast<std::uint32_t>(samples.size()));
    return buffer;
}

// Feeds `input` in pieces of `piece` frames and collects everything until end of stream, with an
// output buffer of `outputFrames`. Counts the frames delivered after the input ended.
struct Run {
    std::vector<float> output;
    // Counted per call: the whole output of the call in which the block first reports the end is
    // included, even frames made from input delivered earlier in that call.
    std::size_t afterEnd = 0;
    int calls = 0;
};

// Runs one whole stream through the converter. The same output and chunk buffers are reused
// throughout, so each batch of output is copied away before the next convert(), and each chunk
// handed over is valid only until the block is called again.
Run convertAll(AVAudioConverter& converter, const std::vector<float>& input, std::size_t piece,
               std::uint32_t outputFrames) {
    Run run;
    auto output = AVAudioPCMBuffer::make(converter.outputFormat(), outputFrames);
    auto chunk = AVAudioPCMBuffer::make(converter.inputFormat(), static_cast<std::uint32_t>(piece));
    std::size_t cursor = 0;
    bool ended = false;
    const AVAudioConverterInputBlock block =
        [&](std::uint32_t, AVAudioConverterInputStatus& status) -> const AVAudioPCMBuffer* {
        // Checked before any copying, so an empty input reports the end on the first request.
        // Later requests find the cursor still at the end and get the same answer.
        if (cursor >= input.size()) {
            ended = true;
            status = AVAudioConverterInputStatus::endOfStream;
            return nullptr;
        }
        // The last piece may be shorter: 30000 frames in pieces of 777 make 38 full pieces (29526
        // frames) and one of 474. The chunk's frame length must follow, or stale frames from the
        // previous piece would be converted again.
        const std::size_t n = std::min(piece, input.size() - cursor);
        std::memcpy(chunk->floatChannelData()[0], input.data() + cursor, n * sizeof(float));
        chunk->setFrameLength(static_cast<std::uint32_t>(n));
        cursor += n;
        status = AVAudioConverterInputStatus::haveData;
        return chunk.get();
    };
    while (true) {
        std::optional<AVError> error;
        const auto status = converter.convert(*output, &error, block);
        ++run.calls;
        // A fatal ASSERT cannot be used in a function that returns a value, so the failure is
        // recorded here and the next line leaves the loop.
        EXPECT_NE(status, AVAudioConverterOutputStatus::error) << (error ? error->what() : "");
        if (status == AVAudioConverterOutputStatus::error) break;
        const float* data = output->floatChannelData()[0];
        // Collected before the status is tested for the end, because the call that reports end of
        // stream can still carry the last frames.
        run.output.insert(run.output.end(), data, data + output->frameLength());
        if (ended) run.afterEnd += output->frameLength();
        if (status == AVAudioConverterOutputStatus::endOfStream) break;
    }
    return run;
}

// Converts two seconds of a 1000 Hz tone for several rate pairs, both down and up, and checks
// length, pitch and level. The length check shows that no frames are lost at the end, the tone
// check that the ones delivered are right.
TEST(AVAudioConverterTest, ResamplingKeepsLengthAndToneAndFlushesTheTailAtTheEnd) {
    struct Case {
        double from, to;
        AVSampleRateConverterAlgorithm algorithm;
        int quality;
    };
    const Case cases[] = {
        {48000, 16000, AVSampleRateConverterAlgorithm::normal, AVAudioQualityMedium},
        {44100, 16000, AVSampleRateConverterAlgorithm::mastering, AVAudioQualityMedium},
        {22050, 16000, AVSampleRateConverterAlgorithm::mastering, AVAudioQualityMax},
        {16000, 24000, AVSampleRateConverterAlgorithm::mastering, AVAudioQualityMedium},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from);
        auto converter =
            AVAudioConverter::make(*AVAudioFormat::standard(c.from, 1), *AVAudioFormat::standard(c.to, 1));
        ASSERT_TRUE(converter);
        converter->setSampleRateConverterAlgorithm(c.algorithm);
        converter->setSampleRateConverterQuality(c.quality);
        const auto tone = testing::makeTone(1000, c.from, 2.0, 0.5f);
        // The sizes are chosen not to line up. From 48000 to 16000 Hz a piece of 4000 frames gives
        // about 1333, so one output of 1500 needs more than one piece; from 16000 to 24000 Hz it
        // gives about 6000, so one piece spans several outputs.
        const auto run = convertAll(*converter, tone, 4000, 1500);
        // Everything comes out: the filter's delay is flushed after the input ends.
        const double expected = 2.0 * c.to;
        // Two seconds at 16000 Hz should give 32000 frames, and at 24000 Hz 48000. Two frames of
        // slack allow for rounding at the ends.
        EXPECT_NEAR(static_cast<double>(run.output.size()), expected, 2.0);
        EXPECT_GT(run.afterEnd, 0u);
        // A tone stays a tone at the new rate: same frequency, same amplitude.
        const std::span<const float> middle(run.output.data() + static_cast<size_t>(0.25 * c.to),
                                            static_cast<size_t>(1.5 * c.to));
        EXPECT_EQ(testing::dominantFrequency(middle, c.to, 500, 1500, 10), 1000);
        EXPECT_NEAR(testing::toneAmplitude(middle, 1000, c.to), 0.5, 0.01);
        // Once everything is delivered, every later call answers end of stream with nothing.
        auto output = AVAudioPCMBuffer::make(converter->outputFormat(), 100);
        // The block claims to have data but hands over no buffer, so an end of stream answer can
        // only come from what the converter remembers of the finished stream.
        const auto status =
            converter->convert(*output, nullptr, [](std::uint32_t, AVAudioConverterInputStatus& s) {
                s = AVAudioConverterInputStatus::haveData;
                return static_cast<const AVAudioPCMBuffer*>(nullptr);
            });
        EXPECT_EQ(status, AVAudioConverterOutputStatus::endOfStream);
        EXPECT_EQ(output->frameLength(), 0u);
    }
}

// Converts the same noise in one go and in small uneven pieces. Noise is used because a lost,
// repeated or shifted frame at a piece boundary changes the values, where a steady tone could hide
// it.
TEST(AVAudioConverterTest, PieceAndOutputSizesDoNotChangeTheResultAndResetStartsAfresh) {
    auto converter =
        AVAudioConverter::make(*AVAudioFormat::standard(48000, 1), *AVAudioFormat::standard(16000, 1));
    const auto noise = testing::makeNoise(30000, 5);
    // 30000 frames at 48000 Hz become about 10000 at 16000 Hz, so the output of 20000 holds the
    // whole result at once. The run below needs at least 32 outputs of 313 for the same frames.
    const auto oneGo = convertAll(*converter, noise, 30000, 20000).output;
    // The first run has reached the end of its stream, and a finished converter keeps answering
    // end of stream. Without the reset the second run would collect nothing.
    converter->reset();
    const auto pieces = convertAll(*converter, noise, 777, 313).output;
    // Fatal on purpose: the loop below indexes both vectors by the length of the first.
    ASSERT_EQ(oneGo.size(), pieces.size());
    for (size_t i = 0; i < oneGo.size(); ++i) ASSERT_NEAR(oneGo[i], pieces[i], 1e-6) << i;
    converter->reset();
    // With equal sizes and a fresh start the result must match exactly, not just within a
    // tolerance. Any filter history surviving the reset would show up here.
    EXPECT_EQ(convertAll(*converter, noise, 30000, 20000).output, oneGo);
}

// Pauses the input once in the middle of a stream. The pause must be told apart from the end: the
// frames held in the filter stay there, and later input joins on to them.
TEST(AVAudioConverterTest, InputRunningDryIsReportedAndTheStreamGoesOn) {
    auto converter =
        AVAudioConverter::make(*AVAudioFormat::standard(32000, 1), *AVAudioFormat::standard(16000, 1));
    auto output = AVAudioPCMBuffer::make(converter->outputFormat(), 8000);
    // Half a second is 16000 frames at 32000 Hz, worth 8000 output frames, which is also the
    // output's capacity. The test relies on the filter holding some back, so that room is left and
    // the block is asked a second time.
    auto input = monoBuffer(testing::makeTone(500, 32000, 0.5), 32000);
    int call = 0;
    const AVAudioConverterInputBlock block =
        [&](std::uint32_t, AVAudioConverterInputStatus& status) -> const AVAudioPCMBuffer* {
        ++call;
        // The same buffer is delivered twice, on either side of the pause, so the stream totals
        // 32000 input frames.
        if (call == 1 || call == 3) {
            status = AVAudioConverterInputStatus::haveData;
            return input.get();
        }
        if (call == 2) {
            status = AVAudioConverterInputStatus::noDataNow;
            return nullptr;
        }
        status = AVAudioConverterInputStatus::endOfStream;
        return nullptr;
    };
    std::size_t total = 0;
    EXPECT_EQ(converter->convert(*output, nullptr, block), AVAudioConverterOutputStatus::inputRanDry);
    total += output->frameLength();
    AVAudioConverterOutputStatus status;
    // Keeps converting while outputs come back full and stops on any other status, so a second
    // pause or an error also ends the loop and fails the check that follows.
    do {
        status = converter->convert(*output, nullptr, block);
        total += output->frameLength();
    } while (status == AVAudioConverterOutputStatus::haveData);
    EXPECT_EQ(status, AVAudioConverterOutputStatus::endOfStream);
    // 32000 frames at half the rate make 16000. Had the pause flushed or dropped the filter's
    // contents, the total would be off.
    EXPECT_NEAR(static_cast<double>(total), 16000.0, 2.0);
}

// Runs at equal rates and at two to one, so that both copying and resampling meet the empty
// buffer.
TEST(AVAudioConverterTest, AnEmptyBufferFromTheInputEndsTheCallAsInputRunningDry) {
    // A block that keeps answering haveData with no frames must not hold the converter in its
    // loop: the call returns what it made, and the stream goes on once real input or the end comes.
    for (const double from : {16000.0, 32000.0}) {
        SCOPED_TRACE(from);
        auto converter =
            AVAudioConverter::make(*AVAudioFormat::standard(from, 1), *AVAudioFormat::standard(16000, 1));
        // Far more room than the 4000 frames the input is worth, so a call cannot return because
        // the output is full; it has to return because of the empty buffer.
        auto output = AVAudioPCMBuffer::make(converter->outputFormat(), 16000);
        auto input = monoBuffer(testing::makeTone(500, from, 0.25), from);
        auto empty = AVAudioPCMBuffer::make(converter->inputFormat(), 0);
        int calls = 0;
        bool ended = false;
        const AVAudioConverterInputBlock block =
            [&](std::uint32_t, AVAudioConverterInputStatus& status) -> const AVAudioPCMBuffer* {
            ++calls;
            // Beyond a few hundred calls the converter is spinning; end it so the test reports.
            if (ended || calls > 300) {
                status = AVAudioConverterInputStatus::endOfStream;
                return nullptr;
            }
            status = AVAudioConverterInputStatus::haveData;
            // Real audio once, then an empty buffer on every later request until the test sets
            // ended.
            return calls == 1 ? input.get() : empty.get();
        };
        std::size_t total = 0;
        EXPECT_EQ(converter->convert(*output, nullptr, block), AVAudioConverterOutputStatus::inputRanDry);
        // One request for the real input and one that got the empty buffer. A third would mean
        // that the converter asked again instead of returning.
        EXPECT_EQ(calls, 2);
        total += output->frameLength();
        // Without resampling nothing is held back, so all 4000 frames are out already. With
        // resampling part of them may still sit in the filter, so only the final total is checked
        // there.
        if (from == 16000.0) EXPECT_EQ(output->frameLength(), input->frameLength());
        EXPECT_EQ(converter->convert(*output, nullptr, block), AVAudioConverterOutputStatus::inputRanDry);
        // A call that starts with an empty buffer also gives up after a single request.
        EXPECT_EQ(calls, 3);
        total += output->frameLength();
        // The block captures this flag by reference, so from here on it reports the end and the
        // converter can flush.
        ended = true;
        AVAudioConverterOutputStatus status;
        do {
            status = converter->convert(*output, nullptr, block);
            total += output->frameLength();
        } while (status == AVAudioConverterOutputStatus::haveData);
        EXPECT_EQ(status, AVAudioConverterOutputStatus::endOfStream);
        EXPECT_NEAR(static_cast<double>(total), 4000.0, 2.0);
    }
}

// At equal rates no filter is involved, so exact sample values can be expected and the conversion
// of layout, channel count and sample format is tested by itself.
TEST(AVAudioConverterTest, ChannelsAndSampleFormatsConvertExactlyAtEqualRates) {
    // Stereo int16 interleaved to mono float: the average of the two channels.
    auto stereo =
        AVAudioPCMBuffer::make(*AVAudioFormat::make(AVAudioCommonFormat::pcmFormatInt16, 16000, 2, true), 4);
    // Four frames of left and right pairs: silence on one side, the two extremes of the range, and
    // small positive and negative values.
    const std::int16_t frames[] = {16384, 0, -32768, 32767, 100, 300, -2, -4};
    // In an interleaved buffer the first channel pointer leads to the samples of both channels, so
    // one copy of all eight values fills the four frames.
    std::memcpy(stereo->int16ChannelData()[0], frames, sizeof frames);
    stereo->setFrameLength(4);
    auto toMono = AVAudioConverter::make(stereo->format(), *AVAudioFormat::standard(16000, 1));
    auto mono = AVAudioPCMBuffer::make(toMono->outputFormat(), 16);
    bool given = false;
    // Makes a block that hands over the buffer once and then reports the end. The blocks share one
    // flag, which is cleared when a block is made, so finish with one before making the next. The
    // buffer is held by reference and must outlive the conversion.
    const auto once = [&](const AVAudioPCMBuffer& b) {
        given = false;
        return AVAudioConverterInputBlock(
            [&](std::uint32_t, AVAudioConverterInputStatus& s) -> const AVAudioPCMBuffer* {
                s = given ? AVAudioConverterInputStatus::endOfStream : AVAudioConverterInputStatus::haveData;
                // Chosen before the flag is set; in the other order the buffer would never be
                // handed over.
                const AVAudioPCMBuffer* r = given ? nullptr : &b;
                given = true;
                return r;
            });
    };
    // The output has room for 16 frames, so after the four given the converter asks again, learns
    // of the end and reports it in the same call as the data.
    EXPECT_EQ(toMono->convert(*mono, nullptr, once(*stereo)), AVAudioConverterOutputStatus::endOfStream);
    ASSERT_EQ(mono->frameLength(), 4u);
    // Int16 samples are scaled by 1/32768: 16384 becomes 0.5, and averaged with 0 gives 0.25. In
    // the third frame 100 and 300 add up to 400, scaled and halved.
    const float expected[] = {0.25f, (-1.0f + 32767.0f / 32768) / 2, 400.0f / 32768 / 2, -6.0f / 32768 / 2};
    for (int i = 0; i < 4; ++i) EXPECT_FLOAT_EQ(mono->floatChannelData()[0][i], expected[i]) << i;

    // Mono float back to stereo int16: both channels, rounded and clipped.
    auto source = monoBuffer({0.5f, -1.5f, 2.0f, 1.0f / 65536}, 16000);
    auto toStereo = AVAudioConverter::make(source->format(), stereo->format());
    auto out = AVAudioPCMBuffer::make(toStereo->outputFormat(), 16);
    EXPECT_EQ(toStereo->convert(*out, nullptr, once(*source)), AVAudioConverterOutputStatus::endOfStream);
    ASSERT_EQ(out->frameLength(), 4u);
    // Each mono sample appears twice, once per channel. 0.5 times 32768 is 16384; -1.5 and 2.0 are
    // clipped to -32768 and 32767; 1/65536 is half an integer step and is expected to round to 0,
    // not up to 1.
    const std::int16_t expectedInt[] = {16384, 16384, -32768, -32768, 32767, 32767, 0, 0};
    for (int i = 0; i < 8; ++i) EXPECT_EQ(out->int16ChannelData()[0][i], expectedInt[i]) << i;
}

// Bad input must end the call with an error code that names the cause, so that a caller can tell
// damaged samples from a buffer in the wrong format.
TEST(AVAudioConverterTest, RefusesNonFiniteSamplesAndBuffersOfAnotherFormat) {
    auto converter =
        AVAudioConverter::make(*AVAudioFormat::standard(48000, 1), *AVAudioFormat::standard(16000, 1));
    auto output = AVAudioPCMBuffer::make(converter->outputFormat(), 1000);
    for (float bad : {std::nanf(""), INFINITY, -INFINITY}) {
        auto tone = testing::makeTone(100, 48000, 0.1);
        // Only one of the 4800 samples is bad, and not the first, so a check of the start of the
        // buffer would not find it.
        tone[100] = bad;
        auto input = monoBuffer(tone, 48000);
        // The previous round ended in an error, so each value starts on a fresh stream.
        converter->reset();
        std::optional<AVError> error;
        const auto status =
            converter->convert(*output, &error, [&](std::uint32_t, AVAudioConverterInputStatus& s) {
                s = AVAudioConverterInputStatus::haveData;
                // The cast gives the lambda the pointer to const that an input block returns;
                // without it the return type would be deduced as a pointer to a mutable buffer.
                return static_cast<const AVAudioPCMBuffer*>(input.get());
            });
        EXPECT_EQ(status, AVAudioConverterOutputStatus::error);
        // Fatal, because the next line reads the code out of the optional.
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), AVError::Code::nonFiniteSample);
    }
    // Differs from the converter's input format only in its rate, 44100 instead of 48000 Hz. Taken
    // as it is, it would play at the wrong speed and pitch.
    auto wrong = monoBuffer({0.1f, 0.2f}, 44100);
    std::optional<AVError> error;
    converter->reset();
    EXPECT_EQ(converter->convert(*output, &error,
                                 [&](std::uint32_t, AVAudioConverterInputStatus& s) {
                                     s = AVAudioConverterInputStatus::haveData;
                                     return static_cast<const AVAudioPCMBuffer*>(wrong.get());
                                 }),
              AVAudioConverterOutputStatus::error);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), AVError::Code::formatMismatch);
}

// An output buffer with no room can never be filled: a caller converting until the end of the
// stream must hear that at once, for a resampling converter and a copying one alike.
TEST(AVAudioConverterTest, AnOutputWithNoRoomIsAnErrorNotDataForEver) {
    for (double inputRate : {48000.0, 16000.0}) {
        SCOPED_TRACE(inputRate);
        auto converter = AVAudioConverter::make(*AVAudioFormat::standard(inputRate, 1),
                                                *AVAudioFormat::standard(16000, 1));
        auto output = AVAudioPCMBuffer::make(converter->outputFormat(), 0);
        ASSERT_TRUE(output);
        auto input = monoBuffer(testing::makeTone(100, inputRate, 0.1), inputRate);
        // Must stay at zero: the missing room has to be noticed before the block runs, so no input
        // is taken from the caller and lost.
        int asked = 0;
        std::optional<AVError> error;
        const auto status =
            converter->convert(*output, &error, [&](std::uint32_t, AVAudioConverterInputStatus& s) {
                ++asked;
                s = AVAudioConverterInputStatus::haveData;
                return static_cast<const AVAudioPCMBuffer*>(input.get());
            });
        EXPECT_EQ(status, AVAudioConverterOutputStatus::error);
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code(), AVError::Code::converterFailed);
        EXPECT_EQ(asked, 0);
        EXPECT_EQ(output->frameLength(), 0u);
    }
}

// A damaged float file may hold finite samples near the largest float: the filter's sums overflow
// on them and give NaN, which must never reach the caller as converted audio.
TEST(AVAudioConverterTest, SamplesNearTheLargestFloatAreRefusedRatherThanResampledIntoNaN) {
    struct Case {
        AVSampleRateConverterAlgorithm algorithm;
        int quality;
        double rate;
    };
    // Spread over several recipes and rates, because the filter, and with it the sums that
    // overflow, differs from one to the next.
    const Case cases[] = {
        {AVSampleRateConverterAlgorithm::normal, AVAudioQualityMin, 48000},
        {AVSampleRateConverterAlgorithm::normal, AVAudioQualityMedium, 44100},
        {AVSampleRateConverterAlgorithm::normal, AVAudioQualityHigh, 48000},
        {AVSampleRateConverterAlgorithm::mastering, AVAudioQualityLow, 8000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "quality " << c.quality << " from " << c.rate << " Hz");
        auto converter =
            AVAudioConverter::make(*AVAudioFormat::standard(c.rate, 1), *AVAudioFormat::standard(16000, 1));
        converter->setSampleRateConverterAlgorithm(c.algorithm);
        converter->setSampleRateConverterQuality(c.quality);
        auto tone = testing::makeTone(440, c.rate, 0.5);
        // Two neighbouring extremes of opposite sign in the middle of the tone. Both are finite,
        // so testing the input with isfinite alone lets them through.
        tone[tone.size() / 2] = FLT_MAX;
        tone[tone.size() / 2 + 1] = -FLT_MAX;
        auto input = monoBuffer(tone, c.rate);
        auto output = AVAudioPCMBuffer::make(converter->outputFormat(), 512);
        bool given = false;
        const AVAudioConverterInputBlock block = [&](std::uint32_t, AVAudioConverterInputStatus& status) {
            status = given ? AVAudioConverterInputStatus::endOfStream : AVAudioConverterInputStatus::haveData;
            const AVAudioPCMBuffer* handed = given ? nullptr : input.get();
            given = true;
            return handed;
        };
        std::optional<AVError> error;
        auto status = AVAudioConverterOutputStatus::haveData;
        std::size_t nonFinite = 0;
        // Half a second at 16000 Hz is 8000 frames, or 16 outputs of 512, so the limit of 1000
        // calls is only reached by a converter that never finishes.
        for (int call = 0; call < 1000 && status != AVAudioConverterOutputStatus::endOfStream &&
                           status != AVAudioConverterOutputStatus::error;
             ++call) {
            status = converter->convert(*output, &error, block);
            const float* data = output->floatChannelData()[0];
            // Looks at the frames of every call, including the one that reports the error, since a
            // caller may use whatever the frame length covers.
            nonFinite += static_cast<std::size_t>(
                std::count_if(data, data + output->frameLength(), [](float v) { return !std::isfinite(v); }));
        }
        EXPECT_EQ(nonFinite, 0u);
        EXPECT_EQ(status, AVAudioConverterOutputStatus::error);
        if (status == AVAudioConverterOutputStatus::error && error)
            EXPECT_EQ(error->code(), AVError::Code::nonFiniteSample);
        // A reset starts afresh: ordinary audio converts again.
        converter->reset();
        // The block reads this flag and the input pointer by reference, so clearing the one and
        // replacing the other makes the same block deliver the new tone.
        given = false;
        input = monoBuffer(testing::makeTone(440, c.rate, 0.5), c.rate);
        EXPECT_NE(converter->convert(*output, &error, block), AVAudioConverterOutputStatus::error);
    }
}

// Checks how algorithm and quality together map to a soxr recipe, without converting anything. The
// two scales overlap: the normal algorithm at its best uses the same recipe as mastering at its
// lowest.
TEST(AVAudioConverterTest, AlgorithmAndQualityChooseTheResamplerRecipe) {
    auto converter =
        AVAudioConverter::make(*AVAudioFormat::standard(48000, 1), *AVAudioFormat::standard(16000, 1));
    struct Case {
        AVSampleRateConverterAlgorithm algorithm;
        int quality;
        unsigned long recipe;
    };
    const Case cases[] = {
        {AVSampleRateConverterAlgorithm::normal, AVAudioQualityMin, SOXR_QQ},
        {AVSampleRateConverterAlgorithm::normal, AVAudioQualityMedium, SOXR_LQ},
        {AVSampleRateConverterAlgorithm::normal, AVAudioQualityMax, SOXR_MQ},
        {AVSampleRateConverterAlgorithm::mastering, AVAudioQualityMin, SOXR_MQ},
        {AVSampleRateConverterAlgorithm::mastering, AVAudioQualityMedium, SOXR_HQ},
        {AVSampleRateConverterAlgorithm::mastering, AVAudioQualityMax, SOXR_VHQ},
        {AVSampleRateConverterAlgorithm::minimumPhase, AVAudioQualityMax, SOXR_VHQ | SOXR_MINIMUM_PHASE},
    };
    // One converter serves all cases, so this also shows that the setters replace the recipe on an
    // existing converter.
    for (const auto& c : cases) {
        converter->setSampleRateConverterAlgorithm(c.algorithm);
        converter->setSampleRateConverterQuality(c.quality);
        EXPECT_EQ(converter->resamplerRecipe(), c.recipe) << c.quality;
    }
}

}  // namespace
}  // namespace platform::avfoundation
