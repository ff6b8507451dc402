/*
 * Exercises AudioConverter through its public calls: error texts, resampler qualities, plain
 * arrays, PCM buffers, sample buffers and files. Most tests feed in a synthetic tone or noise,
 * then check the output length (input seconds times target rate) and measure the tone's amplitude
 * away from the ends. Where no resampling filter runs, the tests demand exact equality instead.
 * Tests that care about converter reuse compare AVAudioConverter::createdCount() before and after
 * a call, and tests that care about messages hold a LogCapture for their whole body.
 */
#include "aurelon/shared/AudioConverter.h"

#include <cmath>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "testing/TemporaryDirectory.h"
#include "testing/audio/Tone.h"
#include "testing/audio/WavBuilder.h"

namespace aurelon {
namespace {

using platform::avfoundation::AVAudioCommonFormat;
using platform::avfoundation::AVAudioConverter;
using platform::avfoundation::AVAudioFile;
using platform::avfoundation::AVAudioFormat;
using platform::avfoundation::AVAudioPCMBuffer;
using platform::avfoundation::AVError;
using platform::avfoundation::CMSampleBuffer;

// Everything the converter logs, at any level.
struct LogCapture {
    // Both members are static so that the sink lambdas need no captures and hold no pointer to a
    // particular LogCapture. The price is that all instances share one list, so only one should be
    // alive at a time.
    static inline std::mutex mutex;
    static inline std::vector<std::pair<AppLogger::Level, std::string>> lines;
    LogCapture() {
        std::lock_guard lock(mutex);
        // The list outlives each instance, so lines from an earlier test must be dropped here or
        // they could satisfy a later check.
        lines.clear();
        AppLogger::Sinks sinks;
        sinks.writeConsole = [](std::string_view) { return true; };
        sinks.writeSystemLog = [](AppLogger::Level level, std::string_view, std::string_view,
                                  std::string_view message) {
            std::lock_guard l(mutex);
            lines.emplace_back(level, std::string(message));
        };
        sinks.systemLogEnabled = [](AppLogger::Level) { return true; };
        AppLogger::setSinks(sinks);
        // The level is lowered to debug because one test looks for a debug message.
        AppLogger::setMinimumLevel(AppLogger::Level::debug);
    }
    ~LogCapture() { AppLogger::setSinks(AppLogger::defaultSinks()); }
    // Matches the level and the whole text, not a part of it. Messages with a varying number
    // inside have to be searched for in lines directly.
    bool has(AppLogger::Level level, const std::string& message) const {
        std::lock_guard lock(mutex);
        for (const auto& [l, m] : lines) {
            if (l == level && m == message) return true;
        }
        return false;
    }
};

// Copies one vector per channel into a planar float buffer. The list must not be empty, and every
// channel must be as long as the first, because the first alone sets the buffer's capacity.
std::unique_ptr<AVAudioPCMBuffer> planarBuffer(const std::vector<std::vector<float>>& channels, double rate) {
    auto buffer =
        AVAudioPCMBuffer::make(*AVAudioFormat::standard(rate, static_cast<std::uint32_t>(channels.size())),
                               static_cast<std::uint32_t>(channels[0].size()));
    for (size_t c = 0; c < channels.size(); ++c) {
        std::memcpy(buffer->floatChannelData()[c], channels[c].data(), channels[c].size() * sizeof(float));
    }
    // The valid length is set separately from the capacity given to make(), and tests shorten it
    // later to get an empty buffer.
    buffer->setFrameLength(static_cast<std::uint32_t>(channels[0].size()));
    return buffer;
}

// Reads the whole file unaltered, since binary mode prevents any line-end translation. A file that
// cannot be opened gives an empty string.
std::string readBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(AudioConverterTest, ErrorsDescribeThemselvesExactly) {
    const std::pair<AudioConverterError, std::string> cases[] = {
        {AudioConverterError::conversionFailed("disk on fire"), "Audio conversion failed: disk on fire"},
        {AudioConverterError::conversionFailed(std::nullopt), "Audio conversion failed: Unknown error"},
        {AudioConverterError::sampleBufferCopyFailed(-12731),
         "Failed to copy samples from CMSampleBuffer (status: -12731)"},
        {AudioConverterError::failedToCreateConverter(), "Failed to create audio converter"},
        {AudioConverterError::failedToCreateBuffer(), "Failed to create conversion buffer"},
        {AudioConverterError::sampleBufferFormatMissing(),
         "Sample buffer is missing a valid audio format description."},
        {AudioConverterError::failedToCreateSourceFormat(),
         "Failed to create a source audio format description for CMSampleBuffer."},
    };
    // The full text is compared, so any change of wording or punctuation in a message shows up
    // here. The nullopt case covers the fallback used when no reason is known.
    for (const auto& [error, text] : cases) EXPECT_EQ(error.what(), text);
}

TEST(AudioConverterTest, QualitiesSetTheAlgorithmAndThenTheQuality) {
    using platform::avfoundation::AVSampleRateConverterAlgorithm;
    // Neither setting identifies a quality alone: fast and balanced share level 64, while balanced
    // and best share the mastering algorithm. Both therefore have to be checked.
    const std::tuple<AudioConverter::ResamplerQuality, AVSampleRateConverterAlgorithm, int> cases[] = {
        {AudioConverter::ResamplerQuality::fast, AVSampleRateConverterAlgorithm::normal, 64},
        {AudioConverter::ResamplerQuality::balanced, AVSampleRateConverterAlgorithm::mastering, 64},
        {AudioConverter::ResamplerQuality::best, AVSampleRateConverterAlgorithm::mastering, 127},
    };
    std::vector<std::vector<float>> outputs;
    for (const auto& [quality, algorithm, level] : cases) {
        auto converter =
            AVAudioConverter::make(*AVAudioFormat::standard(44100, 1), *AVAudioFormat::standard(16000, 1));
        AudioConverter::applyQuality(*converter, quality);
        EXPECT_EQ(converter->sampleRateConverterAlgorithm(), algorithm);
        EXPECT_EQ(converter->sampleRateConverterQuality(), level);
        // Each quality gets noise made with the same arguments, so a difference between outputs
        // can only come from the filter. Noise suits this because it has content near the cutoff,
        // where filters differ most.
        outputs.push_back(AudioConverter(16000.0, quality).resample(testing::makeNoise(44100, 2), 44100));
    }
    // The three filters really differ.
    EXPECT_NE(outputs[0], outputs[1]);
    EXPECT_NE(outputs[1], outputs[2]);
}

TEST(AudioConverterTest, ResamplesArrays) {
    AudioConverter converter;  // mono float at 16 kHz
    // The counter also includes converters made by other tests in the same process, so only its
    // change means anything.
    const auto before = AVAudioConverter::createdCount();
    // Empty input and input already at the target rate both return early. The unchanged counter
    // below proves that no platform converter was built for either.
    EXPECT_TRUE(converter.resample({}, 48000).empty());
    const auto same = testing::makeNoise(1000, 1);
    EXPECT_EQ(converter.resample(same, 16000), same);
    EXPECT_EQ(AVAudioConverter::createdCount(), before);

    for (auto quality : {AudioConverter::ResamplerQuality::fast, AudioConverter::ResamplerQuality::balanced,
                         AudioConverter::ResamplerQuality::best}) {
        AudioConverter q(16000.0, quality);
        const auto tone = testing::makeTone(700, 48000, 1.0, 0.5f);
        const auto out = q.resample(tone, 48000);
        EXPECT_NEAR(static_cast<double>(out.size()), 16000, 2);
        // Leaves out 2000 samples at each end, where the filter runs into silence and the level is
        // not steady. The 12000 kept samples last 0.75 s, which is exactly 525 periods of 700 Hz.
        const std::span<const float> middle(out.data() + 2000, 12000);
        EXPECT_EQ(testing::dominantFrequency(middle, 16000, 400, 1000, 10), 700);
        EXPECT_NEAR(testing::toneAmplitude(middle, 700, 16000), 0.5, 0.01);
    }
    // Longer than one slice of 1,048,576 frames: the slices join without a seam.
    const auto longTone = testing::makeTone(440, 44100, 26.0, 0.5f);
    // 26 s at 44100 Hz is 1,146,600 frames, so the second slice holds the remaining 98,024.
    const auto longOut = converter.resample(longTone, 44100);
    EXPECT_NEAR(static_cast<double>(longOut.size()), 26.0 * 16000, 3);
    // Position of the slice boundary in the output: 1,048,576 * 16000 / 44100 is about 380,435.7,
    // truncated to 380,435.
    const size_t seam = static_cast<size_t>(1'048'576 * 16000.0 / 44100);
    const std::span<const float> aroundSeam(longOut.data() + seam - 4000, 8000);
    EXPECT_NEAR(testing::toneAmplitude(aroundSeam, 440, 16000), 0.5, 0.01);
    // The amplitude above is measured over 8000 samples and could hide a click only a few samples
    // long. This loop looks at single samples and allows just 0.02 above the tone's peak of 0.5.
    for (size_t i = seam - 100; i < seam + 100; ++i) ASSERT_LT(std::fabs(longOut[i]), 0.52f);

    // A source rate of zero or NaN is refused even though the samples themselves are fine.
    EXPECT_THROW(converter.resample(same, 0), AudioConverterError);
    EXPECT_THROW(converter.resample(same, std::nan("")), AudioConverterError);
    auto withNan = testing::makeTone(100, 48000, 0.1);
    // One bad sample is enough to reject the whole input. A resampling filter would otherwise
    // spread the NaN to all outputs whose window touches it.
    withNan[7] = std::nanf("");
    try {
        converter.resample(withNan, 48000);
        // Reached only when nothing was thrown, which would otherwise let the test pass silently.
        ADD_FAILURE();
    } catch (const AudioConverterError& error) {
        EXPECT_EQ(error.kind(), AudioConverterError::Kind::conversionFailed);
        EXPECT_STREQ(error.what(),
                     "Audio conversion failed: The audio holds a sample that is not a finite number (NaN or "
                     "infinity)");
    }
    // A bad target rate fails in the constructor with std::invalid_argument, while a bad source
    // rate fails per call with AudioConverterError.
    EXPECT_THROW(AudioConverter(0.0), std::invalid_argument);
}

TEST(AudioConverterTest, BuffersAlreadyInTheTargetFormatAreCopied) {
    AudioConverter converter;
    const auto samples = testing::makeNoise(500, 3);
    auto buffer = planarBuffer({samples}, 16000);
    const auto before = AVAudioConverter::createdCount();
    EXPECT_EQ(converter.resampleBuffer(*buffer), samples);
    // The 500 samples are still in memory after this, so an empty result shows that the converter
    // goes by the frame length and not by the capacity.
    buffer->setFrameLength(0);
    EXPECT_TRUE(converter.resampleBuffer(*buffer).empty());
    EXPECT_EQ(AVAudioConverter::createdCount(), before);
}

TEST(AudioConverterTest, BuffersOfThreeOrMoreChannelsAreAveragedAndResampledLinearly) {
    LogCapture logs;
    AudioConverter converter(std::nullopt, AudioConverter::ResamplerQuality::balanced, true);
    std::vector<std::vector<float>> channels;
    for (int c = 0; c < 6; ++c) channels.push_back(testing::makeNoise(3001, 20 + c));
    std::vector<float> average(3001);
    for (size_t i = 0; i < average.size(); ++i) {
        // The expected values are compared bit for bit, so the arithmetic has to follow the same
        // steps: add the channels in order in single precision, then multiply by 1/6. Dividing the
        // sum by 6 could differ in the last bit.
        float sum = 0;
        for (const auto& channel : channels) sum += channel[i];
        average[i] = (1.0f / 6) * sum;
    }
    EXPECT_EQ(converter.resampleBuffer(*planarBuffer(channels, 16000)), average);

    const auto out = converter.resampleBuffer(*planarBuffer(channels, 48000));
    ASSERT_EQ(out.size(), 1000u);  // 3001 / 3, truncated
    // 48000 / 16000 is exactly 3, so output i lands on input frame 3i and nothing is interpolated.
    // Equality also shows that no low-pass filter runs on this path.
    for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], average[3 * i]) << i;
    EXPECT_TRUE(logs.has(AppLogger::Level::debug,
                         "Manual resampling: 6 channels \u2192 mono, 48000.0Hz \u2192 16000.0Hz"));

