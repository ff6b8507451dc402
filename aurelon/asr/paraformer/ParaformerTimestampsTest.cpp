#include "aurelon/asr/paraformer/ParaformerTimestamps.h"

#include <cmath>

#include <gtest/gtest.h>

#include "platform/coreml/MLMultiArray.h"

namespace aurelon {
namespace {

using platform::coreml::MLMultiArray;
using platform::coreml::MLMultiArrayDataType;

const std::string kMark = "\xE2\x96\x81";
constexpr float kThird = 1.0f / 3.0f;

// Alphas of `frames` encoder frames, 1/3 at the given frames and 0 elsewhere: frame f then fires at
// the 20 ms step 3f + 2 (time 0.06 f + 0.04 s).
std::vector<float> thirdsAt(std::size_t frames, std::initializer_list<std::size_t> at) {
    std::vector<float> alphas(frames, 0.0f);
    for (const auto f : at) alphas[f] = kThird;
    return alphas;
}

// Audio of 10 ms frames, each frame a constant amplitude.
std::vector<float> framedAudio(const std::vector<float>& amplitudes) {
    std::vector<float> samples;
    for (const float a : amplitudes) samples.insert(samples.end(), 160, a);
    return samples;
}

struct Expected {
    double start;
    double end;
    std::string text;
};

void expectSegments(const std::vector<TimestampedSegment>& actual, const std::vector<Expected>& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    for (std::size_t k = 0; k < actual.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_NEAR(actual[k].startTime, expected[k].start, 1e-9);
        EXPECT_NEAR(actual[k].endTime, expected[k].end, 1e-9);
        EXPECT_EQ(actual[k].text, expected[k].text);
    }
}

TEST(ParaformerTimestampsTest, FireIndicesReachTheThresholdOncePerWeight) {
    struct Case {
        std::vector<float> alphas;
        float threshold;
        std::vector<int> indices;
    };
    const Case cases[] = {
        {{0.5f, 0.5f, 0.5f, 0.5f}, 1.0f, {1, 3}},
        {{0.3f, 0.3f, 0.3f, 0.3f}, 1.0f, {3}},
        // 0.99996 fires under the decoding's threshold (0.9999 as a float, 0.99989998) but not under 1.
        {{0.49998f, 0.49998f}, 0.9999f, {1}},
        {{0.49998f, 0.49998f}, 1.0f, {}},
        // A heavy weight fires once; what is left over fires at the next weight.
        {{2.5f, 0.0f, 0.0f}, 1.0f, {0, 1}},
        {{}, 1.0f, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.alphas));
        EXPECT_EQ(ParaformerTimestamps::cifWoHiddenFireIndices(c.alphas, c.threshold), c.indices);
    }
}

TEST(ParaformerTimestampsTest, TheEnvelopeIsTheRootMeanSquareOfWholeHops) {
    std::vector<float> mixed;
    for (int k = 0; k < 80; ++k) mixed.insert(mixed.end(), {3.0f, -4.0f});
    mixed.push_back(9.0f);  // a trailing sample: one hop no longer holds everything
    struct Case {
        const char* name;
        std::vector<float> audio;
        double sampleRate;
        std::vector<float> envelope;
    };
    const Case cases[] = {
        {"one hop holds everything", std::vector<float>(160, 0.5f), 16000, {}},
        {"one sample more", std::vector<float>(161, 0.5f), 16000, {0.5f}},
        {"a trailing part is ignored", std::vector<float>(400, 0.25f), 16000, {0.25f, 0.25f}},
        {"alternating 3 and -4", mixed, 16000, {std::sqrt(12.5f)}},
        {"a hop of at least one sample", {1, -2, 2}, 50, {1, 2, 2}},
        {"no samples", {}, 16000, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ParaformerTimestamps::energyEnvelope(c.audio, c.sampleRate, 0.01), c.envelope);
    }
}

TEST(ParaformerTimestampsTest, SmoothingAndPercentilesAsTheTimingUsesThem) {
    const std::vector<float> ramp{0, 3, 6, 9};
    EXPECT_EQ(ParaformerTimestamps::smooth(ramp, 3), (std::vector<float>{1.5f, 3, 6, 7.5f}));
    EXPECT_EQ(ParaformerTimestamps::smooth(std::vector<float>{0, 3, 6, 9, 12}, 4),
              (std::vector<float>{3, 4.5f, 6, 7.5f, 9}));
    EXPECT_EQ(ParaformerTimestamps::smooth(ramp, 1), ramp);
    EXPECT_EQ(ParaformerTimestamps::smooth(ramp, 4), ramp);  // a window as long as the values
    EXPECT_EQ(ParaformerTimestamps::smooth(std::vector<float>{}, 3), std::vector<float>{});

    struct Case {
        std::vector<float> values;
        float q;
        float value;
    };
    const Case cases[] = {
        {{}, 0.5f, 0.0f},         {{5, 1, 3}, 0.5f, 3},    {{5, 1, 3}, 0.1f, 1},
        {{5, 1, 3}, 1.0f, 5},     {{1, 2, 3, 4}, 0.5f, 2},  // no interpolation towards 2.5
        {{1, 2, 3, 4}, 0.99f, 3}, {{4, NAN, 1}, 0.5f, 4},   // not-a-number sorts last
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.values) + " q " + std::to_string(c.q));
        EXPECT_EQ(ParaformerTimestamps::percentile(c.values, c.q), c.value);
    }
}

