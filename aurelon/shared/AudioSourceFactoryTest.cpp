/*
 * Drives AudioSourceFactory on real files and checks both of its outcomes, a WAV mapped in place
 * and a raw float file written by conversion, and then tests the sample sources on their own. The
 * factory tests share a fixture that sends the temporary folder to a private directory, so a
 * listing of that directory shows what a call left behind. Where the route taken matters, a test
 * also creates a Logs object before calling the factory and reads the captured lines afterwards.
 * Converted samples are held against a whole-file conversion by AudioConverter. The last test
 * needs no fixture and compares array, span, float-file and PCM-file sources case by case.
 */
#include "aurelon/shared/AudioSourceFactory.h"

#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/foundation/Directories.h"
#include "testing/TemporaryDirectory.h"
#include "testing/audio/Tone.h"
#include "testing/audio/WavBuilder.h"

namespace aurelon {
namespace {

using platform::avfoundation::AVAudioFile;
using Quality = AudioConverter::ResamplerQuality;

// Captures log lines for as long as an object of this type lives. The storage is static, so the
// sinks need no captured pointer to the object, and two live objects would share and clear the
// same list. Create it before the call whose lines are wanted.
struct Logs {
    static inline std::mutex mutex;
    static inline std::vector<std::pair<AppLogger::Level, std::string>> lines;
    Logs() {
        std::lock_guard lock(mutex);
        lines.clear();
        AppLogger::Sinks sinks;
        sinks.writeConsole = [](std::string_view) { return true; };
        sinks.writeSystemLog = [](AppLogger::Level level, std::string_view, std::string_view category,
                                  std::string_view message) {
            std::lock_guard l(mutex);
            // Lines of other categories are dropped, so exact counts such as one or two errors are
            // not upset by what the converter or other parts log.
            if (category == "AudioSourceFactory") lines.emplace_back(level, std::string(message));
        };
        sinks.systemLogEnabled = [](AppLogger::Level) { return true; };
        AppLogger::setSinks(sinks);
        // The tests look up debug lines, which a higher minimum level would hold back.
        AppLogger::setMinimumLevel(AppLogger::Level::debug);
    }
    // Puts the default sinks back, so later tests do not write into this list.
    ~Logs() { AppLogger::setSinks(AppLogger::defaultSinks()); }
    // Returns a copy made under the lock, in order of arrival; the test of a broken-off file
    // relies on that order.
    std::vector<std::string> at(AppLogger::Level level) const {
        std::lock_guard lock(mutex);
        std::vector<std::string> out;
        for (const auto& [l, m] : lines) {
            if (l == level) out.push_back(m);
        }
        return out;
    }
};

// Member order matters here: the override needs the path of the temporary directory, so that
// directory is declared first. Destruction runs in reverse, which lifts the override before the
// directory it points to goes away.
class AudioSourceFactoryTest : public ::testing::Test {
protected:
    testing::TemporaryDirectory files{"voxtil-audio-files"};
    testing::TemporaryDirectory temporary{"voxtil-audio-tmp"};
    platform::foundation::ScopedDirectoryOverride override{platform::foundation::Directories::Kind::temporary,
                                                           temporary.path()};
    AudioSourceFactory factory;

