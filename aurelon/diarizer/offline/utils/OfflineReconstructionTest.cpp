/*
 * Checks timeline reconstruction on tiny hand-built recordings whose results can be worked out on
 * paper. Helpers build a configuration with zero thresholds and segmentations from short activity
 * runs, then flatten the resulting segments and compare them in order, within a small tolerance.
 * The first tests go through the full path from window activity to segments; the later ones call
 * merging, sorting, sanitizing and speaker averaging directly. The last one adds a fake span
 * embedder and captured logs to follow frames whose active slot has no cluster.
 */
#include "aurelon/diarizer/offline/utils/OfflineReconstruction.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/hub/HubTestSupport.h"

namespace aurelon {
namespace {

using Frames = std::vector<std::vector<float>>;

// The compared part of a segment. Id and embedding are left out, so tests that care about them
// look at the full segments instead.
struct Seg {
    std::string speaker;
    float start, end, quality;
};

// Every duration threshold at 0 and overlaps kept, so only the rule under test shapes the result.
OfflineDiarizerConfig plainConfig() {
    // Settings not overwritten below keep their defaults, so a test that depends on another one
    // has to set it itself.
    auto config = OfflineDiarizerConfig::defaultConfig();
    config.embedding.minSegmentDurationSeconds = 0;
    config.segmentation.minDurationOn = 0;
    config.segmentation.minDurationOff = 0;
    config.postProcessing.minGapDurationSeconds = 0;
    config.postProcessing.exclusiveSegments = false;
    return config;
}

SegmentationOutput segmentationOf(std::vector<Frames> chunks, std::vector<double> offsets, double dt) {
    SegmentationOutput s;
    // The shape comes from the first window and its first frame, so callers must pass windows of
    // equal size. These sizes have to be read before `chunks` is moved from below; afterwards its
    // contents can't be relied on.
    s.numChunks = static_cast<std::int64_t>(chunks.size());
    s.numFrames = chunks.empty() ? 0 : static_cast<std::int64_t>(chunks.front().size());
    s.numSpeakers = chunks.empty() || chunks.front().empty()
                        ? 0
                        : static_cast<std::int64_t>(chunks.front().front().size());
    s.speakerWeights = std::move(chunks);
    s.chunkOffsets = std::move(offsets);
    s.frameDuration = dt;
    return s;
}

// n frames of `slots` weights, `value` in `slot` on frames [from, to).
Frames activity(std::size_t n, std::size_t slots,
                std::vector<std::tuple<std::size_t, std::size_t, std::size_t, float>> runs) {
    Frames f(n, std::vector<float>(slots, 0.0f));
    // Indexing is unchecked: `slot` must be below `slots` and `to` at most `n`. Where two runs
    // cover the same slot and frame, the later one overwrites the earlier.
    for (auto [slot, from, to, value] : runs)
        for (std::size_t t = from; t < to; ++t) f[t][slot] = value;
    return f;
}

std::vector<Seg> simplify(const std::vector<TimedSpeakerSegment>& segments) {
    std::vector<Seg> out;
    for (const auto& s : segments)
        out.push_back({s.speakerId, s.startTimeSeconds, s.endTimeSeconds, s.qualityScore});
    return out;
}

void expectSegments(const std::vector<TimedSpeakerSegment>& actual, const std::vector<Seg>& expected) {
    const auto got = simplify(actual);
    // A size mismatch returns from this helper, which keeps the loop from indexing past the
    // shorter list. The calling test still goes on.
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].speaker, expected[i].speaker);
        EXPECT_NEAR(got[i].start, expected[i].start, 1e-5);
        EXPECT_NEAR(got[i].end, expected[i].end, 1e-5);
        EXPECT_NEAR(got[i].quality, expected[i].quality, 1e-5);
    }
}

// The position in this list decides the speaker id (index 3 gives "S4"). The vectors themselves
// show up in the results as segment embeddings.
const std::vector<std::vector<double>> kCentroids{{1, 0}, {0, 1}, {1, 1}, {-1, 0}};

