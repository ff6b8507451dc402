/*
 * Exercises audio file reading and writing against real files in a temporary directory, from round
 * trips through several containers to headers that are broken, out of range or claim more audio
 * than is stored. Each test makes its own file, with the writing helpers, with WavBuilder or by
 * patching and cutting finished bytes, and opens it with forReading(). Audio is then pulled block
 * by block into one reused buffer, each read moving the file's position on. A block of zero frames
 * means a proper end, while an AVError means the file could not deliver what it stated.
 */
#include "platform/avfoundation/AVAudioFile.h"

#include <cmath>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/avfoundation/AVError.h"
#include "platform/foundation/ProcessInfo.h"
#include "testing/TemporaryDirectory.h"
#include "testing/audio/Tone.h"
#include "testing/audio/WavBuilder.h"

namespace platform::avfoundation {
namespace {

using FileType = AVAudioFile::FileType;
using SampleFormat = AVAudioFile::SampleFormat;

// Collects one channel from the current position to the end, so a second pass over the same file
// needs setFramePosition(0) first. With 24000 frames and blocks of 4096, five full blocks leave
// 3520 frames for a short sixth, and the next read gives 0 and ends the loop.
std::vector<float> readAll(AVAudioFile& file, std::uint32_t block, std::uint32_t channel = 0) {
    auto buffer = AVAudioPCMBuffer::make(file.processingFormat(), block);
    std::vector<float> out;
    while (true) {
        file.read(*buffer);
        if (buffer->frameLength() == 0) break;
        // The copy is bounded by frameLength(), not by the capacity, because the last block can be
        // shorter than the buffer.
        out.insert(out.end(), buffer->floatChannelData()[channel],
                   buffer->floatChannelData()[channel] + buffer->frameLength());
    }
    return out;
}

TEST(AVAudioFileTest, WritesAndReadsEveryContainerBlockByBlock) {
    testing::TemporaryDirectory dir;
    // Half a second at 48000 Hz is 24000 frames, the length expected below. The channels differ in
    // pitch and level so that swapped or mixed channels cannot pass.
    const auto left = testing::makeTone(440, 48000, 0.5, 0.5f);
    const auto right = testing::makeTone(1000, 48000, 0.5, 0.25f);
    const auto stereo = testing::interleave({left, right});
    struct Case {
        const char* name;
        FileType type;
        SampleFormat format;
        double tolerance;  // per sample for lossless files; lossy ones are checked by their tones
        bool lossy;
    };
    // One 16-bit step is 1/32768, about 3.1e-5, so those files may be off by one step. A 24-bit
    // step is about 1.2e-7, well inside 1e-6, and 32-bit float stores the samples as they are.
    const Case cases[] = {
        {"a.wav", FileType::wav, SampleFormat::int16, 1.0 / 32768, false},
        {"b.wav", FileType::wav, SampleFormat::int24, 1e-6, false},
        {"c.wav", FileType::wav, SampleFormat::float32, 0, false},
        {"d.aiff", FileType::aiff, SampleFormat::int16, 1.0 / 32768, false},
        {"e.flac", FileType::flac, SampleFormat::int16, 1.0 / 32768, false},
        {"f.ogg", FileType::oggVorbis, SampleFormat::compressed, 0, true},
        {"g.mp3", FileType::mp3, SampleFormat::compressed, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::writeAudioFile(dir / c.name, stereo, 48000, 2, c.type, c.format);
        auto file = AVAudioFile::forReading(dir / c.name);
        EXPECT_EQ(file->processingFormat(), *AVAudioFormat::standard(48000, 2));
        if (!c.lossy) {
            EXPECT_EQ(file->length(), 24000);
        }
        const auto readLeft = readAll(*file, 4096, 0);
        if (c.lossy) {
            // Lossy codecs may add or drop frames at the ends and do not keep sample values, so
            // the count has only a lower bound and the left channel is judged by the strength of
            // its 440 Hz tone.
            ASSERT_GT(readLeft.size(), 20000u);
            EXPECT_NEAR(testing::toneAmplitude(readLeft, 440, 48000), 0.5, 0.05);
            continue;
        }
        ASSERT_EQ(readLeft.size(), left.size());
        for (size_t i = 0; i < left.size(); ++i) ASSERT_NEAR(readLeft[i], left[i], c.tolerance + 1e-7) << i;
        // The first pass left the position at the end, where a read gives 0 frames. Blocks of 1000
        // divide 24000 evenly, so this pass also covers an end that falls exactly on a block
        // boundary.
        file->setFramePosition(0);
        const auto readRight = readAll(*file, 1000, 1);
        ASSERT_EQ(readRight.size(), right.size());
        for (size_t i = 0; i < right.size(); ++i)
            ASSERT_NEAR(readRight[i], right[i], c.tolerance + 1e-7) << i;
    }
}

TEST(AVAudioFileTest, UnreadableFilesGiveClearErrors) {
    testing::TemporaryDirectory dir;
    dir.write("empty.wav", "");
    dir.write("text.wav", "this is not audio at all, just some words in a file");
    // A header cut off in the middle of the "fmt " chunk.
    const std::string whole = testing::WavBuilder{}.build(std::string(200, '\0'));
    // After a 12-byte RIFF header and an 8-byte chunk header, 30 bytes leave 10 bytes of the
    // format chunk's body.
    dir.write("cut.wav", whole.substr(0, 30));
    for (const char* name : {"missing.wav", "empty.wav", "text.wav", "cut.wav"}) {
        SCOPED_TRACE(name);
        try {
            AVAudioFile::forReading(dir / name);
            ADD_FAILURE() << "opened";
        } catch (const AVError& error) {
            EXPECT_EQ(error.code(), AVError::Code::fileOpenFailed);
            // The message has to name the file, so that a user who opened several can tell which
            // one failed.
            EXPECT_NE(std::string(error.what()).find(name), std::string::npos) << error.what();
        }
    }
    // A WAV header that declares no channels.
    testing::WavBuilder noChannels;
    noChannels.channels = 0;
    dir.write("nochannels.wav", noChannels.build(std::string(64, '\0')));
    // Here any AVError will do; the code is not checked, unlike in the loop above.
    EXPECT_THROW(AVAudioFile::forReading(dir / "nochannels.wav"), AVError);
}

// A file declaring a few hertz once made reading resample it 16,000-fold; such rates are refused at
// open, the edges of the range still read.
TEST(AVAudioFileTest, SampleRatesOutsideTheUsableRangeAreRefused) {
    testing::TemporaryDirectory dir;
    // The pairs 999/1000 and 768000/768001 sit on either side of kMinFileSampleRate and
    // kMaxFileSampleRate, showing that both limits are themselves allowed.
    const struct {
        int rate;
        bool readable;
    } cases[] = {{1, false}, {16, false}, {999, false}, {1000, true}, {768000, true}, {768001, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        const auto file = dir / ("rate" + std::to_string(c.rate) + ".wav");
        testing::writeWav16(file, std::vector<float>(64, 0.25f), c.rate);
        if (c.readable) {
            EXPECT_EQ(AVAudioFile::forReading(file)->fileFormat().sampleRate(), c.rate);
        } else {
            try {
                AVAudioFile::forReading(file);
                ADD_FAILURE() << "opened";
            } catch (const AVError& error) {
                EXPECT_EQ(error.code(), AVError::Code::invalidFormat);
                // The code alone could stem from another format problem; the text proves that the
                // rate was the cause.
                EXPECT_NE(std::string(error.what()).find("sample rate of " + std::to_string(c.rate) + " Hz"),
                          std::string::npos)
                    << error.what();
            }
        }
    }
}

// A small file whose header claims weeks of audio is refused before any decoding: the claim alone
// would have the converter reserve and resample for ever.
TEST(AVAudioFileTest, WhatAFileMayExpandToIsCappedBeforeDecoding) {
    testing::TemporaryDirectory dir;
    testing::writeAudioFile(dir / "short.flac", testing::makeTone(300, 16000, 0.5, 0.5f), 16000, 1,
                            FileType::flac, SampleFormat::int16);
    std::ifstream in(dir / "short.flac", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The stream header's total sample count: the low 36 bits of the 8 bytes at offset 18.
    ASSERT_EQ(bytes.substr(0, 4), "fLaC");
    // Only the low four bits of byte 21 belong to the count. The OR keeps the upper four, which
    // are part of the sample depth. With the four full bytes after it, that makes 36 one bits.
    bytes[21] = static_cast<char>(bytes[21] | 0x0F);
    for (int i = 22; i < 26; ++i) bytes[static_cast<std::size_t>(i)] = static_cast<char>(0xFF);
    dir.write("weeks.flac", bytes);

    auto honest = AVAudioFile::forReading(dir / "short.flac");
    // The file holds 0.5 s at 16000 Hz, so 8000 frames stay 8000 at the same rate and become 24000
    // at three times the rate.
    EXPECT_EQ(honest->convertedLength(16000), 8000);
    EXPECT_EQ(honest->convertedLength(48000), 24000);
    auto file = AVAudioFile::forReading(dir / "weeks.flac");
    // Opening succeeds and reports the claim unchanged; the refusal comes from convertedLength().
    // At 16000 Hz the cap is 86400 × 16000 = 1,382,400,000 frames, and 2^36 - 1 is about fifty
    // times that.
    EXPECT_EQ(file->length(), (std::int64_t{1} << 36) - 1);
    try {
        file->convertedLength(16000);
        ADD_FAILURE() << "accepted";
    } catch (const AVError& error) {
        EXPECT_EQ(error.code(), AVError::Code::invalidFormat);
        EXPECT_STREQ(error.what(),
                     "The audio file \"weeks.flac\" is too long to convert: it states 68719476735 "
                     "frames at 16000 Hz, more than 24 hours");
    }
}

// A header may state any channel count and rate: a few kilobytes declaring 256 channels at 192 kHz
// have the reader make its buffer of about a second at them (nearly 200 MB), of which the file
// fills four frames. Only what is written may take memory, or such files run the machine out of it.
TEST(AVAudioFileTest, AWideFastHeaderTakesMemoryOnlyForTheFramesItHolds) {
    testing::TemporaryDirectory dir;
    testing::WavBuilder wav;
    // Code 3 with 32 bits is IEEE float in a WAV file, so the bytes of the float vector can be
    // stored as they are.
    wav.formatCode = 3;
    wav.channels = 256;
    wav.sampleRate = 192000;
    wav.bitsPerSample = 32;
    std::vector<float> frames(4 * 256);
    // Every frame holds c / 512 in channel c. Such values are exact in binary, which lets the
    // checks below compare with EXPECT_EQ.
    for (std::size_t i = 0; i < frames.size(); ++i) frames[i] = static_cast<float>(i % 256) / 512.0f;
    dir.write("wide.wav", wav.build(std::string(reinterpret_cast<const char*>(frames.data()),
                                                frames.size() * sizeof(float))));
    auto file = AVAudioFile::forReading(dir / "wide.wav");
    ASSERT_EQ(file->processingFormat().channelCount(), 256u);
    ASSERT_EQ(file->length(), 4);

    // Measured before the buffer exists, so that the allocation and the read both count.
    const std::uint64_t before = foundation::ProcessInfo::anonymousMemory();
    auto buffer = AVAudioPCMBuffer::make(file->processingFormat(), 192000);
    ASSERT_TRUE(buffer);
    // 192000 frames × 4 bytes × 256 channels = 196,608,000 bytes.
    const std::size_t bytes = buffer->bytesPerBlock() * buffer->blockCount();
    file->read(*buffer);
    const std::uint64_t after = foundation::ProcessInfo::anonymousMemory();
    ASSERT_EQ(buffer->frameLength(), 4u);
    for (std::uint32_t c : {0u, 1u, 255u}) {
        EXPECT_EQ(buffer->floatChannelData()[c][3], static_cast<float>(c) / 512.0f) << c;
        EXPECT_EQ(buffer->floatChannelData()[c][191999], 0.0f) << c;  // still zero where nothing was read
    }
    // The limit is a quarter of the buffer, about 49 MB, which leaves room for unrelated
    // allocations. The condition gives 0 when memory shrank, as the unsigned difference would
    // otherwise wrap to a huge number.
    EXPECT_LT(after > before ? after - before : 0, bytes / 4)
        << "a buffer of " << bytes << " bytes took " << (after - before) << " bytes of memory";
}

TEST(AVAudioFileTest, AFileThatEndsBeforeItsStatedLengthFailsPartWay) {
    testing::TemporaryDirectory dir;
    const auto tone = testing::makeTone(300, 16000, 4.0, 0.5f);
    testing::writeAudioFile(dir / "full.flac", tone, 16000, 1, FileType::flac, SampleFormat::int16);
    std::ifstream in(dir / "full.flac", std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The header is at the front and survives the cut, so the file still opens and states its full
    // length.
    dir.write("cut.flac", bytes.substr(0, bytes.size() / 3));

    auto file = AVAudioFile::forReading(dir / "cut.flac");
    EXPECT_EQ(file->length(), 64000);  // the stream header still claims four seconds
    auto buffer = AVAudioPCMBuffer::make(file->processingFormat(), 4096);
    std::int64_t read = 0;
    try {
        while (true) {
            // Blocks before the cut arrive normally. The read that finds nothing more must throw
            // instead of giving 0 frames, or a damaged file would pass for a complete one; leaving
            // by the break therefore counts as a failure.
            file->read(*buffer);
            if (buffer->frameLength() == 0) break;
            read += buffer->frameLength();
        }
        ADD_FAILURE() << "read to the end";
    } catch (const AVError& error) {
        EXPECT_EQ(error.code(), AVError::Code::readFailed);
    }
    // Some audio must come through before the error, but not all 64000 frames.
    EXPECT_GT(read, 0);
    EXPECT_LT(read, 64000);
}

TEST(AVAudioFileTest, BuffersOfAnotherFormatAreRefused) {
    testing::TemporaryDirectory dir;
    testing::writeWav16(dir / "a.wav", testing::makeTone(100, 16000, 0.1), 16000);
    auto file = AVAudioFile::forReading(dir / "a.wav");
    // This buffer is made for 8000 Hz and the file runs at 16000 Hz; a read must not fill it with
    // audio labelled with the wrong rate.
    auto wrong = AVAudioPCMBuffer::make(*AVAudioFormat::standard(8000, 1), 100);
    EXPECT_THROW(file->read(*wrong), AVError);
    // A rate of 16000.5 is not a whole number of hertz, and forWriting() has to refuse it.
    EXPECT_THROW(
        AVAudioFile::forWriting(dir / "b.ogg", FileType::oggVorbis, SampleFormat::compressed, 16000.5, 1),
        AVError);
}

}  // namespace
}  // namespace platform::avfoundation
