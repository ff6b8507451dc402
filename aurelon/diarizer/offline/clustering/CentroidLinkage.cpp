#include "aurelon/diarizer/offline/clustering/CentroidLinkage.h"

#include "aurelon/diarizer/offline/clustering/HugePageArray.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <new>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

// The generic linkage algorithm for stored vectors: every node keeps a candidate nearest neighbour
// among the nodes with smaller ids and a lower bound of its distance (exact while that neighbour is
// still active); a binary min-heap over those bounds yields the next merge, and a candidate is
// recomputed only when its neighbour has been merged away. It is exact for centroid linkage, whose
// merge heights need not grow (a centroid can land closer to a third node than the merged pair was).

namespace {

using t_index = std::int64_t;

// Thrown when a squared distance is NaN (a NaN or infinite input value).
struct nan_error {};

// Squared Euclidean distance in sixteen fused multiply-add lanes that are then added in one fixed
// tree, so the figure for given rows is the same on every machine and with every code path below.
inline double laneTotal(const double (&lanes)[16]) {
    double pairs[8];
    for (int k = 0; k < 8; ++k) pairs[k] = lanes[k] + lanes[k + 8];
    return ((pairs[0] + pairs[4]) + (pairs[1] + pairs[5])) + ((pairs[2] + pairs[6]) + (pairs[3] + pairs[7]));
}

// A distance that cannot beat `bound` may be abandoned part-way: it returns +infinity once the lanes
// summed so far (checked every 64 values) reach the bound. Lanes only grow (each adds a square, and
// rounding keeps order), so the full figure would be at least that partial one: an abandoned pair
// could never have won a strict comparison against the bound. With an infinite bound the figure is
// always complete.
constexpr std::size_t kCheckEvery = 64;

double squaredDistancePortable(const double* a, const double* b, std::size_t dim, double bound) {
    double lanes[16] = {};
    std::size_t i = 0;
    while (i + 16 <= dim) {
        const std::size_t stop = std::min(dim / 16 * 16, i + kCheckEvery);
        for (; i < stop; i += 16)
            for (int k = 0; k < 16; ++k) {
                const double d = a[i + k] - b[i + k];
                lanes[k] = std::fma(d, d, lanes[k]);
            }
        if (bound != std::numeric_limits<double>::infinity() && laneTotal(lanes) >= bound)
            return std::numeric_limits<double>::infinity();
    }
    for (int k = 0; i < dim; ++i, ++k) {
        const double d = a[i] - b[i];
        lanes[k] = std::fma(d, d, lanes[k]);
    }
    return laneTotal(lanes);
}

#if defined(__x86_64__)
// The same lanes in four AVX registers, with hardware fused multiply-add.
__attribute__((target("avx2,fma"))) double squaredDistanceFma(const double* a, const double* b,
                                                              std::size_t dim, double bound) {
    __m256d acc[4] = {_mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd()};
    double lanes[16];
    std::size_t i = 0;
    while (i + 16 <= dim) {
        const std::size_t stop = std::min(dim / 16 * 16, i + kCheckEvery);
        for (; i < stop; i += 16) {
            for (int r = 0; r < 4; ++r) {
                const __m256d d =
                    _mm256_sub_pd(_mm256_loadu_pd(a + i + 4 * r), _mm256_loadu_pd(b + i + 4 * r));
                acc[r] = _mm256_fmadd_pd(d, d, acc[r]);
            }
        }
        if (bound != std::numeric_limits<double>::infinity()) {
            for (int r = 0; r < 4; ++r) _mm256_storeu_pd(lanes + 4 * r, acc[r]);
            if (laneTotal(lanes) >= bound) return std::numeric_limits<double>::infinity();
        }
    }
    for (int r = 0; r < 4; ++r) _mm256_storeu_pd(lanes + 4 * r, acc[r]);
    for (int k = 0; i < dim; ++i, ++k) {
        const double d = a[i] - b[i];
        lanes[k] = __builtin_fma(d, d, lanes[k]);
    }
    return laneTotal(lanes);
}
#endif

using DistanceFunction = double (*)(const double*, const double*, std::size_t, double);

DistanceFunction pickDistance() {
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) return squaredDistanceFma;
#endif
    return squaredDistancePortable;
}

const DistanceFunction squaredDistance = pickDistance();

