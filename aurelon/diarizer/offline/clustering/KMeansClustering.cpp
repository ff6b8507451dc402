/*
 * Labels embeddings by seeded k-means. A run packs the embeddings into one block scaled to unit
 * length, draws k starting rows, then alternates nearest-centroid labelling with recomputing the
 * means until the labels repeat or the cap is reached. One generator is passed by reference
 * through the starting draw and every refill of an empty cluster, so the order of those draws is
 * part of the result. The multi-start entry repeats such runs with consecutive seeds and scores
 * each against its own normalised copy of the rows. Lengths are compared before packing, because
 * the packing and distance loops index every row up to the first one's length.
 */
#include "aurelon/diarizer/offline/clustering/KMeansClustering.h"

#include <cmath>
#include <limits>
#include <numeric>
#include <string>
#include <utility>

#include "aurelon/shared/AppLogger.h"
#include "platform/foundation/Signposter.h"

namespace aurelon {

namespace {

const AppLogger& kmeansLogger() {
    static const AppLogger logger("KMeansClustering");
    return logger;
}

const platform::foundation::Signposter& kmeansSignposter() {
    static const platform::foundation::Signposter signposter(
        "com.aurelon.diarization", std::string(platform::foundation::Signposter::pointsOfInterest));
    return signposter;
}

// Row-major rows of one length.
struct Rows {
    std::size_t count = 0;
    std::size_t dim = 0;
    // Holds count * dim values; with dim 3, row 2 starts at offset 6. Resizing it invalidates
    // pointers obtained from row().
    std::vector<double> values;
    const double* row(std::size_t i) const { return values.data() + i * dim; }
    double* row(std::size_t i) { return values.data() + i * dim; }
};

// Sum of squared differences in four independent lanes, which the compiler keeps in vector
// registers; the lanes are added in one fixed order.
double squaredDistance(const double* a, const double* b, std::size_t dim) {
    double lanes[4] = {};
    std::size_t i = 0;
    for (; i + 4 <= dim; i += 4)
        for (std::size_t k = 0; k < 4; ++k) {
            const double d = a[i + k] - b[i + k];
            lanes[k] += d * d;
        }
    // At most three values remain, so k stays below 4. With dim 6 the loop above covers 0 to 3,
    // and values 4 and 5 go to lanes 0 and 1.
    for (std::size_t k = 0; i < dim; ++i, ++k) {
        const double d = a[i] - b[i];
        lanes[k] += d * d;
    }
    // Floating-point addition is not associative: another grouping can change the last bits, and
    // with them a near tie between two centroids.
    return (lanes[0] + lanes[2]) + (lanes[1] + lanes[3]);
}

// The rows packed, each divided by its Euclidean norm when that is above 1e-10.
Rows normalizeEmbeddings(const std::vector<std::vector<double>>& embeddings, std::size_t dim) {
    Rows rows;
    rows.count = embeddings.size();
    rows.dim = dim;
    rows.values.resize(rows.count * dim);
    for (std::size_t i = 0; i < rows.count; ++i) {
        const auto& source = embeddings[i];
        double squares = 0;
        for (std::size_t d = 0; d < dim; ++d) squares += source[d] * source[d];
        const double norm = std::sqrt(squares);
        double* target = rows.row(i);
        // A row of almost no length is copied as it is, which avoids dividing by zero.
        for (std::size_t d = 0; d < dim; ++d) target[d] = norm > 1e-10 ? source[d] / norm : source[d];
    }
    return rows;
}

// k rows of x chosen by shuffling the row indices with the generator.
Rows initializeCentroids(const Rows& x, std::size_t k, KMeansClustering::SeededRNG& rng) {
    std::vector<std::size_t> order(x.count);
    std::iota(order.begin(), order.end(), std::size_t{0});
    // A Fisher-Yates shuffle: position i swaps with a position from i to the end, and the last one
    // needs no draw. It runs over all rows although only the first k are used, so stopping at k
    // would leave the generator in another state for later refills.
    for (std::size_t i = 0; i + 1 < x.count; ++i) {
        const auto r = static_cast<std::size_t>(rng.uniform(static_cast<std::uint64_t>(x.count - i)));
        std::swap(order[i], order[i + r]);
    }
    Rows centroids;
    centroids.count = k;
    centroids.dim = x.dim;
    centroids.values.resize(k * x.dim);
    // Needs k <= x.count. The positions in order are distinct, so no row is picked twice, though
    // two rows may hold equal values.
    for (std::size_t c = 0; c < k; ++c) std::copy_n(x.row(order[c]), x.dim, centroids.row(c));
    return centroids;
}

// The nearest centroid of every row; a later centroid wins only when strictly closer.
void assignToCentroids(const Rows& x, const Rows& centroids, std::vector<std::int64_t>& labels) {
    labels.assign(x.count, 0);
    if (centroids.count == 0) return;
    for (std::size_t i = 0; i < x.count; ++i) {
        std::size_t best = 0;
        double bestDistance = squaredDistance(x.row(i), centroids.row(0), x.dim);
        for (std::size_t c = 1; c < centroids.count; ++c) {
            const double d = squaredDistance(x.row(i), centroids.row(c), x.dim);
            if (d < bestDistance) {
                bestDistance = d;
                best = c;
            }
        }
        labels[i] = static_cast<std::int64_t>(best);
    }
}

// Each cluster's mean; an empty cluster takes a row drawn at random, clusters in order.
Rows updateCentroids(const Rows& x, const std::vector<std::int64_t>& labels, std::size_t k,
                     KMeansClustering::SeededRNG& rng) {
    Rows centroids;
    centroids.count = k;
    centroids.dim = x.dim;
    centroids.values.assign(k * x.dim, 0.0);
    std::vector<std::size_t> members(k, 0);
    for (std::size_t i = 0; i < x.count; ++i) {
        // Labels must lie in [0, k), which assignToCentroids ensures when it is given k centroids.
        const auto c = static_cast<std::size_t>(labels[i]);
        double* target = centroids.row(c);
        const double* source = x.row(i);
        for (std::size_t d = 0; d < x.dim; ++d) target[d] += source[d];
        ++members[c];
    }
    for (std::size_t c = 0; c < k; ++c) {
        double* target = centroids.row(c);
        if (members[c] == 0) {
            // Only empty clusters consume a draw. Two of them may pick the same row, and the
            // picked row keeps its current label until the next assignment pass.
            const auto pick = static_cast<std::size_t>(rng.uniform(static_cast<std::uint64_t>(x.count)));
            std::copy_n(x.row(pick), x.dim, target);
            continue;
        }
        const auto count = static_cast<double>(members[c]);
        for (std::size_t d = 0; d < x.dim; ++d) target[d] /= count;
    }
    return centroids;
}

std::vector<std::vector<double>> unpack(const Rows& rows) {
    std::vector<std::vector<double>> out(rows.count);
    for (std::size_t i = 0; i < rows.count; ++i) out[i].assign(rows.row(i), rows.row(i) + rows.dim);
    return out;
}

// Whether every embedding has the first one's length; logs the first that does not.
bool sameLengths(const std::vector<std::vector<double>>& embeddings) {
    // Reads the first embedding, so callers must have ruled out an empty list.
    const std::size_t dim = embeddings[0].size();
    for (std::size_t i = 1; i < embeddings.size(); ++i) {
        if (embeddings[i].size() != dim) {
            kmeansLogger().error("K-Means embedding " + std::to_string(i) + " has " +
                                 std::to_string(embeddings[i].size()) + " values, expected " +
                                 std::to_string(dim));
            return false;
        }
    }
    return true;
}

}  // namespace

std::uint64_t KMeansClustering::SeededRNG::next() {
    // Unsigned arithmetic wraps modulo 2^64. Both constants are odd, so the lowest bit merely
    // alternates from step to step; uniform takes its result from the high half of a product
    // instead.
    state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
    return state_;
}

std::uint64_t KMeansClustering::SeededRNG::uniform(std::uint64_t bound) {
    // The high half of r x bound is uniform once the few low halves that would bias it are redrawn.
    unsigned __int128 product = static_cast<unsigned __int128>(next()) * bound;
    auto low = static_cast<std::uint64_t>(product);
    if (low < bound) {
        // Unsigned 0 - bound wraps to 2^64 - bound. For bound 10 the threshold is 6: a draw of
        // 2^63 gives the product 5 * 2^64, whose low half 0 is below 6, so it is redrawn. The
        // threshold is always below bound, so the outer test skips this division for most draws
        // when bound is small.
        const std::uint64_t threshold = (0 - bound) % bound;  // (2^64 - bound) mod bound
        while (low < threshold) {
            product = static_cast<unsigned __int128>(next()) * bound;
            low = static_cast<std::uint64_t>(product);
        }
    }
    return static_cast<std::uint64_t>(product >> 64);
}

KMeansClustering::Result KMeansClustering::clusterWithCentroids(
    const std::vector<std::vector<double>>& embeddings, std::int64_t numClusters, std::int64_t maxIterations,
    std::optional<std::uint64_t> seed) {
    auto interval = kmeansSignposter().beginInterval("KMeans Clustering");
    const std::size_t n = embeddings.size();
    if (n == 0) return {};
    const std::size_t dim = embeddings[0].size();
    const std::int64_t k = std::min(static_cast<std::int64_t>(n), numClusters);
    // Comes before the length check, so an empty first embedding gives zeros without a log line,
    // whatever the other lengths are.
    if (dim == 0 || k <= 0) return {std::vector<std::int64_t>(n, 0), {}};
    if (!sameLengths(embeddings)) return {std::vector<std::int64_t>(n, 0), {}};
    // Past this point k equals numClusters and is below n, as the starting draw requires.
    if (numClusters >= static_cast<std::int64_t>(n)) {
        Result alone;
        alone.clusters.resize(n);
        std::iota(alone.clusters.begin(), alone.clusters.end(), std::int64_t{0});
        alone.centroids = embeddings;
        return alone;
    }

    SeededRNG rng(seed.value_or(0));
    const Rows x = normalizeEmbeddings(embeddings, dim);
    Rows centroids = initializeCentroids(x, static_cast<std::size_t>(k), rng);
    std::vector<std::int64_t> previous(n, 0), labels;
    for (std::int64_t i = 0; i < maxIterations; ++i) {
        assignToCentroids(x, centroids, labels);
        // previous starts as all zeros, so a first pass that puts every row in cluster 0 returns
        // the starting centroids. On later passes the centroids were computed from these same
        // labels, so labels and means agree.
        if (labels == previous) return {std::move(labels), unpack(centroids)};
        centroids = updateCentroids(x, labels, static_cast<std::size_t>(k), rng);
        // i counts from 0, so the first warning names iteration 82. The pass that finds the labels
        // unchanged returns above and does not warn.
        if (i >= 81) kmeansLogger().warning("K-Means slow convergence at iteration " + std::to_string(i + 1));
        previous = labels;
    }
    // Reached at the cap: the centroids are the means for the last labels, but the rows have not
    // been reassigned to them. With maxIterations at 0 or below, this gives n zeros and the
    // starting centroids.
    return {std::move(previous), unpack(centroids)};
}

KMeansClustering::Result KMeansClustering::clusterWithCentroidsNInit(
    const std::vector<std::vector<double>>& embeddings, std::int64_t numClusters, std::int64_t maxIterations,
    std::int64_t nInit, std::uint64_t baseSeed) {
    const std::size_t n = embeddings.size();
    // Delegating here leaves the length check to the single run, so a mismatch is logged once.
    if (numClusters >= static_cast<std::int64_t>(n) || nInit < 2)
        return clusterWithCentroids(embeddings, numClusters, maxIterations, baseSeed);
    // Only a negative numClusters gets here with no rows, since 0 or more already met the test
    // above.
    if (n == 0) return {};
    // The runs below refuse unequal lengths themselves; the inertia needs equal lengths to read rows.
    if (!sameLengths(embeddings)) return {std::vector<std::int64_t>(n, 0), {}};

    const std::size_t dim = embeddings[0].size();
    // The runs return centroids in normalised space, so distances must be taken from normalised
    // rows too.
    const Rows x = normalizeEmbeddings(embeddings, dim);
    std::optional<Result> best;
    double bestInertia = std::numeric_limits<double>::max();
    for (std::int64_t i = 0; i < nInit; ++i) {
        Result run = clusterWithCentroids(embeddings, numClusters, maxIterations,
                                          baseSeed + static_cast<std::uint64_t>(i));
        double inertia = 0;
        for (std::size_t r = 0; r < n && r < run.clusters.size(); ++r) {
            const std::int64_t label = run.clusters[r];
            // With numClusters below 1 the runs have no centroids: every row is skipped, the
            // inertia stays 0 and the first run's n zeros win.
            if (label < 0 || label >= static_cast<std::int64_t>(run.centroids.size())) continue;
            const auto& centroid = run.centroids[static_cast<std::size_t>(label)];
            inertia += centroid.size() == dim ? squaredDistance(x.row(r), centroid.data(), dim)
                                              : std::numeric_limits<double>::max();
        }
        if (inertia < bestInertia) {
            bestInertia = inertia;
            best = std::move(run);
        }
    }
    if (best) return std::move(*best);
    // Reached when no run had an inertia below the largest double, for example when NaN values in
    // the input make every comparison false.
    return clusterWithCentroids(embeddings, numClusters, maxIterations, baseSeed);
}

}  // namespace aurelon
