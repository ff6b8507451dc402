/*
 * Runs the cloner against small encoder bundles written on the fly and compares its rows with ones
 * computed separately from the same input. The fixture shares those bundles between tests, while
 * the scratch folder and the captured log belong to one test. Refusals are checked by their exact
 * text where the cloner words it, and several cases sit right at a limit, so a change to a
 * message, a rounding or a bound shows up here. The later tests cover decoding of real audio files
 * and the voice file format.
 */
#include "aurelon/tts/pockettts/pipeline/PocketTtsVoiceCloner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <numbers>
#include <random>

#include "aurelon/tts/pockettts/PocketTTSError.h"
#include "platform/accelerate/Float16.h"
#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLMultiArray.h"
#include "testing/TemporaryDirectory.h"
#include "testing/audio/WavBuilder.h"
#include "testing/hub/HubTestSupport.h"
#include "testing/pockettts/PocketTtsPack.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace cloner = PocketTtsVoiceCloner;
namespace tp = testing::pockettts;
using platform::coreml::MLModel;
using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

// Samples whose 80 ms frames have distinct means: frame f holds 0.01 f + a small ripple that averages out.
std::vector<float> frameRamp(std::size_t count) {
    std::vector<float> samples(count);
    // k / 1920 is an integer division, so the level steps once per frame: samples 0 to 1919 lie
    // around 0, the next 1920 around 0.01. A frame has an even number of samples, so the ripple
    // cancels within it, and a row taken from the wrong frame shows as a wrong value.
    for (std::size_t k = 0; k < count; ++k)
        samples[k] = 0.01f * static_cast<float>(k / 1920) + ((k % 2) ? 0.001f : -0.001f);
    return samples;
}

// The encoder input the cloner must build: the first 10 s, padded with silence.
std::vector<float> fitted(const std::vector<float>& samples) {
    std::vector<float> input(240000, 0.0f);
    // The smaller of the two sizes bounds the copy, so one helper serves both short and overlong
    // recordings.
    std::copy_n(samples.begin(), std::min<std::size_t>(samples.size(), input.size()), input.begin());
    return input;
}

// Runs the operation and returns the message of its PocketTTSError, without the "Processing
// failed: " prefix that what() adds. Exceptions of other types pass through and fail the test.
std::string failure(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const PocketTTSError& error) {
        EXPECT_EQ(error.kind(), PocketTTSError::Kind::processingFailed);
        return error.text();
    }
    // Matches none of the expected messages, so an operation that wrongly succeeds is reported as
    // a readable mismatch.
    return "succeeded";
}

class PocketTtsVoiceClonerTest : public ::testing::Test {
protected:
    static std::shared_ptr<MLModel> encoder(const tp::EncoderOptions& options = {}) {
        // Static, so the folder outlives the single test and a bundle written by one test serves
        // the later ones.
        static testing::TemporaryDirectory folder{"voxtil-pocket-encoders"};
        // The options are part of the name. An option that is added to the encoder but not to this
        // name would make two variants share one bundle.
        const fs::path bundle =
            folder / ("e" + std::to_string(options.halfPrecision) + std::to_string(options.width) +
                      std::to_string(options.rank3) + ".mlmodelc");
        if (!fs::exists(bundle)) tp::writeMimiEncoder(bundle, options);
        return MLModel::load(bundle);
    }

    // Compares every value the voice holds. The expected rows cover the full 10 s input, so for
    // short recordings the surplus rows at the end are not looked at. A failing ASSERT here leaves
    // this helper, not the calling test.
    void expectRows(const PocketTtsVoiceData& voice, const std::vector<float>& samples, int rows) {
        EXPECT_EQ(voice.promptLength, rows);
        EXPECT_FALSE(voice.cacheSnapshot);
        ASSERT_EQ(voice.audioPrompt.size(), static_cast<std::size_t>(rows) * 1024);
        const std::vector<double> expected = tp::encoderRows(fitted(samples));
        for (std::size_t k = 0; k < voice.audioPrompt.size(); ++k)
            ASSERT_NEAR(voice.audioPrompt[k], expected[k], 1e-5) << "value " << k;
    }

