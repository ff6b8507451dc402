#include "aurelon/tts/chatterbox/pipeline/ChatterboxAlignmentAnalyzer.h"

#include <gtest/gtest.h>

namespace aurelon {
namespace {

constexpr std::int64_t kEos = 6562;
constexpr std::int64_t kTextStart = 34;
constexpr float kSuppressed = -32768.0f;
constexpr float kForced = 32768.0f;

// One analyzer over S text columns after 34 conditioning rows, stepped with rows whose attention sits
// on chosen text columns.
struct AnalyzerRun {
    explicit AnalyzerRun(std::int64_t columns)
        : analyzer(kTextStart, kTextStart + columns, kEos), columns(columns) {}

    // A row of the context (text and 5 speech positions) with `weight` on text column `col`.
    std::vector<float> row(std::int64_t col, float weight = 1.0f) const {
        std::vector<float> out(static_cast<std::size_t>(kTextStart + columns + 5), 0.01f);
        out[static_cast<std::size_t>(kTextStart + col)] = weight;
        return out;
    }

    // One step with these rows; returns the logits after it (all 0.5 before).
    std::vector<float> step(std::vector<std::vector<float>> rows, std::optional<std::int64_t> token = 42) {
        std::vector<float> logits(8194, 0.5f);
        analyzer.step(logits, rows, token);
        return logits;
    }
    std::vector<float> stepAt(std::int64_t col, std::optional<std::int64_t> token = std::nullopt) {
        return step({row(col)}, token);
    }
    // The first step: the two start-of-speech rows of the prefill.
    std::vector<float> prefill(std::int64_t col = 0) { return step({row(col), row(col)}, 6561); }