    std::vector<std::filesystem::path> temporaryFiles() const {
        std::vector<std::filesystem::path> out;
        for (const auto& entry : std::filesystem::directory_iterator(temporary.path()))
            out.push_back(entry.path());
        return out;
    }
    // Reads the whole source with one copySamples call from offset 0 into a buffer sized by
    // sampleCount().
    static std::vector<float> all(const AudioSampleSource& source) {
        std::vector<float> out(static_cast<size_t>(source.sampleCount()));
        source.copySamples(out.data(), 0, source.sampleCount());
        return out;
    }
    // Returns the error text, or a marker that matches none of the expected prefixes if the call
    // succeeds. Only AudioSourceError is caught, so an exception of another type escapes and fails
    // the test.
    std::string failureOf(const std::filesystem::path& path) {
        try {
            factory.makeDiskBackedSource(path, 16000, Quality::balanced);
        } catch (const AudioSourceError& error) {
            return error.what();
        }
        return "no failure";
    }
};

TEST_F(AudioSourceFactoryTest, SixteenBitMonoWavAtTheTargetRateIsMappedInPlace) {
    Logs logs;
    // Holds both ends of the 16-bit range. Dividing by 32768 gives exactly -1.0 for -32768, but
    // 32767 / 32768 = 0.999969482421875 for the largest value, so full positive scale is never
    // reached.
    const std::vector<std::int16_t> values = {-32768, 32767, 1, -1, 12345, 0, 7};
    testing::WavBuilder wav;
    // An extra chunk of three bytes comes before the format chunk. RIFF pads odd chunks to an even
    // length, so the format and the samples can be found only by walking the chunks, not at fixed
    // offsets.
    wav.chunksBeforeFmt = {{"LIST", "odd"}};
    // The upper-case extension must still count as WAV, or the file would be converted and the
    // mapping checks below would fail.
    const auto path = files.write("Speech.WAV", wav.build(testing::WavBuilder::pcm16(values)));
    auto [source, loadDuration] = factory.makeDiskBackedSource(path, 16000, Quality::balanced);
    EXPECT_GE(loadDuration, 0);
    EXPECT_EQ(source.encoding().kind, DiskBackedAudioSampleSource::Encoding::Kind::pcm16);
    EXPECT_FALSE(source.temporaryFileURL());
    EXPECT_TRUE(source.mappedData()->isMapped());
    EXPECT_TRUE(temporaryFiles().empty());
    ASSERT_EQ(source.sampleCount(), 7);
    const auto samples = all(source);
    EXPECT_EQ(samples[0], -1.0f);
    EXPECT_EQ(samples[1], 0.999969482421875f);
    for (size_t i = 0; i < values.size(); ++i) EXPECT_EQ(samples[i], values[i] / 32768.0f);
    EXPECT_EQ(logs.at(AppLogger::Level::debug),
              std::vector<std::string>{"Mapped PCM wav in place: 7 samples"});
    source.cleanup();  // owns nothing
    EXPECT_TRUE(std::filesystem::exists(path));
}

TEST_F(AudioSourceFactoryTest, OtherFilesAreConvertedIntoAnOwnedRawFile) {
    const auto tone = testing::makeTone(440, 44100, 2.0, 0.5f);
    const auto tone16 = testing::makeTone(440, 16000, 1.0, 0.5f);
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path&)> write;
        std::string logLine;
    };
    // The rows depart from the mappable layout in different ways: rate, channel count, bit depth,
    // sample type, file extension and container. The .wave row holds 16-bit mono audio at 16000 Hz
    // and is converted because of its name alone.
    const Case cases[] = {
        {"rate.wav", [&](auto& p) { testing::writeWav16(p, tone, 44100); },
         "Streaming conversion 44100.0Hz\u00D71ch \u2192 16000.0Hz\u00D71ch"},
        {"stereo.wav",
         [&](auto& p) {
             testing::writeAudioFile(p, testing::interleave({tone16, tone16}), 16000, 2,
                                     AVAudioFile::FileType::wav, AVAudioFile::SampleFormat::int16);
         },
         "Streaming conversion 16000.0Hz\u00D72ch \u2192 16000.0Hz\u00D71ch"},
        {"deep.wav",
         [&](auto& p) {
             testing::writeAudioFile(p, tone16, 16000, 1, AVAudioFile::FileType::wav,
                                     AVAudioFile::SampleFormat::int24);
         },
         "Streaming conversion 16000.0Hz\u00D71ch \u2192 16000.0Hz\u00D71ch"},
        {"float.wav",
         [&](auto& p) {
             testing::writeAudioFile(p, tone16, 16000, 1, AVAudioFile::FileType::wav,
                                     AVAudioFile::SampleFormat::float32);
         },
         "Streaming conversion 16000.0Hz\u00D71ch \u2192 16000.0Hz\u00D71ch"},
        {"fits-but-named.wave", [&](auto& p) { testing::writeWav16(p, tone16, 16000); },
         "Streaming conversion 16000.0Hz\u00D71ch \u2192 16000.0Hz\u00D71ch"},
        {"speech.flac",
         [&](auto& p) {
             testing::writeAudioFile(p, tone, 44100, 1, AVAudioFile::FileType::flac,
                                     AVAudioFile::SampleFormat::int16);
         },
         "Streaming conversion 44100.0Hz\u00D71ch \u2192 16000.0Hz\u00D71ch"},
    };
    // "aurelon-streaming-" + an upper-case canonical UUID + ".raw"
    const auto isTemporaryName = [](const std::string& name) {
        const std::string prefix = "aurelon-streaming-", suffix = ".raw";
        // The length check comes first, so the substr below takes exactly 36 characters: 18 for
        // the prefix, 36 for the UUID and 4 for the suffix make 58.
        if (name.size() != prefix.size() + 36 + suffix.size() || !name.starts_with(prefix) ||
            !name.ends_with(suffix)) {
            return false;
        }
        const std::string uuid = name.substr(prefix.size(), 36);
        for (size_t i = 0; i < uuid.size(); ++i) {
            const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
            const char c = uuid[i];
            // At indexes 8, 13, 18 and 23 only a hyphen passes; elsewhere only a digit or an
            // upper-case A to F does, so a lower-case UUID is rejected.
            if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
        }
        return true;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, which empties the list; otherwise a line from an earlier row
        // could satisfy the search for this one.
        Logs logs;
        const auto path = files / c.name;
        c.write(path);
        auto [source, loadDuration] = factory.makeDiskBackedSource(path, 16000, Quality::balanced);
        // Must stop the test on failure, since the next line dereferences the optional.
        ASSERT_TRUE(source.temporaryFileURL());
        const auto raw = *source.temporaryFileURL();
        EXPECT_EQ(raw.parent_path(), temporary.path());
        EXPECT_TRUE(isTemporaryName(raw.filename().string())) << raw;
        // The raw file has no header, just four bytes per float: 16000 samples take exactly 64000
        // bytes.
        EXPECT_EQ(std::filesystem::file_size(raw), 4u * static_cast<std::uintmax_t>(source.sampleCount()));
        EXPECT_EQ(source.encoding().kind, DiskBackedAudioSampleSource::Encoding::Kind::float32);

        // Disk-backed and in-memory samples are the same samples.
        AudioConverter converter(16000.0, Quality::balanced);
        const ArrayAudioSampleSource memory(converter.resampleAudioFile(path));
        ASSERT_EQ(source.sampleCount(), memory.sampleCount());
        // Compared without tolerance: converting block by block must give the same floats as
        // converting the whole file, with no seam at block edges. This holds only with the same
        // rate and quality on both sides.
        EXPECT_EQ(all(source), all(memory));

        const auto debug = logs.at(AppLogger::Level::debug);
        EXPECT_NE(std::find(debug.begin(), debug.end(), c.logLine), debug.end());
        EXPECT_NE(std::find(debug.begin(), debug.end(),
                            "Streaming audio total samples=" + std::to_string(source.sampleCount())),
                  debug.end());
        EXPECT_NE(std::find(debug.begin(), debug.end(),
                            "Streaming audio temp file size=" + std::to_string(4 * source.sampleCount()) +
                                " bytes"),
                  debug.end());
        EXPECT_TRUE(logs.at(AppLogger::Level::warning).empty());

        const auto copy = source;  // copies share the file
        copy.cleanup();
        EXPECT_FALSE(std::filesystem::exists(raw));
        source.cleanup();                     // already gone: silent
        EXPECT_EQ(all(source), all(memory));  // the mapping outlives the file's name
    }
    EXPECT_TRUE(temporaryFiles().empty());
}

