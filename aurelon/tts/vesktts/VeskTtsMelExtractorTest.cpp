#include "aurelon/tts/vesktts/VeskTtsMelExtractor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "platform/accelerate/Blas.h"

namespace aurelon {
namespace {

constexpr float kSilence = -16.118095f;
constexpr int kBands = 100;

TEST(VeskTtsMelExtractorTest, FrameCountsFollowTheCentredHop) {
    VeskTtsMelExtractor extractor;
    for (const auto& [samples, frames] :
         std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 0}, {127, 0}, {128, 1}, {200, 1}, {24000, 94}, {120000, 469}}) {
        EXPECT_EQ(VeskTtsMelExtractor::frameCount(samples), frames) << samples;
        if (samples > 24000) continue;
        const auto mel = extractor.extract(std::vector<float>(static_cast<std::size_t>(samples), 0.25f));
        EXPECT_EQ(mel.size(), static_cast<std::size_t>(frames * kBands)) << samples;
        EXPECT_TRUE(std::all_of(mel.begin(), mel.end(), [](float v) { return std::isfinite(v); })) << samples;
    }
}

TEST(VeskTtsMelExtractorTest, AnImpulseAtTheStartReachesOnlyTheFirstTwoFrames) {
    VeskTtsMelExtractor extractor;
    const auto silent = extractor.extract(std::vector<float>(24000, 0.0f));
    EXPECT_TRUE(std::all_of(silent.begin(), silent.end(), [](float v) { return v == kSilence; }));

    std::vector<float> audio(24000, 0.0f);
    audio[0] = 1.0f;
    const auto mel = extractor.extract(audio);
    ASSERT_EQ(mel.size(), 94u * kBands);
    for (std::size_t frame = 0; frame < 94; ++frame) {
        const auto first = mel.begin() + static_cast<std::ptrdiff_t>(frame * kBands);
        const bool silentFrame = std::all_of(first, first + kBands, [](float v) { return v == kSilence; });
        EXPECT_EQ(silentFrame, frame >= 2) << frame;
    }
}

TEST(VeskTtsMelExtractorTest, ATonePeaksInItsBandAndMagnitudesAreNotSquared) {
    VeskTtsMelExtractor extractor;
    const auto tone = [](float amplitude) {
        std::vector<float> audio(24000);
        for (std::size_t i = 0; i < audio.size(); ++i)
            audio[i] = amplitude * std::sin(2.0f * 3.14159265f * 1000.0f * static_cast<float>(i) / 24000.0f);
        return audio;
    };
    const auto quiet = extractor.extract(tone(0.1f));
    const auto loud = extractor.extract(tone(0.2f));
    const std::size_t middle = 40 * kBands;
    const auto peak = std::max_element(quiet.begin() + middle, quiet.begin() + middle + kBands) -
                      (quiet.begin() + middle);
    // 1 kHz is 1,000 mel of 3,266: next to edge 31 of the 102, the top of band 30.
    EXPECT_EQ(peak, 30);
    EXPECT_NEAR(loud[middle + peak] - quiet[middle + peak], std::log(2.0f), 1e-3);
}

TEST(VeskTtsMelExtractorTest, FramesSplitOverThreadsAreThoseOfOneThread) {
    // Five seconds of a chirp with a little seeded noise: every frame and band differs.
    std::vector<float> audio(120000);
    std::uint64_t state = 3;
    for (std::size_t i = 0; i < audio.size(); ++i) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        const float t = static_cast<float>(i) / 24000.0f;
        audio[i] = 0.3f * std::sin(6.2831853f * (200.0f + 400.0f * t) * t) +
                   0.01f * static_cast<float>(static_cast<std::int64_t>(state >> 40) - (1 << 23)) / (1 << 23);
    }
    VeskTtsMelExtractor extractor;
    const auto split = extractor.extract(audio);
    const int threads = platform::accelerate::blasThreadCount();
    platform::accelerate::setBlasThreadCount(1);
    const auto whole = extractor.extract(audio);
    platform::accelerate::setBlasThreadCount(threads);
    ASSERT_EQ(split.size(), 469u * kBands);
    EXPECT_EQ(split, whole);
}

}  // namespace
}  // namespace aurelon