TEST(ParaformerTimestampsTest, SilentAudioPlacesPiecesOneAfterAnother) {
    const auto silence = std::vector<float>(32000, 0.0f);  // 2 s
    // Frames 0, 5, 10 and 15 fire at 0.04, 0.34, 0.64 and 0.94 s: four boundaries for three pieces.
    const auto alphas = thirdsAt(20, {0, 5, 10, 15});
    // The last piece lasts twice the median gap, taken from 32-bit gaps of 0.3: 0.6000000238418579.
    const double last = 0.6 + 2.0 * static_cast<double>(0.3f);
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::vector<float> alphas;
        std::vector<float> audio;
        std::vector<Expected> segments;
    };
    const Case cases[] = {
        // Each piece lasts until the next fire time; the last twice the median gap (0.6).
        {"three pieces",
         {"a", "b", "c"},
         alphas,
         silence,
         {{0, 0.3, "a"}, {0.3, 0.6, "b"}, {0.6, last, "c"}}},
        {"pieces joined at @@, word marks dropped at the front",
         {"A@@", kMark + "B", "C"},
         alphas,
         silence,
         {{0, 0.6, "AB"}, {0.6, last, "C"}}},
        {"a last @@ piece",
         {"a", "b", "X@@"},
         alphas,
         silence,
         {{0, 0.3, "a"}, {0.3, 0.6, "b"}, {0.6, last, "X"}}},
        {"a lone word mark is dropped",
         {"a", kMark, kMark + "c"},
         alphas,
         silence,
         {{0, 0.3, "a"}, {0.6, last, "c"}}},
        // Below two segments the typical gap is 0.6 as a float, widened.
        {"one piece", {"a"}, thirdsAt(20, {0, 5}), silence, {{0, 0.6000000238418579, "a"}}},
        // The last segment never runs past the end of the audio.
        {"short audio",
         {"a", "b", "c"},
         alphas,
         std::vector<float>(8000, 0.0f),
         {{0, 0.3, "a"}, {0.3, 0.5, "b"}, {0.5, 0.5, "c"}}},
        // 160 samples make no envelope: the pieces follow the cursor within the 10 ms of audio.
        {"no envelope",
         {"a", "b", "c"},
         alphas,
         std::vector<float>(160, 0.5f),
         {{0, 0.01, "a"}, {0.01, 0.01, "b"}, {0.01, 0.01, "c"}}},
        // More boundaries than pieces need: the pieces from the fire times on.
        {"fewer pieces than fires", {"a"}, alphas, silence, {{0, 0.6000000238418579, "a"}}},
        {"no pieces", {}, alphas, silence, {}},
        // Alphas that never fire even when scaled to the pieces give no boundary pair.
        {"nothing fires", {"a"}, std::vector<float>(20, 0.0f), silence, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectSegments(ParaformerTimestamps::segments(c.pieces, c.alphas, c.audio), c.segments);
    }
}

