#include "aurelon/diarizer/offline/clustering/VBxClustering.h"

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "aurelon/asr/parakeet/tdt/ASRError.h"
#include "aurelon/diarizer/offline/clustering/AHCClustering.h"
#include "aurelon/diarizer/offline/extraction/OfflineEmbeddingExtractor.h"
#include "aurelon/diarizer/offline/segmentation/OfflineSegmentationProcessor.h"
#include "aurelon/shared/AudioSampleSource.h"
#include "testing/diarizer/OfflineStageModels.h"
#include "testing/hub/HubTestSupport.h"

namespace aurelon {
namespace {

using Rows = std::vector<std::vector<double>>;
using Labels = std::vector<std::int64_t>;

// N rows around `groups` centres in D dimensions (the amplitude on every groups-th dimension sets how
// far apart they are); the true group of each row.
struct Groups {
    Rows rows;
    Labels truth;
    Groups(std::size_t n, std::size_t d, std::size_t groups, unsigned seed, double spread, double amplitude) {
        std::mt19937 random(seed);
        std::normal_distribution<double> noise(0, spread);
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t g = (i * 5 + 1) % groups;
            std::vector<double> row(d);
            for (std::size_t k = 0; k < d; ++k) row[k] = (k % groups == g ? amplitude : 0.0) + noise(random);
            rows.push_back(std::move(row));
            truth.push_back(static_cast<std::int64_t>(g));
        }
    }
};

VBxClustering clusteringWith(std::size_t psiSize, std::int64_t maxIterations = 20, double tolerance = 1e-4) {
    OfflineDiarizerConfig config;
    config.vbx.maxIterations = maxIterations;
    config.vbx.convergenceTolerance = tolerance;
    return VBxClustering(config, std::vector<double>(psiSize, 1.0));
}

// One iteration of a 4 x 2 example worked out by hand: phi 1, Fa = Fb = 1, no smoothing, rows 0 and
// 1 on speaker 0, rows 2 and 3 on speaker 1.
TEST(VBxClusteringTest, OneIterationMatchesTheHandWorkedExample) {
    const std::vector<double> x{1, 0, 0, 1, 1, 1, -1, 0};
    const std::vector<double> gamma0{1, 0, 1, 0, 0, 1, 0, 1};
    const auto result =
        VBxClustering::runVBx(x, 4, 2, std::vector<double>{1, 1}, gamma0, 2, 1, 1e-4, 1, 1, -1);

    // Ns = [2, 2], so every invL = 1 / (1 + 2) = 1/3. alpha0 = (rows 0 + 1) / 3 = [1/3, 1/3],
    // alpha1 = (rows 2 + 3) / 3 = [0, 1/3]. quad0 = 2/3 + 2/9 = 8/9, quad1 = 2/3 + 1/9 = 7/9.
    // rho . alpha per row: [1/3, 0], [1/3, 1/3], [2/3, 1/3], [-1/3, 0]; |x|^2 = 1, 1, 2, 1.
    const double ln2pi = 1.8378770664093453;
    const double dots[4][2] = {{1.0 / 3, 0}, {1.0 / 3, 1.0 / 3}, {2.0 / 3, 1.0 / 3}, {-1.0 / 3, 0}};
    const double squares[4] = {1, 1, 2, 1};
    const double quad[2] = {8.0 / 9, 7.0 / 9};
    double loglik = 0;
    std::vector<double> expectedGamma;
    double piSum[2] = {0, 0};
    for (int n = 0; n < 4; ++n) {
        const double g = -0.5 * (2 * ln2pi + squares[n]);
        double v[2];
        for (int s = 0; s < 2; ++s) v[s] = dots[n][s] - 0.5 * quad[s] + g + std::log(0.5);
        const double z = std::exp(v[0]) + std::exp(v[1]);
        loglik += std::log(z);
        for (int s = 0; s < 2; ++s) {
            expectedGamma.push_back(std::exp(v[s]) / z);
            piSum[s] += std::exp(v[s]) / z;
        }
    }
    // Row 0: speaker 0 ahead by 1/3 - 1/18 = 5/18; row 3: behind by 7/18.
    EXPECT_NEAR(expectedGamma[0], 1 / (1 + std::exp(-5.0 / 18)), 1e-15);
    EXPECT_NEAR(expectedGamma[6], 1 / (1 + std::exp(7.0 / 18)), 1e-15);
    // ELBO = loglik + 1/2 (sum ln invL - sum invL - sum alpha^2 + S D) = loglik + 1/2 (4 ln 1/3 - 4/3 - 3/9 +
    // 4).
    const double elbo = loglik + 0.5 * (4 * std::log(1.0 / 3) - 4.0 / 3 - 3.0 / 9 + 4);

    ASSERT_EQ(result.gamma.size(), 8u);
    for (std::size_t i = 0; i < 8; ++i) EXPECT_NEAR(result.gamma[i], expectedGamma[i], 1e-14) << i;
    ASSERT_EQ(result.pi.size(), 2u);
    EXPECT_NEAR(result.pi[0], piSum[0] / 4, 1e-14);
    EXPECT_NEAR(result.pi[1], piSum[1] / 4, 1e-14);
    ASSERT_EQ(result.elbos.size(), 1u);
    EXPECT_NEAR(result.elbos[0], elbo, 1e-12);
}

TEST(VBxClusteringTest, StartSmoothingAndPhiFloor) {
    // Smoothing factor 7 turns a one-hot row into e^7 / (e^7 + S - 1); no iteration runs.
    const std::vector<double> x{1, 2, 3};
    const auto smoothed = VBxClustering::runVBx(x, 1, 3, std::vector<double>{1, 1, 1},
                                                std::vector<double>{0, 1, 0}, 3, 0, 1e-4, 0.07, 0.8, 7.0);
    const double e7 = std::exp(7.0);
    EXPECT_NEAR(smoothed.gamma[1], e7 / (e7 + 2), 1e-15);
    EXPECT_NEAR(smoothed.gamma[0], 1 / (e7 + 2), 1e-15);
    EXPECT_EQ(smoothed.pi, std::vector<double>(3, 1.0 / 3));
    EXPECT_TRUE(smoothed.elbos.empty());
    // A row that sums to zero starts uniform.
    const auto zero = VBxClustering::runVBx(x, 1, 3, std::vector<double>{1, 1, 1}, std::vector<double>{0, 0},
                                            2, 0, 1e-4, 0.07, 0.8, -1);
    EXPECT_EQ(zero.gamma, (std::vector<double>{0.5, 0.5}));
    // phi at or below 1e-12 (or negative) is raised to it: a feature that carries no speaker
    // variance leaves the responsibilities where the other dimensions put them.
    const std::vector<double> two{2, 5, -2, 5};
    const auto floored = VBxClustering::runVBx(two, 2, 2, std::vector<double>{1, -3},
                                               std::vector<double>{1, 0, 0, 1}, 2, 1, 1e-4, 1, 1, -1);
    const auto plain =
        VBxClustering::runVBx(std::vector<double>{2, 0, -2, 0}, 2, 2, std::vector<double>{1, 1e-12},
                              std::vector<double>{1, 0, 0, 1}, 2, 1, 1e-4, 1, 1, -1);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(floored.gamma[i], plain.gamma[i], 1e-9);
}

TEST(VBxClusteringTest, SizesBeyondThirtyTwoBitsAreRefusedBeforeAnyWork) {
    const std::vector<double> one{1.0};
    const std::int64_t big = std::int64_t{1} << 31;
    struct Case {
        std::int64_t n, s, d;
        const char* message;
    };
    const Case cases[] = {
        {big, big, big, "ASR processing failed: VBx frame count exceeds supported range"},
        {1, big, big, "ASR processing failed: VBx speaker count exceeds supported range"},
        {1, 1, big, "ASR processing failed: VBx feature dimension exceeds supported range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            VBxClustering::runVBx(one, c.n, c.d, one, one, c.s, 5, 1e-4, 0.07, 0.8, 7);
            FAIL() << "no error";
        } catch (const ASRError& error) {
            EXPECT_EQ(error.kind(), ASRError::Kind::processingFailed);
            EXPECT_EQ(std::string(error.what()), c.message);
        }
    }
    // Within range, buffers shorter than their sizes are a caller error, not a read past them.
    EXPECT_THROW(VBxClustering::runVBx(one, 2, 1, one, std::vector<double>{1, 1}, 1, 5, 1e-4, 0.07, 0.8, 7),
                 std::invalid_argument);
}

TEST(VBxClusteringTest, RefineSeparatesGroupsWithNormalisedResponsibilities) {
    testing::LogCapture logs;
    const Groups data(60, 8, 3, 1, 0.3, 10.0);
    // Start from a partly wrong partition: the first ten rows all on speaker 0.
    Labels start = data.truth;
    for (std::size_t i = 0; i < 10; ++i) start[i] = 0;
    const VBxOutput out = clusteringWith(8).refine(data.rows, start);
    ASSERT_EQ(out.gamma.size(), 60u);
    for (const auto& row : out.gamma) {
        ASSERT_EQ(row.size(), 3u);
        EXPECT_NEAR(row[0] + row[1] + row[2], 1.0, 1e-12);
    }
    EXPECT_NEAR(out.pi[0] + out.pi[1] + out.pi[2], 1.0, 1e-12);
    ASSERT_EQ(out.hardClusters.size(), 1u);
    EXPECT_EQ(out.hardClusters[0], data.truth);
    EXPECT_EQ(out.numClusters, 3);
    EXPECT_TRUE(out.centroids.empty());
    EXPECT_FALSE(out.wasAdjusted);
    EXPECT_FALSE(out.originalClusterCount.has_value());
    EXPECT_GE(out.elbos.size(), 2u);
    EXPECT_LE(out.elbos.size(), 20u);
    EXPECT_TRUE(
        logs.contains("DEBUG OfflineVBx: VBx warm start clusters: 3 histogram: [0: 27, 1: 16, 2: 17]"));
    EXPECT_TRUE(logs.contains("DEBUG OfflineVBx: VBx mixture weights \u2013 min: "));
}

TEST(VBxClusteringTest, WarmStartLabelsAreCountedAndClamped) {
    testing::LogCapture logs;
    const Groups data(4, 4, 2, 2, 0.1, 30.0);
    // Rows 0 and 2 are group 1, rows 1 and 3 group 0 ((i * 5 + 1) % 2): label 5 lands on speaker 1.
    const VBxOutput out = clusteringWith(4).refine(data.rows, {5, 0, 5, 0});
    EXPECT_EQ(out.numClusters, 2);
    EXPECT_EQ(out.hardClusters[0], (Labels{1, 0, 1, 0}));
    EXPECT_TRUE(logs.contains("VBx warm start clusters: 2 histogram: [0: 2, 5: 2]"));

    // One label: S = 1, every responsibility 1, the weight 1.
    const VBxOutput single = clusteringWith(4).refine(data.rows, {0, 0, 0, 0});
    EXPECT_EQ(single.gamma, Rows(4, std::vector<double>{1.0}));
    EXPECT_EQ(single.pi, std::vector<double>{1.0});
    EXPECT_EQ(single.hardClusters[0], (Labels{0, 0, 0, 0}));
    // No labels: S = 1 as well.
    const VBxOutput none = clusteringWith(4).refine(data.rows, {});
    EXPECT_EQ(none.numClusters, 1);
    EXPECT_EQ(none.hardClusters[0], (Labels{0, 0, 0, 0}));
    EXPECT_TRUE(logs.contains("VBx warm start clusters: 1 histogram: []"));
}

TEST(VBxClusteringTest, EqualResponsibilitiesGoToTheLowerSpeaker) {
    // Zero features carry no evidence and the two speakers start as mirror images, so every row
    // ends exactly in the middle.
    const VBxOutput out = clusteringWith(3).refine(Rows(2, std::vector<double>(3, 0.0)), {0, 1});
    EXPECT_EQ(out.gamma, Rows(2, std::vector<double>{0.5, 0.5}));
    EXPECT_EQ(out.hardClusters[0], (Labels{0, 0}));
}

TEST(VBxClusteringTest, IterationCapAndConvergenceTolerance) {
    const Groups data(40, 6, 2, 3, 1.5, 2.0);
    Labels start(40);
    for (std::size_t i = 0; i < 40; ++i) start[i] = static_cast<std::int64_t>(i % 2);
    // One iteration: one ELBO, the convergence test never runs.
    EXPECT_EQ(clusteringWith(6, 1, 1e300).refine(data.rows, start).elbos.size(), 1u);
    // A huge tolerance stops at the second iteration, never the first.
    EXPECT_EQ(clusteringWith(6, 20, 1e300).refine(data.rows, start).elbos.size(), 2u);

    // The full history, then each step's change as a tolerance: the loop stops at the first
    // iteration whose change is below the tolerance.
    const auto history = clusteringWith(6, 30, 1e-300).refine(data.rows, start).elbos;
    ASSERT_GE(history.size(), 4u);
    for (std::size_t i = 1; i < history.size(); ++i) {
        const double change = std::fabs(history[i] - history[i - 1]);
        std::size_t expectedStop = history.size() - 1;
        const double tolerance = std::nextafter(change, 1e300);
        for (std::size_t j = 1; j < history.size(); ++j)
            if (std::fabs(history[j] - history[j - 1]) < tolerance) {
                expectedStop = j;
                break;
            }
        SCOPED_TRACE(testing::Message() << "step " << i << " change " << history[i] - history[i - 1]);
        const auto stopped = clusteringWith(6, 30, tolerance).refine(data.rows, start).elbos;
        ASSERT_EQ(stopped.size(), expectedStop + 1);
        EXPECT_EQ(stopped, std::vector<double>(history.begin(), history.begin() + static_cast<std::ptrdiff_t>(
                                                                                      stopped.size())));
        // A change exactly at the tolerance is not below it.
        if (expectedStop == i && change > 0) {
            const auto atTolerance = clusteringWith(6, 30, change).refine(data.rows, start).elbos;
            EXPECT_GT(atTolerance.size(), i + 1);
        }
    }
}

// These updates raise the ELBO at every step but for rounding, so falls are shown on the rule the
// loop applies (above: the loop stops where the rule says).
TEST(VBxClusteringTest, ConvergenceCountsSmallChangesEitherWay) {
    EXPECT_TRUE(VBxClustering::hasConverged(3, -10.00005, -10.0, 1e-4));  // a small fall
    EXPECT_TRUE(VBxClustering::hasConverged(3, -9.99995, -10.0, 1e-4));   // a small rise
    EXPECT_FALSE(VBxClustering::hasConverged(3, -10.5, -10.0, 1e-4));     // a larger fall goes on
    EXPECT_FALSE(VBxClustering::hasConverged(3, -9.5, -10.0, 1e-4));
    EXPECT_FALSE(VBxClustering::hasConverged(3, -10.0001, -10.0, 0.0001 - 1e-12));
    EXPECT_FALSE(VBxClustering::hasConverged(0, -10.0, -10.0, 1e-4));  // never on the first iteration
    EXPECT_FALSE(VBxClustering::hasConverged(0, -10.0, std::numeric_limits<double>::lowest(), 1e300));
    EXPECT_FALSE(VBxClustering::hasConverged(2, std::nan(""), -10.0, 1e-4));
    EXPECT_FALSE(VBxClustering::hasConverged(2, -std::numeric_limits<double>::infinity(), -10.0, 1e300));
}

TEST(VBxClusteringTest, UnusableInputIsLoggedAndFallsBack) {
    testing::LogCapture logs;
    const VBxClustering vbx = clusteringWith(127);
    EXPECT_EQ(vbx.refine({}, {}), VBxOutput{});
    EXPECT_TRUE(logs.lines().empty());
    EXPECT_EQ(vbx.refine(Rows{{}, {}}, {0, 1}), VBxOutput{});
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"ERROR OfflineVBx: VBx received empty feature vectors"});

    // psi of 127 values for 128-value features: identity phi, with the warning.
    logs.clear();
    const Groups data(6, 128, 2, 4, 0.2, 1.0);
    const VBxOutput identity = vbx.refine(data.rows, data.truth);
    const VBxOutput ones = clusteringWith(128).refine(data.rows, data.truth);
    EXPECT_EQ(identity, ones);
    EXPECT_TRUE(logs.contains(
        "WARN OfflineVBx: PLDA psi dimension (127) mismatches rho dimension (128); falling back "
        "to identity"));

    // Vectors of unequal length keep the warm start (one-hot, uniform weights, no ELBO).
    logs.clear();
    const VBxOutput ragged = clusteringWith(2).refine(Rows{{1, 0}, {0, 1}, {1}}, {0, 1, 1});
    EXPECT_EQ(ragged.gamma, (Rows{{1, 0}, {0, 1}, {0, 1}}));
    EXPECT_EQ(ragged.pi, (std::vector<double>{0.5, 0.5}));
    EXPECT_TRUE(ragged.elbos.empty());
    EXPECT_EQ(ragged.hardClusters[0], (Labels{0, 1, 1}));
    EXPECT_TRUE(logs.contains(
        "ERROR OfflineVBx: VBx feature vector 2 has 1 values, expected 2; keeping the warm start"));

    // More labels than vectors: the extra ones are dropped with an error line.
    logs.clear();
    const VBxOutput extra = clusteringWith(2).refine(Rows{{3, 0}, {0, 3}}, {0, 1, 7});
    EXPECT_EQ(extra.numClusters, 2);
    EXPECT_EQ(extra.hardClusters[0], (Labels{0, 1}));
    EXPECT_TRUE(
        logs.contains("ERROR OfflineVBx: VBx received 3 initial labels for 2 feature vectors; ignoring the "
                      "extra labels"));
}

