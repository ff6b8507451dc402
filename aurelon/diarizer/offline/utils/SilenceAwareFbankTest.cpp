#include "aurelon/diarizer/offline/utils/SilenceAwareFbank.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace aurelon {
namespace {

// The frames a literal window-by-window scan finds silent.
std::vector<bool> scanned(const std::vector<float>& audio, std::int64_t frameCount) {
    std::vector<bool> silent;
    for (std::int64_t k = 0; k < frameCount; ++k) {
        bool any = false;
        for (std::int64_t i = 160 * k; i < 160 * k + 400 && i < static_cast<std::int64_t>(audio.size()); ++i)
            any = any || audio[static_cast<std::size_t>(i)] != 0.0f;
        silent.push_back(!any);
    }
    return silent;
}

TEST(SilenceAwareFbankTest, FramesCoveringAnyAudioAreNotSilent) {
    // A window whose first 48,000 samples carry (very quiet) audio, then zeros.
    std::vector<float> audio(160000, 0.0f);
    for (std::size_t i = 0; i < 48000; ++i) audio[i] = (i % 2 == 0 ? 1e-30f : -2e-30f);
    const auto silent = SilenceAwareFbank::silentFrames(audio, 998);
    ASSERT_EQ(silent.size(), 998u);
    for (std::size_t k = 0; k < 998; ++k) EXPECT_EQ(silent[k], k >= 300) << k;  // frame 299 starts at 47,840
    EXPECT_EQ(silent, scanned(audio, 998));
}

TEST(SilenceAwareFbankTest, OnlyExactZerosAreSilence) {
    EXPECT_EQ(SilenceAwareFbank::silentFrames(std::vector<float>(1000, 0.0f), 5), std::vector<bool>(5, true));
    EXPECT_TRUE(SilenceAwareFbank::silentFrames(std::vector<float>(10, 1.0f), 0).empty());
    EXPECT_TRUE(SilenceAwareFbank::silentFrames(std::vector<float>(10, 1.0f), -2).empty());

    // Audio shorter than one frame: frame 0 sees what there is, later frames start past the end.
    EXPECT_EQ(SilenceAwareFbank::silentFrames(std::vector<float>{0, 0, 0.5f}, 3),
              (std::vector<bool>{false, true, true}));
    EXPECT_EQ(SilenceAwareFbank::silentFrames(std::vector<float>{}, 2), (std::vector<bool>{true, true}));

    // Isolated non-zero samples (a NaN among them, -0.0 as silence) light up exactly the frames that
    // cover them; compared with a literal scan.
    std::vector<float> audio(5000, 0.0f);
    audio[0] = -0.0f;
    audio[159] = 0.25f;
    audio[1200] = std::nanf("");
    audio[1999] = -1.0f;
    audio[4999] = 3.0f;
    for (const std::int64_t frames : {1, 29, 31, 40}) {
        SCOPED_TRACE(frames);
        EXPECT_EQ(SilenceAwareFbank::silentFrames(audio, frames), scanned(audio, frames));
    }
    const auto silent = SilenceAwareFbank::silentFrames(audio, 31);
    EXPECT_FALSE(silent[0]);   // sample 159
    EXPECT_TRUE(silent[1]);    // 160 ... 559
    EXPECT_FALSE(silent[6]);   // 960 ... 1359 holds the NaN
    EXPECT_FALSE(silent[30]);  // 4800 ... 4999 holds the last sample
}

}  // namespace
}  // namespace aurelon
