#include "aurelon/diarizer/offline/clustering/KMeansClustering.h"

#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/hub/HubTestSupport.h"

namespace aurelon {
namespace {

using Rows = std::vector<std::vector<double>>;
using Labels = std::vector<std::int64_t>;

std::vector<double> unitRow(const std::vector<double>& row) {
    double squares = 0;
    for (const double v : row) squares += v * v;
    const double norm = std::sqrt(squares);
    std::vector<double> out = row;
    if (norm > 1e-10)
        for (auto& v : out) v /= norm;
    return out;
}

double inertia(const Rows& rows, const KMeansClustering::Result& result) {
    double total = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto x = unitRow(rows[i]);
        const auto& c = result.centroids[static_cast<std::size_t>(result.clusters[i])];
        for (std::size_t d = 0; d < x.size(); ++d) total += (x[d] - c[d]) * (x[d] - c[d]);
    }
    return total;
}

Rows circlePoints(const std::vector<double>& angles) {
    Rows rows;
    for (const double a : angles) rows.push_back({std::cos(a), std::sin(a)});
    return rows;
}

TEST(KMeansClusteringTest, GeneratorFollowsItsRecurrence) {
    KMeansClustering::SeededRNG zero;
    EXPECT_EQ(zero.next(), 1442695040888963407u);
    EXPECT_EQ(zero.next(), 1876011003808476466u);
    EXPECT_EQ(zero.next(), 11166244414315200793u);
    KMeansClustering::SeededRNG seeded(12345);
    std::vector<std::uint64_t> draws;
    for (int i = 0; i < 5; ++i) draws.push_back(seeded.uniform(10));
    EXPECT_EQ(draws, (std::vector<std::uint64_t>{1, 2, 8, 8, 3}));
    // A bound just above 2^63 rejects about half the draws: seed 1's first draw would give
    // 3903415632367878206 and is redrawn.
    KMeansClustering::SeededRNG rejecting(1);
    EXPECT_EQ(rejecting.uniform((std::uint64_t{1} << 63) + 1), 5980059904114414855u);
}

TEST(KMeansClusteringTest, SeparatedGroupsAndRepeatableRuns) {
    std::mt19937 random(9);
    std::normal_distribution<double> noise(0, 0.05);
    Rows rows;
    Labels truth;
    for (std::size_t i = 0; i < 90; ++i) {
        const std::size_t g = (i * 7) % 3;
        std::vector<double> row(6, 0.0);
        row[g * 2] = 5.0 + noise(random);  // scale is removed by the normalisation
        for (auto& v : row) v += noise(random);
        rows.push_back(row);
        truth.push_back(static_cast<std::int64_t>(g));
    }
    const auto first = KMeansClustering::clusterWithCentroids(rows, 3, 100, 42);
    ASSERT_EQ(first.clusters.size(), 90u);
    ASSERT_EQ(first.centroids.size(), 3u);
    // The same partition as the truth, under some naming of the clusters.
    std::vector<std::int64_t> nameOf(3, -1);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto& name = nameOf[static_cast<std::size_t>(truth[i])];
        if (name < 0) name = first.clusters[i];
        EXPECT_EQ(first.clusters[i], name) << i;
    }
    // Centroids are means of unit rows.
    for (const auto& c : first.centroids) EXPECT_NEAR(std::hypot(c[0], c[2], c[4]), 1.0, 0.05);
    for (int repeat = 0; repeat < 3; ++repeat) {
        EXPECT_EQ(KMeansClustering::clusterWithCentroids(rows, 3, 100, 42), first);
        EXPECT_EQ(KMeansClustering::clusterWithCentroidsNInit(rows, 3, 100, 10, 7),
                  KMeansClustering::clusterWithCentroidsNInit(rows, 3, 100, 10, 7));
    }
    // No seed means seed 0.
    EXPECT_EQ(KMeansClustering::clusterWithCentroids(rows, 3, 100, std::nullopt),
              KMeansClustering::clusterWithCentroids(rows, 3, 100, 0));
}

