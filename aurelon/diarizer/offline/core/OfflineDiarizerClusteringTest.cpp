/*
 * Checks the clustering stage of OfflineDiarizerManager, from its static helpers up to whole
 * cluster() runs. The helper tests feed small rows worked out by hand and compare centroids,
 * labels, timings and export text. The run tests build their input with preparedOf, call
 * initialize() with the standard stage models before cluster(), and then read speaker ids, log
 * lines or the exported file. Cluster labels count from 0, -2 marks an embedding that got no
 * cluster, and the public speaker id is S followed by the label plus one.
 */
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <system_error>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "aurelon/diarizer/offline/core/OfflineDiarizationError.h"
#include "aurelon/diarizer/offline/core/OfflineDiarizerManager.h"
#include "platform/foundation/FileIO.h"
#include "testing/TemporaryDirectory.h"
#include "testing/diarizer/OfflineStageModels.h"
#include "testing/hub/HubTestSupport.h"

namespace aurelon {
namespace {

namespace fs = std::filesystem;
namespace td = testing::diarizer;
using Rows = std::vector<std::vector<double>>;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A prepared recording made by hand: `windows` windows of 10 s every 2 s, 589 frames, three slots;
// each entry (window, slot, scripted speaker) adds that speaker's embedding and rho, active on the
// slot over the first half of the window.
PreparedDiarization preparedOf(std::int64_t windows,
                               const std::vector<std::tuple<std::int64_t, std::int64_t, int>>& entries) {
    PreparedDiarization p;
    auto& s = p.segmentation;
    s.numChunks = windows;
    s.numFrames = 589;
    s.numSpeakers = 3;
    s.frameDuration = 10.0 / 589;
    for (std::int64_t w = 0; w < windows; ++w) {
        s.chunkOffsets.push_back(2.0 * static_cast<double>(w));
        s.speakerWeights.emplace_back(589, std::vector<float>(3, 0.0f));
    }
    // Entries keep their order in timedEmbeddings, so a test can find an entry's result by its
    // position. The window must be below `windows` and the slot below 3, because both index the
    // weights without a bounds check.
    for (const auto& [window, slot, speaker] : entries) {
        for (std::size_t f = 0; f < 294; ++f)
            s.speakerWeights[static_cast<std::size_t>(window)][f][static_cast<std::size_t>(slot)] = 1.0f;
        TimedEmbedding e;
        e.chunkIndex = window;
        e.speakerIndex = slot;
        e.startFrame = 0;
        e.endFrame = 293;
        e.startTime = 2.0 * static_cast<double>(window);
        // endFrame is inclusive while endTime is where the following frame starts, hence 294
        // frames here and 293 above. For window 1 that gives 2.0 + 294 x 10 / 589, about 6.99 s.
        e.endTime = e.startTime + 294 * s.frameDuration;
        e.embedding256 = td::speakerDirection(speaker);
        // rho is derived from the embedding here and not again later, so a test that poisons one
        // of the two afterwards leaves the other finite.
        e.rho128 = td::expectedRho(e.embedding256);
        p.timedEmbeddings.push_back(std::move(e));
    }
    return p;
}

// The set drops duplicates, so its size is the number of distinct speakers however many chunks
// each one has.
std::set<std::string> idsOf(const std::vector<ChunkEmbedding>& chunks) {
    std::set<std::string> ids;
    for (const auto& c : chunks) ids.insert(c.speakerId);
    return ids;
}

TEST(OfflineDiarizerClusteringTest, CentroidsAndAssignmentsFollowTheirRules) {
    // Training: finite rows only, every row when none is.
    std::vector<TimedEmbedding> timed(3);
    timed[0].embedding256 = {1, 2};
    timed[1].embedding256 = {1, NAN};
    timed[2].embedding256 = {INFINITY, 0};
    EXPECT_EQ(OfflineDiarizerManager::selectTrainingEmbeddings(timed), (std::vector<std::int64_t>{0}));
    // Row 0 was the last finite one. With it gone the selection falls back to all three indices
    // instead of returning an empty training set.
    timed[0].embedding256 = {NAN};
    EXPECT_EQ(OfflineDiarizerManager::selectTrainingEmbeddings(timed), (std::vector<std::int64_t>{0, 1, 2}));

    const Rows training{{1, 0}, {0, 1}, {1, 1}};
    // VBx responsibilities: cluster 1 drops at pi exactly 1e-7; cluster 2 has no positive weight.
    VBxOutput vbx;
    // Rows are training embeddings and columns are clusters, so column 0 weights the three rows by
    // 1, 0.5 and 0.
    vbx.gamma = {{1, 0, 0}, {0.5, 0.5, 0}, {0, 1, 0}};
    vbx.pi = {0.6, 1e-7, 0.4};
    // The initial clusters {0, 0, 1} must not matter while gamma is present: a plain mean of the
    // first two rows would give [0.5, 0.5], not the weighted [2/3, 1/3] expected below.
    const auto fromGamma = OfflineDiarizerManager::computeCentroids(training, vbx, {0, 0, 1});
    ASSERT_EQ(fromGamma.centroids.size(), 2u);  // (1 x [1, 0] + 0.5 x [0, 1]) / 1.5
    EXPECT_NEAR(fromGamma.centroids[0][0], 2.0 / 3, 1e-15);
    EXPECT_NEAR(fromGamma.centroids[0][1], 1.0 / 3, 1e-15);
    // Cluster 2 passes the pi test with 0.4 but its column sums to 0. It stays as a zero vector,
    // which shows that the sum is not divided by zero into NaN.
    EXPECT_EQ(fromGamma.centroids[1], (std::vector<double>{0, 0}));
    // The mapping goes from the original cluster label to the row in centroids. Label 1 was
    // dropped, so label 2 moves down to row 1.
    EXPECT_EQ(fromGamma.mapping, (std::map<std::int64_t, std::int64_t>{{0, 0}, {2, 1}}));
    // Re-clustered by the speaker-count step: its centroids as they are.
    vbx.wasAdjusted = true;
    // gamma and pi are still filled in from above, so this also shows that the adjusted flag takes
    // precedence over them.
    vbx.centroids = {{9, 9}};
    EXPECT_EQ(OfflineDiarizerManager::computeCentroids(training, vbx, {0, 0, 1}).centroids, (Rows{{9, 9}}));
    // Without gamma: the mean of each initial cluster, labels ascending.
    const auto fromClusters = OfflineDiarizerManager::computeCentroids(training, VBxOutput{}, {4, 1, 4});
    // Label 1 owns only row [0, 1]. Label 4 owns [1, 0] and [1, 1], whose mean is [1, 0.5].
    EXPECT_EQ(fromClusters.centroids, (Rows{{0, 1}, {1, 0.5}}));
    EXPECT_EQ(fromClusters.mapping, (std::map<std::int64_t, std::int64_t>{{1, 0}, {4, 1}}));
    // Two labels for three rows: the lengths differ, so no centroid is computed.
    EXPECT_TRUE(OfflineDiarizerManager::computeCentroidsFromClusters(training, {0, 1}).centroids.empty());
    // The fallback is one centroid, the mean of all rows: (1 + 0 + 1) / 3 in the first column and
    // (0 + 1 + 1) / 3 in the second.
    EXPECT_EQ(OfflineDiarizerManager::computeFallbackCentroids(training), (Rows{{2.0 / 3, 2.0 / 3}}));

    // Cosine scores; a length mismatch scores 0; a NaN row never beats minus infinity -> 0.
    const Rows centroids{{2, 0}, {0, 3}};
    const auto scores = OfflineDiarizerManager::centroidScores({{1, 1}, {0, 5}, {1}}, centroids);
    // [1, 1] against [2, 0] is 2 / (sqrt(2) x 2), so the centroid's length cancels out.
    EXPECT_NEAR(scores[0][0], std::sqrt(0.5), 1e-12);
    EXPECT_EQ(scores[1], (std::vector<double>{0, 1}));
    EXPECT_EQ(scores[2], (std::vector<double>{0, 0}));
    // The last row, [-1, -1], scores the same negative value against both centroids, and the tie
    // goes to the lower index.
    EXPECT_EQ(OfflineDiarizerManager::assignEmbeddings({{1, 1}, {0, 5}, {kNaN, 1}, {-1, -1}}, centroids),
              (std::vector<std::int64_t>{0, 1, 0, 0}));
    // With no centroids there is nothing to score, and the label is still 0 rather than -2.
    EXPECT_EQ(OfflineDiarizerManager::assignEmbeddings({{1, 1}}, {}), (std::vector<std::int64_t>{0}));

    // The per-window matrix skips out-of-range windows, slots and labels; later entries win.
    SegmentationOutput segmentation;
    segmentation.numChunks = 2;
    segmentation.numSpeakers = 3;
    std::vector<TimedEmbedding> placed(6);
    const std::int64_t where[6][2] = {{0, 0}, {1, 2}, {2, 0}, {0, 3}, {1, 1}, {0, 0}};
    for (int i = 0; i < 6; ++i) {
        placed[static_cast<std::size_t>(i)].chunkIndex = where[i][0];
        placed[static_cast<std::size_t>(i)].speakerIndex = where[i][1];
    }
    // With two clusters, entry 2 falls out by its window (2), entry 3 by its slot (3) and entry 4
    // by its label (5). Entries 0 and 5 share window 0, slot 0, so label 1 replaces label 0. Cells
    // that nothing fills stay at -2.
    EXPECT_EQ(OfflineDiarizerManager::buildChunkAssignments(segmentation, placed, {0, 1, 1, 1, 5, 1}, 2),
              (std::vector<std::vector<std::int64_t>>{{1, -2, -2}, {-2, -2, 1}}));
}

TEST(OfflineDiarizerClusteringTest, PublicChunkEmbeddingsNameEveryAssignedEmbedding) {
    ::testing::LogCapture logs;
    const AppLogger logger("OfflineDiarizer");
    std::vector<TimedEmbedding> timed(3);
    for (std::int64_t i = 0; i < 3; ++i) {
        timed[static_cast<std::size_t>(i)].chunkIndex = i;
        timed[static_cast<std::size_t>(i)].startTime = static_cast<double>(i);
        timed[static_cast<std::size_t>(i)].embedding256 = {static_cast<float>(i)};
        timed[static_cast<std::size_t>(i)].rho128 = {0.5};
    }
    // Labels become ids by adding one: 0 gives S1 and 9 gives S10. The number comes from the
    // label, not from the position in the output, so a skipped embedding leaves the other ids
    // unchanged.
    const auto chunks = OfflineDiarizerManager::buildPublicChunkEmbeddings(timed, {0, -2, 9}, logger);
    ASSERT_EQ(chunks.size(), 2u);  // the embedding without a cluster is left out
    EXPECT_EQ(chunks[0], (ChunkEmbedding{"S1", 0, 0, 0.0, 0.0, {0.0f}, {0.5}}));
    EXPECT_EQ(chunks[1].speakerId, "S10");
    EXPECT_EQ(chunks[1].chunkIndex, 2);
    // One assignment for three embeddings cannot be paired up. The result is empty with a warning,
    // not a partial list or an exception.
    EXPECT_TRUE(OfflineDiarizerManager::buildPublicChunkEmbeddings(timed, {0}, logger).empty());
    EXPECT_TRUE(
        logs.contains("WARN OfflineDiarizer: buildPublicChunkEmbeddings: timedEmbeddings.count (3) != "
                      "assignments.count (1); chunkEmbeddings will be empty"));
}

TEST(OfflineDiarizerClusteringTest, ClusteringHandlesItsEdgeCases) {
    ::testing::LogCapture logs;
    auto config = OfflineDiarizerConfig::defaultConfig();
    config.exposeChunkEmbeddings = true;
    OfflineDiarizerManager manager(config);
    manager.initialize(td::standardOfflineModels());

    // One embedding: one speaker, S1.
    const auto one = manager.cluster(preparedOf(1, {{0, 0, 4}}));
    // ASSERT rather than EXPECT, because front() on an empty vector is undefined behaviour.
    ASSERT_EQ(one.chunkEmbeddings->size(), 1u);
    EXPECT_EQ(one.chunkEmbeddings->front().speakerId, "S1");
    ASSERT_EQ(one.segments.size(), 1u);
    EXPECT_EQ(one.segments[0].speakerId, "S1");
    EXPECT_EQ(one.speakerDatabase->size(), 1u);

    // Every embedding holds a NaN: all are still used, and all land on centroid 0.
    logs.clear();
    // Three different scripted speakers, so a single id at the end can only come from the NaN
    // handling and not from similar voices.
    auto poisoned = preparedOf(3, {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}});
    for (auto& e : poisoned.timedEmbeddings) e.embedding256[7] = NAN;
    const auto nan = manager.cluster(poisoned);
    // The count reads 3/3 because selecting training rows falls back to every row when none is
    // finite.
    EXPECT_TRUE(logs.contains("DEBUG OfflineDiarizer: Clustering will use 3/3 embeddings (NaN filtered)"));
    EXPECT_EQ(idsOf(*nan.chunkEmbeddings), (std::set<std::string>{"S1"}));

