#pragma once

// Centroid-linkage hierarchical clustering of stored vectors, with a flat C interface: double arrays
// in, a status code out. Memory stays linear in the input (the points plus one centroid per merge);
// no distance matrix is built.

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Status codes of fastcluster_compute_centroid_linkage.
enum {
    FASTCLUSTER_OK = 0,
    FASTCLUSTER_INVALID_ARGUMENT = 1,  // data or out is null, or dim is 0 with n > 0
    FASTCLUSTER_TOO_LARGE = 2,         // n or dim is 2^31 or more
    FASTCLUSTER_OUTPUT_TOO_SMALL = 3,  // capacity below 4n - 4
    FASTCLUSTER_OUT_OF_MEMORY = 4,
    FASTCLUSTER_NAN_DISTANCE = 5,  // a squared distance came out NaN (or another standard exception)
    FASTCLUSTER_UNKNOWN_ERROR = 255,
};

// Clusters the n rows of `data` (n x dim doubles, row-major) by centroid linkage and writes the
// dendrogram to `out`: n - 1 rows of four doubles in merge order (smaller node id, larger node id,
// Euclidean distance between the two centroids, leaves under the new node). Leaves are nodes
// 0 ... n - 1; merge k creates node n + k. `capacity` is the number of doubles `out` holds; nothing is
// written unless the whole result fits and the clustering succeeds. n = 0 and n = 1 succeed at once.
// Checks run in this order: a null pointer, n = 0, dim = 0, the size limit, the capacity, n = 1.
uint32_t fastcluster_compute_centroid_linkage(const double* data, size_t n, size_t dim, double* out,
                                              size_t capacity);

#ifdef __cplusplus
}
#endif