    // Googletest builds a new fixture for each test, so files and log lines do not carry over.
    testing::TemporaryDirectory tmp{"voxtil-pocket-clone"};
    testing::LogCapture logs;
};

TEST_F(PocketTtsVoiceClonerTest, OneRowPerFrameThatHoldsAudio) {
    const auto model = encoder();
    // One sample below the minimum: 0.99996 s is refused although it prints as 1.0s.
    EXPECT_EQ(failure([&] { cloner::cloneVoice(frameRamp(23999), *model, std::nullopt); }),
              "Audio too short for voice cloning: 1.0s (minimum 1.0s required)");
    struct Case {
        std::size_t samples;
        int rows;
        const char* log;
    };
    // Rows are the frames rounded up: 24000 / 1920 = 12.5 gives 13 and 100000 / 1920 = 52.08 gives
    // 53. 240000 is exactly 125 frames, and 480000 is cut to the same 125 while the log still
    // names 20.0s.
    const Case cases[] = {
        {24000, 13, "Encoding 24000 samples (1.0s) padded/truncated to 240000"},
        {100000, 53, "Encoding 100000 samples (4.2s) padded/truncated to 240000"},
        {240000, 125, "Encoding 240000 samples (10.0s) padded/truncated to 240000"},
        {480000, 125, "Encoding 240000 samples (20.0s) padded/truncated to 240000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.samples);
        // Without this, a line logged by an earlier case could satisfy the checks below.
        logs.clear();
        const std::vector<float> samples = frameRamp(c.samples);
        expectRows(cloner::cloneVoice(samples, *model, std::nullopt), samples, c.rows);
        EXPECT_TRUE(logs.contains(std::string("INFO PocketTtsVoiceCloner: ") + c.log));
        EXPECT_TRUE(logs.contains("INFO PocketTtsVoiceCloner: Encoded to 125 frames, using " +
                                  std::to_string(c.rows)));
    }
    // 20 s give exactly what their first 10 s give.
    const std::vector<float> long20 = frameRamp(480000);
    EXPECT_EQ(cloner::cloneVoice(long20, *model, std::nullopt),
              cloner::cloneVoice(std::span<const float>(long20).first(240000), *model, std::nullopt));
}

TEST_F(PocketTtsVoiceClonerTest, ARecordingWithSamplesThatAreNoNumberIsRefused) {
    const auto model = encoder();
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::size_t at;
        float value;
        const char* error;  // nullptr: cloned
    };
    // Index 239999 is the last sample the encoder takes and 240000 the first it does not, so these
    // two cases pin the cut to the exact sample.
    const Case cases[] = {
        {0, nan, "Audio for voice cloning holds a non-finite sample (sample 0)"},
        {50000, inf, "Audio for voice cloning holds a non-finite sample (sample 50000)"},
        {239999, -inf, "Audio for voice cloning holds a non-finite sample (sample 239999)"},
        {240000, nan, nullptr},  // past the 10 s the encoder takes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.at);
        // Long enough that index 240000 exists; fitted cuts it off as well, so the expected rows
        // stay finite.
        std::vector<float> samples = frameRamp(300000);
        samples[c.at] = c.value;
        if (c.error) {
            EXPECT_EQ(failure([&] { cloner::cloneVoice(samples, *model, std::nullopt); }), c.error);
        } else {
            expectRows(cloner::cloneVoice(samples, *model, std::nullopt), samples, 125);
        }
    }
}