    // Window 0 holds speaker 0 twice (two slots). The one-to-one assignment keeps them apart...
    const auto twice =
        preparedOf(4, {{0, 0, 0}, {0, 1, 0}, {1, 0, 0}, {1, 1, 1}, {2, 2, 2}, {3, 0, 0}, {3, 2, 2}});
    const auto constrained = manager.cluster(twice);
    ASSERT_EQ(constrained.chunkEmbeddings->size(), 7u);
    EXPECT_NE((*constrained.chunkEmbeddings)[0].speakerId, (*constrained.chunkEmbeddings)[1].speakerId);
    // ...unless the speaker-count step re-clustered, which means the plain nearest centroid.
    OfflineDiarizerManager adjusted(config.withSpeakers(2));
    adjusted.initialize(td::standardOfflineModels());
    logs.clear();
    // The data holds three scripted speakers, so asking for exactly two forces the re-clustering.
    // Both embeddings of speaker 0 in window 0 then share their nearest centroid.
    const auto nearest = adjusted.cluster(twice);
    EXPECT_EQ((*nearest.chunkEmbeddings)[0].speakerId, (*nearest.chunkEmbeddings)[1].speakerId);
    EXPECT_EQ(idsOf(*nearest.chunkEmbeddings).size(), 2u);

    // Two speakers, but one window with three local speakers: the third gets no cluster (-2).
    logs.clear();
    // Window 0 has three embeddings but there are only two centroids to hand out one to one. One
    // embedding is left over, so four of the five are exposed.
    const auto surplus =
        manager.cluster(preparedOf(3, {{0, 0, 0}, {0, 1, 1}, {0, 2, 0}, {1, 0, 0}, {2, 1, 1}}));
    EXPECT_EQ(surplus.chunkEmbeddings->size(), 4u);
    EXPECT_TRUE(logs.contains(" centroids (assignment histogram: [-2: 1, "));
    EXPECT_TRUE(logs.contains("DEBUG OfflineDiarizer: Clustering completed in "));