TEST_F(AudioSourceFactoryTest, WavLayoutsThatDoNotFitAreConverted) {
    const auto values = testing::WavBuilder::toInt16(testing::makeTone(300, 16000, 0.5, 0.5f));
    const std::string body = testing::WavBuilder::pcm16(values);
    testing::WavBuilder extensible;
    // 0xFFFE is the WAVE_FORMAT_EXTENSIBLE code, where the real sample type is given further on in
    // the format chunk. Such a file is still expected to be mapped.
    extensible.formatCode = 0xFFFE;
    auto mapped =
        factory.makeDiskBackedSource(files.write("ext.wav", extensible.build(body)), 16000, Quality::fast);
    EXPECT_FALSE(mapped.source.temporaryFileURL());

    testing::WavBuilder dataFirst;
    dataFirst.dataBeforeFmt = true;
    const auto dataFirstPath = files.write("datafirst.wav", dataFirst.build(body));
    EXPECT_NE(failureOf(dataFirstPath), "no failure");  // not a WAV the reader takes either

    auto other = factory.makeDiskBackedSource(
        files.write("other-rate.wav", testing::WavBuilder{}.build(body)), 8000, Quality::fast);
    ASSERT_TRUE(other.source.temporaryFileURL());
    // Going from 16000 to 8000 Hz halves the count; two samples either way are allowed for
    // rounding at the ends.
    EXPECT_NEAR(static_cast<double>(other.source.sampleCount()), values.size() / 2.0, 2);
    other.source.cleanup();
}

