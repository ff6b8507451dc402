/*
 * Checks DiarizationDER::compute against cases counted by hand and against a slow counter that
 * visits every frame. The helpers restate the rules for rounding, matching and the collar without
 * calling compute, so the two counts are independent. The random test takes the mapping that
 * compute returned, checks that no other pairing overlaps more, and then feeds it to the slow
 * tally. Expected values are given as frame counts, which expectSeconds scales by the step.
 */
#include "aurelon/diarizer/DiarizationDER.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace aurelon {
namespace {

using Segments = std::vector<DERSpeakerSegment>;

// The plain way to count: a boolean grid of every frame and speaker, built frame by frame.
struct Grid {
    std::vector<std::string> labels;        // in order of first appearance
    std::vector<std::vector<char>> active;  // [frame][speaker]
};

// Exact halves go down: 2.5 gives 2, 2.6 gives 3. The result is not clamped and may be negative or
// lie past the grid.
std::int64_t roundedFrame(double seconds, double step) {
    return static_cast<std::int64_t>(std::ceil(seconds / step - 0.5));
}

// Ends of segments without speech count as well, as they do in compute, so both sides work on
// grids of equal length.
std::int64_t frameCount(const Segments& ref, const Segments& hyp, double step) {
    double maxEnd = 0;
    for (const auto* list : {&ref, &hyp})
        for (const auto& s : *list) maxEnd = std::max(maxEnd, s.end);
    return static_cast<std::int64_t>(std::ceil(maxEnd / step) + 1);
}

// Labels are collected from all segments first, so a speaker whose segments hold no speech still
// gets a column, one that stays 0.
Grid gridOf(const Segments& list, std::int64_t frames, double step) {
    Grid grid;
    for (const auto& s : list)
        if (std::find(grid.labels.begin(), grid.labels.end(), s.speaker) == grid.labels.end())
            grid.labels.push_back(s.speaker);
    grid.active.assign(static_cast<std::size_t>(frames), std::vector<char>(grid.labels.size(), 0));
    for (const auto& s : list) {
        if (!(s.start < s.end)) continue;
        const auto k = static_cast<std::size_t>(std::find(grid.labels.begin(), grid.labels.end(), s.speaker) -
                                                grid.labels.begin());
        // Testing each existing frame against the bounds makes clamping unnecessary. Overlapping
        // segments of a speaker just set the same cell again.
        for (std::int64_t f = 0; f < frames; ++f)
            if (f >= roundedFrame(s.start, step) && f < roundedFrame(s.end, step))
                grid.active[static_cast<std::size_t>(f)][k] = 1;
    }
    return grid;
}

// Returns labels.size() for an unknown label, so a caller has to check the result or know that the
// label exists.
std::size_t indexOf(const std::vector<std::string>& labels, const std::string& label) {
    return static_cast<std::size_t>(std::find(labels.begin(), labels.end(), label) - labels.begin());
}

// Frames where hypothesis speaker h and reference speaker r are both active, over all frames.
std::int64_t overlap(const Grid& ref, const Grid& hyp, std::size_t h, std::size_t r) {
    std::int64_t count = 0;
    for (std::size_t f = 0; f < ref.active.size(); ++f) count += hyp.active[f][h] && ref.active[f][r];
    return count;
}

// The largest total overlap of any one-to-one pairing, trying every permutation.
std::int64_t bestPairingOverlap(const Grid& ref, const Grid& hyp) {
    const std::size_t R = ref.labels.size(), H = hyp.labels.size(), n = std::max(R, H);
    // Padded to the larger side: a hypothesis speaker whose entry is R or more counts as
    // unmatched. With the random test's five speakers at most, this is up to 120 orders.
    std::vector<std::size_t> perm(n);
    // The ascending start matters, because next_permutation stops after the last order and would
    // skip those before its starting point.
    std::iota(perm.begin(), perm.end(), 0);
    std::int64_t best = 0;
    // The body runs once even with no speakers, which gives a best overlap of 0.
    do {
        std::int64_t sum = 0;
        for (std::size_t h = 0; h < H; ++h)
            if (perm[h] < R) sum += overlap(ref, hyp, h, perm[h]);
        best = std::max(best, sum);
    } while (std::next_permutation(perm.begin(), perm.end()));
    return best;
}

// Frame counts, not seconds.
struct Tally {
    std::int64_t miss = 0, falseAlarm = 0, confusion = 0, total = 0;
};

// Miss, false alarm and confusion frame by frame under a given mapping.
Tally tallyFrameByFrame(const Grid& ref, const Grid& hyp, const std::map<std::string, std::string>& mapping,
                        const Segments& refSegments, double step, double collar) {
    const auto frames = static_cast<std::int64_t>(ref.active.size());
    std::vector<char> scored(ref.active.size(), 1);
    if (collar > 0)
        for (const auto& s : refSegments) {
            if (!(s.start < s.end)) continue;
            // Both boundaries of a reference segment blank out their frames, and overlapping zones
            // need no counting because clearing a flag twice changes nothing.
            for (const double b : {s.start, s.end})
                for (std::int64_t f = 0; f < frames; ++f)
                    if (f >= std::floor((b - collar / 2) / step) && f < std::ceil((b + collar / 2) / step))
                        scored[static_cast<std::size_t>(f)] = 0;
        }
    Tally tally;
    for (std::size_t f = 0; f < ref.active.size(); ++f) {
        if (!scored[f]) continue;
        std::int64_t nRef = 0, nHyp = 0, correct = 0;
        for (const char on : ref.active[f]) nRef += on;
        for (std::size_t h = 0; h < hyp.labels.size(); ++h) {
            if (!hyp.active[f][h]) continue;
            ++nHyp;
            // A speaker without a mapping still counts towards nHyp but can never be correct, so
            // it ends up as confusion or false alarm.
            const auto it = mapping.find(hyp.labels[h]);
            if (it != mapping.end() && ref.active[f][indexOf(ref.labels, it->second)]) ++correct;
        }
        tally.miss += std::max<std::int64_t>(nRef - nHyp, 0);
        tally.falseAlarm += std::max<std::int64_t>(nHyp - nRef, 0);
        // Miss and false alarm take the difference in the number of speakers; what is left is the
        // paired part, less the pairs that match.
        tally.confusion += std::min(nRef, nHyp) - correct;
        tally.total += nRef;
    }
    return tally;
}

void expectSeconds(const DERResult& result, double step, std::int64_t miss, std::int64_t falseAlarm,
                   std::int64_t confusion, std::int64_t total) {
    EXPECT_DOUBLE_EQ(result.miss, static_cast<double>(miss) * step);
    EXPECT_DOUBLE_EQ(result.falseAlarm, static_cast<double>(falseAlarm) * step);
    EXPECT_DOUBLE_EQ(result.confusion, static_cast<double>(confusion) * step);
    EXPECT_DOUBLE_EQ(result.totalRefSpeech, static_cast<double>(total) * step);
    // The step cancels out of the ratio, so the expected rate comes from the integer counts. The
    // tolerance covers the rounding in compute, which divides seconds.
    const double expected =
        total > 0 ? static_cast<double>(confusion + falseAlarm + miss) / static_cast<double>(total) : 0.0;
    EXPECT_NEAR(result.der, expected, 1e-12);
}

TEST(DiarizationDERTest, EdgeCases) {
    // At a step of 0.5, A covers frames 0 to 3 and B frames 4 and 5, six in all.
    const Segments ref = {{"A", 0.0, 2.0}, {"B", 2.0, 3.0}};
    {
        SCOPED_TRACE("both empty");
        EXPECT_EQ(DiarizationDER::compute({}, {}, 0.5), DERResult{});
    }
    {
        SCOPED_TRACE("empty hypothesis");
        const auto result = DiarizationDER::compute(ref, {}, 0.5);
        expectSeconds(result, 0.5, 6, 0, 0, 6);
        EXPECT_EQ(result.der, 1.0);
        EXPECT_TRUE(result.mapping.empty());
    }
    {
        SCOPED_TRACE("empty reference");
        const auto result = DiarizationDER::compute({}, ref, 0.5);
        expectSeconds(result, 0.5, 0, 6, 0, 0);
        // With no reference speech there is nothing to divide by, so the rate is 0 despite six
        // false alarm frames.
        EXPECT_EQ(result.der, 0.0);
        EXPECT_TRUE(result.mapping.empty());
    }
    {
        SCOPED_TRACE("relabelled copy");
        // Listed in the opposite order to the reference, so the mapping cannot come out right by
        // index alone.
        const Segments hyp = {{"y", 2.0, 3.0}, {"x", 0.0, 2.0}};
        const auto result = DiarizationDER::compute(ref, hyp, 0.5);
        expectSeconds(result, 0.5, 0, 0, 0, 6);
        EXPECT_EQ(result.mapping, (std::map<std::string, std::string>{{"x", "A"}, {"y", "B"}}));
    }
    {
        SCOPED_TRACE("a hypothesis speaker overlapping nobody stays unmapped");
        // Speaker z covers frames 10 and 11, where the reference is silent: two false alarm frames
        // and no shared frame that could justify a mapping.
        const Segments hyp = {{"x", 0.0, 2.0}, {"z", 5.0, 6.0}};
        const auto result = DiarizationDER::compute({{"A", 0.0, 2.0}}, hyp, 0.5);
        EXPECT_EQ(result.mapping, (std::map<std::string, std::string>{{"x", "A"}}));
        expectSeconds(result, 0.5, 0, 2, 0, 4);
    }
}

TEST(DiarizationDERTest, AnExtraHypothesisSpeakerIsConfusionAloneAndFalseAlarmBesideItsPeer) {
    // Reference A on frames 0..9; hypothesis x matches it on frames 0..8 and extra speaker z (which
    // loses the mapping) covers frame 9 alone, then frame 3 beside x.
    const Segments ref = {{"A", 0.0, 10.0}};
    {
        const Segments hyp = {{"x", 0.0, 9.0}, {"z", 9.0, 10.0}};
        const auto result = DiarizationDER::compute(ref, hyp, 1.0);
        EXPECT_EQ(result.mapping, (std::map<std::string, std::string>{{"x", "A"}}));
        // Frame 9 has one speaker on each side, so there is neither miss nor false alarm, and
        // min(1, 1) - 0 leaves one frame of confusion.
        expectSeconds(result, 1.0, 0, 0, 1, 10);
    }
    {
        const Segments hyp = {{"x", 0.0, 10.0}, {"z", 3.0, 4.0}};
        const auto result = DiarizationDER::compute(ref, hyp, 1.0);
        EXPECT_EQ(result.mapping, (std::map<std::string, std::string>{{"x", "A"}}));
        // At frame 3 two hypothesis speakers face one reference speaker: the surplus is one false
        // alarm, and min(1, 2) - 1 leaves no confusion.
        expectSeconds(result, 1.0, 0, 1, 0, 10);
    }
}

TEST(DiarizationDERTest, FrameRoundingGridLengthAndCollar) {
    {
        SCOPED_TRACE("start = end lengthens the grid only");
        const auto without = DiarizationDER::compute({{"A", 0.0, 1.0}}, {{"x", 0.0, 1.0}}, 0.5);
        // The empty segment stretches the grid from 3 to 21 frames, but the added frames hold no
        // speech, so the whole results must be equal.
        const auto with =
            DiarizationDER::compute({{"A", 0.0, 1.0}, {"A", 10.0, 10.0}}, {{"x", 0.0, 1.0}}, 0.5);
        EXPECT_EQ(without, with);
        // A reversed hypothesis segment adds its label but no speech.
        const auto reversed =
            DiarizationDER::compute({{"A", 0.0, 1.0}}, {{"x", 0.0, 1.0}, {"y", 3.0, 2.0}}, 0.5);
        // Label y makes the assignment two by two, yet without speech it changes no count.
        expectSeconds(reversed, 0.5, 0, 0, 0, 2);
    }
    {
        SCOPED_TRACE("halves round down: 1.25 s at step 0.5 is frame 2");
        // The reference covers frame 2 only (1.25 s -> 2.5 -> 2, 1.75 s -> 3.5 -> 3), as does the hypothesis
        // (1.0 s -> 2, 1.5 s -> 3); rounding halves up would put the reference on frame 3.
        const auto result = DiarizationDER::compute({{"A", 1.25, 1.75}}, {{"x", 1.0, 1.5}}, 0.5);
        expectSeconds(result, 0.5, 0, 0, 0, 1);
        // The hypothesis now runs from 0.5 s to 1.25 s, which is frame 1 alone. It misses the
        // reference on frame 2 by one frame, giving one miss and one false alarm.
        const auto shifted = DiarizationDER::compute({{"A", 1.25, 1.75}}, {{"x", 0.5, 1.25}}, 0.5);
        expectSeconds(shifted, 0.5, 1, 1, 0, 1);
    }
    {
        SCOPED_TRACE("collar 1.0 at step 0.25 around a boundary at 2.0 s leaves frames 6 to 9 unscored");
        // Reference 0..2 s (frames 0..7); its boundaries 0.0 and 2.0 leave frames 0..1 and 6..9.
        // The hypothesis misses everything: frames 2..5 remain as miss.
        const auto result = DiarizationDER::compute({{"A", 0.0, 2.0}}, {{"x", 5.0, 6.0}}, 0.25, 1.0);
        // Hypothesis frames 20..23 are far from any reference boundary: false alarm.
        expectSeconds(result, 0.25, 4, 4, 0, 4);
        // Without the collar all eight reference frames, 0 to 7, are scored and missed.
        const auto noCollar = DiarizationDER::compute({{"A", 0.0, 2.0}}, {{"x", 5.0, 6.0}}, 0.25, 0.0);
        expectSeconds(noCollar, 0.25, 8, 4, 0, 8);
        // Hypothesis boundaries make no collar.
        const auto hypEdge = DiarizationDER::compute({{"A", 0.0, 2.0}}, {{"x", 1.0, 6.0}}, 0.25, 1.0);
        expectSeconds(hypEdge, 0.25, 2, 14, 0, 4);  // frames 4, 5 correct; 10 to 23 false alarm
    }
}

TEST(DiarizationDERTest, RandomCasesMatchTheFrameByFrameCount) {
    // The fixed seed repeats the same draws on each run, so a failing trial number can be run
    // again.
    std::mt19937_64 random(424242);
    for (int trial = 0; trial < 300; ++trial) {
        const double steps[] = {0.01, 0.1, 0.25, 0.5, 0.3};
        const double step = steps[trial % 5];
        const double collars[] = {0.0, 0.0, 0.5, 1.0, 0.25};
        // The step changes with each trial and the collar every five, so each step meets each
        // collar within 25 trials.
        const double collar = collars[(trial / 5) % 5];
        const auto draw = [&](int speakers, int segments, const char* prefix) {
            Segments list;
            std::uniform_int_distribution<int> who(0, speakers - 1);
            // Starts may lie before time 0 and lengths may be negative, which brings in clamped,
            // empty and reversed segments.
            std::uniform_real_distribution<double> when(-1.0, 12.0), length(-0.5, 3.0);
            for (int i = 0; i < segments; ++i) {
                // Times are multiples of 1/8 s: 0.125 s at a step of 0.25 is exactly half a frame,
                // where the rounding rule shows.
                const double start = std::round(when(random) * 8) / 8;  // often on exact halves
                list.push_back({prefix + std::to_string(who(random)), start,
                                start + std::round(length(random) * 8) / 8});
            }
            return list;
        };
        // The segment counts pass through 0, so empty references and empty hypotheses come up as
        // well.
        const Segments ref = draw(1 + trial % 4, trial % 9, "r");
        const Segments hyp = draw(1 + (trial / 3) % 5, (trial / 2) % 11, "h");
        SCOPED_TRACE("trial " + std::to_string(trial));
        const auto result = DiarizationDER::compute(ref, hyp, step, collar);

        const auto frames = frameCount(ref, hyp, step);
        const Grid refGrid = gridOf(ref, frames, step), hypGrid = gridOf(hyp, frames, step);
        // The mapping is one-to-one between known labels, pairs only overlapping speakers, and
        // reaches the largest total overlap of any pairing (ties may pick any such pairing).
        std::int64_t mappedOverlap = 0;
        std::vector<std::string> targets;
        for (const auto& [from, to] : result.mapping) {
            const std::size_t h = indexOf(hypGrid.labels, from), r = indexOf(refGrid.labels, to);
            // These end the test on an unknown label, because the indices are used on the grid
            // columns next.
            ASSERT_LT(h, hypGrid.labels.size());
            ASSERT_LT(r, refGrid.labels.size());
            const std::int64_t frames = overlap(refGrid, hypGrid, h, r);
            EXPECT_GT(frames, 0);
            mappedOverlap += frames;
            targets.push_back(to);
        }
        // After sorting, a reference label used by two hypothesis speakers would stand next to
        // itself.
        std::sort(targets.begin(), targets.end());
        EXPECT_EQ(std::adjacent_find(targets.begin(), targets.end()), targets.end());
        EXPECT_EQ(mappedOverlap, bestPairingOverlap(refGrid, hypGrid));

        // Uses the mapping from compute and not one of its own: two mappings with equal overlap on
        // the whole grid can differ in confusion once the collar removes frames.
        const Tally tally = tallyFrameByFrame(refGrid, hypGrid, result.mapping, ref, step, collar);
        expectSeconds(result, step, tally.miss, tally.falseAlarm, tally.confusion, tally.total);
    }
}

TEST(DiarizationDERTest, RefusesInputOutsideItsPreconditions) {
    const Segments ok = {{"A", 0.0, 1.0}};
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        Segments ref;
        double step, collar;
    };
    // The last two cases have finite input but too many frames: 1e17 s at 0.01 is 1e19 and 1 s at
    // 1e-300 is 1e300, both above 2^53.
    const Case cases[] = {
        {"step 0", ok, 0.0, 0.0},
        {"negative step", ok, -0.01, 0.0},
        {"NaN step", ok, nan, 0.0},
        {"infinite step", ok, inf, 0.0},
        {"negative collar", ok, 0.01, -0.5},
        {"NaN collar", ok, 0.01, nan},
        {"NaN start", {{"A", nan, 1.0}}, 0.01, 0.0},
        {"infinite end", {{"A", 0.0, inf}}, 0.01, 0.0},
        {"grid beyond exact counting", {{"A", 0.0, 1e17}}, 0.01, 0.0},
        {"tiny step", {{"A", 0.0, 1.0}}, 1e-300, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The hypothesis is always valid, so the refusal comes from the step, the collar or the
        // reference.
        EXPECT_THROW(DiarizationDER::compute(c.ref, ok, c.step, c.collar), std::invalid_argument);
    }
    // A long grid with few segments costs nothing: no frame grid is held.
    const auto week = DiarizationDER::compute({{"A", 0.0, 604800.0}}, {{"x", 0.0, 302400.0}}, 0.001);
    EXPECT_NEAR(week.miss, 302400.0, 1e-6);
    EXPECT_NEAR(week.der, 0.5, 1e-12);
}

}  // namespace
}  // namespace aurelon