// The largest magnitude among the values; NaN when any value is NaN.
double largestMagnitude(const double* data, std::size_t count) {
    double largest = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const double m = std::fabs(data[i]);
        if (!(m <= largest)) largest = m;  // NaN sticks
        if (std::isnan(largest)) break;
    }
    return largest;
}

// The points, the centroids of merged nodes and the leaf counts, with the distance between nodes.
//
// Most pairs a scan looks at cannot beat the best distance found so far. Two exact shortcuts skip
// them: a distance is abandoned part-way once its partial sum reaches the bound (see
// squaredDistance), and pairs are not computed at all when the triangle inequality through a few
// pivot rows already puts them at or beyond the bound. Both only skip pairs whose computed figure
// would be at least the bound, so every merge, tie and height is the one full computation gives.
class CentroidDissimilarity {
public:
    static constexpr t_index kPivots = 16;

    CentroidDissimilarity(const double* data, t_index n, std::size_t dim)
        : data_(data),
          dim_(dim),
          n_(n),
          centroids_(static_cast<std::size_t>(n - 1) * dim),
          members_(static_cast<std::size_t>(2 * n - 1), 1) {
        const double largest = largestMagnitude(data, static_cast<std::size_t>(n) * dim);
        // A NaN distance needs an infinite component somewhere (inf - inf); below 1e290 no weighted
        // centroid sum overflows, so none can arise. Only then may distances be abandoned
        // part-way, since an abandoned distance is never checked for NaN.
        exactOnly_ = !(largest <= 1e290);
        // Pivot distances are kept in single precision: below 1e15 every distance fits one. The
        // slack covers the rounding of the computed sums of squares (within dim / 16 + 7 units of the
        // last place of the exact ones, far inside it) and of the single-precision copies.
        const double sumRounding = (static_cast<double>(dim) + 64) * 0x1p-50;
        slack_ = sumRounding + 0x1p-21;
        if (largest <= 1e15 && sumRounding <= 1e-6) choosePivots();
    }

    double sqdist(t_index a, t_index b) const {
        const double d = squaredDistance(row(a), row(b), dim_, std::numeric_limits<double>::infinity());
        if (std::isnan(d)) throw nan_error{};
        return d;
    }

    // The distance when it is below `bound`; otherwise possibly +infinity instead (never below it).
    double sqdistBelow(t_index a, t_index b, double bound) const {
        return mayBeBelow(a, b, bound) ? measureBelow(a, b, bound) : std::numeric_limits<double>::infinity();
    }

    // As sqdistBelow, without the pivot test (for pairs that passed it already).
    double measureBelow(t_index a, t_index b, double bound) const {
        return exactOnly_ ? sqdist(a, b) : squaredDistance(row(a), row(b), dim_, bound);
    }

    // False when the pivots show the pair's distance cannot come out below `bound`.
    bool mayBeBelow(t_index a, t_index b, double bound) const {
        return exactOnly_ || pivotCount_ == 0 || lowerBound(a, b) < bound;
    }

    // Asks the memory system for the start of a node's row ahead of its use.
    void prefetch(t_index node) const {
        const char* start = reinterpret_cast<const char*>(row(node));
        const std::size_t bytes = std::min<std::size_t>(dim_, kCheckEvery) * sizeof(double);
        for (std::size_t offset = 0; offset < bytes; offset += 64) __builtin_prefetch(start + offset, 0, 3);
    }

    // Node `into` becomes the centroid of nodes a and b, weighted by their leaf counts.
    void merge(t_index a, t_index b, t_index into) {
        const auto m1 = static_cast<double>(members_[static_cast<std::size_t>(a)]);
        const auto m2 = static_cast<double>(members_[static_cast<std::size_t>(b)]);
        const double total = m1 + m2;
        const double* x1 = row(a);
        const double* x2 = row(b);
        double* target = centroids_.data() + static_cast<std::size_t>(into - n_) * dim_;
        for (std::size_t d = 0; d < dim_; ++d) target[d] = std::fma(x1[d], m1, x2[d] * m2) / total;
        members_[static_cast<std::size_t>(into)] =
            members_[static_cast<std::size_t>(a)] + members_[static_cast<std::size_t>(b)];
        if (pivotCount_ > 0)
            for (t_index q = 0; q < pivotCount_; ++q)
                pivotDistance(into, q) = static_cast<float>(std::sqrt(sqdist(into, pivots_[q])));
    }

private:
    const double* row(t_index node) const {
        return node < n_ ? data_ + static_cast<std::size_t>(node) * dim_
                         : centroids_.data() + static_cast<std::size_t>(node - n_) * dim_;
    }