TEST_F(AudioSourceFactoryTest, FailuresAreProcessingFailedAndLeaveNoTemporaryFile) {
    const std::string prefix = "Processing failed: Streaming audio source creation failed: ";
    {
        Logs logs;
        const auto path = files.write("notes.txt", "this is not audio");
        const auto text = failureOf(path);
        EXPECT_TRUE(text.starts_with(prefix)) << text;
        EXPECT_NE(text.find("notes.txt"), std::string::npos) << text;
        const auto errors = logs.at(AppLogger::Level::error);
        ASSERT_EQ(errors.size(), 1u);
        // The logged line lacks the "Processing failed: " that the AudioSourceError constructor
        // puts in front, so it is added before comparing.
        EXPECT_EQ("Processing failed: " + errors[0], text);
    }
    {
        Logs logs;
        // A file that breaks off with more than one read block left.
        testing::writeAudioFile(files / "full.flac", testing::makeTone(200, 44100, 6.0), 44100, 1,
                                AVAudioFile::FileType::flac, AVAudioFile::SampleFormat::int16);
        std::ifstream in(files / "full.flac", std::ios::binary);
        const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // Keeps the first quarter of the bytes, so the start of the file is intact and the failure
        // comes during conversion, not on opening.
        const auto path = files.write("cut.flac", whole.substr(0, whole.size() / 4));
        const auto text = failureOf(path);
        EXPECT_TRUE(text.starts_with(prefix)) << text;
        const auto errors = logs.at(AppLogger::Level::error);
        // This failure is logged twice, first by the conversion step and then by the outer call,
        // with the same description. The text file above gives a single line.
        ASSERT_EQ(errors.size(), 2u);
        const std::string description = text.substr(prefix.size());
        EXPECT_EQ(errors[0], "Streaming conversion failed before file mapping: " + description);
        EXPECT_EQ(errors[1], "Streaming audio source creation failed: " + description);
    }
    {
        // NaN samples in a float file, on both the converting and the direct path.
        auto tone = testing::makeTone(200, 44100, 3.0);
        tone[50000] = std::nanf("");
        testing::writeAudioFile(files / "nan.wav", tone, 44100, 1, AVAudioFile::FileType::wav,
                                AVAudioFile::SampleFormat::float32);
        EXPECT_EQ(failureOf(files / "nan.wav"), prefix +
                                                    "Audio conversion failed: The audio holds a sample that "
                                                    "is not a finite number (NaN or infinity)");
        auto tone16 = testing::makeTone(200, 16000, 3.0);
        // The rate already matches here, so the check for finite samples must also work when
        // nothing is resampled. Sample 20000 lies 1.25 seconds into the audio.
        tone16[20000] = INFINITY;
        testing::writeAudioFile(files / "inf16k.wav", tone16, 16000, 1, AVAudioFile::FileType::wav,
                                AVAudioFile::SampleFormat::float32);
        EXPECT_TRUE(failureOf(files / "inf16k.wav").starts_with(prefix + "Audio conversion failed: "));
    }
    // If the call succeeded, the marker "no failure" would be shorter than the prefix; substr
    // would return it whole and the comparison would fail.
    EXPECT_EQ(failureOf(files / "missing.wav").substr(0, prefix.size()), prefix);
    files.write("empty.mp3", "");
    EXPECT_EQ(failureOf(files / "empty.mp3").substr(0, prefix.size()), prefix);
    // One check covers all the failures above, including those that broke off in the middle of a
    // conversion.
    EXPECT_TRUE(temporaryFiles().empty());
}

TEST_F(AudioSourceFactoryTest, AnUnwritableTemporaryFolderIsReportedWithItsPath) {
    Logs logs;
    // The 44100 Hz rate forces a conversion; a 16-bit mono file at 16000 Hz would be mapped and
    // never touch the temporary folder.
    testing::writeWav16(files / "a.wav", testing::makeTone(200, 44100, 0.5), 44100);
    // Takes the place of the fixture's override until the end of this test. The folder does not
    // exist, so the raw file cannot be created in it.
    platform::foundation::ScopedDirectoryOverride missing(platform::foundation::Directories::Kind::temporary,
                                                          temporary / "does-not-exist");
    const auto text = failureOf(files / "a.wav");
    EXPECT_TRUE(text.starts_with("Processing failed: Failed to create temporary audio buffer at " +
                                 (temporary / "does-not-exist").string() + "/aurelon-streaming-"))
        << text;
    // This failure has its own message, without the "Streaming audio source creation failed"
    // prefix, and logs no error line; the caller learns of it from the exception alone.
    EXPECT_TRUE(logs.at(AppLogger::Level::error).empty());
}

