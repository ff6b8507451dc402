// Compressed weights (constexpr_*): dequantisation, palettes and sparsity. Their inputs are constants,
// so the plan evaluates them once at load and keeps only the dense result.

#include <algorithm>
#include <cmath>
#include <utility>

#include "platform/coreml/mil/OpSupport.h"

namespace platform::coreml::mil {

namespace {

double valueAt(const Tensor& t, std::int64_t k) {
    return t.isFloat() ? static_cast<double>(t.f()[k]) : static_cast<double>(t.i()[k]);
}

Shape shapeFrom(OpContext& c, const char* name) {
    Shape shape;
    for (auto d : c.intValues(name)) {
        if (d < 0) c.fail(std::string(name) + " has a negative dimension");
        shape.push_back(d);
    }
    return shape;
}

void storeFloat(Tensor& out, std::int64_t k, double v) {
    if (out.isFloat()) {
        out.f()[k] = static_cast<float>(v);
    } else {
        out.i()[k] = saturateToInt(v, out.dtype);
    }
}

void affineDequantize(OpContext& c) {
    const Tensor& q = c.input("quantized_data");
    const Tensor& zero = c.input("zero_point");
    const Tensor& scale = c.input("scale");
    const int axis = c.axis(c.intValue("axis", 0), q.shape.rank());
    const AxisSplit s = splitAt(q.shape, axis);
    auto perChannel = [&](const Tensor& t, const char* name) {
        if (t.count() != 1 && t.count() != s.length)
            c.fail(std::string(name) + " needs one value or one per channel");
        return t.count() != 1;
    };
    const bool zeroPer = perChannel(zero, "zero_point"), scalePer = perChannel(scale, "scale");
    Tensor& out = c.output(0, scale.dtype, q.shape);
    if (out.count() == 0) return;
    for (std::int64_t o = 0; o < s.outer; ++o) {
        for (std::int64_t ch = 0; ch < s.length; ++ch) {
            const double z = valueAt(zero, zeroPer ? ch : 0), m = valueAt(scale, scalePer ? ch : 0);
            const std::int64_t base = (o * s.length + ch) * s.inner;
            for (std::int64_t k = 0; k < s.inner; ++k)
                storeFloat(out, base + k, (valueAt(q, base + k) - z) * m);
        }
    }
}

void constexprCast(OpContext& c) {
    const Tensor& source = c.input("source_val");
    const std::string name = c.stringValue("output_dtype");
    const auto type = dtypeFromName(name);
    if (!type || *type == DType::string) c.fail("cannot cast to '" + name + "'");
    Tensor& out = c.output(0, *type, source.shape);
    for (std::int64_t k = 0; k < source.count(); ++k) storeFloat(out, k, valueAt(source, k));
}

// For every element of `shape` (row-major), the linear index of its block in a grid of `blocks`,
// each grid dimension dividing the shape's.
template <class F>
void forEachBlock(OpContext& c, const Shape& shape, const Shape& blocks, F f) {
    const int rank = shape.rank();
    if (blocks.rank() != rank)
        c.fail("block grid " + blocks.toString() + " does not match " + shape.toString());
    std::array<std::int64_t, kMaxRank> size{};
    for (int d = 0; d < rank; ++d) {
        if (blocks[d] < 1 || shape[d] % blocks[d] != 0)
            c.fail("block grid " + blocks.toString() + " does not divide " + shape.toString());
        size[static_cast<std::size_t>(d)] = shape[d] / blocks[d];
    }
    const Strides blockStrides = contiguousStrides(blocks);
    std::array<std::int64_t, kMaxRank> index{};
    const std::int64_t total = shape.count();
    for (std::int64_t k = 0; k < total; ++k) {
        std::int64_t block = 0;
        for (int d = 0; d < rank; ++d) {
            const auto u = static_cast<std::size_t>(d);
            block += index[u] / size[u] * blockStrides[u];
        }
        f(k, block);
        for (int d = rank - 1; d >= 0; --d) {
            if (++index[static_cast<std::size_t>(d)] < shape[d]) break;
            index[static_cast<std::size_t>(d)] = 0;
        }
    }
}

void blockwiseShiftScale(OpContext& c) {
    const Tensor& data = c.input("data");
    const Tensor& scale = c.input("scale");
    const Tensor* offset = c.find("offset");
    if (offset && offset->shape != scale.shape) c.fail("offset and scale shapes differ");
    Tensor& out = c.output(0, scale.dtype, data.shape);
    forEachBlock(c, data.shape, scale.shape, [&](std::int64_t k, std::int64_t block) {
        const double shift = offset ? valueAt(*offset, block) : 0.0;
        storeFloat(out, k, (valueAt(data, k) - shift) * valueAt(scale, block));
    });
}

// `shape` with its axis `axis` holding `vector` values of a palette's vectors for each index. An
// empty palette's vectors are bounded by no count, and so many of them may pass 64 bits.
void spreadVectors(OpContext& c, Shape& shape, int axis, std::int64_t vector, const char* indices) {
    std::int64_t length = 0;
    if (__builtin_mul_overflow(shape[axis], vector, &length))
        c.fail("vectors of " + std::to_string(vector) + " values along axis " + std::to_string(axis) +
               " of " + indices + " " + shape.toString() +
               " make an axis of more positions than can be counted");
    shape[axis] = length;
}

// The axis of the output that a vector palette's vectors lie along. A scalar has none: the axis check
// admits its axis 0, but its shape has no entry to hold the vectors' length, so each index's vector
// would be written over one element.
int vectorAxisOf(OpContext& c, int rank, const char* indices) {
    if (!c.has("vector_axis")) c.fail("a vector palette needs vector_axis");
    if (rank == 0)
        c.fail(std::string("a vector palette needs ") + indices +
               " with an axis for its vectors to lie along, not a scalar");
    return c.axis(c.intValue("vector_axis"), rank);
}

void lutToDense(OpContext& c) {
    const Tensor& lut = c.input("lut");
    const Tensor& indices = c.input("indices");
    if (c.has("shape")) {
        // Older form: a flat palette, indices bit-packed into bytes, and the output shape.
        const Shape shape = shapeFrom(c, "shape");
        const std::int64_t entries = lut.count();
        int bits = 0;
        while ((std::int64_t{1} << bits) < entries) ++bits;
        if (entries < 2 || (std::int64_t{1} << bits) != entries || bits > 8)
            c.fail("palette size must be a power of two up to 256");
        const std::int64_t count = shape.count();
        // count * bits can pass the 64-bit range for a hostile shape long before the output's element
        // limit is checked; the quotient cannot.
        if (count > indices.count() * 8 / bits) c.fail("too few packed indices for " + shape.toString());
        Tensor& out = c.output(0, lut.dtype, shape);
        for (std::int64_t k = 0; k < count; ++k) {
            std::int64_t v = 0;
            for (int b = 0; b < bits; ++b) {
                const std::int64_t bit = k * bits + b;
                if (indices.i()[bit / 8] & (1 << (bit % 8))) v |= std::int64_t{1} << b;
            }
            storeFloat(out, k, valueAt(lut, v));
        }
        return;
    }
    // Newer form: per-block palettes [blocks..., entries, vector] indexed by unpacked indices. A vector
    // palette's entries are runs of `vector` values that lie along vector_axis of the output.
    const int rank = indices.shape.rank();
    if (lut.shape.rank() != rank + 2)
        c.fail("lut " + lut.shape.toString() + " does not match indices " + indices.shape.toString());
    const std::int64_t entries = lut.shape[rank];
    const std::int64_t vector = lut.shape[rank + 1];
    Shape blocks;
    for (int d = 0; d < rank; ++d) blocks.push_back(lut.shape[d]);
    Shape shape = indices.shape;
    int vectorAxis = 0;
    if (vector < 1) c.fail("palette vectors must hold at least one value");
    if (vector != 1) {
        vectorAxis = vectorAxisOf(c, rank, "indices");
        spreadVectors(c, shape, vectorAxis, vector, "indices");
    }
    Tensor& out = c.output(0, lut.dtype, shape);
    const Strides outStrides = contiguousStrides(shape);
    const std::int64_t step = outStrides[static_cast<std::size_t>(vectorAxis)];
    forEachBlock(c, indices.shape, blocks, [&](std::int64_t k, std::int64_t block) {
        const std::int64_t v = static_cast<std::int64_t>(valueAt(indices, k));
        if (v < 0 || v >= entries) c.fail("palette index " + std::to_string(v) + " is out of range");
        if (vector == 1) {
            storeFloat(out, k, valueAt(lut, block * entries + v));
            return;
        }
        // Element k of the indices is the vector's first element of the output, `vector` times
        // further along its axis.
        std::int64_t rest = k, first = 0;
        for (int d = rank - 1; d >= 0; --d) {
            const std::int64_t i = rest % indices.shape[d];
            rest /= indices.shape[d];
            first += (d == vectorAxis ? i * vector : i) * outStrides[static_cast<std::size_t>(d)];
        }
        for (std::int64_t e = 0; e < vector; ++e)
            storeFloat(out, first + e * step, valueAt(lut, (block * entries + v) * vector + e));
    });
}

void sparseToDense(OpContext& c) {
    const Tensor& values = c.input("nonzero_data");
    const Tensor& mask = c.input("mask");
    Shape shape;
    bool packed = false;
    if (c.has("shape")) {
        shape = shapeFrom(c, "shape");
        packed = true;
    } else {
        shape = mask.shape;
    }
    Tensor& out = c.output(0, values.dtype, shape);
    std::int64_t next = 0;
    const std::int64_t count = shape.count();
    if (packed && mask.count() * 8 < count) c.fail("mask has too few bits for " + shape.toString());
    for (std::int64_t k = 0; k < count; ++k) {
        const bool set = packed ? (mask.i()[k / 8] & (1 << (k % 8))) != 0 : valueAt(mask, k) != 0;
        if (set) {
            if (next >= values.count()) c.fail("mask selects more values than nonzero_data holds");
            storeFloat(out, k, valueAt(values, next++));
        } else {
            storeFloat(out, k, 0.0);
        }
    }
    // Values the mask leaves unplaced belong to positions it does not have: the weight is not the
    // one written, as the other sparse forms refuse too.
    if (next != values.count())
        c.fail("mask selects " + std::to_string(next) + " values but nonzero_data holds " +
               std::to_string(values.count()));
}

// A sparse palettized weight made sparse and dense-valued: the mask (expanded along vector_axis for
// vector palettes) and the palette values of its set positions, in row-major order.
void lutToSparse(OpContext& c) {
    const Tensor& mask = c.input("indices_mask");
    const Tensor& indices = c.input("indices_nonzero_data");
    const Tensor& lut = c.input("lut");
    const int rank = mask.shape.rank();
    if (lut.shape.rank() != rank + 2)
        c.fail("lut " + lut.shape.toString() + " does not match indices_mask " + mask.shape.toString());
    const std::int64_t entries = lut.shape[rank], vector = lut.shape[rank + 1];
    if (vector < 1) c.fail("palette vectors must hold at least one value");
    Shape blocks, shape = mask.shape;
    for (int d = 0; d < rank; ++d) blocks.push_back(lut.shape[d]);
    int vectorAxis = 0;
    if (vector != 1) {
        vectorAxis = vectorAxisOf(c, rank, "indices_mask");
        spreadVectors(c, shape, vectorAxis, vector, "indices_mask");
    }
    std::int64_t set = 0;
    for (std::int64_t k = 0; k < mask.count(); ++k) set += valueAt(mask, k) != 0 ? 1 : 0;
    if (set != indices.count())
        c.fail("indices_mask sets " + std::to_string(set) + " positions but indices_nonzero_data holds " +
               std::to_string(indices.count()));
    Tensor& outMask = c.output(0, mask.dtype, shape);
    Tensor& values = c.output(1, lut.dtype, Shape{set * vector});
    const Strides outStrides = contiguousStrides(shape);
    const std::int64_t step = outStrides[static_cast<std::size_t>(vectorAxis)];
    for (std::int64_t k = 0; k < outMask.count(); ++k) storeFloat(outMask, k, 0.0);
    // Values follow the expanded mask's row-major order, so collect (position, value) pairs first.
    std::vector<std::pair<std::int64_t, double>> placed;
    placed.reserve(static_cast<std::size_t>(set * vector));
    std::int64_t next = 0;
    forEachBlock(c, mask.shape, blocks, [&](std::int64_t k, std::int64_t block) {
        if (valueAt(mask, k) == 0) return;
        const std::int64_t v = static_cast<std::int64_t>(valueAt(indices, next++));
        if (v < 0 || v >= entries) c.fail("palette index " + std::to_string(v) + " is out of range");
        std::int64_t rest = k, first = 0;
        for (int d = rank - 1; d >= 0; --d) {
            const std::int64_t i = rest % mask.shape[d];
            rest /= mask.shape[d];
            first += (d == vectorAxis ? i * vector : i) * outStrides[static_cast<std::size_t>(d)];
        }
        for (std::int64_t e = 0; e < vector; ++e)
            placed.emplace_back(first + e * step, valueAt(lut, (block * entries + v) * vector + e));
    });
    std::sort(placed.begin(), placed.end());
    for (std::size_t k = 0; k < placed.size(); ++k) {
        storeFloat(outMask, placed[k].first, 1.0);
        storeFloat(values, static_cast<std::int64_t>(k), placed[k].second);
    }
}

// Dequantises the set values of a sparse weight with the scale (and offset) of each value's block.
void sparseBlockwiseShiftScale(OpContext& c) {
    const Tensor& mask = c.input("data_mask");
    const Tensor& data = c.input("nonzero_data");
    const Tensor& scale = c.input("scale");
    const Tensor* offset = c.find("offset");
    if (offset && offset->shape != scale.shape) c.fail("offset and scale shapes differ");
    std::int64_t set = 0;
    for (std::int64_t k = 0; k < mask.count(); ++k) set += valueAt(mask, k) != 0 ? 1 : 0;
    if (set != data.count())
        c.fail("data_mask sets " + std::to_string(set) + " positions but nonzero_data holds " +
               std::to_string(data.count()));
    Tensor& outMask = c.output(0, mask.dtype, mask.shape);
    Tensor& values = c.output(1, scale.dtype, data.shape);
    std::int64_t next = 0;
    forEachBlock(c, mask.shape, scale.shape, [&](std::int64_t k, std::int64_t block) {
        storeFloat(outMask, k, valueAt(mask, k) != 0 ? 1.0 : 0.0);
        if (valueAt(mask, k) == 0) return;
        const double shift = offset ? valueAt(*offset, block) : 0.0;
        storeFloat(values, next, (valueAt(data, next) - shift) * valueAt(scale, block));
        ++next;
    });
}

}  // namespace

void registerConstexprOps(std::vector<OpDefinition>& ops) {
    ops.push_back({"constexpr_affine_dequantize", affineDequantize});
    ops.push_back({"constexpr_cast", constexprCast});
    ops.push_back({"constexpr_blockwise_shift_scale", blockwiseShiftScale});
    ops.push_back({"constexpr_lut_to_dense", lutToDense, {}, true});
    ops.push_back({"constexpr_sparse_to_dense", sparseToDense, {}, true});
    ops.push_back({"constexpr_lut_to_sparse", lutToSparse, {}, true});
    ops.push_back({"constexpr_sparse_blockwise_shift_scale", sparseBlockwiseShiftScale});
}

}  // namespace platform::coreml::mil