TEST(KMeansClusteringTest, MultipleStartsKeepTheLowestInertia) {
    // Three groups on the circle of unequal size and spread, clustered into two: which groups share
    // a cluster depends on the start, and the partitions differ in inertia.
    std::vector<double> angles;
    for (int i = 0; i < 12; ++i) angles.push_back(0.0 + 0.02 * i);
    for (int i = 0; i < 5; ++i) angles.push_back(2.0 + 0.1 * i);
    for (int i = 0; i < 8; ++i) angles.push_back(4.0 + 0.05 * i);
    const Rows rows = circlePoints(angles);
    std::vector<double> inertias;
    std::size_t bestSeed = 0;
    for (std::uint64_t seed = 100; seed < 110; ++seed) {
        inertias.push_back(inertia(rows, KMeansClustering::clusterWithCentroids(rows, 2, 100, seed)));
        if (inertias.back() < inertias[bestSeed]) bestSeed = inertias.size() - 1;
    }
    // The starts really do land in different optima, and the first run is not the best.
    ASSERT_GT(*std::max_element(inertias.begin(), inertias.end()),
              *std::min_element(inertias.begin(), inertias.end()) + 1e-6);
    ASSERT_NE(bestSeed, 0u);
    const auto chosen = KMeansClustering::clusterWithCentroidsNInit(rows, 2, 100, 10, 100);
    EXPECT_EQ(chosen, KMeansClustering::clusterWithCentroids(rows, 2, 100, 100 + bestSeed));
    // A single start is just the base seed's run.
    EXPECT_EQ(KMeansClustering::clusterWithCentroidsNInit(rows, 2, 100, 1, 103),
              KMeansClustering::clusterWithCentroids(rows, 2, 100, 103));
    // Seeds wrap around the 64-bit range.
    const std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
    const auto wrapped = KMeansClustering::clusterWithCentroidsNInit(rows, 2, 100, 2, top);
    const auto atTop = KMeansClustering::clusterWithCentroids(rows, 2, 100, top);
    const auto atZero = KMeansClustering::clusterWithCentroids(rows, 2, 100, 0);
    EXPECT_EQ(wrapped, inertia(rows, atZero) < inertia(rows, atTop) ? atZero : atTop);
}

TEST(KMeansClusteringTest, EdgeCounts) {
    const Rows rows{{3, 0}, {0, 2}, {1, 1}};
    // As many clusters as rows (or more): each row alone, the raw rows as centroids.
    const KMeansClustering::Result alone{{0, 1, 2}, rows};
    EXPECT_EQ(KMeansClustering::clusterWithCentroids(rows, 3, 100, 0), alone);
    EXPECT_EQ(KMeansClustering::clusterWithCentroidsNInit(rows, 5, 100, 10, 0), alone);
    EXPECT_EQ(KMeansClustering::clusterWithCentroids({}, 2, 100, 0), KMeansClustering::Result{});
    EXPECT_EQ(KMeansClustering::clusterWithCentroidsNInit({}, 0, 100, 10, 0), KMeansClustering::Result{});
    const KMeansClustering::Result zeros{{0, 0, 0}, {}};
    EXPECT_EQ(KMeansClustering::clusterWithCentroids(rows, 0, 100, 0), zeros);
    EXPECT_EQ(KMeansClustering::clusterWithCentroids(Rows(3), 2, 100, 0), zeros);

    // No iterations: n zeros and the initial centroids, the unit rows at the first k shuffled indices.
    const Rows four{{3, 0}, {0, 2}, {1, 1}, {0, -5}};
    KMeansClustering::SeededRNG rng(4);
    std::vector<std::size_t> order{0, 1, 2, 3};
    for (std::size_t i = 0; i + 1 < order.size(); ++i)
        std::swap(order[i], order[i + static_cast<std::size_t>(rng.uniform(order.size() - i))]);
    const auto initial = KMeansClustering::clusterWithCentroids(four, 2, 0, 4);
    EXPECT_EQ(initial.clusters, (Labels{0, 0, 0, 0}));
    EXPECT_EQ(initial.centroids, (Rows{unitRow(four[order[0]]), unitRow(four[order[1]])}));
}

TEST(KMeansClusteringTest, UnequalLengthsAreRefused) {
    testing::LogCapture logs;
    const KMeansClustering::Result zeros{{0, 0, 0}, {}};
    EXPECT_EQ(KMeansClustering::clusterWithCentroids({{1, 0}, {0, 1}, {1}}, 2, 100, 0), zeros);
    EXPECT_EQ(KMeansClustering::clusterWithCentroidsNInit({{1, 0}, {0, 1, 0}, {1, 1}}, 2, 100, 10, 0), zeros);
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                                "ERROR KMeansClustering: K-Means embedding 2 has 1 values, expected 2",
                                "ERROR KMeansClustering: K-Means embedding 1 has 3 values, expected 2",
                            }));
}