    // A ratio that is not whole interpolates between neighbours; past the last frame it is 0.
    auto three = planarBuffer({{0, 1, 2, 3}, {0, 1, 2, 3}, {0, 1, 2, 3}}, 20000);
    // The step is 20000 / 16000 = 1.25 input frames. Four frames give 4 / 1.25 = 3.2, truncated to
    // 3 outputs, read at positions 0, 1.25 and 2.5. The input is a ramp, so each value equals its
    // position.
    AudioConverter to16k;
    EXPECT_EQ(to16k.resampleBuffer(*three), (std::vector<float>{0.0f, 1.25f, 2.5f}));
    // Going up, the step is 20000 / 32000 = 0.625, and 4 / 0.625 = 6.4 gives 6 outputs. The last
    // one is read at 3.125, where frame 3 has no right neighbour to interpolate with.
    AudioConverter to32k(32000.0);
    const auto up = to32k.resampleBuffer(*three);
    ASSERT_EQ(up.size(), 6u);
    EXPECT_FLOAT_EQ(up[1], 0.625f);
    EXPECT_EQ(up[5], 3.0f);  // k = 3 = n - 1: the last frame itself
}

TEST(AudioConverterTest, BufferConversionsReuseOneCachedConverterPerFormat) {
    AudioConverter converter;
    const auto tone = testing::makeTone(300, 48000, 0.2, 0.5f);
    auto a = planarBuffer({tone, tone}, 48000);
    auto b = planarBuffer({tone}, 44100);
    const auto before = AVAudioConverter::createdCount();
    const auto first = converter.resampleBuffer(*a);
    const auto second = converter.resampleBuffer(*a);
    // Two calls with the same input format build a single converter, which the second call takes
    // from the cache.
    EXPECT_EQ(AVAudioConverter::createdCount(), before + 1);
    EXPECT_EQ(first, second);  // reset before reuse: no state carried over
    EXPECT_NEAR(static_cast<double>(first.size()), 3200, 2);
    // Samples 400 to 2799 of about 3200 are measured, again to stay clear of the filter's edges.
    // They hold 45 full periods of 300 Hz.
    EXPECT_NEAR(testing::toneAmplitude(std::span<const float>(first).subspan(400, 2400), 300, 16000), 0.5,
                0.01);
    converter.resampleBuffer(*b);
    EXPECT_EQ(AVAudioConverter::createdCount(), before + 2);
    converter.resampleBuffer(*a);
    // Returning to the first format builds a third converter, so the cache remembers only the
    // latest format and not one entry for each format seen. Callers that alternate formats pay for
    // a new converter each time.
    EXPECT_EQ(AVAudioConverter::createdCount(), before + 3);
}