TEST(OfflineReconstructionTest, BuildsSegmentsFromTheProjectedActivity) {
    struct Case {
        const char* name;
        SegmentationOutput segmentation;
        std::vector<std::vector<std::int64_t>> clusters;
        std::vector<Seg> expected;
    };
    // Two separate quantities drive these rows. The speaker count comes from the slot weights,
    // including slots without a cluster, while the choice of speakers and their quality come from
    // cluster activation. So a speaker can appear with quality 0. In the overlapping row, clusters
    // 0 and 1 tie and the lower index wins; its quality is 1 and not 0.5, so the window that lacks
    // cluster 0 does not dilute its mean.
    const Case cases[] = {
        {"one window, frames 0-9 active",
         segmentationOf({activity(20, 3, {{0, 0, 10, 1.0f}})}, {0.0}, 0.1),
         {{0, -2, -2}},
         {{"S1", 0.0f, 1.0f, 1.0f}}},
        // Both windows report one speaker on the same global frames: the count stays 1.
        {"overlapping windows average the count",
         segmentationOf({activity(10, 3, {{0, 0, 10, 1.0f}}), activity(10, 3, {{1, 0, 10, 1.0f}})},
                        {0.0, 0.0}, 0.1),
         {{0, -2, -2}, {1, -2, -2}},
         {{"S1", 0.0f, 1.0f, 1.0f}}},
        // Weights 1 + 0.5 average to 1.5 -> 2 speakers (halves to even): clusters 0 and 1.
        {"1.5 rounds to 2",
         segmentationOf({activity(4, 3, {{0, 0, 4, 1.0f}, {1, 0, 4, 0.5f}})}, {0.0}, 0.1),
         {{0, 1, -2}},
         {{"S1", 0.0f, 0.4f, 1.0f}, {"S2", 0.0f, 0.4f, 0.5f}}},
        // 2.5 -> 2: only the two strongest clusters.
        {"2.5 rounds to 2",
         segmentationOf({activity(4, 3, {{0, 0, 4, 1.0f}, {1, 0, 4, 1.0f}, {2, 0, 4, 0.5f}})}, {0.0}, 0.1),
         {{0, 1, 2}},
         {{"S1", 0.0f, 0.4f, 1.0f}, {"S2", 0.0f, 0.4f, 1.0f}}},
        {"0.5 rounds to 0",
         segmentationOf({activity(4, 3, {{0, 0, 4, 0.5f}})}, {0.0}, 0.1),
         {{0, -2, -2}},
         {}},
        // Count 2 where only cluster 3 is active: cluster 0 joins on the tie of zero means.
        {"count 2 with only cluster 3 active",
         segmentationOf({activity(4, 3, {{0, 0, 4, 1.0f}, {1, 0, 4, 1.0f}})}, {0.0}, 0.1),
         {{3, -2, -2}},
         {{"S1", 0.0f, 0.4f, 0.0f}, {"S4", 0.0f, 0.4f, 1.0f}}},
        // A window without an entry in the cluster matrix counts as unassigned.
        {"missing cluster row",
         segmentationOf({activity(4, 3, {{0, 0, 4, 1.0f}})}, {0.0}, 0.1),
         {},
         {{"S1", 0.0f, 0.4f, 0.0f}}},
        {"no frames", segmentationOf({}, {}, 0.1), {}, {}},
        {"zero frame duration",
         segmentationOf({activity(4, 3, {{0, 0, 4, 1.0f}})}, {0.0}, 0.0),
         {{0, -2, -2}},
         {}},
        {"offset not finite",
         segmentationOf({activity(4, 3, {{0, 0, 4, 1.0f}})}, {NAN}, 0.1),
         {{0, -2, -2}},
         {}},
        {"offset too far",
         segmentationOf({activity(4, 3, {{0, 0, 4, 1.0f}})}, {1e300}, 0.1),
         {{0, -2, -2}},
         {}},
    };
    // The single brace value fills `config`, the first member; the logger keeps its default.
    // `buildSegments` is const, so one instance serves all the rows.
    const OfflineReconstruction reconstruction{plainConfig()};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectSegments(reconstruction.buildSegments(c.segmentation, c.clusters, kCentroids), c.expected);
    }
}

