/*
 * Checks the continuation functions on small inputs whose results can be worked out by hand, plus
 * one randomised signal compared with a plain reference. Token tests share one tiny vocabulary
 * with a pause set and a boundary set, and signal tests build 48 kHz audio, where a window is 480
 * samples or 10 ms. Each test stands alone, but several alter one buffer step by step, so the
 * order of statements inside them matters.
 */
#include "aurelon/tts/vesktts/VeskTtsContinuation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace aurelon {
namespace {

namespace Continuation = VeskTtsContinuation;

// Comma and stop are in both sets, the space only in the boundaries and the letter in neither, so
// the tests can tell the two roles apart.
constexpr std::int32_t kLetter = 20, kComma = 2, kStop = 3, kSpace = 1;
const Continuation::TokenSet kPauses{kComma, kStop};
const Continuation::TokenSet kBoundaries{kComma, kStop, kSpace};

std::vector<std::size_t> sizes(const std::vector<std::vector<std::int32_t>>& chunks) {
    std::vector<std::size_t> out;
    for (const auto& chunk : chunks) out.push_back(chunk.size());
    return out;
}

// Bursts of 0.5 between silences at 48 kHz, each [start, end) in milliseconds.
std::vector<float> bursts(const std::vector<std::pair<int, int>>& spans, int totalMs) {
    // There are 48 samples per millisecond. Spans must end within totalMs, as std::fill does not
    // check the range.
    std::vector<float> samples(static_cast<std::size_t>(totalMs * 48), 0.0f);
    for (const auto& [start, end] : spans)
        std::fill(samples.begin() + start * 48, samples.begin() + end * 48, 0.5f);
    return samples;
}

TEST(VeskTtsContinuationTest, SpansAreBudgetedAndCutNearBalancedTargets) {
    // 300 / 50 is 6 frames per token and 468 / 6 = 78. In the next case 255 - 260 is negative and
    // is raised to 1.
    EXPECT_EQ(Continuation::maxSpanTokens(300, 50, 1.0), 78);
    EXPECT_EQ(Continuation::maxSpanTokens(300, 260, 1.0), 1);
    // Without prompt frames there is no pace, so only the token limits apply.
    EXPECT_EQ(Continuation::maxSpanTokens(0, 20, 1.0), 102);
    // Double speed allows 936 / 6 = 156 tokens, so the cap of 102 decides; in the next case the
    // 255 - 200 = 55 free slots do.
    EXPECT_EQ(Continuation::maxSpanTokens(300, 50, 2.0), 102);
    EXPECT_EQ(Continuation::maxSpanTokens(300, 200, 1.0), 55);

    std::vector<std::int32_t> tokens(250, kLetter);
    // Without boundaries the cuts fall at the clamped targets 63, 125 (63 + 62), 188.
    EXPECT_EQ(sizes(Continuation::chunks(tokens, 78, kBoundaries)), (std::vector<std::size_t>{63, 62, 63, 62}));
    // After index 40 (outside the search range 44 … 78) and equally near 63 after 59 and 65: the earlier.
    tokens[40] = kSpace;
    tokens[59] = kComma;
    tokens[65] = kSpace;
    const auto chunks = Continuation::chunks(tokens, 78, kBoundaries);
    ASSERT_EQ(chunks.size(), 4u);
    EXPECT_EQ(chunks[0].size(), 60u);
    std::vector<std::int32_t> joined;
    for (const auto& chunk : chunks) {
        EXPECT_GE(chunk.size(), 1u);
        EXPECT_LE(chunk.size(), 78u);
        joined.insert(joined.end(), chunk.begin(), chunk.end());
    }
    // Shows that no token is lost, repeated or moved, boundary tokens included.
    EXPECT_EQ(joined, tokens);
    // With the comma gone, the space at index 65 is the only boundary in reach, and the chunk ends
    // just after it.
    tokens[59] = kLetter;
    EXPECT_EQ(Continuation::chunks(tokens, 78, kBoundaries)[0].size(), 66u);

    EXPECT_TRUE(Continuation::chunks({}, 5, kBoundaries).empty());
    EXPECT_EQ(sizes(Continuation::chunks(std::vector<std::int32_t>(5, kLetter), 5, kBoundaries)),
              (std::vector<std::size_t>{5}));
    // With a limit of 1 the earliest and latest allowed cuts coincide, so the target has no
    // influence.
    EXPECT_EQ(sizes(Continuation::chunks(std::vector<std::int32_t>(3, kLetter), 1, kBoundaries)),
              (std::vector<std::size_t>{1, 1, 1}));
}

TEST(VeskTtsContinuationTest, PausesAreCountedFromTokensAndText) {
    const std::vector<std::int32_t> sentence{kLetter, kComma, kSpace, kLetter, kStop};
    // Only the comma counts, as the stop closes the span. In the next case everything is stripped.
    EXPECT_EQ(Continuation::expectedPauseCount(sentence, kPauses, kBoundaries), 1);
    EXPECT_EQ(Continuation::expectedPauseCount(std::vector<std::int32_t>{kStop, kSpace}, kPauses, kBoundaries), 0);
    EXPECT_TRUE(Continuation::endsWithPausePunctuation(std::vector<std::int32_t>{kLetter, kStop, kSpace}, kPauses,
                                                       kBoundaries));
    EXPECT_FALSE(Continuation::endsWithPausePunctuation(std::vector<std::int32_t>{kLetter, kSpace}, kPauses,
                                                        kBoundaries));
    // With nothing but spaces the backward search runs out of tokens and the answer is false.
    EXPECT_FALSE(Continuation::endsWithPausePunctuation(std::vector<std::int32_t>{kSpace}, kPauses, kBoundaries));

    struct Case {
        std::string text;
        std::vector<double> positions;
    };
    // The fifth text has 13 characters, with its marks at indices 0, 3, 5, 8, 10 and 12. Exact
    // comparison of the doubles works because each position is a single division.
    const Case cases[] = {
        {"abcd...xyz", {0.4}},
        {"abcd\u2026xyzwv", {0.4}},
        {"abcd.xyzwv", {}},
        {"ab..cdefgh", {}},
        {"(ab) \u00ABcd\u00BB \"e\"", {0.0, 3.0 / 13, 5.0 / 13, 8.0 / 13, 10.0 / 13, 12.0 / 13}},
        {"", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(Continuation::textPausePositions(c.text), c.positions) << c.text;

    const std::vector<std::int64_t> lengths{10, 10};
    // Of 20 tokens the positions select 5, 10 and 19; the first span covers 0 to 9, so 10 already
    // belongs to the second.
    EXPECT_EQ(Continuation::spanPauseAllowances(lengths, std::vector<double>{0.25, 0.5, 0.99}),
              (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(Continuation::spanPauseAllowances(std::vector<std::int64_t>{0, 0}, std::vector<double>{0.5}),
              (std::vector<std::int64_t>{0, 0}));
}

TEST(VeskTtsContinuationTest, SpeechRunsAndInnerPauses) {
    EXPECT_TRUE(Continuation::speechRuns(std::vector<float>(4800, 0.0f), 48000).runs.empty());
    // 40 ms is four windows, one short of the five a run needs.
    EXPECT_TRUE(Continuation::speechRuns(bursts({{100, 140}}, 300), 48000).runs.empty());
    const auto one = Continuation::speechRuns(bursts({{100, 200}}, 300), 48000);
    EXPECT_EQ(one.windowSize, 480);
    EXPECT_EQ(one.runs, (std::vector<Continuation::SpeechRuns::Run>{{10, 20}}));

    struct Case {
        int gapMs;
        std::int64_t pauses;
    };
    // The gaps are 7 and 8 windows long, on either side of the minimum of 8.
    for (const Case c : {Case{70, 0}, Case{80, 1}}) {
        const auto runs = Continuation::speechRuns(bursts({{100, 200}, {200 + c.gapMs, 300 + c.gapMs}}, 500), 48000);
        ASSERT_EQ(runs.runs.size(), 2u) << c.gapMs;
        EXPECT_EQ(Continuation::innerPauseCount(runs, 48000), c.pauses) << c.gapMs;
    }
    // A burst 40 dB down is still speech; 50 dB down is not.
    auto quiet = bursts({{100, 200}, {300, 400}}, 500);
    // A factor of 0.01 in amplitude is 1e-4 in power, above the threshold of about 3.16e-5. The
    // further 0.3 below brings it to 9e-6, under it.
    std::for_each(quiet.begin() + 300 * 48, quiet.begin() + 400 * 48, [](float& s) { s *= 0.01f; });
    EXPECT_EQ(Continuation::speechRuns(quiet, 48000).runs.size(), 2u);
    std::for_each(quiet.begin() + 300 * 48, quiet.begin() + 400 * 48, [](float& s) { s *= 0.3f; });
    EXPECT_EQ(Continuation::speechRuns(quiet, 48000).runs.size(), 1u);
}

TEST(VeskTtsContinuationTest, SpeechRunsAgreeWithOneSumPerWindowAtTheThreshold) {
    // Groups of five loud windows, one whose mean power sits within rounding of the −45 dB threshold
    // and a silent one: whether a run ends after five windows or six turns on the last bits of the
    // borderline window's sum, so a sum taken in another order would move some run ends. The runs as
    // one sum per window, taken in order, finds them:
    const auto plain = [](const std::vector<float>& samples, std::int64_t w) {
        float peak = 0.0f;
        for (const float s : samples) peak = std::max(peak, std::fabs(s));
        const float threshold = peak * peak * 3.1622778e-5f;
        const auto windows = static_cast<std::int64_t>(samples.size()) / w;
        std::vector<Continuation::SpeechRuns::Run> runs;
        std::int64_t start = -1;
        for (std::int64_t i = 0; i <= windows; ++i) {
            float sum = 0.0f;
            // The check of i inside the loop condition keeps the closing step at i == windows from
            // reading past the samples.
            for (std::int64_t k = 0; i < windows && k < w; ++k) sum += samples[i * w + k] * samples[i * w + k];
            const bool speech = i < windows && sum / static_cast<float>(w) > threshold;
            if (speech && start < 0) start = i;
            if (!speech && start >= 0) {
                if (i - start >= 5) runs.push_back({start, i});
                start = -1;
            }
        }
        return runs;
    };
    std::uint64_t state = 9;
    const auto uniform = [&] {
        // Unsigned overflow wraps, so the sequence is the same on every run. The top 24 bits used
        // below fit a float exactly and give values from 0 up to but not including 1.
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<float>(state >> 40) / static_cast<float>(1 << 24);
    };
    // Seven windows per group make 7, 21 and 2100 windows: fewer than one block of eight, two
    // blocks with five left over, and many blocks with four left over.
    for (const std::size_t groups : {1u, 3u, 300u}) {
        // The 100 extra samples are less than a window and must not produce one.
        std::vector<float> samples(groups * 7 * 480 + 100, 0.0f);
        for (std::size_t g = 0; g < groups; ++g) {
            float* group = samples.data() + g * 7 * 480;
            for (std::size_t i = 0; i < 5 * 480; ++i) group[i] = uniform() < 0.5f ? -0.5f : 0.5f;
            // The square of this level is about 3.1622778e-5, the threshold for the peak of 1.0
            // set below.
            const float level = 0.005623413f * (1.0f + 1e-6f * (uniform() - 0.5f));
            for (std::size_t i = 5 * 480; i < 6 * 480; ++i)
                group[i] = level * (1.0f + 1e-4f * (uniform() - 0.5f)) * (uniform() < 0.5f ? -1.0f : 1.0f);
        }
        samples[3] = 1.0f;  // the peak
        // The NaN splits the first group into stretches of at most three windows, so that group
        // yields no run and a single group expects an empty list.
        samples[480 * 2 + 5] = std::numeric_limits<float>::quiet_NaN();  // a window that never speaks
        const auto expected = plain(samples, 480);
        EXPECT_EQ(Continuation::speechRuns(samples, 48000).runs, expected) << groups;
        if (groups == 300) {
            // Both ends occur: the borderline windows fall on both sides of the threshold.
            const auto six = std::count_if(expected.begin(), expected.end(), [](const auto& r) { return r.end - r.start == 6; });
            // If the borderline windows all fell on one side, the comparison would no longer
            // depend on the order of summation.
            EXPECT_GT(six, 10);
            EXPECT_LT(six, static_cast<std::ptrdiff_t>(expected.size()) - 10);
        }
    }
}

TEST(VeskTtsContinuationTest, CrossFadesAndPromptFitting) {
    std::vector<float> output(1000, 1.0f);
    // The overlap is limited to the 1000 samples present, so the size is 1000 + 2000 - 1000.
    Continuation::appendWithCrossfade(std::vector<float>(2000, 0.0f), output, 1440);
    ASSERT_EQ(output.size(), 2000u);
    EXPECT_EQ(output[0], 1.0f);
    EXPECT_EQ(output[999], 0.0f);
    EXPECT_FLOAT_EQ(output[500], 1.0f - 500.0f / 999.0f);

    std::vector<float> single{1.0f};
    Continuation::appendWithCrossfade(std::vector<float>{0.0f, 0.5f}, single, 1440);
    // One sample of overlap averages 1 and 0; the rest of the slice follows unchanged.
    EXPECT_EQ(single, (std::vector<float>{0.5f, 0.5f}));
    std::vector<float> empty;
    Continuation::appendWithCrossfade(std::vector<float>{0.25f}, empty, 1440);
    EXPECT_EQ(empty, (std::vector<float>{0.25f}));
    Continuation::appendWithCrossfade({}, empty, 1440);
    EXPECT_EQ(empty, (std::vector<float>{0.25f}));
    std::vector<float> unfaded{1.0f};
    Continuation::appendWithCrossfade(std::vector<float>{0.0f}, unfaded, 0);
    EXPECT_EQ(unfaded, (std::vector<float>{1.0f, 0.0f}));

    std::vector<float> prompt(3000, 0.5f);
    Continuation::fitPromptLength(prompt, 10);
    EXPECT_EQ(prompt.size(), 2560u);
    // Shortening to 100 samples makes the next call pad, so index 99 is the last original sample
    // and index 100 the first zero.
    prompt.resize(100);
    Continuation::fitPromptLength(prompt, 10);
    ASSERT_EQ(prompt.size(), 2560u);
    EXPECT_EQ(prompt[99], 0.5f);
    EXPECT_EQ(prompt[100], 0.0f);
    Continuation::fitPromptLength(prompt, 0);
    EXPECT_TRUE(prompt.empty());
}

}  // namespace
}  // namespace aurelon