    ChatterboxAlignmentAnalyzer analyzer;
    std::int64_t columns;
};

bool forced(const std::vector<float>& logits) {
    for (std::size_t k = 0; k < logits.size(); ++k)
        if (logits[k] != (static_cast<std::int64_t>(k) == kEos ? kForced : kSuppressed)) return false;
    return true;
}

bool untouched(const std::vector<float>& logits) {
    for (const float value : logits)
        if (value != 0.5f) return false;
    return true;
}

bool suppressedOnly(const std::vector<float>& logits) {
    std::vector<float> expected(logits.size(), 0.5f);
    expected[kEos] = kSuppressed;
    return logits == expected;
}

TEST(ChatterboxAlignmentAnalyzerTest, TheFirstStepKeepsColumnZeroOnly) {
    AnalyzerRun run(10);
    EXPECT_TRUE(suppressedOnly(run.prefill(5)));
    EXPECT_EQ(run.analyzer.textPosition(), 0);
    EXPECT_EQ(run.analyzer.alignmentRowCount(), 2);
    for (std::int64_t r = 0; r < 2; ++r) {
        const auto stored = run.analyzer.alignmentRow(r);
        ASSERT_EQ(stored.size(), 10u);
        EXPECT_FLOAT_EQ(stored[0], 0.01f);
        for (std::size_t c = 1; c < 10; ++c) EXPECT_EQ(stored[c], 0.0f) << c;
    }
    EXPECT_EQ(run.analyzer.currFramePos(), 1);
    EXPECT_FALSE(run.analyzer.complete());
}

TEST(ChatterboxAlignmentAnalyzerTest, ShortTextsCompleteAtOnceAndAreNeverSuppressed) {
    for (const std::int64_t S : {1, 2, 3, 4, 5}) {
        SCOPED_TRACE(S);
        AnalyzerRun run(S);
        EXPECT_TRUE(untouched(run.prefill()));
        EXPECT_EQ(run.analyzer.complete(), S <= 3);
        if (S <= 3) {
            EXPECT_EQ(run.analyzer.completedAt(), 2);
        }
        // Attention held on an early column: no repetition test below 6 columns, and no suppression.
        for (int k = 0; k < 8; ++k) {
            const auto logits = run.stepAt(0, 100 + k);
            if (S <= 3) {
                // The early column is one of the last three: it is a long tail at a sum of 5.
                EXPECT_EQ(forced(logits), k >= 4) << k;
            } else {
                EXPECT_TRUE(untouched(logits)) << k;
            }
        }
    }
}

TEST(ChatterboxAlignmentAnalyzerTest, JumpsBeyondTheWindowAreIgnored) {
    struct Case {
        std::int64_t from, to;
        bool taken;
    };
    const Case cases[] = {{2, 9, false}, {2, 8, true}, {9, 5, false}, {9, 6, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
        AnalyzerRun run(20);
        run.prefill();
        // Walk to `from` in steps the window accepts, with the mask open far enough.
        for (std::int64_t col = 1; col <= c.from; ++col) run.stepAt(col);
        while (run.analyzer.currFramePos() <= c.to) run.stepAt(c.from);
        ASSERT_EQ(run.analyzer.textPosition(), c.from);
        run.stepAt(c.to);
        EXPECT_EQ(run.analyzer.textPosition(), c.taken ? c.to : c.from);
    }
}

// Walks a 10-column text to its end: complete at the step whose column reaches 7.
AnalyzerRun completed() {
    AnalyzerRun run(10);
    run.prefill();
    for (std::int64_t col = 1; col <= 7; ++col) run.stepAt(col);
    return run;
}

TEST(ChatterboxAlignmentAnalyzerTest, LingeringOnTheEndOrGoingBackForcesTheStop) {
    {
        AnalyzerRun run = completed();
        ASSERT_TRUE(run.analyzer.complete());
        EXPECT_EQ(run.analyzer.completedAt(), 9);
        // The column before the last (the mask still closes the last) collects 1 per row: forced
        // when its sum reaches 5.
        for (int k = 1; k <= 5; ++k) EXPECT_EQ(forced(run.stepAt(8)), k == 5) << k;
    }
    {
        AnalyzerRun run = completed();
        // Attention back on column 4 (among the first S − 5): the maxima add up past 5 at the sixth row;
        // meanwhile the stop token is suppressed, and forcing overrides that.
        for (int k = 1; k <= 6; ++k) {
            const auto logits = run.stepAt(4);
            if (k < 6)
                EXPECT_TRUE(suppressedOnly(logits)) << k;
            else
                EXPECT_TRUE(forced(logits));
        }
        EXPECT_TRUE(run.analyzer.complete());
    }
}

TEST(ChatterboxAlignmentAnalyzerTest, TheSameTokenTwiceInARowForcesTheStop) {
    struct Case {
        std::vector<std::int64_t> tokens;
        bool forcedAtLast;
    };
    const Case cases[] = {
        {{6561, 42, 42}, true},
        {{6561, 42, 43, 42}, false},
        {{6561, 42}, false},
        {{6561, 1, 2, 3, 4, 5, 6, 7, 8, 8}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.tokens));
        AnalyzerRun run(20);
        std::vector<float> logits = run.step({run.row(0), run.row(0)}, c.tokens[0]);
        for (std::size_t k = 1; k < c.tokens.size(); ++k) {
            EXPECT_FALSE(forced(logits)) << k;
            logits = run.stepAt(0, c.tokens[k]);
        }
        EXPECT_EQ(forced(logits), c.forcedAtLast);
    }
    // A ninth token drops the first; a step without a token keeps the comparison of the last two.
    AnalyzerRun run(20);
    run.prefill();
    for (std::int64_t token = 1; token <= 8; ++token) run.stepAt(0, token);
    EXPECT_EQ(run.analyzer.generatedTokens(), (std::vector<std::int64_t>{1, 2, 3, 4, 5, 6, 7, 8}));
    AnalyzerRun twice(20);
    twice.prefill();
    twice.stepAt(0, 9);
    EXPECT_TRUE(forced(twice.stepAt(0, 9)));
    EXPECT_TRUE(forced(twice.stepAt(0, std::nullopt)));
}

TEST(ChatterboxAlignmentAnalyzerTest, ShortRowsArePaddedWithZeros) {
    AnalyzerRun run(10);
    run.prefill();
    // A row only reaching text column 3, then a row exactly textStart long.
    std::vector<float> partial(static_cast<std::size_t>(kTextStart + 4), 0.25f);
    run.step({partial});
    const auto cut = run.analyzer.alignmentRow(2);
    EXPECT_EQ(std::vector<float>(cut.begin(), cut.end()),
              (std::vector<float>{0.25f, 0.25f, 0, 0, 0, 0, 0, 0, 0, 0}));
    run.step({std::vector<float>(static_cast<std::size_t>(kTextStart), 1.0f)});
    const auto empty = run.analyzer.alignmentRow(3);
    EXPECT_EQ(std::vector<float>(empty.begin(), empty.end()), std::vector<float>(10, 0.0f));
    EXPECT_EQ(run.analyzer.textPosition(), 0);
}

}  // namespace
}  // namespace aurelon
