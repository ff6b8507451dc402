#include "aurelon/diarizer/offline/clustering/AHCClustering.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "aurelon/diarizer/offline/clustering/CentroidLinkage.h"
#include "aurelon/diarizer/offline/clustering/HugePageArray.h"
#include "aurelon/shared/DecimalText.h"

namespace aurelon {

namespace {

std::vector<std::int64_t> eachAlone(std::size_t n) {
    std::vector<std::int64_t> labels(n);
    std::iota(labels.begin(), labels.end(), std::int64_t{0});
    return labels;
}

// Cuts the linkage matrix (n - 1 rows of four doubles, merge order) at height t: every maximal
// subtree whose root merge is at most t (a NaN height counts as above) is one cluster, judged at the
// subtree root only, so an inverted merge deeper down does not split it. Labels are then renumbered
// by first appearance in leaf order.
std::vector<std::int64_t> cutDendrogram(const std::vector<double>& linkage, std::int64_t n, double t) {
    if (n <= 0) return {};
    std::vector<std::int64_t> labels(static_cast<std::size_t>(n), -1);
    std::int64_t next = 0;
    const auto left = [&](std::int64_t node) {
        return static_cast<std::int64_t>(linkage[4 * static_cast<std::size_t>(node - n)]);
    };
    const auto right = [&](std::int64_t node) {
        return static_cast<std::int64_t>(linkage[4 * static_cast<std::size_t>(node - n) + 1]);
    };
    const auto height = [&](std::int64_t node) {
        return linkage[4 * static_cast<std::size_t>(node - n) + 2];
    };

    // Gives every leaf under `root` the label `label`.
    std::vector<std::int64_t> inner;
    const auto labelSubtree = [&](std::int64_t root, std::int64_t label) {
        inner.assign(1, root);
        while (!inner.empty()) {
            const std::int64_t node = inner.back();
            inner.pop_back();
            if (node < n) {
                labels[static_cast<std::size_t>(node)] = label;
            } else {
                inner.push_back(left(node));
                inner.push_back(right(node));
            }
        }
    };

    if (n >= 2) {
        std::vector<std::int64_t> stack{2 * n - 2};
        while (!stack.empty()) {
            const std::int64_t node = stack.back();
            stack.pop_back();
            if (node < n) {
                if (labels[static_cast<std::size_t>(node)] < 0)
                    labels[static_cast<std::size_t>(node)] = next++;
            } else if (height(node) <= t) {  // false for NaN: the subtree is split further
                labelSubtree(node, next++);
            } else {
                // Left pushed first, so the right child is visited first.
                stack.push_back(left(node));
                stack.push_back(right(node));
            }
        }
    }
    for (auto& label : labels)
        if (label < 0) label = next++;

    // Renumber by first appearance in leaf order.
    std::vector<std::int64_t> renumbered(static_cast<std::size_t>(next), -1);
    std::int64_t assigned = 0;
    for (auto& label : labels) {
        auto& target = renumbered[static_cast<std::size_t>(label)];
        if (target < 0) target = assigned++;
        label = target;
    }
    return labels;
}

}  // namespace

std::vector<std::int64_t> AHCClustering::cluster(const std::vector<std::vector<double>>& embeddingFeatures,
                                                 double threshold) const {
    const std::size_t n = embeddingFeatures.size();
    if (n == 0) return {};
    const std::size_t dim = embeddingFeatures[0].size();
    if (dim == 0) return std::vector<std::int64_t>(n, 0);
    if (n == 1) return {0};

    auto interval = signposter.beginInterval("Agglomerative Hierarchical Clustering");

    for (std::size_t i = 1; i < n; ++i) {
        if (embeddingFeatures[i].size() != dim) {
            logger.error("AHC embedding " + std::to_string(i) + " has " +
                         std::to_string(embeddingFeatures[i].size()) + " values, expected " +
                         std::to_string(dim) + "; keeping every embedding apart");
            return eachAlone(n);
        }
    }

    // Unit rows; a row without energy becomes all zeros.
    HugePageArray packed(n * dim);
    for (std::size_t i = 0; i < n; ++i) {
        const auto& row = embeddingFeatures[i];
        double squares = 0;
        for (const double v : row) squares += v * v;
        const double scale = squares > 0 ? 1.0 / std::sqrt(squares) : 0.0;
        double* target = packed.data() + i * dim;
        for (std::size_t d = 0; d < dim; ++d) target[d] = row[d] * scale;
    }

    std::vector<double> linkage(4 * (n - 1), 0.0);
    const std::uint32_t status =
        fastcluster_compute_centroid_linkage(packed.data(), n, dim, linkage.data(), linkage.size());
    packed = HugePageArray();
    if (status != 0) {
        logger.error("fastcluster failed with status " + std::to_string(status));
        return eachAlone(n);
    }

    double t = threshold;
    if (std::isnan(threshold)) {
        logger.warning("Clustering threshold is NaN; disabling AHC merging");
        t = 0;
    } else if (threshold < 0 || threshold > 2) {
        logger.warning("Clustering threshold " + shortestDecimal(threshold) + " outside [0, 2]; clamping");
        t = std::min(std::max(threshold, 0.0), 2.0);
    }
    return cutDendrogram(linkage, static_cast<std::int64_t>(n), t);
}

}  // namespace aurelon
