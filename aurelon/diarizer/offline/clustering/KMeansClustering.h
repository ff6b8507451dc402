#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace aurelon {

// Seeded, multi-start k-means over L2-normalised embeddings. The generator, the shuffle and every tie
// rule are fixed, so the same embeddings and seed always give the same labels.
struct KMeansClustering {
    KMeansClustering() = delete;

    // A 64-bit linear congruential generator: the state is the seed as given, and each step
    // multiplies by 6364136223846793005, adds 1442695040888963407 (wrapping) and returns the state.
    class SeededRNG {
    public:
        explicit SeededRNG(std::optional<std::uint64_t> seed = std::nullopt) : state_(seed.value_or(0)) {}
        std::uint64_t next();
        // A uniform integer in [0, bound) by multiply-and-reject; bound must be positive.
        std::uint64_t uniform(std::uint64_t bound);

    private:
        std::uint64_t state_;
    };

    struct Result {
        std::vector<std::int64_t> clusters;          // one label per embedding
        std::vector<std::vector<double>> centroids;  // one per cluster
        bool operator==(const Result&) const = default;
    };

    // One run. Empty input gives nothing; an empty first embedding or numClusters below 1 gives n
    // zeros and no centroids; numClusters at or above n puts every embedding in its own cluster, the
    // raw embeddings as centroids. Otherwise the rows are normalised, k of them chosen by a seeded
    // shuffle, and Lloyd iterations run until the labels stop changing or maxIterations runs end.
    // Embeddings of unequal length are refused with an error line (n zeros, no centroids).
    static Result clusterWithCentroids(const std::vector<std::vector<double>>& embeddings,
                                       std::int64_t numClusters, std::int64_t maxIterations,
                                       std::optional<std::uint64_t> seed);

    // nInit runs with seeds baseSeed, baseSeed + 1, ... (wrapping); the run of the strictly lowest
    // inertia on the normalised rows wins (the earliest among equals). A single run when
    // numClusters >= n or nInit < 2.
    static Result clusterWithCentroidsNInit(const std::vector<std::vector<double>>& embeddings,
                                            std::int64_t numClusters, std::int64_t maxIterations,
                                            std::int64_t nInit, std::uint64_t baseSeed);
};

}  // namespace aurelon