TEST(OfflineReconstructionTest, SegmentsCarryTheirCentroidAndFreshIds) {
    const OfflineReconstruction reconstruction{plainConfig()};
    const auto segmentation =
        segmentationOf({activity(10, 3, {{0, 0, 3, 1.0f}, {1, 5, 9, 1.0f}})}, {0.0}, 0.1);
    // The row crosses slots and clusters on purpose: slot 0 speaks first but belongs to cluster 1,
    // so the first segment must be "S2". This shows that ids follow the cluster and not the slot.
    const auto segments = reconstruction.buildSegments(segmentation, {{1, 0, -2}}, kCentroids);
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0].speakerId, "S2");
    EXPECT_EQ(segments[0].embedding, (std::vector<float>{0, 1}));
    EXPECT_EQ(segments[1].speakerId, "S1");
    EXPECT_EQ(segments[1].embedding, (std::vector<float>{1, 0}));
    EXPECT_NE(segments[0].id, segments[1].id);
    // Without centroids cluster 0 still forms segments (frames 5-8 fall to it on the tie), with empty
    // embeddings.
    const auto bare = reconstruction.buildSegments(segmentation, {{0, -2, -2}}, {});
    // Frames 3 and 4 have no activity, so their speaker count is 0 and the run breaks there. The
    // 0.2 s pause survives because the plain configuration sets the gap durations to 0.
    expectSegments(bare, {{"S1", 0.0f, 0.3f, 1.0f}, {"S1", 0.5f, 0.9f, 0.0f}});
    for (const auto& s : bare) EXPECT_TRUE(s.embedding.empty());
}

TEST(OfflineReconstructionTest, MergesSortsTrimsAndFilters) {
    const std::vector<float> e{1, 0};
    const auto seg = [&](const char* id, float a, float b, float q = 1.0f) {
        return TimedSpeakerSegment(id, e, a, b, q);
    };

    // Same speaker across a gap of 0.2 <= 0.5 merges; with S2 starting between them it does not.
    expectSegments(OfflineReconstruction::mergeSegments({seg("S1", 1.2f, 2.0f), seg("S1", 0.0f, 1.0f)}, 0.5),
                   {{"S1", 0.0f, 2.0f, 1.0f}});
    expectSegments(OfflineReconstruction::mergeSegments(
                       {seg("S1", 0.0f, 1.0f), seg("S2", 1.1f, 1.5f), seg("S1", 1.2f, 2.0f)}, 0.5),
                   {{"S1", 0.0f, 1.0f, 1.0f}, {"S2", 1.1f, 1.5f, 1.0f}, {"S1", 1.2f, 2.0f, 1.0f}});
    // Merged quality is duration-weighted: (1 x 1 + 3 x 0) / 4.
    expectSegments(
        OfflineReconstruction::mergeSegments({seg("S1", 0.0f, 1.0f, 1.0f), seg("S1", 1.0f, 4.0f, 0.0f)}, 0),
        {{"S1", 0.0f, 4.0f, 0.25f}});

    // Equal starts and ends sort by id as text.
    auto sorted = std::vector<TimedSpeakerSegment>{seg("S2", 0, 1), seg("S10", 0, 1), seg("S1", 0, 0.5f)};
    // "S1" comes first because it ends earlier, at 0.5. The other two share both times, and "S10"
    // precedes "S2" because '1' sorts before '2'.
    OfflineReconstruction::sortInTimelineOrder(sorted);
    expectSegments(sorted, {{"S1", 0, 0.5f, 1}, {"S10", 0, 1, 1}, {"S2", 0, 1, 1}});

    auto config = plainConfig();
    config.postProcessing.exclusiveSegments = true;
    // The configuration is copied into the object, so the changes made to `config` further down do
    // not reach this instance.
    const OfflineReconstruction exclusive{config};
    // In timeline order S1 keeps 0 to 2. S3 would have to start at 2.0, after its own end at 1.5,
    // and disappears. S2 is cut from 2 s to 1 s, and its quality shrinks by the same share: 1.0 x
    // 1/2 = 0.5.
    expectSegments(exclusive.sanitize({seg("S2", 1.0f, 3.0f), seg("S1", 0.0f, 2.0f), seg("S3", 0.5f, 1.5f)}),
                   {{"S1", 0.0f, 2.0f, 1.0f}, {"S2", 2.0f, 3.0f, 0.5f}});

    // Shorter than either minimum is dropped before the overlap removal.
    config.postProcessing.exclusiveSegments = false;
    config.embedding.minSegmentDurationSeconds = 0.5;
    config.segmentation.minDurationOn = 0.8;
    const OfflineReconstruction filtering{config};
    // S1 lasts 0.7 s, which passes the 0.5 minimum but not the 0.8 one, so the stricter of the two
    // decides.
    expectSegments(filtering.sanitize({seg("S1", 0.0f, 0.7f), seg("S2", 1.0f, 2.0f)}),
                   {{"S2", 1.0f, 2.0f, 1.0f}});
}