    float& pivotDistance(t_index node, t_index q) {
        return pivotDistances_[static_cast<std::size_t>(node * kPivots + q)];
    }

    // Up to kPivots input rows spread out greedily (each the row farthest from those chosen so far,
    // the first of equal ones), with every row's distance to each.
    void choosePivots() {
        pivotDistances_.assign(static_cast<std::size_t>((2 * n_ - 1) * kPivots), 0.0f);
        std::vector<double> nearest(static_cast<std::size_t>(n_), std::numeric_limits<double>::infinity());
        t_index next = 0;
        for (t_index q = 0; q < kPivots && q < n_; ++q) {
            pivots_[q] = next;
            pivotCount_ = q + 1;
            t_index farthest = 0;
            for (t_index i = 0; i < n_; ++i) {
                const double d = sqdist(i, next);
                pivotDistance(i, q) = static_cast<float>(std::sqrt(d));
                auto& m = nearest[static_cast<std::size_t>(i)];
                if (d < m) m = d;
                if (m > nearest[static_cast<std::size_t>(farthest)]) farthest = i;
            }
            // Every row coincides with a pivot: more pivots would add nothing.
            if (!(nearest[static_cast<std::size_t>(farthest)] > 0)) break;
            next = farthest;
        }
    }

    // A lower bound of the computed squared distance: the largest |d(a, p) - d(b, p)| over the
    // pivots, less the slack for rounding (relative, plus an absolute step for distances too small
    // for single precision to hold to full relative accuracy). Unused pivot slots hold zeros and
    // bound nothing.
    double lowerBound(t_index a, t_index b) const {
        const float* pa = pivotDistances_.data() + static_cast<std::size_t>(a * kPivots);
        const float* pb = pivotDistances_.data() + static_cast<std::size_t>(b * kPivots);
        double bound = 0;
        for (t_index q = 0; q < kPivots; ++q) {
            const double x = pa[q], y = pb[q];
            const double gap = std::fabs(x - y) - slack_ * (x + y) - 1e-44;
            bound = gap > bound ? gap : bound;
        }
        return bound * bound * (1 - slack_);
    }

    const double* data_;
    std::size_t dim_;
    t_index n_;
    aurelon::HugePageArray centroids_;  // row k: the centroid of node n + k
    std::vector<t_index> members_;
    bool exactOnly_ = true;  // the input could produce NaN distances: compute each in full and check it
    double slack_ = 0;       // relative allowance for rounding in the pivot bounds
    t_index pivots_[kPivots] = {};
    t_index pivotCount_ = 0;             // 0: no pivot bounds
    std::vector<float> pivotDistances_;  // node x kPivots distances (not squared), one cache line a node
};

// A binary min-heap of node ids ordered by an outside key array (the candidate distances). Ties keep
// the order the sift rules give, which fixes the merge order when distances are equal.
class binary_min_heap {
public:
    binary_min_heap(double* keys, t_index nodeCount)
        : keys_(keys),
          heap_(static_cast<std::size_t>(nodeCount)),
          position_(static_cast<std::size_t>(nodeCount)) {}

    // Fills the heap with nodes first ... first + count - 1 and orders it.
    void heapify(t_index first, t_index count) {
        size_ = count;
        for (t_index p = 0; p < count; ++p) place(p, first + p);
        for (t_index p = count / 2 - 1; p >= 0; --p) siftDown(p);
    }

    t_index top() const { return heap_[0]; }

    void remove(t_index node) {
        const t_index pos = position_[static_cast<std::size_t>(node)];
        --size_;
        if (pos == size_) return;
        const t_index last = heap_[static_cast<std::size_t>(size_)];
        place(pos, last);
        if (key(last) <= keys_[node])
            siftUp(pos);
        else
            siftDown(pos);
    }

    // `newNode` takes `oldNode`'s place with the given key.
    void replace(t_index oldNode, t_index newNode, double newKey) {
        const t_index pos = position_[static_cast<std::size_t>(oldNode)];
        const double oldKey = keys_[oldNode];
        keys_[newNode] = newKey;
        place(pos, newNode);
        if (newKey <= oldKey)
            siftUp(pos);
        else
            siftDown(pos);
    }

