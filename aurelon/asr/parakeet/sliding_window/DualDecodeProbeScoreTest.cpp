/*
 * Checks the plan choice, the agreement tolerance and the log text on small synthetic decodes. The
 * token helper spaces its tokens wider than the tolerance, so a token can only be confirmed by one
 * at its own frame, and confirmations can be counted exactly. The cases sit on or just beside the
 * thresholds, so changing a constant or swapping a strict comparison for an inclusive one tends to
 * show up here.
 */
#include <gtest/gtest.h>

#include <vector>

#include "aurelon/asr/parakeet/sliding_window/DualDecodeProbeScore.h"

namespace aurelon {
namespace {

using Window = std::vector<DecodedToken>;

// `count` tokens of id `id` 20 frames apart from `frame` (further than the agreement tolerance).
Window tokens(std::int64_t count, float confidence, std::int64_t id = 1, std::int64_t frame = 0) {
    Window w;
    for (std::int64_t i = 0; i < count; ++i) w.push_back({id, frame + 20 * i, confidence, 1});
    return w;
}

// With no windows at all, the means are minus infinity while the ratios and the agreement stay at
// their initial 1, and the log line must print both forms.
TEST(DualDecodeProbeScoreTest, NoProbeWindowChoosesPlanA) {
    const auto score = scoreDualDecodeProbe({}, {}, {}, 2.0);
    EXPECT_EQ(score.plan, DualDecodePlan::a);
    EXPECT_EQ(score.logLine(),
              "[dual-decode probe] A=(n=0, conf=-inf) B=(n=0, conf=-inf) C=(n=0, conf=-inf) B/A=1.0 C/A=1.0 "
              "C-agree=1.0 -> A");
}

TEST(DualDecodeProbeScoreTest, ArbitrationChoosesTheWinnerOnProbeScores) {
    struct Case {
        const char* name;
        Window a, b, c;
        DualDecodePlan plan;
    };
    // Plan C: 115 tokens, 75 of them at plan A's ids and frames (the rest elsewhere).
    Window c75 = tokens(75, 0.8f);
    // The extra tokens carry id 2, which plan A never uses, so they raise the C/A ratio without
    // adding confirmations: 75 + 40 = 115 tokens give 1.15, and 75 of 100 give 0.75.
    Window extra = tokens(40, 0.8f, 2, 500);
    c75.insert(c75.end(), extra.begin(), extra.end());
    Window c74 = tokens(74, 0.8f);
    // One more extra token keeps the total at 115, so only the agreement changes, to 0.74. Plan
    // B's ratio of 1.0 then leads to plan A.
    Window extra41 = tokens(41, 0.8f, 2, 500);
    c74.insert(c74.end(), extra41.begin(), extra41.end());
    const Case cases[] = {
        {"plan A empty", {}, tokens(50, 0.9f), tokens(50, 0.9f), DualDecodePlan::a},
        {"plan C at both inclusive bounds", tokens(100, 0.8f), tokens(100, 0.8f), c75, DualDecodePlan::c},
        {"plan C one confirmation short", tokens(100, 0.8f), tokens(100, 0.8f), c74, DualDecodePlan::a},
        {"plan B more confident at ratio 0.6", tokens(100, 0.8f), tokens(60, 0.85f), tokens(100, 0.8f),
         DualDecodePlan::b},
        {"plan B below the ratio floor", tokens(100, 0.8f), tokens(59, 0.85f), tokens(100, 0.8f),
         DualDecodePlan::a},
        {"plan B above the ratio ceiling", tokens(100, 0.8f), tokens(91, 0.85f), tokens(100, 0.8f),
         DualDecodePlan::a},
        {"plan B within the confidence margin", tokens(100, 0.8f), tokens(70, 0.8005f), tokens(100, 0.8f),
         DualDecodePlan::a},
        {"plan B without tokens", tokens(100, 0.8f), {}, tokens(100, 0.8f), DualDecodePlan::a},
        {"identical decodes", tokens(100, 0.8f), tokens(100, 0.8f), tokens(100, 0.8f), DualDecodePlan::a},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case is one probe window per plan. With plan A at 0.8, plan B has to exceed about
        // 0.801, which 0.8005 does not.
        EXPECT_EQ(scoreDualDecodeProbe({c.a}, {c.b}, {c.c}, 2.0).plan, c.plan);
    }
}

TEST(DualDecodeProbeScoreTest, AgreementToleranceIsHalfTheOverlap) {
    // The 2.0 s overlap allows 12 frames: 112 is 12 away from 100 and confirms, 113 is 13 away and
    // does not.
    const Window a = {{7, 100, 0.9f, 1}};
    EXPECT_FLOAT_EQ(scoreDualDecodeProbe({a}, {a}, {{{7, 112, 0.9f, 1}}}, 2.0).agreementC, 1.0f);
    EXPECT_FLOAT_EQ(scoreDualDecodeProbe({a}, {a}, {{{7, 113, 0.9f, 1}}}, 2.0).agreementC, 0.0f);
    // A far token of the right id does not stop the search.
    EXPECT_FLOAT_EQ(scoreDualDecodeProbe({a}, {a}, {{{7, 200, 0.9f, 1}, {7, 95, 0.9f, 1}}}, 2.0).agreementC,
                    1.0f);
}

TEST(DualDecodeProbeScoreTest, LogLineWritesShortestFloats) {
    // B/A is 3/4 = 0.75, inside plan B's range, but its confidence of 0.25 is below plan A's 0.5,
    // so A is chosen.
    const auto score = scoreDualDecodeProbe({tokens(4, 0.5f)}, {tokens(3, 0.25f)}, {tokens(4, 0.5f)}, 2.0);
    EXPECT_EQ(score.logLine(),
              "[dual-decode probe] A=(n=4, conf=0.5) B=(n=3, conf=0.25) C=(n=4, conf=0.5) B/A=0.75 C/A=1.0 "
              "C-agree=1.0 -> A");
    // 0.1 has no exact binary form; the line must show the shortest text that names the float, not
    // its longer expansion.
    const auto tenths = scoreDualDecodeProbe({tokens(2, 0.1f)}, {tokens(2, 0.1f)}, {tokens(2, 0.1f)}, 2.0);
    EXPECT_EQ(tenths.logLine(),
              "[dual-decode probe] A=(n=2, conf=0.1) B=(n=2, conf=0.1) C=(n=2, conf=0.1) B/A=1.0 C/A=1.0 "
              "C-agree=1.0 -> A");
}

}  // namespace
}  // namespace aurelon
