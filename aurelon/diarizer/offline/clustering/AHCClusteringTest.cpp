#include "aurelon/diarizer/offline/clustering/AHCClustering.h"

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "testing/hub/HubTestSupport.h"

namespace aurelon {
namespace {

using Labels = std::vector<std::int64_t>;
using Rows = std::vector<std::vector<double>>;

// Counts the clustering intervals opened and closed while it lives.
class IntervalCounter {
public:
    IntervalCounter() {
        platform::foundation::Signposter::setObserver(
            [this](const platform::foundation::Signposter::Event& e) {
                if (e.name != "Agglomerative Hierarchical Clustering") return;
                (e.kind == platform::foundation::Signposter::Event::Kind::begin ? opened : closed)++;
            });
    }
    ~IntervalCounter() { platform::foundation::Signposter::setObserver({}); }
    int opened = 0, closed = 0;
};

// Rows a and a' (unit vectors 0.3 apart) and b (1.5 from their centroid), scaled by unequal factors
// that the normalisation removes.
struct Triangle {
    Rows a, aPrime, b;
    Triangle() {
        const double half = std::asin(0.15);  // a and a' at +-half: chord 2 sin(half) = 0.3
        const double c = std::cos(half);      // their centroid is (c, 0, 0)
        const double phi = std::acos((1 + c * c - 2.25) / (2 * c));  // |b - centroid| = 1.5
        a = {{3 * std::cos(half), 3 * std::sin(half), 0}};
        aPrime = {{0.5 * std::cos(half), -0.5 * std::sin(half), 0}};
        b = {{7 * std::cos(phi), 0, 7 * std::sin(phi)}};
    }
    Rows rows(std::initializer_list<const Rows*> order) const {
        Rows out;
        for (const Rows* r : order) out.push_back(r->front());
        return out;
    }
};

TEST(AHCClusteringTest, CutsTheDendrogramAtTheThreshold) {
    testing::LogCapture logs;
    IntervalCounter intervals;
    const AHCClustering ahc;
    const Triangle t;
    const Rows rows = t.rows({&t.a, &t.aPrime, &t.b});
    EXPECT_EQ(ahc.cluster(rows, 0.5), (Labels{0, 0, 1}));
    EXPECT_EQ(ahc.cluster(rows, 0.1), (Labels{0, 1, 2}));
    EXPECT_EQ(ahc.cluster(rows, 0.31), (Labels{0, 0, 1}));
    EXPECT_EQ(ahc.cluster(rows, 1.6), (Labels{0, 0, 0}));
    // Labels count by first appearance, whatever the tree's shape.
    EXPECT_EQ(ahc.cluster(t.rows({&t.b, &t.a, &t.aPrime}), 0.5), (Labels{0, 1, 1}));
    EXPECT_EQ(ahc.cluster(t.rows({&t.a, &t.b, &t.aPrime}), 0.5), (Labels{0, 1, 0}));
    EXPECT_EQ(ahc.cluster(t.rows({&t.a, &t.b, &t.aPrime}), 0.1), (Labels{0, 1, 2}));
    EXPECT_TRUE(logs.lines().empty());
    EXPECT_EQ(intervals.opened, 7);
    EXPECT_EQ(intervals.closed, 7);
}

TEST(AHCClusteringTest, ThresholdsOutsideTheRangeAreRepairedWithAWarning) {
    testing::LogCapture logs;
    const AHCClustering ahc;
    const Triangle t;
    const Rows rows = t.rows({&t.a, &t.aPrime, &t.b});
    EXPECT_EQ(ahc.cluster(rows, 5), (Labels{0, 0, 0}));
    EXPECT_EQ(ahc.cluster(rows, -1), (Labels{0, 1, 2}));
    // NaN disables merging: only exact duplicates still join (their merge height is 0).
    Rows withCopy = rows;
    withCopy.push_back({2 * rows[2][0], 0, 2 * rows[2][2]});
    EXPECT_EQ(ahc.cluster(withCopy, std::nan("")), (Labels{0, 1, 2, 2}));
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                                "WARN OfflineAHC: Clustering threshold 5.0 outside [0, 2]; clamping",
                                "WARN OfflineAHC: Clustering threshold -1.0 outside [0, 2]; clamping",
                                "WARN OfflineAHC: Clustering threshold is NaN; disabling AHC merging",
                            }));
}

