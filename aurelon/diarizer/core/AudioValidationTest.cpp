/*
 * Checks that audio buffers and speaker embeddings are accepted or refused exactly at their
 * limits, using GoogleTest. Audio results are compared as complete issue lists, so wording, order
 * and absence of extra issues all count. The level and norm limits are probed with neighbouring
 * float values, which makes these tests sensitive to how the sums are rounded.
 */
#include "aurelon/diarizer/core/AudioValidation.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace aurelon {
namespace {

// These four texts must match the messages of validateAudio character for character.
const char* const tooShort = "Audio too short (minimum 1 second)";
const char* const noData = "No audio data";
const char* const quiet = "Audio too quiet or silent";
const char* const nonFinite = "Audio contains NaN or Inf";

// At the default amplitude the level is about 0.5 / sqrt(2) = 0.35, far above the 0.01 floor, so a
// tone never adds the quiet issue.
std::vector<float> tone(std::size_t count, float amplitude = 0.5f) {
    std::vector<float> samples(count);
    for (std::size_t i = 0; i < count; ++i) samples[i] = amplitude * std::sin(0.05f * static_cast<float>(i));
    return samples;
}

// The level as the check defines it: squares summed in single precision from the first sample on.
float referenceRms(const std::vector<float>& samples) {
    float sum = 0;
    for (const float s : samples) sum += s * s;
    // Needs at least one sample: an empty vector would give 0 / 0, whereas the validator returns a
    // level of 0 for it.
    return std::sqrt(sum / static_cast<float>(samples.size()));
}

TEST(AudioValidationTest, IssuesInTheirOrder) {
    std::vector<float> withNan = tone(16'000);
    withNan[100] = std::nanf("");
    std::vector<float> withInf = tone(8'000);
    withInf[0] = -std::numeric_limits<float>::infinity();

    struct Case {
        const char* name;
        std::vector<float> samples;
        float duration;
        std::vector<std::string> issues;
    };
    // An empty buffer collects three issues, because its level counts as 0. One sample under
    // 16,000 is already too short. An infinite sample makes the level infinite, which is not
    // quiet, so only the finiteness check reports it.
    const Case cases[] = {
        {"empty", {}, 0.0f, {tooShort, noData, quiet}},
        {"15,999 loud", tone(15'999), 15'999.0f / 16'000.0f, {tooShort}},
        {"16,000 loud", tone(16'000), 1.0f, {}},
        {"32,000 zeros", std::vector<float>(32'000, 0.0f), 2.0f, {quiet}},
        {"short and quiet", std::vector<float>(100, 0.001f), 100.0f / 16'000.0f, {tooShort, quiet}},
        // A NaN level is not below the floor, so the buffer is not called quiet.
        {"NaN sample", withNan, 1.0f, {nonFinite}},
        {"short with -inf", withInf, 0.5f, {tooShort, nonFinite}},
    };
    const AudioValidation validation;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = validation.validateAudio(c.samples);
        EXPECT_EQ(result.issues, c.issues);
        EXPECT_EQ(result.durationSeconds, c.duration);
        EXPECT_EQ(result.isValid, c.issues.empty());
    }
}

TEST(AudioValidationTest, LevelExactlyAtTheFloorIsNotQuiet) {
    // One loud sample among 16,000 zeros; walk its value to where the level is exactly 0.01 in
    // single precision, then one step below it.
    std::vector<float> samples(16'000, 0.0f);
    // Starts next to the answer, since sqrt(1.6 / 16,000) = 0.01. The first loop walks down to the
    // floor or below, the second back up if it overshot.
    float peak = std::sqrt(1.6f);
    samples[0] = peak;
    while (referenceRms(samples) > 0.01f) samples[0] = peak = std::nextafter(peak, 0.0f);
    while (referenceRms(samples) < 0.01f) samples[0] = peak = std::nextafter(peak, 2.0f);
    // Stops the test if no float peak yields exactly 0.01, as the checks below would then prove
    // nothing.
    ASSERT_EQ(referenceRms(samples), 0.01f);

    const AudioValidation validation;
    EXPECT_TRUE(validation.validateAudio(samples).isValid);
    while (referenceRms(samples) == 0.01f) samples[0] = std::nextafter(samples[0], 0.0f);
    EXPECT_EQ(validation.validateAudio(samples).issues, std::vector<std::string>{quiet});
}

TEST(AudioValidationTest, EmbeddingNeedsFiniteValuesAndANormAboveATenth) {
    std::vector<float> atFloor(256, 0.0f);
    // The limit is strict, so this norm is refused and the next float above it passes.
    atFloor[17] = 0.1f;  // norm exactly 0.1
    std::vector<float> aboveFloor = atFloor;
    aboveFloor[17] = std::nextafter(0.1f, 1.0f);
    std::vector<float> spread(256, 0.1f);
    // The spread vector has norm sqrt(2.56) = 1.6. With an infinity the norm would still exceed
    // 0.1, so only the finiteness check refuses it.
    std::vector<float> withInf = spread;
    withInf[3] = std::numeric_limits<float>::infinity();
    std::vector<float> withNan = spread;
    withNan[255] = std::nanf("");

    struct Case {
        const char* name;
        std::vector<float> embedding;
        bool valid;
    };
    const Case cases[] = {
        {"empty", {}, false},
        {"256 zeros", std::vector<float>(256, 0.0f), false},
        {"norm exactly 0.1", atFloor, false},
        {"norm just above 0.1", aboveFloor, true},
        {"spread", spread, true},
        {"one infinity", withInf, false},
        {"one NaN", withNan, false},
    };
    const AudioValidation validation;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(validation.validateEmbedding(c.embedding), c.valid);
    }
}

}  // namespace
}  // namespace aurelon