TEST(AudioConverterTest, SampleBuffersAreCopiedOutAndConverted) {
    AudioConverter converter;
    const auto tone = testing::makeTone(250, 32000, 0.25, 0.5f);
    auto stereo =
        AVAudioPCMBuffer::make(*AVAudioFormat::make(AVAudioCommonFormat::pcmFormatInt16, 32000, 2, true),
                               static_cast<std::uint32_t>(tone.size()));
    const auto values = testing::WavBuilder::toInt16(tone);
    for (size_t i = 0; i < values.size(); ++i) {
        // The format is interleaved, so a single data pointer holds left and right in turn and
        // frame i starts at index 2i.
        stereo->int16ChannelData()[0][2 * i] = values[i];
        stereo->int16ChannelData()[0][2 * i + 1] = values[i];
    }
    stereo->setFrameLength(static_cast<std::uint32_t>(tone.size()));
    const auto sampleBuffer = CMSampleBuffer::fromPCMBuffer(*stereo);

    const auto copy = converter.extractAVAudioPCMBuffer(sampleBuffer);
    EXPECT_EQ(copy->format(), stereo->format());
    // Each frame takes 4 bytes, two channels of 16 bits, so 8000 frames compare 32,000 bytes.
    EXPECT_EQ(std::memcmp(copy->int16ChannelData()[0], stereo->int16ChannelData()[0], values.size() * 4), 0);
    const auto out = converter.resampleSampleBuffer(sampleBuffer);
    EXPECT_NEAR(static_cast<double>(out.size()), 4000, 2);
    EXPECT_NEAR(testing::toneAmplitude(std::span<const float>(out).subspan(500, 3000), 250, 16000), 0.5,
                0.01);

    const CMSampleBuffer missing(std::nullopt, 10, std::vector<std::uint8_t>(40));
    // The string returned by the lambda is a temporary. It lives until the comparison is done, so
    // c_str() stays valid that long, but the pointer must not be stored.
    EXPECT_STREQ(
        [&] {
            try {
                converter.resampleSampleBuffer(missing);
            } catch (const AudioConverterError& e) {
                return std::string(e.what());
            }
            return std::string();
        }()
            .c_str(),
        "Sample buffer is missing a valid audio format description.");
    auto description = AVAudioFormat::standard(16000, 1)->streamDescription();
    // A description is present here but unusable, which is a different case from the missing one
    // above.
    description.mSampleRate = 0;  // a zero-rate format
    EXPECT_THROW(
        converter.resampleSampleBuffer(CMSampleBuffer(description, 10, std::vector<std::uint8_t>(40))),
        AudioConverterError);
    description = AVAudioFormat::standard(16000, 1)->streamDescription();
    // Ten mono float frames need 40 bytes and only 12 are supplied, so the copy must fail rather
    // than read past the data.
    const CMSampleBuffer shortData(description, 10, std::vector<std::uint8_t>(12));
    try {
        converter.resampleSampleBuffer(shortData);
        ADD_FAILURE();
    } catch (const AudioConverterError& e) {
        EXPECT_EQ(e.kind(), AudioConverterError::Kind::sampleBufferCopyFailed);
        EXPECT_STREQ(e.what(), "Failed to copy samples from CMSampleBuffer (status: -12737)");
    }
    // Zero frames with a valid description is ordinary empty input and not an error.
    EXPECT_TRUE(converter.resampleSampleBuffer(CMSampleBuffer(description, 0, {})).empty());
}