TEST(AudioSampleSourceTest, CopiesOnlyWhatLiesInsideTheSource) {
    testing::TemporaryDirectory dir;
    std::vector<float> samples = {0.5f, -0.25f, 0.125f, 1.0f, -1.0f, 0.75f};
    std::string raw(reinterpret_cast<const char*>(samples.data()), samples.size() * 4);
    const auto rawPath = dir.write("s.raw", raw);
    // The same six levels times 32768, for example 0.5 becomes 16384 and 0.75 becomes 24576. Only
    // 1.0 does not fit and becomes 32767, which is why the PCM source has its own expected list.
    const std::vector<std::int16_t> values = {16384, -8192, 4096, 32767, -32768, 24576};
    const auto wavPath = dir.write("s.wav", testing::WavBuilder{}.build(testing::WavBuilder::pcm16(values)));

    const ArrayAudioSampleSource array(samples);
    const SpanAudioSampleSource view(samples);
    const DiskBackedAudioSampleSource floats(platform::foundation::MappedFile::map(rawPath), std::nullopt);
    // The samples start at byte 44, after the 12-byte RIFF header, the 24-byte format chunk and
    // the 8-byte data chunk header.
    const DiskBackedAudioSampleSource pcm(platform::foundation::MappedFile::map(wavPath),
                                          DiskBackedAudioSampleSource::Encoding::pcm16(44), std::nullopt, 6);
    const std::vector<float> pcmSamples = {0.5f, -0.25f, 0.125f, 32767 / 32768.0f, -1.0f, 0.75f};
    struct Case {
        std::int64_t offset, count;
        std::vector<int> copied;  // indexes of source samples landing at the front; the rest untouched
    };
    // A negative offset is taken as 0 with the count unchanged, so {-5, 3} copies samples 0 to 2.
    // A count running past the end is cut, so {4, 5} copies two, and a start at or beyond the end
    // or a negative count copies nothing.
    const Case cases[] = {
        {-5, 3, {0, 1, 2}}, {6, 3, {}}, {4, 5, {4, 5}}, {0, 0, {}}, {2, -1, {}}, {1, 2, {1, 2}}, {100, 1, {}},
    };
    for (const AudioSampleSource* source :
         {static_cast<const AudioSampleSource*>(&array), static_cast<const AudioSampleSource*>(&view),
          static_cast<const AudioSampleSource*>(&floats), static_cast<const AudioSampleSource*>(&pcm)}) {
        const auto& expected = source == &pcm ? pcmSamples : samples;
        ASSERT_EQ(source->sampleCount(), 6);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.offset);
            // Eight slots for six samples, filled with a value no source holds, so a write beyond
            // the expected samples shows up.
            std::vector<float> into(8, 42.0f);
            source->copySamples(into.data(), c.offset, c.count);
            for (size_t i = 0; i < into.size(); ++i) {
                EXPECT_EQ(into[i], i < c.copied.size() ? expected[c.copied[i]] : 42.0f) << i;
            }
        }
    }
    // With no samples at all, a request for two must leave the caller's buffer as it was.
    const ArrayAudioSampleSource empty({});
    const SpanAudioSampleSource emptyView({});
    std::vector<float> into(2, 42.0f);
    empty.copySamples(into.data(), 0, 2);
    emptyView.copySamples(into.data(), 0, 2);
    EXPECT_EQ(into[0], 42.0f);
    // A count claimed beyond the mapped bytes is cut to what the file holds.
    const DiskBackedAudioSampleSource overclaimed(
        platform::foundation::MappedFile::map(wavPath), DiskBackedAudioSampleSource::Encoding::pcm16(44), std::nullopt, 1000);
    EXPECT_EQ(overclaimed.sampleCount(), 6);
    // Seven bytes of floats hold one whole sample.
    const DiskBackedAudioSampleSource ragged(platform::foundation::MappedFile::map(dir.write("r.raw", raw.substr(0, 7))),
                                             std::nullopt);
    EXPECT_EQ(ragged.sampleCount(), 1);
}

}  // namespace
}  // namespace aurelon