    // The node's key has grown.
    void update_geq(t_index node, double newKey) {
        keys_[node] = newKey;
        siftDown(position_[static_cast<std::size_t>(node)]);
    }

private:
    double key(t_index node) const { return keys_[node]; }
    void place(t_index pos, t_index node) {
        heap_[static_cast<std::size_t>(pos)] = node;
        position_[static_cast<std::size_t>(node)] = pos;
    }
    void siftDown(t_index pos) {
        const t_index node = heap_[static_cast<std::size_t>(pos)];
        for (;;) {
            t_index child = 2 * pos + 1;
            if (child >= size_) break;
            // The left child on equal keys.
            if (child + 1 < size_ &&
                key(heap_[static_cast<std::size_t>(child + 1)]) < key(heap_[static_cast<std::size_t>(child)]))
                ++child;
            const t_index childNode = heap_[static_cast<std::size_t>(child)];
            if (!(key(childNode) < key(node))) break;
            place(pos, childNode);
            pos = child;
        }
        place(pos, node);
    }
    void siftUp(t_index pos) {
        const t_index node = heap_[static_cast<std::size_t>(pos)];
        while (pos > 0) {
            const t_index parent = (pos - 1) / 2;
            const t_index parentNode = heap_[static_cast<std::size_t>(parent)];
            if (!(key(node) < key(parentNode))) break;
            place(pos, parentNode);
            pos = parent;
        }
        place(pos, node);
    }

    double* keys_;
    std::vector<t_index> heap_;      // heap position -> node
    std::vector<t_index> position_;  // node -> heap position
    t_index size_ = 0;
};

struct Step {
    t_index first;
    t_index second;
    double squaredDistance;
};