TEST(AudioConverterTest, FilesAreConvertedToMonoAtTheTargetRate) {
    testing::TemporaryDirectory dir;
    AudioConverter converter;
    // Mono float at the target rate is read directly, sample for sample.
    const auto noise = testing::makeNoise(20000, 9);
    testing::writeAudioFile(dir / "direct.wav", noise, 16000, 1, AVAudioFile::FileType::wav,
                            AVAudioFile::SampleFormat::float32);
    // Exact equality is possible only because the file stores 32-bit floats at the target rate. A
    // 16-bit file would already have rounded the noise.
    EXPECT_EQ(converter.resampleAudioFile(dir / "direct.wav"), noise);

    const auto left = testing::makeTone(440, 44100, 3.0, 0.6f);
    // With one channel silent, the mixing rule shows in the level: averaging 0.6 and 0 gives 0.3,
    // whereas summing the channels or taking only the left would give 0.6.
    const auto silent = std::vector<float>(left.size(), 0.0f);
    struct Case {
        const char* name;
        AVAudioFile::FileType type;
        AVAudioFile::SampleFormat format;
    };
    const Case cases[] = {
        {"stereo.wav", AVAudioFile::FileType::wav, AVAudioFile::SampleFormat::int16},
        {"stereo.flac", AVAudioFile::FileType::flac, AVAudioFile::SampleFormat::int24},
        {"stereo.ogg", AVAudioFile::FileType::oggVorbis, AVAudioFile::SampleFormat::compressed},
        {"stereo.mp3", AVAudioFile::FileType::mp3, AVAudioFile::SampleFormat::compressed},
    };
    for (const auto& c : cases) {
        // Adds the file name to any failure in this pass, since all formats share the same checks.
        SCOPED_TRACE(c.name);
        testing::writeAudioFile(dir / c.name, testing::interleave({left, silent}), 44100, 2, c.type,
                                c.format);
        const auto out = converter.resampleAudioFile(dir / c.name);
        EXPECT_NEAR(static_cast<double>(out.size()), 48000, 1200);  // compressed formats pad a little
        const std::span<const float> middle(out.data() + 8000, 32000);
        EXPECT_EQ(testing::dominantFrequency(middle, 16000, 300, 600, 5), 440);
        // Stereo becomes the average of the channels.
        EXPECT_NEAR(testing::toneAmplitude(middle, 440, 16000), 0.3, 0.02);
    }
    EXPECT_THROW(converter.resampleAudioFile(dir / "missing.wav"), AVError);
    // A file of zero bytes has no header and cannot be opened as audio. The next file has a valid
    // header and no frames, so it converts to an empty result.
    dir.write("empty.wav", "");
    EXPECT_THROW(converter.resampleAudioFile(dir / "empty.wav"), AVError);
    testing::writeWav16(dir / "nothing.wav", {}, 44100);
    EXPECT_TRUE(converter.resampleAudioFile(dir / "nothing.wav").empty());
}