TEST_F(PocketTtsVoiceClonerTest, HalfPrecisionAndPaddedOutputsGiveTheSameRows) {
    const std::vector<float> samples = frameRamp(200000);
    const auto single = cloner::cloneVoice(samples, *encoder(), std::nullopt);
    const auto half = cloner::cloneVoice(samples, *encoder({.halfPrecision = true}), std::nullopt);
    ASSERT_EQ(half.audioPrompt.size(), single.audioPrompt.size());
    // Exact equality is right here: widening a half to a float loses nothing, so the one rounding
    // is that of the encoder's output, which the round trip through half bits repeats.
    for (std::size_t k = 0; k < single.audioPrompt.size(); ++k)
        ASSERT_EQ(half.audioPrompt[k], platform::accelerate::halfBitsToFloat(
                                           platform::accelerate::floatToHalfBits(single.audioPrompt[k])))
            << k;

    // The same 3 x 5 rows dense, with padded rows, and with the dimensions strided, in both types.
    for (const auto type : {MLMultiArrayDataType::float32, MLMultiArrayDataType::float16}) {
        const auto dense = MLMultiArray::create({1, 3, 5}, type);
        // A frame stride of 8 for rows of 5 leaves 3 unused values after each row.
        const auto padded = MLMultiArray::create({1, 3, 5}, type, {24, 8, 1});
        // Here the frames are neighbours and the values of one frame lie 3 apart: frame i, value j
        // is at element i + 3 * j. The last one is at 2 + 12 = 14, so the 15 elements are filled
        // without gaps, yet not in row order.
        const auto strided = MLMultiArray::create({1, 3, 5}, type, {15, 1, 3});
        // k counts through the shape, not the storage, so all three arrays hold the same logical
        // values. Multiples of 0.5 this small are exact in float16, which allows exact comparison
        // in both types.
        for (std::int64_t k = 0; k < 15; ++k)
            for (const auto& array : {dense, padded, strided})
                array->setValue(k, 0.5 * static_cast<double>(k) - 3);
        const std::vector<float> rows = cloner::extractConditioning(*dense, 3, 5);
        // Element 7 is frame 1, value 2: 0.5 * 7 - 3 = 0.5.
        EXPECT_EQ(rows[7], 0.5f);
        EXPECT_EQ(cloner::extractConditioning(*padded, 3, 5), rows);
        EXPECT_EQ(cloner::extractConditioning(*strided, 3, 5), rows);
        // Asking for fewer frames than the array has yields the leading rows.
        EXPECT_EQ(cloner::extractConditioning(*dense, 2, 5),
                  std::vector<float>(rows.begin(), rows.begin() + 10));
        // More than the array holds is never read.
        EXPECT_TRUE(cloner::extractConditioning(*dense, 4, 5).empty());
    }
}

TEST_F(PocketTtsVoiceClonerTest, ReprojectionIsTheTwoProducts) {
    const cloner::SpeakerProjection projection(tp::encoderRecoverPinv(), tp::speakerProjWeight());
    // 60000 / 1920 = 31.25, so 32 rows.
    const std::vector<float> samples = frameRamp(60000);
    const auto plain = cloner::cloneVoice(samples, *encoder(), std::nullopt);
    const auto projected = cloner::cloneVoice(samples, *encoder(), projection);
    EXPECT_EQ(projected.promptLength, 32);
    ASSERT_EQ(projected.audioPrompt.size(), plain.audioPrompt.size());
    // Repeats both products with plain loops in double precision, starting from the rows cloned
    // without a projection. Both matrices are indexed as d * 32 + k, which fixes their row-major
    // 1024 x 32 layout; a swapped transpose would give different values.
    for (int f = 0; f < 32; ++f) {
        double latent[32] = {};
        for (int k = 0; k < 32; ++k)
            for (int d = 0; d < 1024; ++d)
                latent[k] += static_cast<double>(plain.audioPrompt[static_cast<std::size_t>(f * 1024 + d)]) *
                             projection.encoderRecoverPinv[static_cast<std::size_t>(d * 32 + k)];
        // Steps of 31 check 34 columns, the first and the last among them, since 33 * 31 = 1023.
        for (int d = 0; d < 1024; d += 31) {
            double out = 0;
            for (int k = 0; k < 32; ++k)
                out += latent[k] * projection.targetProj[static_cast<std::size_t>(d * 32 + k)];
            ASSERT_NEAR(projected.audioPrompt[static_cast<std::size_t>(f * 1024 + d)], out,
                        1e-4 + 1e-4 * std::abs(out))
                << "frame " << f << " dim " << d;
        }
    }
    // With no frames the function returns before it looks at the empty span.
    EXPECT_TRUE(cloner::reproject({}, 0, projection).empty());
}

