// Ordering and running ops: band_part, topk, argsort, cumsum.

#include <algorithm>
#include <cmath>
#include <numeric>

#include "platform/coreml/mil/OpSupport.h"

namespace platform::coreml::mil {

namespace {

// Copies x and zeroes what lies outside a diagonal band of each matrix in the last two axes. A
// negative lower or upper leaves that side unbounded, so with both omitted x is copied whole.
void bandPart(OpContext& c) {
    const Tensor& x = c.input("x");
    if (x.shape.rank() < 2) c.fail("x needs at least two dimensions");
    const std::int64_t lower = c.intValue("lower", -1), upper = c.intValue("upper", -1);
    Tensor& out = c.output(0, x.dtype, x.shape);
    // Nothing to write; the matrix size beside an empty axis may pass 64 bits.
    if (out.count() == 0) return;
    // The return above has ruled out empty axes, so rows * cols is not zero in the division.
    const std::int64_t rows = x.shape[x.shape.rank() - 2], cols = x.shape[x.shape.rank() - 1];
    const std::int64_t matrices = x.count() / (rows * cols);
    for (std::int64_t b = 0; b < matrices; ++b) {
        for (std::int64_t m = 0; m < rows; ++m) {
            for (std::int64_t n = 0; n < cols; ++n) {
                const std::int64_t at = (b * rows + m) * cols + n;
                // m - n counts how far an entry lies below the diagonal and n - m how far above.
                // With lower 1 and upper 2, row 3 keeps columns 2 to 5, and column 1 is zeroed
                // because 3 - 1 exceeds 1.
                const bool keep = (lower < 0 || m - n <= lower) && (upper < 0 || n - m <= upper);
                if (x.isFloat()) {
                    out.f()[at] = keep ? x.f()[at] : 0.0f;
                } else {
                    out.i()[at] = keep ? x.i()[at] : 0;
                }
            }
        }
    }
}

// Orders positions of one axis row: descending (NaN first) or ascending (NaN last); equal values keep
// their index order.
struct RowOrder {
    const Tensor* x;
    // Position k of the row is element base + k * stride of x, so an axis other than the last is
    // read in place without gathering it first.
    std::int64_t base, stride;
    bool ascending;
    double at(std::int64_t k) const {
        const std::int64_t i = base + k * stride;
        // A double holds each float and 32-bit integer exactly, so one comparison serves both
        // kinds without merging distinct values.
        return x->isFloat() ? static_cast<double>(x->f()[i]) : static_cast<double>(x->i()[i]);
    }
    bool operator()(std::int32_t a, std::int32_t b) const {
        const double va = at(a), vb = at(b);
        const bool na = std::isnan(va), nb = std::isnan(vb);
        // NaN compares unequal to everything and less than nothing. Left to the tests below it
        // would break the strict weak ordering that std::sort and std::partial_sort require.
        if (na || nb) {
            if (na && nb) return a < b;
            return ascending ? nb : na;
        }
        if (va != vb) return ascending ? va < vb : va > vb;
        // With the index as last resort no two positions compare equivalent, so the unstable sorts
        // still give one fixed result.
        return a < b;
    }
};

// For each line of x along the axis, sorts positions rather than values, then copies the elements
// at the first k positions and, if asked, writes the positions too.
void topk(OpContext& c) {
    const Tensor& x = c.input("x");
    // A scalar has no axis to take k values along (its shape no entry to hold k).
    if (x.shape.rank() == 0) c.fail("x needs at least one dimension");
    const int axis = c.axis(c.intValue("axis", -1), x.shape.rank());
    const bool ascending = c.boolValue("ascending", false);
    const AxisSplit s = splitAt(x.shape, axis);
    std::int64_t k = c.intValue("k", 1);
    // A negative k means the whole axis, and has to be replaced before the range check. A k of 0
    // passes and gives empty outputs.
    if (k < 0) k = s.length;
    if (k > s.length) c.fail("k " + std::to_string(k) + " exceeds the axis of " + std::to_string(s.length));
    Shape shape = x.shape;
    shape[axis] = k;
    Tensor& values = c.output(0, x.dtype, shape);
    // The positions are written only when the op has a second output. Both outputs get their shape
    // before the early return for an empty result.
    Tensor* indices = c.outputCount() > 1 ? &c.output(1, DType::int32, shape) : nullptr;
    if (values.count() == 0) return;
    std::int32_t* order =
        c.scratch<std::int32_t>(static_cast<std::size_t>(std::max<std::int64_t>(s.length, 1)));
    for (std::int64_t o = 0; o < s.outer; ++o) {
        for (std::int64_t in = 0; in < s.inner; ++in) {
            // In shape [3, 2] with axis 0, the line in = 1 has base 1 and stride 2 and reads
            // elements 1, 3 and 5.
            RowOrder less{&x, o * s.length * s.inner + in, s.inner, ascending};
            // The scratch buffer is shared by all lines and still holds the previous order, so it
            // is refilled each time.
            std::iota(order, order + s.length, 0);
            // Only the first k places are put in order; the rest are left unspecified and are not
            // read.
            std::partial_sort(order, order + k, order + s.length, less);
            for (std::int64_t j = 0; j < k; ++j) {
                // The output axis has k entries where the input has s.length, so the two offsets
                // are computed separately.
                const std::int64_t to = (o * k + j) * s.inner + in;
                const std::int64_t from = less.base + order[j] * s.inner;
                copyElements(x, from, values, to, 1);
                if (indices) indices->i()[to] = order[j];
            }
        }
    }
}

// Sorts each line as topk does, but in full, and writes only positions. Descending is the default.
void argsort(OpContext& c) {
    const Tensor& x = c.input("x");
    const int axis = c.axis(c.intValue("axis", -1), x.shape.rank());
    const bool ascending = c.boolValue("ascending", false);
    const AxisSplit s = splitAt(x.shape, axis);
    Tensor& out = c.output(0, DType::int32, x.shape);
    if (out.count() == 0) return;
    std::int32_t* order =
        c.scratch<std::int32_t>(static_cast<std::size_t>(std::max<std::int64_t>(s.length, 1)));
    for (std::int64_t o = 0; o < s.outer; ++o) {
        for (std::int64_t in = 0; in < s.inner; ++in) {
            RowOrder less{&x, o * s.length * s.inner + in, s.inner, ascending};
            std::iota(order, order + s.length, 0);
            std::sort(order, order + s.length, less);
            // Entry j is the source position of the j-th element in order, not the rank of element
            // j: ascending 1, 3, 2 gives 0, 2, 1.
            for (std::int64_t j = 0; j < s.length; ++j) out.i()[(o * s.length + j) * s.inner + in] = order[j];
        }
    }
}

// Running sums along one axis, with a single loop shared by float and integer tensors through the
// read and write callbacks.
void cumsum(OpContext& c) {
    const Tensor& x = c.input("x");
    const int axis = c.axis(c.intValue("axis", 0), x.shape.rank());
    const bool exclusive = c.boolValue("exclusive", false);
    const bool reverse = c.boolValue("reverse", false);
    const AxisSplit s = splitAt(x.shape, axis);
    Tensor& out = c.output(0, x.dtype, x.shape);
    if (out.count() == 0) return;
    // Integer sums wrap to 32 bits as the element-wise integer ops do: the low 32 bits of the exact
    // sum, kept in unsigned arithmetic (a double loses them once the sum passes 2^53).
    auto walk = [&](auto sum, auto read, auto write) {
        for (std::int64_t o = 0; o < s.outer; ++o) {
            for (std::int64_t in = 0; in < s.inner; ++in) {
                // The sum starts again from zero on each line, and its type is that of the initial
                // value passed in.
                decltype(sum) running = sum;
                for (std::int64_t j = 0; j < s.length; ++j) {
                    // In reverse the line is walked from its end, but each sum is still written at
                    // the position it belongs to.
                    const std::int64_t k = reverse ? s.length - 1 - j : j;
                    const std::int64_t at = (o * s.length + k) * s.inner + in;
                    const auto v = read(at);
                    // Inclusive sums add before writing and exclusive ones after, so the first
                    // element visited gets 0. Over 1, 2, 3, 4, reverse and exclusive together give
                    // 9, 7, 4, 0.
                    if (!exclusive) running += v;
                    write(at, running);
                    if (exclusive) running += v;
                }
            }
        }
    };
    // Float sums are carried in double and narrowed only when written, so the rounding of one
    // output does not feed into the next.
    if (out.isFloat()) {
        walk(
            0.0, [&](std::int64_t at) { return static_cast<double>(x.f()[at]); },
            [&](std::int64_t at, double sum) { out.f()[at] = static_cast<float>(sum); });
    } else {
        // Values are sign-extended to 64 bits before becoming unsigned: -1 turns into 2^64 - 1,
        // and adding that subtracts one modulo 2^64, which leaves the low 32 bits right.
        walk(
            std::uint64_t{0},
            [&](std::int64_t at) { return static_cast<std::uint64_t>(std::int64_t{x.i()[at]}); },
            [&](std::int64_t at, std::uint64_t sum) {
                // Keeps the low 32 bits and reads them as signed, so 2147483647 + 1 is stored as
                // -2147483648.
                out.i()[at] = static_cast<std::int32_t>(static_cast<std::uint32_t>(sum));
            });
    }
}

}  // namespace

// Appends to the list and leaves the entries already in it alone. The strings are the names by
// which programs call these ops.
void registerSequenceOps(std::vector<OpDefinition>& ops) {
    ops.push_back({"band_part", bandPart, {}, true});
    ops.push_back({"topk", topk, {}, true});
    ops.push_back({"argsort", argsort});
    ops.push_back({"cumsum", cumsum});
}

}  // namespace platform::coreml::mil
