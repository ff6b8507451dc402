#include "aurelon/diarizer/offline/clustering/CentroidLinkage.h"

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

namespace aurelon {
namespace {

struct Merge {
    std::int64_t low, high;
    double height;
    std::int64_t leaves;
};

// Centroid linkage the slow, obvious way: at every step merge the two active clusters whose
// centroids are nearest (scanning every pair), and give the new node the next id. Centroids of
// merged nodes use the same weighted mean as the routine, so the geometry is identical; distances
// are summed plainly, so heights agree to rounding.
std::vector<Merge> bruteForce(const std::vector<double>& data, std::size_t n, std::size_t dim) {
    std::vector<std::vector<double>> centroid;
    std::vector<std::int64_t> members;
    std::vector<std::int64_t> active;
    for (std::size_t i = 0; i < n; ++i) {
        centroid.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(i * dim),
                              data.begin() + static_cast<std::ptrdiff_t>((i + 1) * dim));
        members.push_back(1);
        active.push_back(static_cast<std::int64_t>(i));
    }
    std::vector<Merge> merges;
    while (active.size() > 1) {
        double best = std::numeric_limits<double>::infinity();
        std::size_t bi = 0, bj = 1;
        for (std::size_t i = 0; i < active.size(); ++i)
            for (std::size_t j = i + 1; j < active.size(); ++j) {
                double d = 0;
                for (std::size_t k = 0; k < dim; ++k) {
                    const double diff = centroid[active[i]][k] - centroid[active[j]][k];
                    d += diff * diff;
                }
                if (d < best) {
                    best = d;
                    bi = i;
                    bj = j;
                }
            }
        const std::int64_t a = active[bi], b = active[bj];
        const double m1 = static_cast<double>(members[a]), m2 = static_cast<double>(members[b]);
        std::vector<double> merged(dim);
        for (std::size_t k = 0; k < dim; ++k)
            merged[k] = std::fma(centroid[a][k], m1, centroid[b][k] * m2) / (m1 + m2);
        const auto id = static_cast<std::int64_t>(centroid.size());
        centroid.push_back(std::move(merged));
        members.push_back(members[a] + members[b]);
        merges.push_back({std::min(a, b), std::max(a, b), std::sqrt(best), members.back()});
        active.erase(active.begin() + static_cast<std::ptrdiff_t>(bj));
        active.erase(active.begin() + static_cast<std::ptrdiff_t>(bi));
        active.push_back(id);
    }
    return merges;
}

// Random rows, and rows in tight groups (where most pairs are ruled out by the routine's shortcuts
// without being measured): every merge, leaf count and height as the brute force finds them.
TEST(CentroidLinkageTest, MatchesTheBruteForceMergeByMerge) {
    std::mt19937 random(2024);
    std::normal_distribution<double> value;
    bool sawInversion = false;
    struct Shape {
        std::size_t n, dim, groups;
    };
    for (const Shape shape : {Shape{200, 12, 0}, Shape{200, 3, 0}, Shape{57, 40, 0}, Shape{9, 1, 0},
                              Shape{160, 64, 8}, Shape{100, 200, 5}}) {
        const auto [n, dim, groups] = shape;
        SCOPED_TRACE(testing::Message() << n << " x " << dim << " in " << groups << " groups");
        std::vector<double> data(n * dim);
        for (auto& v : data) v = value(random);
        if (groups > 0) {
            // Rows near one of a few far-apart centres, in mixed order.
            std::vector<double> centres(groups * dim);
            for (auto& v : centres) v = 10 * value(random);
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t d = 0; d < dim; ++d)
                    data[i * dim + d] = centres[(i * 7 % groups) * dim + d] + 0.3 * data[i * dim + d];
        }
        std::vector<double> out(4 * (n - 1), -7.0);
        ASSERT_EQ(fastcluster_compute_centroid_linkage(data.data(), n, dim, out.data(), out.size()), 0u);
        const auto expected = bruteForce(data, n, dim);
        ASSERT_EQ(expected.size(), n - 1);
        for (std::size_t k = 0; k < n - 1; ++k) {
            SCOPED_TRACE(k);
            ASSERT_EQ(out[4 * k], static_cast<double>(expected[k].low));
            ASSERT_EQ(out[4 * k + 1], static_cast<double>(expected[k].high));
            ASSERT_NEAR(out[4 * k + 2], expected[k].height, 1e-12 * (1 + expected[k].height));
            ASSERT_EQ(out[4 * k + 3], static_cast<double>(expected[k].leaves));
            if (k > 0 && out[4 * k + 2] < out[4 * (k - 1) + 2]) sawInversion = true;
        }
    }
    // Centroid linkage can merge below an earlier merge; rows stay in merge order.
    EXPECT_TRUE(sawInversion);
}