TEST(AudioConverterTest, AReadFailureInTheLastBlockEndsTheFileWithAWarning) {
    testing::TemporaryDirectory dir;
    LogCapture logs;
    AudioConverter converter;
    const auto tone = testing::makeTone(300, 32000, 5.0, 0.5f);
    testing::writeAudioFile(dir / "full.flac", tone, 32000, 1, AVAudioFile::FileType::flac,
                            AVAudioFile::SampleFormat::int16);
    const auto bytes = readBytes(dir / "full.flac");
    // Cut in the last second (the read block is one second): what was read is kept.
    dir.write("late.flac", bytes.substr(0, bytes.size() * 9 / 10));
    const auto kept = converter.resampleAudioFile(dir / "late.flac");
    // The tone lasts 5 s and the cut falls near 4.5 s, so the four complete blocks must survive
    // and the result must still be shorter than the full tone.
    EXPECT_GT(kept.size(), 4u * 16000);
    EXPECT_LT(kept.size(), 5u * 16000);
    bool warned = false;
    // The message carries a frame count that depends on where the decoder gives up, so only the
    // fixed text on both sides of it is compared.
    for (const auto& [level, message] : logs.lines) {
        warned |= level == AppLogger::Level::warning && message.starts_with("Read failed ") &&
                  message.ends_with(" frames before the estimated end; treating it as end of file");
    }
    EXPECT_TRUE(warned);
    // Cut with more than one block left: the failure is thrown as the reader reported it.
    dir.write("early.flac", bytes.substr(0, bytes.size() / 3));
    // A third of the file is about 1.7 s, with over three blocks still expected. That is too much
    // to pass off as the end of the file, so the reader's AVError reaches the caller unwrapped.
    EXPECT_THROW(converter.resampleAudioFile(dir / "early.flac"), AVError);
    // The same rules on the direct path (mono float at the target rate).
    AudioConverter at32k(32000.0);
    // The target rate now equals the file's 32000 Hz, so no resampling takes place and the lower
    // bound is 4 * 32000 = 128,000 samples.
    EXPECT_GT(at32k.resampleAudioFile(dir / "late.flac").size(), 4u * 32000);
    EXPECT_THROW(at32k.resampleAudioFile(dir / "early.flac"), AVError);
}

TEST(AudioConverterTest, FileSinkErrorsEndTheConversion) {
    testing::TemporaryDirectory dir;
    testing::writeWav16(dir / "a.wav", testing::makeTone(200, 48000, 3.0), 48000);
    AudioConverter converter;
    auto file = AVAudioFile::forReading(dir / "a.wav");
    int runs = 0;
    // The sink fails on its second call. The exception has to come out of convertFile, and the
    // count of 2 shows that the sink is not called again after it has thrown.
    EXPECT_THROW(converter.convertFile(*file,
                                       [&](std::span<const float>) {
                                           if (++runs == 2) throw std::runtime_error("disk full");
                                       }),
                 std::runtime_error);
    EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace aurelon