TEST(OfflineReconstructionTest, SpeakerDatabaseAveragesEachSpeakersSegments) {
    const OfflineReconstruction reconstruction{plainConfig()};
    // For S1 the mean is (1 + 3) / 2 = 2 and (3 + 5) / 2 = 4. The one-element embedding does not
    // count in the divisor either. Order matters here: had it come first, it would have set the
    // expected length for S1.
    const auto database = reconstruction.buildSpeakerDatabase(
        {TimedSpeakerSegment("S1", {1, 3}, 0, 1, 1), TimedSpeakerSegment("S2", {5, 5}, 1, 2, 1),
         TimedSpeakerSegment("S1", {3, 5}, 2, 3, 1), TimedSpeakerSegment("S1", {9}, 3, 4, 1)});
    ASSERT_EQ(database.size(), 2u);
    EXPECT_EQ(database.at("S1"), (std::vector<float>{2, 4}));  // the odd-length one is left out
    EXPECT_EQ(database.at("S2"), (std::vector<float>{5, 5}));
    EXPECT_TRUE(reconstruction.buildSpeakerDatabase({}).empty());
}

TEST(OfflineReconstructionTest, ReassignsAZeroVoteRunThroughTheSpanEmbedder) {
    ::testing::LogCapture logs;
    auto config = plainConfig();
    config.zeroVoteReembed.enabled = true;
    // The run without votes lasts 6 x 0.1 = 0.6 s, well above this minimum, so it qualifies for
    // re-embedding.
    config.zeroVoteReembed.minDurationSeconds = 0.2;
    const OfflineReconstruction reconstruction{config};
    // Frames 0-3: slot 0 is cluster 0. Frames 4-9: someone speaks in slot 1, which has no cluster,
    // so the tie-break would hand those frames to cluster 0.
    const auto segmentation =
        segmentationOf({activity(10, 3, {{0, 0, 4, 1.0f}, {1, 4, 10, 1.0f}})}, {0.0}, 0.1);
    std::vector<std::pair<double, double>> asked;
    const auto embedder = [&](double a, double b) -> std::optional<std::vector<float>> {
        asked.emplace_back(a, b);
        // The length of this vector is sqrt(0.01 + 0.81), about 0.906, which gives cosines of 0.1
        // / 0.906 = 0.110 and 0.9 / 0.906 = 0.994 with the two centroids. Cluster 1 wins, hence
        // "S2".
        return std::vector<float>{0.1f, 0.9f};
    };
    const auto segments =
        reconstruction.buildSegments(segmentation, {{0, -2, -2}}, {{1, 0}, {0, 1}}, embedder);
    // The six adjacent frames are embedded as one span, from 4 x 0.1 to 10 x 0.1 seconds, and not
    // frame by frame.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_NEAR(asked[0].first, 0.4, 1e-12);
    EXPECT_NEAR(asked[0].second, 1.0, 1e-12);
    // Reassignment changes who speaks but not the activation: S2 had no votes in these frames, so
    // its quality stays 0.
    expectSegments(segments, {{"S1", 0.0f, 0.4f, 1.0f}, {"S2", 0.4f, 1.0f, 0.0f}});
    EXPECT_TRUE(
        logs.contains("INFO OfflineReconstruction: Zero-vote re-embed [0.40s\u20131.00s]: assigned S2 "
                      "(cosines [0.110, 0.994])"));

    // A failed embedding keeps the tie-break, with a warning.
    const auto failing = [](double, double) -> std::optional<std::vector<float>> { return std::nullopt; };
    // Both runs now belong to cluster 0 and form one segment. Its quality averages four frames at
    // 1 and six at 0: 4 / 10 = 0.4.
    expectSegments(reconstruction.buildSegments(segmentation, {{0, -2, -2}}, {{1, 0}, {0, 1}}, failing),
                   {{"S1", 0.0f, 1.0f, 0.4f}});
    EXPECT_TRUE(
        logs.contains("WARN OfflineReconstruction: Zero-vote re-embed [0.40s\u20131.00s]: embedding failed; "
                      "keeping tie-break assignment"));
    // The histogram reads as speaker count, then number of frames. All ten frames have one active
    // slot, and the slot without a cluster counts like the other.
    EXPECT_TRUE(logs.contains("DEBUG OfflineReconstruction: Speaker-count histogram 1:10"));
}

}  // namespace
}  // namespace aurelon