void centroidLinkage(const double* data, t_index n, std::size_t dim, double* out) {
    const t_index nodes = 2 * n - 1;
    CentroidDissimilarity dist(data, n, dim);
    std::vector<t_index> neighbour(static_cast<std::size_t>(nodes), 0);
    std::vector<double> mindist(static_cast<std::size_t>(nodes), std::numeric_limits<double>::infinity());
    // The active list over every id, in id order; a successor of 0 marks a merged node. Ids not yet
    // created are in the list but never reached: every scan stops before its own node's id, and a
    // new node always has the largest id so far.
    std::vector<t_index> succ(static_cast<std::size_t>(2 * n)), pred(static_cast<std::size_t>(2 * n));
    for (t_index i = 0; i < nodes; ++i) {
        succ[static_cast<std::size_t>(i)] = i + 1;
        pred[static_cast<std::size_t>(i + 1)] = i;
    }
    t_index head = 0;
    const auto active = [&](t_index node) { return succ[static_cast<std::size_t>(node)] != 0; };
    const auto deactivate = [&](t_index node) {
        const auto at = static_cast<std::size_t>(node);
        const t_index next = succ[at];
        if (node == head) {
            head = next;
        } else {
            succ[static_cast<std::size_t>(pred[at])] = next;
        }
        pred[static_cast<std::size_t>(next)] = pred[at];
        succ[at] = 0;
    };

    // Nearest smaller-id candidate of every leaf; the first of equal minima wins. Leaves are taken
    // in blocks that share each pass over the smaller rows (a row is read once per block rather
    // than once per leaf); every leaf still sees the smaller ids in increasing order.
    constexpr t_index kBlock = 8;
    for (t_index first = 1; first < n; first += kBlock) {
        const t_index last = first + kBlock < n ? first + kBlock : n;
        for (t_index i = first; i < last; ++i) mindist[static_cast<std::size_t>(i)] = dist.sqdist(i, 0);
        for (t_index j = 1; j + 1 < last; ++j) {
            for (t_index i = j + 1 > first ? j + 1 : first; i < last; ++i) {
                const double d = dist.sqdistBelow(i, j, mindist[static_cast<std::size_t>(i)]);
                if (d < mindist[static_cast<std::size_t>(i)]) {
                    mindist[static_cast<std::size_t>(i)] = d;
                    neighbour[static_cast<std::size_t>(i)] = j;
                }
            }
        }
    }

    binary_min_heap heap(mindist.data(), nodes);
    heap.heapify(1, n - 1);

    // The nearest active node with a smaller id than `node`, scanning the active list from the head
    // (the first of equal minima wins). The list is taken in runs: the nodes of a run that the pivots
    // cannot rule out have their rows fetched first, then are measured in list order against the
    // best so far, so the waits for memory overlap.
    const auto nearestBelow = [&](t_index node, t_index& bestIndex) {
        bestIndex = head;
        double best = dist.sqdist(node, head);
        constexpr int kRun = 32;
        t_index candidates[kRun];
        t_index k = succ[static_cast<std::size_t>(head)];
        while (k < node) {
            int count = 0;
            for (; k < node && count < kRun; k = succ[static_cast<std::size_t>(k)]) {
                if (!dist.mayBeBelow(node, k, best)) continue;
                dist.prefetch(k);
                candidates[count++] = k;
            }
            for (int c = 0; c < count; ++c) {
                const double d = dist.sqdistBelow(node, candidates[c], best);
                if (d < best) {
                    best = d;
                    bestIndex = candidates[c];
                }
            }
        }
        return best;
    };

    std::vector<Step> steps;
    steps.reserve(static_cast<std::size_t>(n - 1));
    for (t_index j = n; j < nodes; ++j) {
        t_index idx1 = heap.top();
        while (!active(neighbour[static_cast<std::size_t>(idx1)])) {
            t_index bestIndex = 0;
            const double best = nearestBelow(idx1, bestIndex);
            neighbour[static_cast<std::size_t>(idx1)] = bestIndex;
            heap.update_geq(idx1, best);
            idx1 = heap.top();
        }
        const t_index idx2 = neighbour[static_cast<std::size_t>(idx1)];
        deactivate(idx1);
        deactivate(idx2);
        steps.push_back({idx1, idx2, mindist[static_cast<std::size_t>(idx1)]});
        if (j < nodes - 1) {
            dist.merge(idx1, idx2, j);
            t_index bestIndex = 0;
            const double best = nearestBelow(j, bestIndex);
            neighbour[static_cast<std::size_t>(j)] = bestIndex;
            // The heap holds every active node but the head: this drops idx2, or the new head when
            // idx2 was the head.
            heap.remove(idx2 > head ? idx2 : head);
            heap.replace(idx1, j, best);
        }
    }

    std::vector<t_index> size(static_cast<std::size_t>(nodes), 1);
    for (std::size_t k = 0; k < steps.size(); ++k) {
        const Step& s = steps[k];
        const t_index low = s.first < s.second ? s.first : s.second;
        const t_index high = s.first < s.second ? s.second : s.first;
        const t_index leaves = size[static_cast<std::size_t>(low)] + size[static_cast<std::size_t>(high)];
        size[static_cast<std::size_t>(n) + k] = leaves;
        out[4 * k] = static_cast<double>(low);
        out[4 * k + 1] = static_cast<double>(high);
        out[4 * k + 2] = std::sqrt(s.squaredDistance);
        out[4 * k + 3] = static_cast<double>(leaves);
    }
}

}  // namespace

extern "C" uint32_t fastcluster_compute_centroid_linkage(const double* data, size_t n, size_t dim,
                                                         double* out, size_t capacity) {
    constexpr size_t limit = size_t{1} << 31;
    if (data == nullptr || out == nullptr) return FASTCLUSTER_INVALID_ARGUMENT;
    if (n == 0) return FASTCLUSTER_OK;
    if (dim == 0) return FASTCLUSTER_INVALID_ARGUMENT;
    if (n >= limit || dim >= limit) return FASTCLUSTER_TOO_LARGE;
    if (capacity < 4 * n - 4) return FASTCLUSTER_OUTPUT_TOO_SMALL;
    if (n == 1) return FASTCLUSTER_OK;
    // The centroid rows are the largest allocation; a request the allocator cannot even express is
    // out of memory as well.
    if ((n - 1) > std::vector<double>().max_size() / dim) return FASTCLUSTER_OUT_OF_MEMORY;
    try {
        centroidLinkage(data, static_cast<t_index>(n), dim, out);
        return FASTCLUSTER_OK;
    } catch (const nan_error&) {
        return FASTCLUSTER_NAN_DISTANCE;
    } catch (const std::bad_alloc&) {
        return FASTCLUSTER_OUT_OF_MEMORY;
    } catch (const std::exception&) {
        return FASTCLUSTER_NAN_DISTANCE;
    } catch (...) {
        return FASTCLUSTER_UNKNOWN_ERROR;
    }
}
