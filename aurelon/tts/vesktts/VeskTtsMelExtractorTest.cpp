/*
 * Checks the extractor's output sizes, its values against a plain frame-by-frame computation, its
 * response to an impulse and a tone, and its independence of the thread count. Inputs come from
 * formulas and fixed seeds, so each run sees the same samples.
 */
#include "aurelon/tts/vesktts/VeskTtsMelExtractor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "aurelon/tts/styletts2/StyleTTS2MelExtractor.h"
#include "platform/accelerate/Blas.h"
#include "platform/accelerate/RealFFT.h"

namespace aurelon {
namespace {

// Compared with == below, so it has to round to the very float the extractor yields for a floored
// band.
constexpr float kSilence = -16.118095f;
constexpr int kBands = 100;

// The lengths sit on both sides of the rounding step: 127 + 128 = 255 gives no frame, 128 + 128 =
// 256 gives one.
TEST(VeskTtsMelExtractorTest, FrameCountsFollowTheCentredHop) {
    VeskTtsMelExtractor extractor;
    for (const auto& [samples, frames] :
         std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 0}, {127, 0}, {128, 1}, {200, 1}, {24000, 94}, {120000, 469}}) {
        EXPECT_EQ(VeskTtsMelExtractor::frameCount(samples), frames) << samples;
        // The longest length checks the count alone; the others are also extracted.
        if (samples > 24000) continue;
        const auto mel = extractor.extract(std::vector<float>(static_cast<std::size_t>(samples), 0.25f));
        EXPECT_EQ(mel.size(), static_cast<std::size_t>(frames * kBands)) << samples;
        EXPECT_TRUE(std::all_of(mel.begin(), mel.end(), [](float v) { return std::isfinite(v); })) << samples;
    }
}

// Every frame, those that reach past either end included, against the definition computed one frame
// at a time from the whole reflect-padded prompt: prompts shorter than the padding (their reflection
// clamped at the far end), a group of frames and a part group, and a prompt of a few seconds.
TEST(VeskTtsMelExtractorTest, EveryFrameFollowsTheReflectPaddedDefinition) {
    const auto& window = VeskTtsMelExtractor::hannWindow();
    const auto& bank = VeskTtsMelExtractor::melFilterbankFlat();
    const auto fft = platform::accelerate::RealFFT::make(1024);
    VeskTtsMelExtractor extractor;
    std::uint64_t state = 11;
    // These lengths give 1, 3, 8, 9 and 234 frames.
    for (const std::size_t n : {130u, 700u, 2048u, 2300u, 60013u}) {
        SCOPED_TRACE(n);
        std::vector<float> audio(n);
        for (float& v : audio) {
            state = state * 6364136223846793005ULL + 1442695040888963407ULL;
            // The top 24 bits of the state, centred and scaled, give noise from −0.5 up to but not
            // including 0.5. A 24-bit integer fits a float exactly, so nothing is rounded.
            v = static_cast<float>(static_cast<std::int64_t>(state >> 40) - (1 << 23)) / (1 << 24);
        }
        const auto mel = extractor.extract(audio);
        const auto frames =
            static_cast<std::size_t>(VeskTtsMelExtractor::frameCount(static_cast<std::int64_t>(n)));
        ASSERT_EQ(mel.size(), frames * kBands);
        const auto padded = StyleTTS2MelExtractor::reflectPad(audio, 512);
        std::vector<float> frame(1024), re(513), im(513);
        std::vector<double> magnitude(513);
        float worst = 0.0f;
        for (std::size_t j = 0; j < frames; ++j) {
            for (std::size_t i = 0; i < 1024; ++i) frame[i] = padded[j * 256 + i] * window[i];
            fft->forward(frame.data(), re.data(), im.data());
            // The reference works in double and adds up all 513 bins, so a band range cut too
            // short in the extractor's tables would show up as a difference.
            for (std::size_t k = 0; k < 513; ++k)
                magnitude[k] = std::sqrt(double(re[k]) * re[k] + double(im[k]) * im[k]);
            for (std::size_t b = 0; b < kBands; ++b) {
                double sum = 0;
                for (std::size_t k = 0; k < 513; ++k) sum += bank[b * 513 + k] * magnitude[k];
                const float expected = std::log(std::max(static_cast<float>(sum), 1e-7f));
                worst = std::max(worst, std::abs(mel[j * kBands + b] - expected));
            }
        }
        // The values are natural logarithms, so a difference of 0.001 is about 0.1 percent in
        // magnitude.
        EXPECT_LT(worst, 1e-3f);
    }
}

// Frame f is centred on sample 256 × f. Frames 0 and 1 hold sample 0 inside their windows, but
// frame 2 starts exactly on it, where the Hann window is 0, so the impulse vanishes there. The
// reflection doesn't bring it back, since it starts from sample 1.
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
        // Equality checks both directions: the first two frames must differ from silence and the
        // other 92 must match it in every band.
        EXPECT_EQ(silentFrame, frame >= 2) << frame;
    }
}

// Doubling the amplitude must add ln 2 ≈ 0.693 to the peak band; squared magnitudes would add ln 4
// ≈ 1.386.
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
    // Frame 40 is centred on sample 10,240, far from both ends, so no reflected samples disturb
    // the tone.
    const std::size_t middle = 40 * kBands;
    const auto peak =
        std::max_element(quiet.begin() + middle, quiet.begin() + middle + kBands) - (quiet.begin() + middle);
    // 1 kHz is 1,000 mel of 3,266: next to edge 31 of the 102, the top of band 30.
    EXPECT_EQ(peak, 30);
    EXPECT_NEAR(loud[middle + peak] - quiet[middle + peak], std::log(2.0f), 1e-3);
}

// Runs the same audio with the thread count as found and then with one thread, and asks for
// identical floats, not merely close ones.
TEST(VeskTtsMelExtractorTest, FramesSplitOverThreadsAreThoseOfOneThread) {
    // Five seconds of a chirp with a little seeded noise: every frame and band differs.
    std::vector<float> audio(120000);
    std::uint64_t state = 3;
    for (std::size_t i = 0; i < audio.size(); ++i) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        const float t = static_cast<float>(i) / 24000.0f;
        // The phase grows with 200t + 400t², so the pitch climbs as 200 + 800t, from 200 Hz to
        // 4,200 Hz over the five seconds.
        audio[i] = 0.3f * std::sin(6.2831853f * (200.0f + 400.0f * t) * t) +
                   0.01f * static_cast<float>(static_cast<std::int64_t>(state >> 40) - (1 << 23)) / (1 << 23);
    }
    VeskTtsMelExtractor extractor;
    const auto split = extractor.extract(audio);
    const int threads = platform::accelerate::blasThreadCount();
    platform::accelerate::setBlasThreadCount(1);
    const auto whole = extractor.extract(audio);
    // Restored before the assertions, because a failing ASSERT returns at once and would leave
    // later tests on one thread.
    platform::accelerate::setBlasThreadCount(threads);
    ASSERT_EQ(split.size(), 469u * kBands);
    EXPECT_EQ(split, whole);
}

}  // namespace
}  // namespace aurelon