    // No embeddings at all.
    try {
        manager.cluster(preparedOf(2, {}));
        // Reached only if cluster() returns normally. The try block is used instead of
        // EXPECT_THROW so that the error's kind can be checked as well.
        ADD_FAILURE() << "no error";
    } catch (const OfflineDiarizationError& error) {
        EXPECT_EQ(error.kind(), OfflineDiarizationError::Kind::noSpeechDetected);
    }
}

TEST(OfflineDiarizerClusteringTest, TimingsFollowTheirFormulas) {
    struct Case {
        double compilation, loading, segmentation, embedding, wall, clustering, total, post;
    };
    // The expected post value fits wall plus total, less segmentation, embedding and clustering.
    // Row 2 gives 3.0 + 0.5 - 1.0 - 1.5 - 0.25 = 0.75, and row 1 gives 4.0 + 0.5 - 2.0 - 3.0 -
    // 0.25 = -0.75. The finite inputs are multiples of 0.25, so exact comparison is sound.
    const Case cases[] = {
        {0.5, 1.0, 2.0, 3.0, 4.0, 0.25, 0.5, 0.0},  // -0.75 floored
        {0.5, 0.0, 1.0, 1.5, 3.0, 0.25, 0.5, 0.75},
        {0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0},
        {0.0, 0.0, NAN, 0.0, 0.0, 0.0, 0.0, 0.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wall);
        PreparedDiarization prepared;
        prepared.audioLoadingSeconds = c.loading;
        prepared.segmentationSeconds = c.segmentation;
        prepared.embeddingExtractionSeconds = c.embedding;
        prepared.prepareWallSeconds = c.wall;
        const auto t = OfflineDiarizerManager::makeTimings(c.compilation, prepared, c.clustering, c.total);
        EXPECT_EQ(t.postProcessingSeconds, c.post);
        EXPECT_EQ(t.speakerClusteringSeconds, c.clustering);
        // A NaN never equals itself, so EXPECT_EQ on sums that contain one would fail. For that
        // row the point is that post-processing still comes out as 0.
        if (std::isnan(c.segmentation)) continue;
        EXPECT_EQ(t.totalInferenceSeconds, c.clustering + (c.segmentation + c.embedding));
        EXPECT_EQ(t.totalProcessingSeconds,
                  c.clustering + (((c.compilation + c.loading) + c.segmentation) + c.embedding) + c.post);
    }
}

TEST(OfflineDiarizerClusteringTest, ExportWritesEveryEmbeddingOrNothing) {
    // The compact text, keys in record order, -1 past the assignments.
    TimedEmbedding e;
    e.chunkIndex = 2;
    e.speakerIndex = 1;
    e.startFrame = 5;
    e.endFrame = 9;
    e.startTime = 4.5;
    e.endTime = 6.0;
    e.embedding256 = {0.1f, -2.0f};
    e.rho128 = {0.25, 1e-7};
    // One label for two embeddings: the first gets its own -2, the second the -1 filler. 0.1f must
    // print as 0.1, not as the longer decimal its value has as a double.
    EXPECT_EQ(OfflineDiarizerManager::exportPayload({e, e}, {-2}),
              "[{\"chunkIndex\":2,\"speakerIndex\":1,\"startFrame\":5,\"endFrame\":9,\"startTime\":4.5,"
              "\"endTime\":6,\"embedding256\":[0.1,-2],\"rho128\":[0.25,1e-07],\"cluster\":-2},"
              "{\"chunkIndex\":2,\"speakerIndex\":1,\"startFrame\":5,\"endFrame\":9,\"startTime\":4.5,"
              "\"endTime\":6,\"embedding256\":[0.1,-2],\"rho128\":[0.25,1e-07],\"cluster\":-1}]");
    EXPECT_EQ(OfflineDiarizerManager::exportPayload({}, {}), "[]");

    ::testing::TemporaryDirectory folder("offline-export");
    ::testing::LogCapture logs;
    // Each call builds a new manager, so runs share no state except the folder and the captured
    // log.
    const auto run = [&](const std::optional<std::string>& path, PreparedDiarization prepared) {
        auto config = OfflineDiarizerConfig::defaultConfig();
        config.export_.embeddingsPath = path;
        OfflineDiarizerManager manager(config);
        manager.initialize(td::standardOfflineModels());
        return manager.cluster(prepared);
    };
    const auto prepared = preparedOf(3, {{0, 0, 0}, {1, 1, 1}, {2, 0, 0}});
    const fs::path file = folder / "embeddings.json";
    run(file.string(), prepared);
    const auto json = nlohmann::json::parse(std::ifstream(file));
    ASSERT_EQ(json.size(), 3u);
    EXPECT_EQ(json[1]["chunkIndex"], 1);
    EXPECT_EQ(json[1]["speakerIndex"], 1);
    EXPECT_EQ(json[1]["embedding256"].size(), 256u);
    EXPECT_EQ(json[1]["rho128"].size(), 128u);
    // Labels are compared with each other and not with fixed numbers, since only the grouping
    // matters: entries 0 and 2 are speaker 0, entry 1 is speaker 1.
    EXPECT_EQ(json[0]["cluster"], json[2]["cluster"]);
    EXPECT_NE(json[0]["cluster"], json[1]["cluster"]);
    EXPECT_TRUE(logs.contains("INFO OfflineDiarizer: Exported 3 embeddings to " + file.string()));

    // A NaN fails the run and leaves the earlier file as it was; nothing else is written.
    const std::string before = platform::foundation::readFile(file);
    // A copy, because the later runs still need the finite data.
    auto poisoned = prepared;
    poisoned.timedEmbeddings[2].rho128[3] = kNaN;
    try {
        run(file.string(), poisoned);
        ADD_FAILURE() << "no error";
    } catch (const OfflineDiarizationError& error) {
        EXPECT_EQ(error.kind(), OfflineDiarizationError::Kind::exportFailed);
    }
    EXPECT_EQ(platform::foundation::readFile(file), before);
    // Counting the folder's entries also catches a temporary file left behind by the failed
    // export.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);

    // A folder that does not exist: the write error, and no file.
    const fs::path missing = folder / "absent" / "embeddings.json";
    // The error arrives as std::system_error, not as OfflineDiarizationError, and the export does
    // not create the absent folder.
    EXPECT_THROW(run(missing.string(), prepared), std::system_error);
    EXPECT_FALSE(fs::exists(missing.parent_path()));

    // No path, no file.
    const auto plain = run(std::nullopt, prepared);
    EXPECT_FALSE(plain.segments.empty());
    // The count is still 1 from the first export, so this run added nothing.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace aurelon
