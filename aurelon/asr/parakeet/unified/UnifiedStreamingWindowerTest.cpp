/*
 * These tests drive the windower with sample counts alone, since planning never touches audio. A
 * helper grows the buffer and drains the non-final plans, and the tests compare the resulting
 * windows and counters with worked numbers. They cover the sliding phase, the first two ends of
 * each listed geometry, the final flush from several starting states, and reuse after reset().
 */
#include "aurelon/asr/parakeet/unified/UnifiedStreamingWindower.h"

#include <gtest/gtest.h>

namespace aurelon {
namespace {

using Plan = UnifiedStreamingWindower::WindowPlan;

// Every window planned while the buffer grows to `total` in steps of `step` samples.
std::vector<Plan> plansWhileGrowing(UnifiedStreamingWindower& windower, std::int64_t total,
                                    std::int64_t step) {
    std::vector<Plan> plans;
    // The inner loop drains each buffer size, because one growth step may release more than one
    // window. A total below step makes no call at all, which leaves the windower as it was.
    for (std::int64_t available = step; available <= total; available += step)
        while (auto plan = windower.nextWindow(available, false)) plans.push_back(*plan);
    return plans;
}

TEST(UnifiedStreamingWindowerTest, SlidesOneChunkAtATimeOnceTheWindowIsFull) {
    UnifiedStreamingWindower windower(UnifiedConfig::parakeetUnified320ms());
    const auto plans = plansWhileGrowing(windower, 99'840, 1280);
    // The first window ends at 5120 and each later one 2560 further on, so 99840 is reached after
    // 1 + (99840 - 5120) / 2560 = 38 plans.
    ASSERT_EQ(plans.size(), 38u);
    EXPECT_EQ(plans[0], (Plan{0, 5'120, 0, 2}));
    EXPECT_EQ(plans[1], (Plan{0, 7'680, 0, 2}));
    EXPECT_EQ(plans[2], (Plan{0, 10'240, 0, 2}));
    EXPECT_EQ(plans[35], (Plan{0, 94'720, 0, 2}));
    // The window is full at 94720, so the next end, 97280, pulls the start to 97280 - 94720 =
    // 2560, which is frame 2 at 1280 samples a frame.
    EXPECT_EQ(plans[36], (Plan{2'560, 97'280, 2, 2}));
    EXPECT_EQ(plans[37], (Plan{5'120, 99'840, 4, 2}));
    for (std::size_t i = 1; i < plans.size(); ++i)
        EXPECT_EQ(plans[i].endSample - plans[i - 1].endSample, 2'560);
    EXPECT_EQ(windower.consumedSamples, 99'840);
    EXPECT_FALSE(windower.finalFlushEmitted);
}

TEST(UnifiedStreamingWindowerTest, FirstWindowsOfEveryGeometry) {
    struct Case {
        UnifiedConfig config;
        std::int64_t firstEnd, secondEnd;
    };
    // firstEnd is chunk plus look-ahead and secondEnd adds one more chunk. For the second row the
    // chunk is 19200 - 10240 = 8960 samples, which leaves 1280 for the look-ahead.
    const Case cases[] = {{UnifiedConfig::parakeetUnified320ms(), 5'120, 7'680},
                          {UnifiedConfig::parakeetUnified640ms(), 10'240, 19'200},
                          {UnifiedConfig::parakeetUnified1120ms(), 17'920, 26'880},
                          {UnifiedConfig::parakeetUnified2080ms(), 33'280, 49'920}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config.contextSuffix());
        UnifiedStreamingWindower windower(c.config);
        // One sample short must plan nothing and also leave consumedSamples at 0, or the next call
        // would no longer add the look-ahead to the first end.
        EXPECT_FALSE(windower.nextWindow(c.firstEnd - 1, false));
        EXPECT_EQ(windower.nextWindow(c.firstEnd, false), (Plan{0, c.firstEnd, 0, c.config.rightFrames()}));
        EXPECT_FALSE(windower.nextWindow(c.secondEnd - 1, false));
        EXPECT_EQ(windower.nextWindow(c.secondEnd, false), (Plan{0, c.secondEnd, 0, c.config.rightFrames()}));
    }
}

TEST(UnifiedStreamingWindowerTest, FinalFlushReleasesTheLookAheadOnce) {
    const auto config = UnifiedConfig::parakeetUnified320ms();
    struct Case {
        const char* name;
        std::int64_t before;  // samples planned without final first
        std::int64_t total;
        std::optional<Plan> flush;
    };
    const Case cases[] = {
        {"nothing buffered", 0, 0, std::nullopt},
        {"short stream", 0, 1'000, Plan{0, 1'000, 0, 0}},
        {"ends exactly after a step", 7'680, 7'680, Plan{0, 7'680, 0, 0}},
        {"a tail after a step", 7'680, 9'000, Plan{0, 9'000, 0, 0}},
        // 101000 - 94720 = 6280, rounded up to the next frame boundary.
        {"a tail after the window slid", 99'840, 101'000, Plan{6'400, 101'000, 5, 0}},
        {"a last whole step", 7'680, 10'240, Plan{0, 10'240, 0, 0}},
        {"a whole step before the tail", 7'680, 11'000, Plan{0, 10'240, 0, 2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        UnifiedStreamingWindower windower(config);
        // before has to be an end that stepping really reaches, such as 7680 or 99840; the check
        // below confirms that the case starts where its numbers assume.
        plansWhileGrowing(windower, c.before, 1280);
        EXPECT_EQ(windower.consumedSamples, c.before);
        const auto flush = windower.nextWindow(c.total, true);
        EXPECT_EQ(flush, c.flush);
        // With no audio there is nothing to flush, so the flag stays clear. The case stops here
        // because the checks below read the plan.
        if (!c.flush) {
            EXPECT_FALSE(windower.finalFlushEmitted);
            continue;
        }
        if (flush->lookAheadFrames != 0) {
            // A whole step with audio after it: the flush takes the rest.
            EXPECT_FALSE(windower.finalFlushEmitted);
            EXPECT_EQ(windower.nextWindow(c.total, true), (Plan{0, c.total, 0, 0}));
        }
        EXPECT_TRUE(windower.finalFlushEmitted);
        // Once flushed, neither a repeated final call nor 50000 further samples may plan another
        // window.
        EXPECT_FALSE(windower.nextWindow(c.total, true));
        EXPECT_FALSE(windower.nextWindow(c.total + 50'000, false));
        EXPECT_FALSE(windower.nextWindow(c.total + 50'000, true));
    }
}

TEST(UnifiedStreamingWindowerTest, ResetStartsOver) {
    UnifiedStreamingWindower windower(UnifiedConfig::parakeetUnified320ms());
    ASSERT_TRUE(windower.nextWindow(1'000, true));
    // The windower never advances this counter itself, so the test sets it by hand to see reset()
    // clear it.
    windower.decodedFrames = 1;
    windower.reset();
    EXPECT_EQ(windower.consumedSamples, 0);
    EXPECT_EQ(windower.decodedFrames, 0);
    EXPECT_FALSE(windower.finalFlushEmitted);
    // After the reset the first-window rule applies again: 1000 samples are too few, and 5120 are
    // needed.
    EXPECT_FALSE(windower.nextWindow(1'000, false));
    EXPECT_EQ(windower.nextWindow(5'120, false), (Plan{0, 5'120, 0, 2}));
}

}  // namespace
}  // namespace aurelon