TEST_F(PocketTtsVoiceClonerTest, EncoderOutputsThatAreNoVoicePrompt) {
    // Two seconds, so the length check passes and the failure comes from the shape.
    const std::vector<float> samples = frameRamp(48000);
    EXPECT_EQ(failure([&] { cloner::cloneVoice(samples, *encoder({.width = 512}), std::nullopt); }),
              "Unexpected encoder conditioning shape [1, 125, 512] (expected [1, frames, 1024])");
    // With two dimensions there is no third size to compare; the rank test has to come first and
    // stop the cloner from reading one.
    EXPECT_EQ(failure([&] { cloner::cloneVoice(samples, *encoder({.rank3 = false}), std::nullopt); }),
              "Unexpected encoder conditioning shape [125, 1024] (expected [1, frames, 1024])");
}

TEST_F(PocketTtsVoiceClonerTest, RecordingsAreBroughtTo24kHzMonoFirst) {
    // Writes a 48 kHz stereo file with the same slow 1.5 Hz wave in both channels, so the signal
    // expected after conversion can be computed directly at 24 kHz.
    const auto write = [&](const std::string& name, double seconds) {
        const auto frames = static_cast<std::size_t>(seconds * 48000);
        std::vector<float> mono(frames);
        for (std::size_t k = 0; k < frames; ++k)
            mono[k] = 0.3f + 0.2f * static_cast<float>(std::sin(2 * std::numbers::pi * 1.5 *
                                                                static_cast<double>(k) / 48000));
        const fs::path file = tmp / name;
        testing::writeAudioFile(file, testing::interleave({mono, mono}), 48000, 2,
                                platform::avfoundation::AVAudioFile::FileType::wav,
                                platform::avfoundation::AVAudioFile::SampleFormat::float32);
        return file;
    };
    const auto model = encoder();
    // Half a second at 48 kHz is 24000 frames. Counted without resampling they would pass as
    // exactly 1.0 s, so this refusal also proves that the length is measured after conversion.
    EXPECT_EQ(failure([&] { cloner::cloneVoice(write("half.wav", 0.5), *model, std::nullopt); }),
              "Audio too short for voice cloning: 0.5s (minimum 1.0s required)");

    const PocketTtsVoiceData five = cloner::cloneVoice(write("five.wav", 5), *model, std::nullopt);
    // 5 s at 24 kHz is 120000 samples or 62.5 frames, rounded up to 63.
    ASSERT_EQ(five.promptLength, 63);
    std::vector<float> expectedInput(120000);
    for (std::size_t k = 0; k < expectedInput.size(); ++k)
        expectedInput[k] =
            0.3f +
            0.2f * static_cast<float>(std::sin(2 * std::numbers::pi * 1.5 * static_cast<double>(k) / 24000));
    const std::vector<double> expected = tp::encoderRows(fitted(expectedInput));
    // Rows 0 and 62 are skipped, and the tolerance is 0.01 instead of 1e-5, because resampled
    // audio only approximates the computed wave.
    for (int f = 1; f < 62; ++f)  // the resampler's edges aside
        for (int d = 0; d < 1024; d += 97)
            ASSERT_NEAR(five.audioPrompt[static_cast<std::size_t>(f * 1024 + d)],
                        expected[static_cast<std::size_t>(f * 1024 + d)], 0.01)
                << "frame " << f;

    logs.clear();
    EXPECT_EQ(cloner::cloneVoice(write("twenty.wav", 20), *model, std::nullopt).promptLength, 125);
    EXPECT_TRUE(logs.contains(
        "INFO PocketTtsVoiceCloner: Encoding 240000 samples (20.0s) padded/truncated to 240000"));

    testing::WavBuilder empty;
    empty.channels = 2;
    empty.sampleRate = 48000;
    // A WAV file with a header for stereo at 48 kHz and no audio data.
    std::ofstream(tmp / "empty.wav", std::ios::binary) << empty.build("");
    EXPECT_EQ(failure([&] { cloner::cloneVoice(tmp / "empty.wav", *model, std::nullopt); }),
              "Failed to load audio file: Processing failed: Audio file contains no samples");
    // Only the prefix is compared, as the rest of the message comes from whatever error the audio
    // loading raised.
    EXPECT_TRUE(failure([&] {
                    cloner::cloneVoice(tmp / "missing.wav", *model, std::nullopt);
                }).starts_with("Failed to load audio file: "));
}

