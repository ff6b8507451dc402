/*
 * Checks when chunks are released, how the last ones are shortened, and that streaming cuts the
 * same chunks as a whole recording. The streaming tests feed repeatable synthetic audio and
 * collect chunks through drain(). The loader test uses numbered frames instead, so that a copied
 * value tells which frame it came from. Frame counts follow from a hop of 160 samples and a half
 * window of 256.
 */
#include "aurelon/diarizer/nemotron3/Nemotron3FeatureChunking.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "aurelon/shared/AudioMelSpectrogram.h"

namespace aurelon {
namespace {

// Two tones plus a scrambled term from i * i, so that neighbouring frames differ, yet the samples
// are the same in every run.
std::vector<float> noiseLikeAudio(std::size_t samples) {
    std::vector<float> audio(samples);
    for (std::size_t i = 0; i < samples; ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        audio[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440 * t) +
                                      0.2 * std::sin(2 * std::numbers::pi * 1700 * t + 0.3) +
                                      0.05 * std::sin(static_cast<double>(i * i % 9973)));
    }
    return audio;
}

// One append may complete several chunks, so a single call would leave some behind.
std::vector<Nemotron3Chunk> drain(Nemotron3StreamingFrontend& frontend, bool final) {
    std::vector<Nemotron3Chunk> chunks;
    while (auto chunk = frontend.nextChunk(final)) chunks.push_back(std::move(*chunk));
    return chunks;
}

// 128 is the number of mel features per frame, so the check starts at the first value of `frame`.
bool zeroFrom(const Nemotron3Chunk& chunk, std::int64_t frame) {
    return std::all_of(chunk.features.begin() + frame * 128, chunk.features.end(),
                       [](float v) { return v == 0.0f; });
}

TEST(Nemotron3FeatureChunkingTest, StreamingChunksWaitForTheirFullRightContext) {
    const auto& low = Nemotron3Config::low();  // core 72 mel frames, right 32, no left context
    const auto audio = noiseLikeAudio(40'000);
    Nemotron3StreamingFrontend frontend(low);
    // One sample short of the 104th frame: (16,735 - 256) / 160 + 1 = 103, while the first chunk
    // needs 72 + 32 = 104.
    frontend.appendAudio(std::span(audio).first(16'735));
    EXPECT_FALSE(frontend.nextChunk(false).has_value());
    EXPECT_EQ(frontend.melFramesComputed(), 103);
    frontend.appendAudio(std::span(audio).subspan(16'735, 1));
    const auto chunk = frontend.nextChunk(false);
    ASSERT_TRUE(chunk.has_value());
    EXPECT_EQ(chunk->length, 104);
    EXPECT_EQ(chunk->leftOffset, 0);
    EXPECT_EQ(chunk->rightOffset, 32);
    EXPECT_EQ(chunk->features.size(), static_cast<std::size_t>(low.chunkMelFrames() * 128));
    EXPECT_TRUE(zeroFrom(*chunk, 104));
    // The last counted frame holds data, so the zeros start exactly at `length`.
    EXPECT_FALSE(zeroFrom(*chunk, 103));
    // The second chunk would need 72 + 104 = 176 frames.
    EXPECT_FALSE(frontend.nextChunk(false).has_value());
}

TEST(Nemotron3FeatureChunkingTest, AFinalCallReleasesTheShortenedRest) {
    const auto& low = Nemotron3Config::low();
    const auto audio = noiseLikeAudio(16'000);
    Nemotron3StreamingFrontend frontend(low);
    frontend.appendAudio(audio);
    const auto chunks = drain(frontend, true);
    // A final call pads the end, which gives 16,112 / 160 + 1 = 101 frames; without it there would
    // be 99.
    EXPECT_EQ(frontend.melFramesComputed(), 101);
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].length, 101);  // core 72 and the 29 frames left after it
    EXPECT_EQ(chunks[0].rightOffset, 29);
    EXPECT_EQ(chunks[1].length, 29);  // core 29, no context
    EXPECT_EQ(chunks[1].leftOffset, 0);
    EXPECT_EQ(chunks[1].rightOffset, 0);
    EXPECT_TRUE(zeroFrom(chunks[1], 29));

    // No audio gives no frames, so even a final call has nothing to release.
    Nemotron3StreamingFrontend empty(low);
    EXPECT_FALSE(empty.nextChunk(true).has_value());
}

// Both paths cut the same frames: one mel front end over the whole recording (centre padding, its own
// pre-emphasis), and the incremental one fed in uneven pieces.
TEST(Nemotron3FeatureChunkingTest, StreamingAndWholeRecordingGiveTheSameChunks) {
    // The low configuration has no left context, so this second one is what tests the older mel
    // frames kept for the next core.
    const Nemotron3Config withLeftContext(4, 2, 3, 10, 16, 5, "Test.mlmodelc", false);
    for (const auto& config : {Nemotron3Config::low(), withLeftContext}) {
        SCOPED_TRACE(config.chunkLeftContext);
        const auto audio = noiseLikeAudio(37'123);
        // Here the mel object applies the pre-emphasis of 0.97 itself; the streaming front end
        // does it in computeMel().
        AudioMelSpectrogram mel(16000, 128, 512, 160, 400, 0.97f, 1, 5.9604645e-08f,
                                AudioMelSpectrogram::LogFloorMode::additive, false, std::nullopt,
                                std::nullopt);
        const auto whole =
            mel.computeFlatTransposed(audio, 0.0f, AudioMelSpectrogram::PaddingMode::center, std::nullopt);
        Nemotron3FeatureLoader loader(config, whole.mel, whole.melLength, whole.melLength);
        std::vector<Nemotron3Chunk> expected;
        while (auto chunk = loader.next()) expected.push_back(std::move(*chunk));

        Nemotron3StreamingFrontend frontend(config);
        std::vector<Nemotron3Chunk> streamed;
        std::size_t at = 0, piece = 1;
        std::size_t mostBuffered = 0;
        while (at < audio.size()) {
            const std::size_t n = std::min(piece, audio.size() - at);
            frontend.appendAudio(std::span(audio).subspan(at, n));
            at += n;
            // Sizes run 1, 100, 397, 1,288, 1,250 and so on, up to 2,807 at most, so piece borders
            // fall at varying places within a frame.
            piece = piece * 3 % 2'711 + 97;
            for (auto& chunk : drain(frontend, false)) streamed.push_back(std::move(chunk));
            // Measured after draining, when little should remain. With 16,735 samples and 103
            // frames the buffer starts at 103 * 160 - 257 = 16,223 and holds 512.
            mostBuffered = std::max(mostBuffered, frontend.bufferedSamples());
        }
        for (auto& chunk : drain(frontend, true)) streamed.push_back(std::move(chunk));
        EXPECT_EQ(frontend.melFramesComputed(), whole.melLength);
        // Only the audio that the next frames need stays buffered.
        EXPECT_LT(mostBuffered, 3'200u);

        ASSERT_EQ(streamed.size(), expected.size());
        for (std::size_t c = 0; c < expected.size(); ++c) {
            SCOPED_TRACE(c);
            EXPECT_EQ(streamed[c].length, expected[c].length);
            EXPECT_EQ(streamed[c].leftOffset, expected[c].leftOffset);
            EXPECT_EQ(streamed[c].rightOffset, expected[c].rightOffset);
            ASSERT_EQ(streamed[c].features.size(), expected[c].features.size());
            float worst = 0;
            for (std::size_t i = 0; i < expected[c].features.size(); ++i)
                worst = std::max(worst, std::abs(streamed[c].features[i] - expected[c].features[i]));
            // The two paths filter and pad the audio separately, so they are compared within a
            // tolerance, not bit for bit.
            EXPECT_LT(worst, 1e-3f);
        }
        // Guards the test itself: with too few chunks or no context at all, the comparison would
        // prove little.
        EXPECT_GT(expected.size(), 2u);
        EXPECT_GT(expected[1].leftOffset + expected[0].rightOffset, 0);
    }
}

TEST(Nemotron3FeatureChunkingTest, TheLoaderCountsOnlyRealFeatures) {
    // 20 frames to walk of which 12 hold features: the length stops at the real ones.
    const Nemotron3Config config(1, 1, 1, 4, 16, 2, "Test.mlmodelc", false);  // core 8, contexts 8
    std::vector<float> frames(20 * 128);
    // Each value is its frame number plus 1, so 1.0 means frame 0 and a real frame cannot be
    // mistaken for zero padding.
    for (std::size_t i = 0; i < frames.size(); ++i) frames[i] = static_cast<float>(i / 128 + 1);
    Nemotron3FeatureLoader loader(config, frames, 20, 12);
    const auto first = loader.next();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->length, 12);  // 16 frames of window, 12 of them real
    EXPECT_EQ(first->features[0], 1.0f);
    const auto second = loader.next();
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->leftOffset, 8);
    EXPECT_EQ(second->rightOffset, 4);
    EXPECT_EQ(second->length, 12);         // 20 frames of window, 12 of them real
    EXPECT_EQ(second->features[0], 1.0f);  // starts with the left context, frame 0
    // The core is frames 16 to 19 and the window starts at 8; of it, only frames 8 to 11 are real.
    const auto third = loader.next();
    ASSERT_TRUE(third.has_value());
    EXPECT_EQ(third->length, 4);  // the left context alone is real
    // The walk ends at the 20 frames given, not at the 12 real ones.
    EXPECT_FALSE(loader.next().has_value());
}

}  // namespace
}  // namespace aurelon
