/*
 * Builds WAV files with chosen properties changed and compares the parsed layout with offsets
 * worked out by hand. The first test covers complete files, fitting or not; the second cuts or
 * damages a good file. The sample rate asked for is 16000 throughout, which the builder's defaults
 * match.
 */
#include "aurelon/shared/PcmWavLayout.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/audio/WavBuilder.h"

namespace aurelon {
namespace {

// The span borrows the string's bytes, so the string has to outlive its use.
std::span<const std::uint8_t> bytesOf(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(PcmWavLayoutTest, FindsTheSamplesOfFittingFilesOnly) {
    const std::string body = testing::WavBuilder::pcm16(std::vector<std::int16_t>{1, -2, 3, -4, 5});
    struct Case {
        const char* name;
        testing::WavBuilder wav;
        std::optional<PcmWavLayout> expected;
    };
    std::vector<Case> cases;
    // 44 = 12 bytes of RIFF header + 24 of fmt chunk + 8 of data header; the body's 10 bytes are 5
    // samples.
    cases.push_back({"plain", {}, PcmWavLayout{44, 5}});
    {
        testing::WavBuilder w;
        w.chunksBeforeFmt = {{"LIST", std::string(5, 'x')}};  // odd size: one pad byte follows
        cases.push_back({"odd chunk before fmt", w, PcmWavLayout{44 + 8 + 6, 5}});
    }
    {
        testing::WavBuilder w;
        w.chunksBeforeData = {{"fact", std::string(4, '\0')}, {"junk", std::string(3, 'j')}};
        // Each chunk adds 12 bytes: 8 + 4 for the first, 8 + 3 + 1 pad byte for the second.
        cases.push_back({"chunks before data", w, PcmWavLayout{44 + 12 + 12, 5}});
    }
    {
        testing::WavBuilder w;
        w.formatCode = 0xFFFE;
        // The extensible fmt body has 40 bytes instead of 16, which moves the data by 24.
        cases.push_back({"extensible pcm", w, PcmWavLayout{68, 5}});
    }
    {
        testing::WavBuilder w;
        w.formatCode = 0xFFFE;
        w.subFormat = 3;
        cases.push_back({"extensible float sub-format", w, std::nullopt});
    }
    {
        testing::WavBuilder w;
        w.formatCode = 0xFFFE;
        w.fmtChunkSize = 18;  // too short to name a sub-format
        cases.push_back({"short extensible fmt", w, std::nullopt});
    }
    {
        testing::WavBuilder w;
        w.declaredDataSize = 1000;
        cases.push_back({"data larger than the file", w, PcmWavLayout{44, 5}});
    }
    {
        testing::WavBuilder w;
        w.dataBeforeFmt = true;
        cases.push_back({"data before fmt", w, std::nullopt});
    }
    // Each pair picks a field by index and gives it one value that breaks the fit on its own.
    for (auto [field, value] : std::vector<std::pair<int, int>>{{0, 2}, {1, 44100}, {2, 24}, {3, 3}}) {
        testing::WavBuilder w;
        if (field == 0) w.channels = static_cast<std::uint16_t>(value);
        if (field == 1) w.sampleRate = static_cast<std::uint32_t>(value);
        if (field == 2) w.bitsPerSample = static_cast<std::uint16_t>(value);
        if (field == 3) w.formatCode = static_cast<std::uint16_t>(value);
        cases.push_back({"format that does not fit", w, std::nullopt});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = c.wav.build(body);
        EXPECT_EQ(PcmWavLayout::parse(bytesOf(file), 16000), c.expected);
    }

    // An odd number of data bytes drops the last byte.
    const std::string odd = testing::WavBuilder{}.build(body + "z");
    EXPECT_EQ(PcmWavLayout::parse(bytesOf(odd), 16000), (PcmWavLayout{44, 5}));
    // A later "fmt " chunk replaces the verdict of an earlier one.
    testing::WavBuilder stereo;
    stereo.channels = 2;
    std::string refit = stereo.build(body);
    const std::string monoFmt = testing::WavBuilder{}.build("").substr(12, 24);
    // Goes right behind the stereo fmt chunk (12 + 24 = 36), so the data body moves from 44 to 68.
    refit.insert(36, monoFmt);
    EXPECT_EQ(PcmWavLayout::parse(bytesOf(refit), 16000), (PcmWavLayout{68, 5}));
}

TEST(PcmWavLayoutTest, ShortAndBrokenFilesAreNeverMapped) {
    const std::string good = testing::WavBuilder{}.build(std::string(10, '\0'));
    // The cuts stop within or at the edge of the RIFF header, the first chunk header, the fmt body
    // and the data header; 43 is one byte short of a complete header.
    for (size_t cut : {0, 11, 12, 19, 20, 30, 36, 43}) {
        SCOPED_TRACE(cut);
        EXPECT_FALSE(PcmWavLayout::parse(bytesOf(good.substr(0, cut)), 16000));
    }
    EXPECT_TRUE(PcmWavLayout::parse(bytesOf(good.substr(0, 44)), 16000));  // header only: zero samples
    std::string notRiff = good;
    notRiff[0] = 'X';
    EXPECT_FALSE(PcmWavLayout::parse(bytesOf(notRiff), 16000));
    std::string notWave = good;
    notWave[8] = 'X';
    EXPECT_FALSE(PcmWavLayout::parse(bytesOf(notWave), 16000));
    // A chunk whose size runs past the end.
    testing::WavBuilder w;
    w.chunksBeforeFmt = {{"LIST", "ab"}};
    std::string runaway = w.build(std::string(10, '\0'));
    // Bytes 16 to 19 hold the LIST chunk's size; setting the low two makes it 65535, far past the
    // end.
    runaway[16] = '\xFF';
    runaway[17] = '\xFF';
    EXPECT_FALSE(PcmWavLayout::parse(bytesOf(runaway), 16000));
}

}  // namespace
}  // namespace aurelon