TEST(ParaformerTimestampsTest, TheFireCountIsRescaledOnlyWhenItMissesThePieces) {
    const auto silence = std::vector<float>(16000, 0.0f);
    // Eight frames of 0.25 fire six times for two pieces: the weights are scaled to three fires, at the
    // 20 ms steps 8, 17 and 24 (0.16, 0.34, 0.48 s).
    expectSegments(ParaformerTimestamps::segments({"a", "b"}, std::vector<float>(8, 0.25f), silence),
                   {{0, 0.18, "a"}, {0.18, 0.58, "b"}});
    // Four boundaries for three pieces are kept as they are (scaled, frame 0 would not fire at all).
    expectSegments(ParaformerTimestamps::segments({"a", "b", "c"}, thirdsAt(20, {0, 5, 10, 15}), silence),
                   {{0, 0.3, "a"}, {0.3, 0.6, "b"}, {0.6, 0.96, "c"}});
}

TEST(ParaformerTimestampsTest, PiecesMoveOntoTheNearestStretchOfSound) {
    // A floor of 1/64 everywhere makes the threshold 2.5 / 64; frames of 1/16 stand out of it.
    constexpr float floor = 1.0f / 64, loud = 1.0f / 16;
    const auto withLoud = [&](std::initializer_list<std::pair<int, int>> stretches) {
        std::vector<float> amplitudes(100, floor);
        for (const auto& [first, count] : stretches)
            for (int f = first; f < first + count; ++f) amplitudes[static_cast<std::size_t>(f)] = loud;
        return framedAudio(amplitudes);
    };
    // One piece fired at 0.34 s (envelope frame 34).
    const auto alphas = thirdsAt(20, {5, 15});
    struct Case {
        const char* name;
        std::vector<float> audio;
        std::vector<Expected> segments;
    };
    const Case cases[] = {
        // Smoothed, two loud frames stay two frames above the threshold: too short to count.
        {"two loud frames are ignored", withLoud({{40, 2}}), {{0, 0.6000000238418579, "a"}}},
        {"three loud frames are enough", withLoud({{40, 3}}), {{0.40, 0.42, "a"}}},
        {"the nearer stretch wins", withLoud({{20, 3}, {35, 3}}), {{0.35, 0.37, "a"}}},
        // Frames 25-27 and 41-43 have their middles 8 frames before and after frame 34.
        {"the earlier of two equally near stretches", withLoud({{25, 3}, {41, 3}}), {{0.25, 0.27, "a"}}},
        {"a stretch to the end of the window", withLoud({{96, 4}}), {{0.96, 0.99, "a"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectSegments(ParaformerTimestamps::segments({"a"}, alphas, c.audio), c.segments);
    }
}

TEST(ParaformerTimestampsTest, PiecesComeFromTheBestIdsTheVocabularyHolds) {
    const std::unordered_map<int, std::string> vocabulary{
        {0, "<blank>"}, {1, "<s>"}, {2, "</s>"}, {3, "x"}, {4, ""}};
    // Best ids 2, 3, 4 (an empty piece), 9 (not in the vocabulary), 0, 3; the sixth position is not read.
    const std::vector<int> best{2, 3, 4, 9, 0, 3, 3};
    auto logits = MLMultiArray::create({1, 7, 10}, MLMultiArrayDataType::float32);
    for (std::size_t k = 0; k < best.size(); ++k)
        logits->setValue({0, static_cast<std::int64_t>(k), best[k]}, 1.0);
    EXPECT_EQ(ParaformerTimestamps::pieces(*logits, 6, vocabulary), (std::vector<std::string>{"x", "x"}));
    EXPECT_EQ(ParaformerTimestamps::pieces(*logits, 1, vocabulary), std::vector<std::string>{});
    EXPECT_EQ(ParaformerTimestamps::decodeWithTimestamps(*logits, 1, std::vector<float>(20, 0.5f),
                                                         std::vector<float>(16000), vocabulary),
              std::vector<TimestampedSegment>{});
}

}  // namespace
}  // namespace aurelon
