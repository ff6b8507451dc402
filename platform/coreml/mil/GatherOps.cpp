// Indexed reads and writes: gather, gather_along_axis, gather_nd, scatter, scatter_along_axis,
// scatter_nd, one_hot, non_zero.
// Every index is checked against its axis: a bad index is an error, never a read outside a tensor.

#include <charconv>
#include <cmath>

#include "platform/coreml/mil/OpSupport.h"

namespace platform::coreml::mil {

namespace {

// Float indices are truncated toward zero; NaN, an infinity or a value past 64 bits is no index
// (converting it is undefined).
std::int64_t indexAt(const OpContext& c, const Tensor& indices, std::int64_t k) {
    if (!indices.isFloat()) return indices.i()[k];
    const float v = indices.f()[k];
    const auto index = truncatedWholeNumber(v);
    if (!index) {
        char text[32];
        const auto end = std::to_chars(text, text + sizeof text, v).ptr;
        c.fail("index " + std::string(text, end) + " is out of range for any axis");
    }
    return *index;
}

// A valid, non-negative index into an axis of `dim`, accepting Python-style negative ones.
std::int64_t checkedIndex(const OpContext& c, std::int64_t index, std::int64_t dim) {
    const std::int64_t fixed = index < 0 ? index + dim : index;
    if (fixed < 0 || fixed >= dim) {
        c.fail("index " + std::to_string(index) + " is out of range for an axis of " + std::to_string(dim));
    }
    return fixed;
}

void gatherOp(OpContext& c) {
    const Tensor& x = c.input("x");
    const Tensor& indices = c.input("indices");
    const int rank = x.shape.rank();
    // A scalar has no axis to pick along: the result replaces that axis by the indices.
    if (rank == 0) c.fail("x needs at least one dimension");
    const int axis = c.axis(c.intValue("axis", 0), rank);
    const std::int64_t batchDims = c.intValue("batch_dims", 0);
    if (batchDims < 0 || batchDims > axis || batchDims > indices.shape.rank()) c.fail("invalid batch_dims");
    const int b = static_cast<int>(batchDims);
    for (int d = 0; d < b; ++d) {
        if (x.shape[d] != indices.shape[d]) c.fail("batch dimensions of x and indices differ");
    }
    Shape shape;
    for (int d = 0; d < axis; ++d) shape.push_back(x.shape[d]);
    for (int d = b; d < indices.shape.rank(); ++d) shape.push_back(indices.shape[d]);
    for (int d = axis + 1; d < rank; ++d) shape.push_back(x.shape[d]);
    Tensor& out = c.output(0, x.dtype, shape);
    if (out.count() == 0) return;
    std::int64_t batches = 1, outer = 1, inner = 1, perBatch = 1;
    for (int d = 0; d < b; ++d) batches *= x.shape[d];
    for (int d = b; d < axis; ++d) outer *= x.shape[d];
    for (int d = axis + 1; d < rank; ++d) inner *= x.shape[d];
    for (int d = b; d < indices.shape.rank(); ++d) perBatch *= indices.shape[d];
    const std::int64_t length = x.shape[axis];
    for (std::int64_t bi = 0; bi < batches; ++bi) {
        for (std::int64_t o = 0; o < outer; ++o) {
            for (std::int64_t j = 0; j < perBatch; ++j) {
                const std::int64_t idx = checkedIndex(c, indexAt(c, indices, bi * perBatch + j), length);
                copyElements(x, ((bi * outer + o) * length + idx) * inner, out,
                             ((bi * outer + o) * perBatch + j) * inner, inner);
            }
        }
    }
}

void gatherAlongAxis(OpContext& c) {
    const Tensor& x = c.input("x");
    const Tensor& indices = c.input("indices");
    const int rank = x.shape.rank();
    const int axis = c.axis(c.intValue("axis", 0), rank);
    if (indices.shape.rank() != rank) c.fail("indices must have the rank of x");
    for (int d = 0; d < rank; ++d) {
        if (d != axis && indices.shape[d] != x.shape[d]) {
            c.fail("indices " + indices.shape.toString() + " do not match x " + x.shape.toString() +
                   " outside the axis");
        }
    }
    Tensor& out = c.output(0, x.dtype, indices.shape);
    if (out.count() == 0) return;
    const AxisSplit xs = splitAt(x.shape, axis);
    const AxisSplit is = splitAt(indices.shape, axis);
    for (std::int64_t o = 0; o < is.outer; ++o) {
        for (std::int64_t k = 0; k < is.length; ++k) {
            for (std::int64_t in = 0; in < is.inner; ++in) {
                const std::int64_t at = (o * is.length + k) * is.inner + in;
                const std::int64_t idx = checkedIndex(c, indexAt(c, indices, at), xs.length);
                copyElements(x, (o * xs.length + idx) * xs.inner + in, out, at, 1);
            }
        }
    }
}

// gather_nd with batch_dims b: the first b axes of x and indices pair up, and each index row (the
// last axis of indices) addresses the axes of x after them.
void gatherNd(OpContext& c) {
    const Tensor& x = c.input("x");
    const Tensor& indices = c.input("indices");
    const std::int64_t batchDims = c.intValue("batch_dims", 0);
    if (indices.shape.rank() < 1) c.fail("indices need at least one dimension");
    if (batchDims < 0 || batchDims >= indices.shape.rank() || batchDims > x.shape.rank())
        c.fail("invalid batch_dims " + std::to_string(batchDims));
    const int b = static_cast<int>(batchDims);
    for (int d = 0; d < b; ++d) {
        if (x.shape[d] != indices.shape[d])
            c.fail("batch dimensions of x " + x.shape.toString() + " and indices " +
                   indices.shape.toString() + " differ");
    }
    const std::int64_t depth = indices.shape[indices.shape.rank() - 1];
    if (depth > x.shape.rank() - b) c.fail("index depth exceeds the rank of x");
    Shape shape;
    for (int d = 0; d + 1 < indices.shape.rank(); ++d) shape.push_back(indices.shape[d]);
    for (int d = b + static_cast<int>(depth); d < x.shape.rank(); ++d) shape.push_back(x.shape[d]);
    Tensor& out = c.output(0, x.dtype, shape);
    // An empty result copies nothing, but its indices are still checked. Its slices may hold more
    // positions than can be counted and x's strides may be saturated, so nothing is sized or
    // addressed; the result's count bounds every product below otherwise.
    if (out.count() == 0) {
        const std::int64_t indexRows = depth > 0 ? indices.count() / depth : 0;
        for (std::int64_t k = 0; k < indexRows; ++k) {
            for (std::int64_t d = 0; d < depth; ++d)
                checkedIndex(c, indexAt(c, indices, k * depth + d), x.shape[b + static_cast<int>(d)]);
        }
        return;
    }
    std::int64_t inner = 1, batches = 1;
    for (int d = b + static_cast<int>(depth); d < x.shape.rank(); ++d) inner *= x.shape[d];
    for (int d = 0; d < b; ++d) batches *= x.shape[d];
    const Strides own = contiguousStrides(x.shape);
    // One row per index row: with rows of depth 0 (each taking the whole of x past the batch axes),
    // indices hold no element to count them by.
    std::int64_t rows = 1;
    for (int d = 0; d + 1 < indices.shape.rank(); ++d) rows *= indices.shape[d];
    const std::int64_t perBatch = batches == 0 ? 0 : rows / batches;
    const std::int64_t batchStride = b == 0 ? 0 : own[static_cast<std::size_t>(b - 1)];
    for (std::int64_t k = 0; k < rows; ++k) {
        std::int64_t offset = perBatch == 0 ? 0 : (k / perBatch) * batchStride;
        for (std::int64_t d = 0; d < depth; ++d) {
            const int axis = b + static_cast<int>(d);
            offset += checkedIndex(c, indexAt(c, indices, k * depth + d), x.shape[axis]) *
                      own[static_cast<std::size_t>(axis)];
        }
        copyElements(x, offset, out, k * inner, inner);
    }
}

template <class T>
T combine(const std::string& mode, T current, T update) {
    if (mode == "update") return update;
    if (mode == "add") return current + update;
    if (mode == "sub") return current - update;
    if (mode == "mul") return current * update;
    if (mode == "div") return update == T{} ? current : current / update;
    if (mode == "max") return std::max(current, update);
    if (mode == "min") return std::min(current, update);
    return update;
}

// Integers combine in 64 bits and wrap to 32, as the element-wise integer ops do: in 32 bits a sum
// past the range is undefined and the lowest value divided by -1 traps.
std::int32_t combineInt(const std::string& mode, std::int32_t current, std::int32_t update) {
    return static_cast<std::int32_t>(combine<std::int64_t>(mode, current, update));
}

void checkMode(OpContext& c, const std::string& mode) {
    static const char* modes[] = {"update", "add", "sub", "mul", "div", "max", "min"};
    for (const char* m : modes) {
        if (mode == m) return;
    }
    c.fail("unknown scatter mode '" + mode + "'");
}

void scatterAt(const Tensor& updates, std::int64_t from, Tensor& out, std::int64_t to, std::int64_t count,
               const std::string& mode) {
    for (std::int64_t k = 0; k < count; ++k) {
        if (out.isFloat()) {
            const float u =
                updates.isFloat() ? updates.f()[from + k] : static_cast<float>(updates.i()[from + k]);
            out.f()[to + k] = combine(mode, out.f()[to + k], u);
        } else {
            const std::int32_t u =
                updates.isFloat() ? saturateToInt(updates.f()[from + k], out.dtype) : updates.i()[from + k];
            out.i()[to + k] = combineInt(mode, out.i()[to + k], u);
        }
    }
}

void scatter(OpContext& c) {
    const Tensor& data = c.input("data");
    const Tensor& indices = c.input("indices");
    const Tensor& updates = c.input("updates");
    const int axis = c.axis(c.intValue("axis", 0), data.shape.rank());
    const std::string mode = c.stringValue("mode", "add");
    checkMode(c, mode);
    const AxisSplit ds = splitAt(data.shape, axis);
    const std::int64_t n = indices.count();
    // Beside an empty axis the others are bounded by no count: the outer positions times the
    // indices may pass 64 bits though the product with the inner ones is 0.
    const auto expected = ds.outer == 0 || n == 0 || ds.inner == 0 ? std::optional<std::int64_t>(0)
                                                                   : checkedProduct({ds.outer, n, ds.inner});
    if (!expected || updates.count() != *expected)
        c.fail("updates " + updates.shape.toString() + " do not match the indices");
    Tensor& out = c.output(0, data.dtype, data.shape);
    if (out.count() == 0) return;
    copyElements(data, 0, out, 0, data.count());
    for (std::int64_t o = 0; o < ds.outer; ++o) {
        for (std::int64_t j = 0; j < n; ++j) {
            const std::int64_t idx = checkedIndex(c, indexAt(c, indices, j), ds.length);
            scatterAt(updates, (o * n + j) * ds.inner, out, (o * ds.length + idx) * ds.inner, ds.inner, mode);
        }
    }
}

void scatterAlongAxis(OpContext& c) {
    const Tensor& data = c.input("data");
    const Tensor& indices = c.input("indices");
    const Tensor& updates = c.input("updates");
    const int rank = data.shape.rank();
    const int axis = c.axis(c.intValue("axis", 0), rank);
    const std::string mode = c.stringValue("mode", "add");
    checkMode(c, mode);
    if (indices.shape != updates.shape || indices.shape.rank() != rank)
        c.fail("indices and updates must share a shape of x's rank");
    for (int d = 0; d < rank; ++d) {
        if (d != axis && indices.shape[d] != data.shape[d])
            c.fail("indices do not match data outside the axis");
    }
    Tensor& out = c.output(0, data.dtype, data.shape);
    if (out.count() == 0) return;
    copyElements(data, 0, out, 0, data.count());
    const AxisSplit ds = splitAt(data.shape, axis);
    const AxisSplit is = splitAt(indices.shape, axis);
    for (std::int64_t o = 0; o < is.outer; ++o) {
        for (std::int64_t k = 0; k < is.length; ++k) {
            for (std::int64_t in = 0; in < is.inner; ++in) {
                const std::int64_t at = (o * is.length + k) * is.inner + in;
                const std::int64_t idx = checkedIndex(c, indexAt(c, indices, at), ds.length);
                scatterAt(updates, at, out, (o * ds.length + idx) * ds.inner + in, 1, mode);
            }
        }
    }
}

// scatter_nd: each index row (the last axis of indices) addresses a slice of data that the matching
// slice of updates is combined into, in order.
void scatterNd(OpContext& c) {
    const Tensor& data = c.input("data");
    const Tensor& indices = c.input("indices");
    const Tensor& updates = c.input("updates");
    const std::string mode = c.stringValue("mode", "add");
    checkMode(c, mode);
    if (indices.shape.rank() < 1) c.fail("indices need at least one dimension");
    const std::int64_t depth = indices.shape[indices.shape.rank() - 1];
    if (depth < 1 || depth > data.shape.rank()) c.fail("index depth must be between 1 and the rank of data");
    // The slices of an empty data may hold more positions than can be counted; they write nothing.
    std::int64_t inner = 1;
    bool past = false;
    for (int d = static_cast<int>(depth); d < data.shape.rank(); ++d)
        past = __builtin_mul_overflow(inner, data.shape[d], &inner) || past;
    if (past) inner = 0;
    const std::int64_t rows = indices.count() / depth;
    // The slices of a data empty along an axis the rows index ([0, 2^31 - 1, 2^31 - 1], rows of
    // depth 1) are bounded by no count: a few rows of them are more values than 64 bits count, and
    // no updates hold that many.
    std::int64_t expected = 0;
    if (__builtin_mul_overflow(rows, inner, &expected) || updates.count() != expected)
        c.fail("updates " + updates.shape.toString() + " do not match " + std::to_string(rows) +
               " slices of " + std::to_string(inner));
    Tensor& out = c.output(0, data.dtype, data.shape);
    copyElements(data, 0, out, 0, data.count());
    const Strides own = contiguousStrides(data.shape);
    for (std::int64_t k = 0; k < rows; ++k) {
        std::int64_t offset = 0;
        for (std::int64_t d = 0; d < depth; ++d) {
            offset += checkedIndex(c, indexAt(c, indices, k * depth + d), data.shape[static_cast<int>(d)]) *
                      own[static_cast<std::size_t>(d)];
        }
        scatterAt(updates, k * inner, out, offset, inner, mode);
    }
}

void oneHot(OpContext& c) {
    const Tensor& indices = c.input("indices");
    const std::int64_t size = c.intValue("one_hot_vector_size");
    if (size < 0) c.fail("one_hot_vector_size must not be negative");
    const int axis = c.axis(c.intValue("axis", -1), indices.shape.rank() + 1);
    const Tensor* on = c.find("on_value");
    const DType type = on ? on->dtype : c.declaredType(0).dtype;
    const double onValue = c.floatValue("on_value", 1.0), offValue = c.floatValue("off_value", 0.0);
    Shape shape = indices.shape;
    shape.insert(axis, size);
    Tensor& out = c.output(0, type, shape);
    if (out.count() == 0) return;
    const AxisSplit s = splitAt(shape, axis);
    for (std::int64_t o = 0; o < s.outer; ++o) {
        for (std::int64_t k = 0; k < s.length; ++k) {
            for (std::int64_t in = 0; in < s.inner; ++in) {
                const std::int64_t idx = indexAt(c, indices, o * s.inner + in);
                const double v = (idx == k || (idx < 0 && idx + size == k)) ? onValue : offValue;
                const std::int64_t at = (o * s.length + k) * s.inner + in;
                if (out.isFloat()) {
                    out.f()[at] = static_cast<float>(v);
                } else {
                    out.i()[at] = saturateToInt(v, type);
                }
            }
        }
    }
}

// The indices of the non-zero elements, one row of `rank` coordinates each, in row-major order.
void nonZero(OpContext& c) {
    const Tensor& x = c.input("x");
    const int rank = x.shape.rank();
    std::int64_t found = 0;
    for (std::int64_t k = 0; k < x.count(); ++k)
        found += (x.isFloat() ? x.f()[k] != 0 : x.i()[k] != 0) ? 1 : 0;
    Tensor& out = c.output(0, DType::int32, Shape{found, rank});
    std::int64_t row = 0;
    for (std::int64_t k = 0; k < x.count(); ++k) {
        if (x.isFloat() ? x.f()[k] == 0 : x.i()[k] == 0) continue;
        std::int64_t rest = k;
        for (int d = rank - 1; d >= 0; --d) {
            out.i()[row * rank + d] = static_cast<std::int32_t>(rest % x.shape[d]);
            rest /= x.shape[d];
        }
        ++row;
    }
}

}  // namespace

void registerGatherOps(std::vector<OpDefinition>& ops) {
    ops.push_back({"gather", gatherOp, {}, true});
    ops.push_back({"gather_along_axis", gatherAlongAxis, {}, true});
    ops.push_back({"gather_nd", gatherNd, {}, true});
    ops.push_back({"scatter", scatter});
    ops.push_back({"scatter_along_axis", scatterAlongAxis});
    ops.push_back({"scatter_nd", scatterNd});
    ops.push_back({"one_hot", oneHot});
    ops.push_back({"non_zero", nonZero});
}

}  // namespace platform::coreml::mil