TEST(CentroidLinkageTest, SmallCasesByHand) {
    // Two rows: one merge at their distance.
    const std::vector<double> two{0, 0, 3, 4};
    std::vector<double> out(4, -7.0);
    ASSERT_EQ(fastcluster_compute_centroid_linkage(two.data(), 2, 2, out.data(), 4), 0u);
    EXPECT_EQ(out, (std::vector<double>{0, 1, 5, 2}));

    // 0 and 4 on a line, then 10: the first pair merges at 4, its centroid 2 is 8 from the last row.
    const std::vector<double> line{4, 10, 0};
    std::vector<double> three(8, -7.0);
    ASSERT_EQ(fastcluster_compute_centroid_linkage(line.data(), 3, 1, three.data(), 8), 0u);
    EXPECT_EQ(three, (std::vector<double>{0, 2, 4, 2, 1, 3, 8, 3}));

    // Identical rows merge at height 0, in the order the heap's tie rules give (the left child on
    // equal keys, so node 2 comes up first); an infinite distance is still a distance.
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<double> far{inf, 1, 1, 1, 1};
    std::vector<double> farOut(16, -7.0);
    ASSERT_EQ(fastcluster_compute_centroid_linkage(far.data(), 5, 1, farOut.data(), 16), 0u);
    EXPECT_EQ(farOut, (std::vector<double>{1, 2, 0, 2, 3, 5, 0, 3, 4, 6, 0, 4, 0, 7, inf, 5}));
}

TEST(CentroidLinkageTest, StatusCodesInTheirCheckOrder) {
    std::vector<double> data(8, 1.0);
    data[1] = 2.0;
    std::vector<double> out(8, -7.0);
    const std::size_t big = std::size_t{1} << 31;
    struct Case {
        const char* name;
        const double* data;
        std::size_t n, dim;
        double* out;
        std::size_t capacity;
        std::uint32_t status;
    };
    const Case cases[] = {
        {"null data even with n = 0", nullptr, 0, 2, out.data(), 8, 1},
        {"null out", data.data(), 2, 2, nullptr, 8, 1},
        {"n = 0", data.data(), 0, 0, out.data(), 0, 0},
        {"dim = 0 before the size limit", data.data(), big, 0, out.data(), 8, 1},
        {"n of 2^31 before the capacity", data.data(), big, 1, out.data(), 0, 2},
        {"dim of 2^31", data.data(), 2, big, out.data(), 8, 2},
        {"n just below the limit still needs its capacity", data.data(), big - 1, 1, out.data(), 8, 3},
        {"capacity 4n - 5", data.data(), 2, 4, out.data(), 3, 3},
        {"n = 1 with no room at all", data.data(), 1, 8, out.data(), 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(fastcluster_compute_centroid_linkage(c.data, c.n, c.dim, c.out, c.capacity), c.status);
        // None of these writes anything.
        EXPECT_EQ(out, std::vector<double>(8, -7.0));
    }

    // A NaN squared distance (a NaN value, or two infinite rows: inf - inf) aborts before anything
    // is written.
    std::vector<double> withNan{0, 1, std::nan(""), 3};
    EXPECT_EQ(fastcluster_compute_centroid_linkage(withNan.data(), 4, 1, out.data(), 12), 5u);
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<double> twoInfinite{inf, 0, inf, 0, 0, 0};
    EXPECT_EQ(fastcluster_compute_centroid_linkage(twoInfinite.data(), 3, 2, out.data(), 8), 5u);
    EXPECT_EQ(out, std::vector<double>(8, -7.0));
}

}  // namespace
}  // namespace aurelon