TEST(VBxClusteringTest, SeparatesTheSpeakersOfTheModelStagesWithTheTransformsPsi) {
    namespace td = testing::diarizer;
    // Speakers 0 and 3 both sit in local slot 0, so only clustering can tell them apart; no window
    // holds both of them.
    const td::Script script{
        40.0, {{0, 0.5, 8.0}, {1, 8.5, 16.0}, {3, 16.5, 24.0}, {2, 24.5, 31.5}, {0, 32.0, 40.0}}};
    const auto audio = td::renderAudio(script);
    const ArrayAudioSampleSource source(audio);
    const auto& set = td::standardOfflineSet();
    const auto psi32 = td::defaultPsi();
    const std::vector<double> psi(psi32.begin(), psi32.end());
    const PLDATransform plda(set.plda, psi);
    const auto config = OfflineDiarizerConfig::defaultConfig();
    const OfflineEmbeddingExtractor extractor(set.fbank, set.embedding, plda, config);
    const auto segmentation = OfflineSegmentationProcessor().process(source, *set.segmentation, config);
    const auto timed = extractor.extractEmbeddings(source, segmentation);
    ASSERT_GE(timed.size(), 8u);

    Rows features, rho;
    std::vector<int> speakers;
    for (const auto& e : timed) {
        features.emplace_back(e.embedding256.begin(), e.embedding256.end());
        rho.push_back(e.rho128);
        // The scripted speaker at the mask's first active frame.
        const float level =
            audio[static_cast<std::size_t>(e.chunkIndex * 32000 + td::frameCentre(e.startFrame))];
        const int speaker = td::speakerOfLevel(level);
        ASSERT_GE(speaker, 0);
        speakers.push_back(speaker);
    }
    const auto initial = AHCClustering().cluster(features, config.clustering.threshold);
    const VBxClustering vbx(config, plda);
    EXPECT_EQ(vbx.psi, psi);
    const auto output = vbx.refine(rho, initial);
    ASSERT_EQ(output.hardClusters.size(), 1u);
    const auto& labels = output.hardClusters[0];
    ASSERT_EQ(labels.size(), timed.size());
    // One cluster per scripted speaker: equal labels exactly when the speakers are equal.
    std::map<int, std::int64_t> labelOf;
    std::map<std::int64_t, int> speakerOf;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(labelOf.emplace(speakers[i], labels[i]).first->second, labels[i]);
        EXPECT_EQ(speakerOf.emplace(labels[i], speakers[i]).first->second, speakers[i]);
    }
    EXPECT_EQ(labelOf.size(), 4u);
}

}  // namespace
}  // namespace aurelon