TEST_F(PocketTtsVoiceClonerTest, VoiceFilesHoldTheRowsAndNothingElse) {
    PocketTtsVoiceData voice;
    voice.promptLength = 63;
    voice.audioPrompt.resize(63 * 1024);
    // These multiples of 0.5 are exact in a float, and each row differs, so lost or reordered
    // values would break the equality below.
    for (std::size_t k = 0; k < voice.audioPrompt.size(); ++k)
        voice.audioPrompt[k] = static_cast<float>(k) * 0.5f;
    const fs::path file = tmp / "cloned.voice";
    // An existing file at the target must be replaced as a whole.
    std::ofstream(file) << "an older voice";
    cloner::saveVoice(voice, file);
    // 63 rows x 1024 values x 4 bytes = 258048 bytes, which the log shows as 252 KB.
    EXPECT_EQ(fs::file_size(file), 258048u);
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()),
              1);  // no temporary left
    EXPECT_TRUE(logs.contains("INFO PocketTtsVoiceCloner: Saved voice to cloned.voice (252 KB)"));
    // The row count is not in the file, so equality also shows that it was derived correctly from
    // the size.
    EXPECT_EQ(cloner::loadVoice(file), voice);
    EXPECT_TRUE(
        logs.contains("INFO PocketTtsVoiceCloner: Loaded voice from cloned.voice: 63 frames (252 KB)"));

    struct Case {
        std::uintmax_t size;
        const char* error;  // nullptr: loads
        int rows = 0;
    };
    // 4097 bytes are one row plus a stray byte, which is ignored, whereas 4100 bytes make 1025
    // values and no whole number of rows. 125 and 126 rows lie on either side of the limit.
    const Case cases[] = {
        {0, "Invalid voice file size: 0 bytes (not divisible by embedding dim 1024)"},
        {3, "Invalid voice file size: 3 bytes (not divisible by embedding dim 1024)"},
        {4100, "Invalid voice file size: 4100 bytes (not divisible by embedding dim 1024)"},
        {4097, nullptr, 1},
        {125 * 4096, nullptr, 125},
        {126 * 4096, "Voice file too large: 126 frames (max 125)"},
        // A gigabyte (sparse) is refused by its size, never read into memory.
        {std::uintmax_t{1} << 30, "Voice file too large: 262144 frames (max 125)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const fs::path sized = tmp / "sized.voice";
        std::ofstream(sized, std::ios::trunc).close();
        // Growing a file this way fills it with zero bytes, so a case needs nothing but its size.
        fs::resize_file(sized, c.size);
        if (c.error) {
            EXPECT_EQ(failure([&] { cloner::loadVoice(sized); }), c.error);
        } else {
            const auto loaded = cloner::loadVoice(sized);
            EXPECT_EQ(loaded.promptLength, c.rows);
            EXPECT_EQ(loaded.audioPrompt.size(), static_cast<std::size_t>(c.rows) * 1024);
        }
    }

    // A voice that is only a cache snapshot has no rows: its file is empty and does not load.
    PocketTtsVoiceData snapshotOnly;
    snapshotOnly.cacheSnapshot = PocketTtsVoiceCacheSnapshot{};
    cloner::saveVoice(snapshotOnly, tmp / "snapshot.voice");
    EXPECT_EQ(fs::file_size(tmp / "snapshot.voice"), 0u);
    EXPECT_EQ(failure([&] { cloner::loadVoice(tmp / "snapshot.voice"); }),
              "Invalid voice file size: 0 bytes (not divisible by embedding dim 1024)");
    // The error comes from asking for the file's size and is not turned into a PocketTTSError, so
    // the failure helper would not catch it.
    EXPECT_THROW(cloner::loadVoice(tmp / "absent.voice"), std::filesystem::filesystem_error);
}

}  // namespace
}  // namespace aurelon
