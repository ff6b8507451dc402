// Reductions over axes (reduce_*), and arg-max/arg-min.

#include <cmath>
#include <limits>
#include <numeric>

#include "platform/coreml/mil/OpSupport.h"

namespace platform::coreml::mil {

namespace {

// Picks the reduction as a template argument, so each registered op gets its own instance of
// reduce. The kinds mean, l2, logSum and logSumExp do not take the integer path, since their
// results are in general not whole numbers.
enum class Kind { sum, mean, max, min, prod, l1, l2, logSum, logSumExp, sumSquare };

// Compares axes with d counted from 0, so callers must turn negative axes into positions first; a
// -1 would match nothing and leave its axis unreduced. For [2, 3, 4] and axes {0, 2} the result is
// [1, 3, 1] with keep and [3] without. Reducing every axis without keep gives rank 0.
Shape reducedShape(const Shape& shape, const std::vector<int>& axes, bool keep) {
    Shape out;
    for (int d = 0; d < shape.rank(); ++d) {
        const bool reduced = std::find(axes.begin(), axes.end(), d) != axes.end();
        if (!reduced) {
            out.push_back(shape[d]);
        } else if (keep) {
            out.push_back(1);
        }
    }
    return out;
}

// Leaving axes out means every axis, so rank 3 gives {0, 1, 2}.
std::vector<int> reductionAxes(OpContext& c, int rank) {
    std::vector<int> axes;
    if (auto given = c.optionalIntValues("axes")) return normalizeAxes(c, *given, rank);
    axes.resize(static_cast<std::size_t>(rank));
    std::iota(axes.begin(), axes.end(), 0);
    return axes;
}

// An integer reduction that stays an integer. Sums and products wrap to 32 bits as the element-wise
// integer ops do (the low 32 bits of the exact result, taken in unsigned arithmetic that cannot
// overflow); the extremes of an empty axis are the lowest and highest 32-bit values, as the
// infinities a float reduction gives saturate.
template <Kind K>
std::int32_t integerReduce(const std::int32_t* x, std::int64_t base, const std::vector<std::int64_t>& inner) {
    // Starts at the identity of the operation, so an empty axis gives a product of 1 and a sum of
    // 0. Wrapping at 64 bits does no harm, because 2^32 divides 2^64 and the low 32 bits stay
    // exact.
    std::uint64_t acc = K == Kind::prod ? 1 : 0;
    std::int32_t extreme =
        K == Kind::max ? std::numeric_limits<std::int32_t>::min() : std::numeric_limits<std::int32_t>::max();
    for (std::int64_t off : inner) {
        // Widened before any arithmetic: negating -2147483648 or squaring 46341 (2147488281) would
        // overflow in 32 bits, while the largest square, 2^62, fits in 64.
        const std::int64_t v = x[base + off];
        switch (K) {
            case Kind::max:
                extreme = std::max(extreme, static_cast<std::int32_t>(v));
                break;
            case Kind::min:
                extreme = std::min(extreme, static_cast<std::int32_t>(v));
                break;
            case Kind::prod:
                acc *= static_cast<std::uint64_t>(v);
                break;
            case Kind::l1:
                acc += static_cast<std::uint64_t>(v < 0 ? -v : v);
                break;
            case Kind::sumSquare:
                acc += static_cast<std::uint64_t>(v * v);
                break;
            default:
                acc += static_cast<std::uint64_t>(v);
                break;
        }
    }
    if (K == Kind::max || K == Kind::min) return extreme;
    // Keeps the low 32 bits: 65536 * 65536 * 3 is 3 * 2^32, which comes out as 0.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(acc));
}

template <Kind K>
void reduce(OpContext& c) {
    const Tensor& x = c.input("x");
    const std::vector<int> axes = reductionAxes(c, x.shape.rank());
    const bool keep = c.boolValue("keep_dims", false);
    const Shape shape = reducedShape(x.shape, axes, keep);
    // Integer sums, extremes and products stay integers; everything else is computed as floats.
    const bool integral = !x.isFloat() && (K == Kind::sum || K == Kind::max || K == Kind::min ||
                                           K == Kind::prod || K == Kind::sumSquare || K == Kind::l1);
    // A float input keeps its type, as does an integer input on the integer path. The remaining
    // integer cases, such as a mean of int32, take the type the program declares for the output.
    const DType type = x.isFloat() || integral ? x.dtype : c.declaredType(0).dtype;
    Tensor& out = c.output(0, type, shape);
    // Covers only an output without elements. Reducing axis 1 of [2, 0] still has two outputs,
    // which go on with an empty inner set and get the starting value of their kind.
    if (out.count() == 0) return;
    const AxisSets sets = splitAxes(x.shape, axes);
    const auto n = static_cast<double>(sets.inner.size());
    std::int64_t index = 0;
    if (integral) {
        // Each outer entry is the offset of one output's group and inner holds the steps within
        // it. Results are stored in the order of outer, which therefore has to match the output's
        // layout.
        for (std::int64_t base : sets.outer) out.i()[index++] = integerReduce<K>(x.i(), base, sets.inner);
        return;
    }
    for (std::int64_t base : sets.outer) {
        double acc;
        switch (K) {
            case Kind::max:
                acc = -INFINITY;
                break;
            case Kind::min:
                acc = INFINITY;
                break;
            case Kind::prod:
                acc = 1;
                break;
            default:
                acc = 0;
                break;
        }
        double largest = -INFINITY;
        // Shifts the exponents by the group's largest value, so that exp gets nothing above 0 when
        // that value is finite. For {1000, 1000}, exp(1000) would overflow a double, but log(1 +
        // 1) + 1000 gives about 1000.693.
        if (K == Kind::logSumExp) {
            for (std::int64_t off : sets.inner) {
                const double v = x.isFloat() ? x.f()[base + off] : x.i()[base + off];
                largest = std::max(largest, v);
            }
            // An infinite shift would compute infinity minus infinity and give NaN. With 0
            // instead, a group holding +infinity gives +infinity, and an empty group or one of
            // only -infinity gives log(0), which is -infinity.
            if (!std::isfinite(largest)) largest = 0;
        }
        for (std::int64_t off : sets.inner) {
            const double v =
                x.isFloat() ? static_cast<double>(x.f()[base + off]) : static_cast<double>(x.i()[base + off]);
            switch (K) {
                case Kind::sum:
                case Kind::mean:
                case Kind::logSum:
                    acc += v;
                    break;
                case Kind::max:
                    acc = std::max(acc, v);
                    // std::max returns its first argument when the second is NaN, so a NaN has to
                    // be stored by hand. Once held it stays, because later comparisons with it are
                    // false; min works the same way.
                    if (v != v) acc = v;
                    break;
                case Kind::min:
                    acc = std::min(acc, v);
                    if (v != v) acc = v;
                    break;
                case Kind::prod:
                    acc *= v;
                    break;
                case Kind::l1:
                    acc += std::fabs(v);
                    break;
                case Kind::l2:
                case Kind::sumSquare:
                    acc += v * v;
                    break;
                case Kind::logSumExp:
                    acc += std::exp(v - largest);
                    break;
            }
        }
        switch (K) {
            case Kind::mean:
                acc = n > 0 ? acc / n : NAN;
                break;
            case Kind::l2:
                acc = std::sqrt(acc);
                break;
            case Kind::logSum:
                acc = std::log(acc);
                break;
            case Kind::logSumExp:
                acc = std::log(acc) + largest;
                break;
            default:
                break;
        }
        if (out.isFloat()) {
            out.f()[index++] = static_cast<float>(acc);
        } else {
            // Reached when an integer input has an integer output type declared for a kind
            // computed in floating point.
            out.i()[index++] = saturateToInt(acc, type);
        }
    }
}

// Walks the axis once for each output position and writes the index of the extreme, not its value,
// as int32 whatever the input type.
template <bool Max>
void argReduce(OpContext& c) {
    const Tensor& x = c.input("x");
    const int axis = c.axis(c.intValue("axis", -1), x.shape.rank());
    const bool keep = c.boolValue("keep_dims", false);
    const Shape shape = reducedShape(x.shape, {axis}, keep);
    Tensor& out = c.output(0, DType::int32, shape);
    const AxisSplit s = splitAt(x.shape, axis);
    // With no candidate there is no index to return, and the read of the first element below would
    // be out of range. When the output is empty too, the loops do not run.
    if (s.length == 0 && out.count() > 0) c.fail("cannot take the arg-extreme of an empty axis");
    for (std::int64_t o = 0; o < s.outer; ++o) {
        for (std::int64_t in = 0; in < s.inner; ++in) {
            // For shape [2, 3, 4] and axis 1, o = 1 and in = 2 give base 1 * 3 * 4 + 2 = 14, and
            // the candidates lie at 14, 18 and 22.
            const std::int64_t base = o * s.length * s.inner + in;
            std::int64_t best = 0;
            double bestValue = x.isFloat() ? x.f()[base] : x.i()[base];
            // A NaN is the extreme, as reduce_max and reduce_min give NaN: the first one wins, as
            // the first of equal extremes does (no comparison with a NaN held would pass it over).
            for (std::int64_t k = 1; k < s.length && !std::isnan(bestValue); ++k) {
                const double v = x.isFloat() ? x.f()[base + k * s.inner] : x.i()[base + k * s.inner];
                if (std::isnan(v) || (Max ? v > bestValue : v < bestValue)) {
                    bestValue = v;
                    best = k;
                }
            }
            out.i()[o * s.inner + in] = static_cast<std::int32_t>(best);
        }
    }
}

}  // namespace

// Binds each op name to its template instance. A new Kind needs an entry here and a look at each
// switch above, whose default branches would otherwise take it without an error.
void registerReductionOps(std::vector<OpDefinition>& ops) {
    ops.push_back({"reduce_sum", reduce<Kind::sum>});
    ops.push_back({"reduce_mean", reduce<Kind::mean>});
    ops.push_back({"reduce_max", reduce<Kind::max>});
    ops.push_back({"reduce_min", reduce<Kind::min>});
    ops.push_back({"reduce_prod", reduce<Kind::prod>});
    ops.push_back({"reduce_l1_norm", reduce<Kind::l1>});
    ops.push_back({"reduce_l2_norm", reduce<Kind::l2>});
    ops.push_back({"reduce_log_sum", reduce<Kind::logSum>});
    ops.push_back({"reduce_log_sum_exp", reduce<Kind::logSumExp>});
    ops.push_back({"reduce_sum_square", reduce<Kind::sumSquare>});
    ops.push_back({"reduce_argmax", argReduce<true>});
    ops.push_back({"reduce_argmin", argReduce<false>});
}

}  // namespace platform::coreml::mil