TEST(AHCClusteringTest, ClustersAreJudgedAtTheirRootOnly) {
    // Three unit vectors 120 degrees apart: the first merge is at sqrt(3) ~ 1.732, the root at 1.5
    // (the merged centroid is nearer the third row). Cut at 1.6, the root joins everything even
    // though the merge beneath it is higher; cut at 1.4, everything stays apart.
    const Rows rows{{1, 0}, {-0.5, std::sqrt(3.0) / 2 + 1e-9}, {-0.5, -std::sqrt(3.0) / 2}};
    const AHCClustering ahc;
    EXPECT_EQ(ahc.cluster(rows, 1.6), (Labels{0, 0, 0}));
    EXPECT_EQ(ahc.cluster(rows, 1.4), (Labels{0, 1, 2}));
    // All-zero rows normalise to zeros and merge at height 0, even at the smallest threshold.
    EXPECT_EQ(ahc.cluster({{0, 0}, {1, 0}, {0, 0}}, 0.0), (Labels{0, 1, 0}));
    EXPECT_EQ(ahc.cluster({{2, 0}, {0.5, 0}}, 0.0), (Labels{0, 0}));
}

TEST(AHCClusteringTest, ManyRowsGiveConsecutiveLabelsInOrderOfFirstAppearance) {
    // Four tight groups of random directions, shuffled.
    std::mt19937 random(5);
    std::normal_distribution<double> noise(0, 0.02);
    Rows centres(4, std::vector<double>(16, 0.0));
    for (std::size_t g = 0; g < 4; ++g) centres[g][g * 3] = 1.0;
    Rows rows;
    std::vector<std::size_t> group;
    for (std::size_t i = 0; i < 120; ++i) {
        const std::size_t g = (i * 7 + i / 5) % 4;
        std::vector<double> row = centres[g];
        for (auto& v : row) v += noise(random);
        rows.push_back(row);
        group.push_back(g);
    }
    const Labels labels = AHCClustering().cluster(rows, 0.6);
    ASSERT_EQ(labels.size(), rows.size());
    // Same group, same label; different groups, different labels; numbered by first appearance.
    std::int64_t nextNew = 0;
    std::vector<std::int64_t> labelOfGroup(4, -1);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (labelOfGroup[group[i]] < 0) {
            EXPECT_EQ(labels[i], nextNew++);
            labelOfGroup[group[i]] = labels[i];
        }
        EXPECT_EQ(labels[i], labelOfGroup[group[i]]) << i;
    }
    EXPECT_EQ(nextNew, 4);
}

TEST(AHCClusteringTest, DegenerateInputsAndFailuresLeaveRowsApart) {
    testing::LogCapture logs;
    IntervalCounter intervals;
    const AHCClustering ahc;
    EXPECT_EQ(ahc.cluster({}, 0.5), Labels{});
    EXPECT_EQ(ahc.cluster({{}, {}, {}}, 0.5), (Labels{0, 0, 0}));
    EXPECT_EQ(ahc.cluster({{1, 2}}, 0.5), (Labels{0}));
    EXPECT_TRUE(logs.lines().empty());
    EXPECT_EQ(intervals.opened, 0);

    // A NaN distance fails the linkage: every row its own cluster, one error line, no threshold
    // warning (the threshold is never looked at).
    EXPECT_EQ(ahc.cluster({{1, 0}, {1, 0}, {std::nan(""), 1}}, std::nan("")), (Labels{0, 1, 2}));
    // An infinite value normalises to NaN as well.
    EXPECT_EQ(ahc.cluster({{1, 0}, {std::numeric_limits<double>::infinity(), 0}}, 2.0), (Labels{0, 1}));
    // Rows of unequal length are refused the same way.
    EXPECT_EQ(ahc.cluster({{1, 0}, {1, 0}, {1}}, 0.5), (Labels{0, 1, 2}));
    EXPECT_EQ(logs.lines(), (std::vector<std::string>{
                                "ERROR OfflineAHC: fastcluster failed with status 5",
                                "ERROR OfflineAHC: fastcluster failed with status 5",
                                "ERROR OfflineAHC: AHC embedding 2 has 1 values, expected 2; keeping every "
                                "embedding apart",
                            }));
    // Every path that opened the interval closed it.
    EXPECT_EQ(intervals.opened, 3);
    EXPECT_EQ(intervals.closed, 3);
}

}  // namespace
}  // namespace aurelon