// Points on an arc, built so that each Lloyd iteration moves exactly one point from one cluster to
// the other: 100 copies at angle 0, 80 at 0.24, a chain of 90 points whose angles each sit between
// the cluster boundaries of two consecutive iterations, and 100 copies at 0.5. Seed 9 starts from a
// copy at 0 and a copy at 0.5; the boundary then walks the chain one point per iteration.
TEST(KMeansClusteringTest, SlowConvergenceWarnsFromIteration82) {
    const double chain[] = {
        0.25189004927965697, 0.2541793643002567,  0.2549778836178473,  0.25577630655081324,
        0.2565745959902074,  0.2573728218022786,  0.2581710538187951,  0.2589693618736897,
        0.2597678158336188,  0.2605664856285541,  0.26136544128243955, 0.2621647529439435,
        0.2629644909173393,  0.26376472569354437, 0.2645655279813507,  0.2653669687388801,
        0.2661691192052956,  0.26697205093280246, 0.26777583581897424, 0.2685805461394369,
        0.26938625458094634, 0.27019303427489627, 0.2710009588312916,  0.27181010237322634,
        0.272620539571904,   0.2734323456822405,  0.2742455965790888,  0.2750603687941304,
        0.27587673955347314, 0.2766947868160031,  0.27751458931253536, 0.2783362265858107,
        0.2791597790313898,  0.27998532793949404, 0.2808129555378476,  0.2816427450355751,
        0.28247478066821335, 0.2833091477438957,  0.2841459326907728,  0.28498522310573343,
        0.2858271078044937,  0.28667167687312556, 0.28751902172109767, 0.2883692351359074,
        0.28922241133938287, 0.2900786460457412,  0.29093803652149086, 0.2918006816472716,
        0.2926666819817283,  0.293536139827523,   0.29440915929959044, 0.2952858463957514,
        0.29616630906980235, 0.29705065730720626, 0.2979390032035152,  0.2988314610456647,
        0.2997281473962849,  0.3006291811811819,  0.3015346837801531,  0.30244477912130546,
        0.3033595937790603,  0.3042792570760331,  0.3052039011889925,  0.3061336612591102,
        0.3070686755067293,  0.30800908535088956, 0.3089550355338635,  0.30990667425097185,
        0.31086415328596306, 0.31182762815225995, 0.3127972582403932,  0.31377320697196365,
        0.31475564196049505, 0.31574473517956214, 0.3167406631386044,  0.31774360706686056,
        0.31875375310589016, 0.3197712925111746,  0.32079642186332774, 0.321829343289478,
        0.3228702646954231,  0.32391940000919994, 0.3249769694367559,  0.32604319973045537,
        0.32711832447120726, 0.32820258436505484, 0.3292962275551289,  0.3303995099499317,
        0.3315126955689884,  0.3326360569069793,
    };
    std::vector<double> angles(100, 0.0);
    angles.insert(angles.end(), 80, 0.24);
    angles.insert(angles.end(), std::begin(chain), std::end(chain));
    angles.insert(angles.end(), 100, 0.5);
    const Rows rows = circlePoints(angles);
    // The starting centroids are the two outer groups.
    const auto start = KMeansClustering::clusterWithCentroids(rows, 2, 0, 9);
    ASSERT_EQ(start.centroids, (Rows{unitRow(rows.front()), unitRow(rows.back())}));

    testing::LogCapture logs;
    const auto result = KMeansClustering::clusterWithCentroids(rows, 2, 200, 9);
    std::vector<std::string> expected;
    for (int iteration = 82; iteration <= 91; ++iteration)
        expected.push_back("WARN KMeansClustering: K-Means slow convergence at iteration " +
                           std::to_string(iteration));
    EXPECT_EQ(logs.lines(), expected);
    // The chain ended up with the left groups; the last group stays alone.
    for (std::size_t i = 0; i < rows.size(); ++i) EXPECT_EQ(result.clusters[i], i < 270 ? 0 : 1) << i;

    // Capped at 85 iterations, the last labels and centroids come back with four warnings.
    logs.clear();
    const auto capped = KMeansClustering::clusterWithCentroids(rows, 2, 85, 9);
    EXPECT_EQ(logs.lines().size(), 4u);
    EXPECT_EQ(logs.lines().back(), "WARN KMeansClustering: K-Means slow convergence at iteration 85");
    EXPECT_NE(capped.clusters, result.clusters);
}

}  // namespace
}  // namespace aurelon
