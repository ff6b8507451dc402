// Shape and layout ops: reshape, transpose, expand_dims, squeeze, slicing, concat, split, stack, pad,
// tile, fill, range_1d, shape, identity, reverse, flatten2d.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "platform/accelerate/Float16.h"
#include "platform/accelerate/Parallel.h"
#include "platform/accelerate/VectorFunctions.h"
#include "platform/coreml/mil/OpSupport.h"

namespace platform::coreml::mil {

namespace {

void reshape(OpContext& c) {
    const Tensor& x = c.input("x");
    const auto target = c.intValues("shape");
    Shape shape;
    int inferred = -1;
    // A zero kept as a zero (x has no element) empties the target, whatever its other dimensions
    // multiply to.
    const bool empty = x.count() == 0 && std::find(target.begin(), target.end(), 0) != target.end();
    std::int64_t known = empty ? 0 : 1;
    for (std::size_t k = 0; k < target.size(); ++k) {
        std::int64_t d = target[k];
        if (d == 0 && static_cast<int>(k) < x.shape.rank() && x.count() != 0)
            d = x.shape[static_cast<int>(k)];
        if (d == -1) {
            if (inferred >= 0) c.fail("shape has more than one -1");
            inferred = static_cast<int>(k);
            d = 1;
        } else if (d < 0) {
            c.fail("shape has a negative dimension " + std::to_string(d));
        } else if (!empty && __builtin_mul_overflow(known, d, &known)) {
            c.fail("cannot reshape " + x.shape.toString() +
                   " to a shape of more elements than can be counted");
        }
        shape.push_back(d);
    }
    if (inferred >= 0) {
        if (known == 0 || x.count() % known != 0)
            c.fail("cannot reshape " + x.shape.toString() + " with an inferred dimension");
        shape[inferred] = x.count() / known;
    }
    if (shape.count() != x.count())
        c.fail("cannot reshape " + x.shape.toString() + " to " + shape.toString());
    c.aliasOutput(0, x, shape);
}

void transpose(OpContext& c) {
    const Tensor& x = c.input("x");
    const auto perm = c.intValues("perm");
    const int rank = x.shape.rank();
    if (static_cast<int>(perm.size()) != rank) c.fail("perm needs " + std::to_string(rank) + " entries");
    const Strides own = contiguousStrides(x.shape);
    Shape shape;
    Strides strides{};
    std::array<bool, kMaxRank> seen{};
    for (int d = 0; d < rank; ++d) {
        const int from = c.axis(perm[static_cast<std::size_t>(d)], rank);
        if (seen[static_cast<std::size_t>(from)]) c.fail("perm repeats an axis");
        seen[static_cast<std::size_t>(from)] = true;
        shape.push_back(x.shape[from]);
        strides[static_cast<std::size_t>(d)] = own[static_cast<std::size_t>(from)];
    }
    Tensor& out = c.output(0, x.dtype, shape);
    gather(x, 0, shape, strides, out);
}

void expandDims(OpContext& c) {
    const Tensor& x = c.input("x");
    const auto axes = c.intValues("axes");
    const int rank = x.shape.rank() + static_cast<int>(axes.size());
    std::vector<int> positions;
    for (auto a : axes) positions.push_back(c.axis(a, rank));
    std::sort(positions.begin(), positions.end());
    if (std::adjacent_find(positions.begin(), positions.end()) != positions.end()) c.fail("axes repeat");
    Shape shape = x.shape;
    for (int p : positions) shape.insert(p, 1);
    c.aliasOutput(0, x, shape);
}

void squeeze(OpContext& c) {
    const Tensor& x = c.input("x");
    Shape shape;
    if (auto axes = c.optionalIntValues("axes")) {
        const auto positions = normalizeAxes(c, *axes, x.shape.rank());
        for (int d = 0; d < x.shape.rank(); ++d) {
            const bool drop = std::find(positions.begin(), positions.end(), d) != positions.end();
            if (drop && x.shape[d] != 1)
                c.fail("cannot squeeze axis " + std::to_string(d) + " of " + x.shape.toString());
            if (!drop) shape.push_back(x.shape[d]);
        }
    } else {
        for (int d = 0; d < x.shape.rank(); ++d) {
            if (x.shape[d] != 1) shape.push_back(x.shape[d]);
        }
    }
    c.aliasOutput(0, x, shape);
}

void identity(OpContext& c) {
    const Tensor& x = c.input("x");
    c.aliasOutput(0, x, x.shape);
}

void flatten2d(OpContext& c) {
    const Tensor& x = c.input("x");
    const std::int64_t axisValue = c.intValue("axis", 1);
    const int rank = x.shape.rank();
    const std::int64_t axis = axisValue < 0 ? axisValue + rank : axisValue;
    if (axis < 0 || axis > rank) c.fail("axis " + std::to_string(axisValue) + " is out of range");
    // The axes of an empty tensor on one side of the axis may multiply past 64 bits: that side's
    // axis of the flattened form cannot be counted.
    std::int64_t first = 1, second = 1;
    bool past = false;
    for (int d = 0; d < rank; ++d) {
        std::int64_t& side = d < axis ? first : second;
        past = __builtin_mul_overflow(side, x.shape[d], &side) || past;
    }
    if (past)
        c.fail("flattening " + x.shape.toString() + " at axis " + std::to_string(axis) +
               " makes an axis of more elements than can be counted");
    c.aliasOutput(0, x, Shape{first, second});
}

std::vector<bool> maskValues(OpContext& c, const char* name, int rank) {
    std::vector<bool> mask(static_cast<std::size_t>(rank), false);
    if (!c.has(name)) return mask;
    const Tensor& t = c.input(name);
    if (t.count() != rank) c.fail(std::string(name) + " needs " + std::to_string(rank) + " entries");
    for (int d = 0; d < rank; ++d)
        mask[static_cast<std::size_t>(d)] = (t.isFloat() ? t.f()[d] != 0 : t.i()[d] != 0);
    return mask;
}

// The elements a Python-style slice of `shape` selects: the offset of the first, the strides between
// them, the slice's shape with every axis kept (`full`) and without the squeezed ones (`shape`).
struct Slice {
    std::int64_t base = 0;
    Shape full, shape;
    Strides strides{};
};

Slice planSlice(OpContext& c, const Shape& input) {
    const int rank = input.rank();
    const auto begin = c.intValues("begin");
    const auto end = c.intValues("end");
    std::vector<std::int64_t> stride(static_cast<std::size_t>(rank), 1);
    if (auto given = c.optionalIntValues("stride")) stride = *given;
    if (static_cast<int>(begin.size()) != rank || static_cast<int>(end.size()) != rank ||
        static_cast<int>(stride.size()) != rank) {
        c.fail("begin, end and stride need " + std::to_string(rank) + " entries each");
    }
    const auto beginMask = maskValues(c, "begin_mask", rank);
    const auto endMask = maskValues(c, "end_mask", rank);
    const auto squeezeMask = maskValues(c, "squeeze_mask", rank);
    const Strides own = contiguousStrides(input);
    Slice slice;
    bool past = false;
    for (int d = 0; d < rank; ++d) {
        const auto u = static_cast<std::size_t>(d);
        const std::int64_t dim = input[d];
        const std::int64_t s = stride[u];
        if (s == 0) c.fail("stride must not be 0");
        std::int64_t b, e, count;
        if (squeezeMask[u]) {
            // A squeezed axis is indexed at begin alone, its end ignored: x[-1] is begin -1 whatever
            // end says (0 or anything short of it). The index must lie in the axis.
            b = beginMask[u] ? (s > 0 ? 0 : dim - 1) : begin[u];
            if (b < 0) b += dim;
            if (b < 0 || b >= dim)
                c.fail("cannot squeeze axis " + std::to_string(d) + " at " + std::to_string(begin[u]) +
                       ": outside its " + std::to_string(dim) + " positions");
            count = 1;
        } else if (s > 0) {
            b = beginMask[u] ? 0 : begin[u];
            e = endMask[u] ? dim : end[u];
            if (b < 0) b += dim;
            if (e < 0) e += dim;
            b = std::clamp<std::int64_t>(b, 0, dim);
            e = std::clamp<std::int64_t>(e, 0, dim);
            count = e > b ? (e - b + s - 1) / s : 0;
        } else {
            b = beginMask[u] ? dim - 1 : begin[u];
            if (b < 0) b += dim;
            b = std::clamp<std::int64_t>(b, -1, dim - 1);
            if (endMask[u]) {
                e = -1;
            } else {
                e = end[u];
                if (e < 0) e += dim;
                e = std::clamp<std::int64_t>(e, -1, dim - 1);
            }
            count = b > e ? (b - e + (-s) - 1) / (-s) : 0;
        }
        // The input's count bounds the offset and the strides, except for an empty input, whose
        // strides address nothing and may be saturated: its slice is empty, and nothing is read.
        std::int64_t step = 0;
        if (count > 0 && (__builtin_mul_overflow(b, own[u], &step) ||
                          __builtin_add_overflow(slice.base, step, &slice.base)))
            past = true;
        if (__builtin_mul_overflow(s, own[u], &step)) past = true;
        slice.strides[static_cast<std::size_t>(slice.full.rank())] = step;
        slice.full.push_back(count);
        if (!squeezeMask[u]) slice.shape.push_back(count);
    }
    if (past) {
        if (slice.full.count() != 0)
            c.fail("a slice of " + input.toString() + " reaches past what can be counted");
        slice.base = 0;
        slice.strides = Strides{};
    }
    return slice;
}

void sliceByIndex(OpContext& c) {
    const Tensor& x = c.input("x");
    const Slice slice = planSlice(c, x.shape);
    Tensor& out = c.output(0, x.dtype, slice.shape);
    if (out.count() == 0) return;
    gather(x, slice.base, slice.full, slice.strides, out);
}

// Writes `update` (in row-major order) over the elements of a slice of `out`.
template <class T>
void scatterStrided(const T* in, T* out, std::int64_t base, const Shape& shape, const Strides& strides) {
    const int rank = shape.rank();
    const std::int64_t total = shape.count();
    if (total == 0) return;
    if (rank == 0) {
        out[base] = in[0];
        return;
    }
    const std::int64_t length = shape[rank - 1];
    const std::int64_t inner = strides[static_cast<std::size_t>(rank - 1)];
    std::array<std::int64_t, kMaxRank> index{};
    std::int64_t offset = base;
    for (std::int64_t o = 0; o < total; o += length) {
        for (std::int64_t k = 0; k < length; ++k) out[offset + k * inner] = in[o + k];
        for (int d = rank - 2; d >= 0; --d) {
            const auto du = static_cast<std::size_t>(d);
            ++index[du];
            offset += strides[du];
            if (index[du] < shape[d]) break;
            offset -= strides[du] * shape[d];
            index[du] = 0;
        }
    }
}

// The slice of x that `update` replaces, after checking that it fits.
Slice updatedSlice(OpContext& c, const Tensor& x, const Tensor& update) {
    Slice slice = planSlice(c, x.shape);
    if (update.count() != slice.full.count() || (update.shape != slice.shape && update.shape != slice.full)) {
        c.fail("update " + update.shape.toString() + " does not fit the slice " + slice.shape.toString());
    }
    if (update.isFloat() != x.isFloat()) c.fail("update and x have different element types");
    return slice;
}

// x with the elements of a slice replaced by `update`: the write of a key/value cache step.
void sliceUpdate(OpContext& c) {
    const Tensor& x = c.input("x");
    const Tensor& update = c.input("update");
    const Slice slice = updatedSlice(c, x, update);
    Tensor& out = c.output(0, x.dtype, x.shape);
    copyElements(x, 0, out, 0, x.count());
    if (x.isFloat()) {
        scatterStrided(update.f(), out.f(), slice.base, slice.full, slice.strides);
    } else {
        scatterStrided(update.i(), out.i(), slice.base, slice.full, slice.strides);
    }
}

// slice_update where x is a view of a state whose result goes back into it: only the slice is
// written, into the state's values, rounded as the state holds them.
void sliceUpdateOfState(OpContext& c) {
    const Tensor& x = c.input("x");
    const Tensor& update = c.input("update");
    const Tensor& stateArgument = c.input("$state");
    StateStorage* state = stateArgument.state;
    if (state == nullptr || x.data != state->data || x.count() != state->shape.count())
        c.fail("x is not the state's values");
    const Slice slice = updatedSlice(c, x, update);
    const std::int64_t n = update.count();
    if (n > 0 && state->half) {
        // The state's own 16-bit values: the slice is rounded once, as storing it in half precision
        // rounds.
        if (!update.isFloat() || update.halfStored) c.fail("update must be single-precision values");
        auto* bits = c.scratch<std::uint16_t>(static_cast<std::size_t>(n));
        accelerate::convertFloatToHalf(update.f(), bits, static_cast<std::size_t>(n));
        scatterStrided(bits, static_cast<std::uint16_t*>(x.data), slice.base, slice.full, slice.strides);
    } else if (n > 0) {
        const void* source = update.data;
        if (state->dtype == DType::fp16) {
            float* rounded = c.scratch<float>(static_cast<std::size_t>(n));
            std::memcpy(rounded, update.data, static_cast<std::size_t>(n) * sizeof(float));
            roundToHalf(rounded, static_cast<std::size_t>(n));
            source = rounded;
        }
        if (x.isFloat()) {
            scatterStrided(static_cast<const float*>(source), x.f(), slice.base, slice.full, slice.strides);
        } else {
            scatterStrided(update.i(), x.i(), slice.base, slice.full, slice.strides);
        }
    }
    if (n > 0) {
        // The elements written lie between the slice's lowest and highest offsets.
        std::int64_t low = slice.base, high = slice.base;
        for (int d = 0; d < slice.full.rank(); ++d) {
            const std::int64_t reach = (slice.full[d] - 1) * slice.strides[static_cast<std::size_t>(d)];
            (reach > 0 ? high : low) += reach;
        }
        state->noteWritten(low, high + 1);
    }
    c.aliasOutput(0, x, x.shape);
}

// Windows of `size` elements every `stride` along an axis, as a new axis after the window index.
void slidingWindows(OpContext& c) {
    const Tensor& x = c.input("x");
    // A scalar has no axis to cut windows from (the axis is replaced by two in the result).
    if (x.shape.rank() == 0) c.fail("x needs at least one dimension");
    const int axis = c.axis(c.intValue("axis"), x.shape.rank());
    const std::int64_t size = c.intValue("size"), stride = c.intValue("stride", 1);
    if (size < 1 || stride < 1 || size > x.shape[axis])
        c.fail("invalid window size or stride for axis of " + std::to_string(x.shape[axis]));
    const std::int64_t windows = (x.shape[axis] - size) / stride + 1;
    Shape shape;
    for (int d = 0; d < axis; ++d) shape.push_back(x.shape[d]);
    shape.push_back(windows);
    shape.push_back(size);
    for (int d = axis + 1; d < x.shape.rank(); ++d) shape.push_back(x.shape[d]);
    Tensor& out = c.output(0, x.dtype, shape);
    // An empty x's strides may pass 64 bits (saturated), and so would the window stride from them.
    if (out.count() == 0) return;
    const Strides own = contiguousStrides(x.shape);
    Strides strides{};
    int k = 0;
    for (int d = 0; d < axis; ++d) strides[static_cast<std::size_t>(k++)] = own[static_cast<std::size_t>(d)];
    strides[static_cast<std::size_t>(k++)] = stride * own[static_cast<std::size_t>(axis)];
    strides[static_cast<std::size_t>(k++)] = own[static_cast<std::size_t>(axis)];
    for (int d = axis + 1; d < x.shape.rank(); ++d)
        strides[static_cast<std::size_t>(k++)] = own[static_cast<std::size_t>(d)];
    gather(x, 0, shape, strides, out);
}

// [N, C·r·r, H, W] -> [N, C, H·r, W·r].
void pixelShuffle(OpContext& c) {
    const Tensor& x = c.input("x");
    const std::int64_t r = c.intValue("upscale_factor");
    std::int64_t squared = 0;
    if (x.shape.rank() != 4 || r < 1 || __builtin_mul_overflow(r, r, &squared) || x.shape[1] % squared != 0)
        c.fail("needs [N, C*r*r, H, W] and a positive factor");
    const std::int64_t n = x.shape[0], ch = x.shape[1] / squared, h = x.shape[2], w = x.shape[3];
    // Without channels the rows and columns (and the factor) are bounded by nothing.
    std::int64_t height = 0, width = 0;
    if (__builtin_mul_overflow(h, r, &height) || __builtin_mul_overflow(w, r, &width))
        c.fail("upscale_factor " + std::to_string(r) + " makes rows or columns of " + x.shape.toString() +
               " more than can be counted");
    Tensor& out = c.output(0, x.dtype, Shape{n, ch, height, width});
    // The strides of an empty x may pass 64 bits; x's count bounds them otherwise.
    if (out.count() == 0) return;
    // As a view: x is [n, ch, r, r, h, w] read in the order [n, ch, h, r, w, r].
    const Shape view{n, ch, h, r, w, r};
    const Strides strides{ch * r * r * h * w, r * r * h * w, w, r * h * w, 1, h * w};
    gather(x, 0, view, strides, out);
    out.shape = Shape{n, ch, height, width};
}

void sliceBySize(OpContext& c) {
    const Tensor& x = c.input("x");
    const int rank = x.shape.rank();
    const auto begin = c.intValues("begin");
    const auto size = c.intValues("size");
    if (static_cast<int>(begin.size()) != rank || static_cast<int>(size.size()) != rank) {
        c.fail("begin and size need " + std::to_string(rank) + " entries each");
    }
    const Strides own = contiguousStrides(x.shape);
    Shape shape;
    for (int d = 0; d < rank; ++d) {
        const auto u = static_cast<std::size_t>(d);
        const std::int64_t b = begin[u] < 0 ? begin[u] + x.shape[d] : begin[u];
        const std::int64_t n = size[u] == -1 ? x.shape[d] - b : size[u];
        if (b < 0 || n < 0 || b + n > x.shape[d]) {
            c.fail("slice of " + std::to_string(size[u]) + " from " + std::to_string(begin[u]) +
                   " exceeds axis " + std::to_string(d) + " of " + x.shape.toString());
        }
        shape.push_back(n);
    }
    Tensor& out = c.output(0, x.dtype, shape);
    // An empty x's strides address nothing and may be saturated; its slice reads nothing.
    if (out.count() == 0) return;
    std::int64_t base = 0;
    for (int d = 0; d < rank; ++d) {
        const auto u = static_cast<std::size_t>(d);
        base += (begin[u] < 0 ? begin[u] + x.shape[d] : begin[u]) * own[u];
    }
    gather(x, base, shape, own, out);
}

void concat(OpContext& c) {
    const auto values = c.inputs("values");
    if (values.empty()) c.fail("needs at least one value");
    const Tensor& first = *values[0];
    const int rank = first.shape.rank();
    // Scalars have no axis to join along (the result's shape no entry to hold the sum of sizes).
    if (rank == 0) c.fail("values need at least one dimension");
    const int axis = c.axis(c.intValue("axis"), rank);
    const bool interleave = c.boolValue("interleave", false);
    Shape shape = first.shape;
    std::int64_t total = 0;
    for (const Tensor* v : values) {
        if (v->shape.rank() != rank) c.fail("values have different ranks");
        for (int d = 0; d < rank; ++d) {
            if (d != axis && v->shape[d] != first.shape[d]) {
                c.fail("cannot concatenate " + first.shape.toString() + " and " + v->shape.toString() +
                       " along axis " + std::to_string(axis));
            }
        }
        if (interleave && v->shape[axis] != first.shape[axis]) c.fail("interleaved values need equal sizes");
        if (v->isFloat() != first.isFloat()) c.fail("values have different element types");
        // The axes of empty values are bounded by no count: joined, they may pass 64 bits.
        if (__builtin_add_overflow(total, v->shape[axis], &total))
            c.fail("values of " + first.shape.toString() + " and " + v->shape.toString() + " make an axis " +
                   std::to_string(axis) + " of more positions than can be counted");
    }
    shape[axis] = total;
    const AxisSplit s = splitAt(shape, axis);
    if (c.writesHalf(0)) {
        auto* out = static_cast<std::uint16_t*>(c.halfOutput(0, shape).data);
        const std::int64_t n = static_cast<std::int64_t>(values.size());
        std::int64_t offset = 0;
        for (std::int64_t v = 0; v < n; ++v) {
            const Tensor& value = *values[static_cast<std::size_t>(v)];
            const std::int64_t block = (interleave ? 1 : value.shape[axis]) * s.inner;
            const std::int64_t blocks = value.count() / std::max<std::int64_t>(block, 1);
            // Block b of value v goes after the blocks before it in its run of the output.
            accelerate::parallelFor(blocks, block, [&](std::int64_t firstBlock, std::int64_t lastBlock) {
                for (std::int64_t b = firstBlock; b < lastBlock; ++b) {
                    const std::int64_t at = interleave ? (b * n + v) * s.inner : b * total * s.inner + offset;
                    copyAsHalf(value, b * block, out + at, block);
                }
            });
            if (!interleave) offset += block;
        }
        return;
    }
    Tensor& out = c.output(0, first.dtype, shape);
    if (out.count() == 0) return;
    if (!interleave) {
        std::int64_t offset = 0;
        for (const Tensor* v : values) {
            const std::int64_t block = v->shape[axis] * s.inner;
            for (std::int64_t o = 0; o < s.outer; ++o)
                copyElements(*v, o * block, out, o * total * s.inner + offset, block);
            offset += block;
        }
    } else {
        const std::int64_t n = static_cast<std::int64_t>(values.size());
        const std::int64_t length = first.shape[axis];
        for (std::int64_t o = 0; o < s.outer; ++o) {
            for (std::int64_t k = 0; k < length; ++k) {
                for (std::int64_t v = 0; v < n; ++v) {
                    copyElements(*values[static_cast<std::size_t>(v)], (o * length + k) * s.inner, out,
                                 o * total * s.inner + (k * n + v) * s.inner, s.inner);
                }
            }
        }
    }
}

// The sizes along `axis` of split's `outputs` parts.
std::vector<std::int64_t> splitSizes(OpContext& c, const Tensor& x, int axis, int outputs) {
    // A scalar has no axis to split (its shape has no entry to hold the parts' sizes).
    if (x.shape.rank() == 0) c.fail("x needs at least one dimension");
    std::vector<std::int64_t> sizes;
    if (auto given = c.optionalIntValues("split_sizes")) {
        sizes = *given;
    } else {
        const std::int64_t parts = c.intValue("num_splits", outputs);
        if (parts < 1 || x.shape[axis] % parts != 0) {
            c.fail("cannot split " + std::to_string(x.shape[axis]) + " into " + std::to_string(parts) +
                   " equal parts");
        }
        // One part per output: an empty axis splits evenly into any number of parts, which are
        // listed only once they are known to match (the check below refuses the others).
        if (parts == outputs) sizes.assign(static_cast<std::size_t>(parts), x.shape[axis] / parts);
    }
    std::int64_t sum = 0;
    for (auto s : sizes) {
        if (s < 0) c.fail("split sizes must not be negative");
        sum += s;
    }
    if (sum != x.shape[axis] || static_cast<int>(sizes.size()) != outputs) {
        c.fail("split sizes do not cover axis " + std::to_string(axis) + " of " + x.shape.toString() +
               " in " + std::to_string(outputs) + " outputs");
    }
    return sizes;
}

void split(OpContext& c) {
    const Tensor& x = c.input("x");
    const int axis = c.axis(c.intValue("axis"), x.shape.rank());
    const int outputs = c.outputCount();
    const std::vector<std::int64_t> sizes = splitSizes(c, x, axis, outputs);
    const AxisSplit s = splitAt(x.shape, axis);
    std::int64_t offset = 0;
    for (int k = 0; k < outputs; ++k) {
        Shape shape = x.shape;
        shape[axis] = sizes[static_cast<std::size_t>(k)];
        Tensor& out = c.output(k, x.dtype, shape);
        if (out.count() == 0) continue;
        const std::int64_t block = shape[axis] * s.inner;
        for (std::int64_t o = 0; o < s.outer; ++o)
            copyElements(x, o * s.length * s.inner + offset, out, o * block, block);
        offset += block;
    }
}

// split into two equal halves a and b, then a * sigmoid(b): a gated linear unit in one pass. In half
// precision the sigmoid is rounded before the product, as the separate ops would round it.
void gatedHalves(OpContext& c) {
    const Tensor& x = c.input("x");
    if (!x.isFloat()) c.fail("x must be floating point");
    const int axis = c.axis(c.intValue("axis"), x.shape.rank());
    const std::vector<std::int64_t> sizes = splitSizes(c, x, axis, 2);
    if (sizes[0] != sizes[1]) c.fail("the gate needs two halves of one size");
    const AxisSplit s = splitAt(x.shape, axis);
    Shape shape = x.shape;
    shape[axis] = sizes[0];
    Tensor& out = c.output(0, x.dtype, shape);
    const bool half = out.dtype == DType::fp16;
    const std::int64_t block = sizes[0] * s.inner;  // one half of one outer slice
    const float* in = x.f();
    float* o = out.f();
    // A band of a split makes its gates a stretch at a time in its caches and streams them out
    // (copyStreamingHere): the next op reads them on other threads.
    constexpr std::int64_t kStretch = 1024;
    const std::int64_t total = out.count();
    accelerate::parallelFor(total, 24, [&](std::int64_t first, std::int64_t last) {
        const bool split = last - first < total;
        float local[kStretch];
        while (first < last) {
            const std::int64_t outer = first / block, at = first % block;
            const std::int64_t n = std::min({last - first, block - at, split ? kStretch : last - first});
            const float* a = in + outer * 2 * block + at;
            float* dst = split ? local : o + first;
            accelerate::vsigmoid(a + block, dst, static_cast<std::size_t>(n));
            if (half) accelerate::vroundToHalf(dst, static_cast<std::size_t>(n));
            for (std::int64_t k = 0; k < n; ++k) dst[k] = a[k] * dst[k];
            if (half) accelerate::vroundToHalf(dst, static_cast<std::size_t>(n));
            if (split) accelerate::copyStreamingHere(local, o + first, static_cast<std::size_t>(n));
            first += n;
        }
        if (split) accelerate::streamingFence();
    });
    if (half) c.markRoundedToHalf(0);
}

void gatherTable(OpContext& c) {
    const Fusion* fusion = c.fusion();
    if (!fusion || !fusion->gatherTable) c.fail("has no gather table");
    const Tensor& x = c.input("x");
    if (!x.isFloat() || x.count() != fusion->gatherSourceCount)
        c.fail("x " + x.shape.toString() + " is not the input the gather was planned for");
    Tensor& out = c.output(0, x.dtype, fusion->gatherShape);
    const std::int32_t* table = fusion->gatherTable;
    const float fill = fusion->gatherFill;
    float* o = out.f();
    if (x.halfStored) {
        const auto* in = static_cast<const std::uint16_t*>(x.data);
        accelerate::parallelFor(out.count(), 1, [&](std::int64_t first, std::int64_t last) {
            for (std::int64_t k = first; k < last; ++k)
                o[k] = table[k] < 0 ? fill : accelerate::halfBitsToFloat(in[table[k]]);
        });
        return;
    }
    const float* in = x.f();
    accelerate::parallelFor(out.count(), 1, [&](std::int64_t first, std::int64_t last) {
        accelerate::gatherHere(table + first, in, fill, o + first, static_cast<std::size_t>(last - first));
    });
}

void stack(OpContext& c) {
    const auto values = c.inputs("values");
    if (values.empty()) c.fail("needs at least one value");
    const Tensor& first = *values[0];
    const int axis = c.axis(c.intValue("axis"), first.shape.rank() + 1);
    for (const Tensor* v : values) {
        if (v->shape != first.shape)
            c.fail("cannot stack " + first.shape.toString() + " and " + v->shape.toString());
        if (v->isFloat() != first.isFloat()) c.fail("values have different element types");
    }
    Shape shape = first.shape;
    shape.insert(axis, static_cast<std::int64_t>(values.size()));
    const AxisSplit s = splitAt(shape, axis);
    if (c.writesHalf(0)) {
        auto* out = static_cast<std::uint16_t*>(c.halfOutput(0, shape).data);
        if (shape.count() == 0) return;
        accelerate::parallelFor(s.outer * s.length, s.inner, [&](std::int64_t first, std::int64_t last) {
            for (std::int64_t k = first; k < last; ++k)
                copyAsHalf(*values[static_cast<std::size_t>(k % s.length)], (k / s.length) * s.inner,
                           out + k * s.inner, s.inner);
        });
        return;
    }
    Tensor& out = c.output(0, first.dtype, shape);
    if (out.count() == 0) return;
    for (std::int64_t o = 0; o < s.outer; ++o) {
        for (std::int64_t v = 0; v < s.length; ++v) {
            copyElements(*values[static_cast<std::size_t>(v)], o * s.inner, out, (o * s.length + v) * s.inner,
                         s.inner);
        }
    }
}

void pad(OpContext& c) {
    const Tensor& x = c.input("x");
    const auto pads = c.intValues("pad");
    const std::string mode = c.stringValue("mode", "constant");
    const int rank = x.shape.rank();
    if (pads.size() % 2 != 0 || static_cast<int>(pads.size()) > 2 * rank)
        c.fail("pad needs two values per padded axis");
    const int first = rank - static_cast<int>(pads.size() / 2);
    float constant = static_cast<float>(c.floatValue("constant_val", 0.0));
    // Written into the output as it is: in half precision, as a half-precision value.
    if (x.dtype == DType::fp16) constant = accelerate::halfBitsToFloat(accelerate::floatToHalfBits(constant));
    if (mode != "constant" && mode != "reflect" && mode != "replicate")
        c.fail("unknown pad mode '" + mode + "'");
    Shape shape = x.shape;
    // For every padded axis: output index -> input index, or -1 for the constant.
    std::vector<std::vector<std::int64_t>> maps(static_cast<std::size_t>(rank));
    for (int d = 0; d < rank; ++d) {
        std::int64_t before = 0, after = 0;
        if (d >= first) {
            before = pads[static_cast<std::size_t>(2 * (d - first))];
            after = pads[static_cast<std::size_t>(2 * (d - first) + 1)];
        }
        const std::int64_t dim = x.shape[d];
        if (before < 0 || after < 0) c.fail("negative padding is not supported");
        if (mode == "reflect" &&
            (before >= std::max<std::int64_t>(dim, 1) || after >= std::max<std::int64_t>(dim, 1))) {
            c.fail("reflect padding must be smaller than the axis (" + std::to_string(dim) + ")");
        }
        if (mode == "replicate" && dim == 0 && (before > 0 || after > 0))
            c.fail("cannot replicate an empty axis");
        if (__builtin_add_overflow(dim, before, &shape[d]) ||
            __builtin_add_overflow(shape[d], after, &shape[d]))
            c.fail("padding of " + std::to_string(before) + " and " + std::to_string(after) +
                   " is too large");
    }
    // Sized (and so bounded) before the index maps, which are as long as the padded axes: an output
    // with elements bounds every axis, an empty one (whose other axes may be of any length) needs no
    // map.
    Tensor& out = c.output(0, x.dtype, shape);
    const std::int64_t total = out.count();
    if (total == 0) return;
    for (int d = 0; d < rank; ++d) {
        const std::int64_t before = d >= first ? pads[static_cast<std::size_t>(2 * (d - first))] : 0;
        const std::int64_t dim = x.shape[d];
        auto& map = maps[static_cast<std::size_t>(d)];
        map.resize(static_cast<std::size_t>(shape[d]));
        for (std::int64_t o = 0; o < shape[d]; ++o) {
            std::int64_t i = o - before;
            if (i < 0 || i >= dim) {
                if (mode == "constant") {
                    i = -1;
                } else if (mode == "reflect") {
                    i = i < 0 ? -i : 2 * (dim - 1) - i;
                } else {
                    i = std::clamp<std::int64_t>(i, 0, dim - 1);
                }
            }
            map[static_cast<std::size_t>(o)] = i;
        }
    }
    if (rank == 0) {
        copyElements(x, 0, out, 0, 1);
        return;
    }
    const Strides own = contiguousStrides(x.shape);
    const std::int32_t constantInt = saturateToInt(constant, x.dtype);
    // Row by row of the output's last axis: a row whose outer indices fall in padding is the
    // constant; otherwise its middle is one copy of the input row and its ends follow the map.
    const std::int64_t length = shape[rank - 1];
    const std::int64_t rows = total / length;
    const auto& last = maps[static_cast<std::size_t>(rank - 1)];
    const std::int64_t before =
        rank - 1 >= first ? pads[static_cast<std::size_t>(2 * (rank - 1 - first))] : 0;
    const std::int64_t inner = x.shape[rank - 1];
    accelerate::parallelFor(rows, length, [&](std::int64_t firstRow, std::int64_t lastRow) {
        for (std::int64_t row = firstRow; row < lastRow; ++row) {
            std::int64_t offset = 0, rest = row;
            bool inside = true;
            for (int d = rank - 2; d >= 0; --d) {
                const std::int64_t o = rest % shape[d];
                rest /= shape[d];
                const std::int64_t i = maps[static_cast<std::size_t>(d)][static_cast<std::size_t>(o)];
                if (i < 0) inside = false;
                offset += i * own[static_cast<std::size_t>(d)];
            }
            const std::int64_t at = row * length;
            for (std::int64_t k = 0; k < length; ++k) {
                // The copied middle in one go.
                if (inside && k == before && inner > 0) {
                    copyElements(x, offset, out, at + k, inner);
                    k += inner - 1;
                    continue;
                }
                const std::int64_t i = last[static_cast<std::size_t>(k)];
                if (!inside || i < 0) {
                    if (x.isFloat()) {
                        out.f()[at + k] = constant;
                    } else {
                        out.i()[at + k] = constantInt;
                    }
                } else {
                    copyElements(x, offset + i, out, at + k, 1);
                }
            }
        }
    });
}

// tile into half-precision storage: x in half precision once, then whole rows of it copied.
void tileAsHalf(OpContext& c, const Tensor& x, const Shape& shape) {
    auto* out = static_cast<std::uint16_t*>(c.halfOutput(0, shape).data);
    const int rank = shape.rank();
    const std::int64_t total = shape.count();
    if (total == 0) return;
    const std::uint16_t* in = nullptr;
    if (x.halfStored) {
        in = static_cast<const std::uint16_t*>(x.data);
    } else {
        auto* converted = c.scratch<std::uint16_t>(static_cast<std::size_t>(x.count()));
        copyAsHalf(x, 0, converted, x.count());
        in = converted;
    }
    if (rank == 0) {
        out[0] = in[0];
        return;
    }
    const Strides own = contiguousStrides(x.shape);
    const std::int64_t length = x.shape[rank - 1], row = shape[rank - 1];
    accelerate::parallelFor(total / row, row, [&](std::int64_t first, std::int64_t last) {
        for (std::int64_t r = first; r < last; ++r) {
            std::int64_t offset = 0;
            for (std::int64_t rest = r, d = rank - 2; d >= 0; --d) {
                const int dim = static_cast<int>(d);
                offset += (rest % shape[dim]) % x.shape[dim] * own[static_cast<std::size_t>(d)];
                rest /= shape[dim];
            }
            std::uint16_t* dst = out + r * row;
            for (std::int64_t k = 0; k < row; k += length)
                std::memcpy(dst + k, in + offset, static_cast<std::size_t>(length) * sizeof(std::uint16_t));
        }
    });
}

void tile(OpContext& c) {
    const Tensor& x = c.input("x");
    auto reps = c.intValues("reps");
    const int rank = x.shape.rank();
    if (static_cast<int>(reps.size()) != rank) c.fail("reps needs " + std::to_string(rank) + " entries");
    Shape shape;
    for (int d = 0; d < rank; ++d) {
        if (reps[static_cast<std::size_t>(d)] < 0) c.fail("reps must not be negative");
        // The axes of an empty x are bounded by no count: repeated, one may pass 64 bits.
        std::int64_t length = 0;
        if (__builtin_mul_overflow(x.shape[d], reps[static_cast<std::size_t>(d)], &length))
            c.fail("reps " + std::to_string(reps[static_cast<std::size_t>(d)]) + " of axis " +
                   std::to_string(d) + " of " + x.shape.toString() +
                   " make an axis of more positions than can be counted");
        shape.push_back(length);
    }
    if (c.writesHalf(0)) {
        tileAsHalf(c, x, shape);
        return;
    }
    Tensor& out = c.output(0, x.dtype, shape);
    const std::int64_t total = out.count();
    if (total == 0) return;
    const Strides own = contiguousStrides(x.shape);
    std::array<std::int64_t, kMaxRank> index{};
    for (std::int64_t o = 0; o < total; ++o) {
        std::int64_t offset = 0;
        for (int d = 0; d < rank; ++d)
            offset += (index[static_cast<std::size_t>(d)] % x.shape[d]) * own[static_cast<std::size_t>(d)];
        copyElements(x, offset, out, o, 1);
        for (int d = rank - 1; d >= 0; --d) {
            if (++index[static_cast<std::size_t>(d)] < shape[d]) break;
            index[static_cast<std::size_t>(d)] = 0;
        }
    }
}

void fill(OpContext& c) {
    const auto dims = c.intValues("shape");
    Shape shape;
    for (auto d : dims) {
        if (d < 0) c.fail("shape has a negative dimension");
        shape.push_back(d);
    }
    const Tensor* value = c.find("value");
    const DType type = value ? value->dtype : c.declaredType(0).dtype;
    Tensor& out = c.output(0, type, shape);
    const double v = c.floatValue("value", 0.0);
    if (out.isFloat()) {
        std::fill_n(out.f(), out.count(), static_cast<float>(v));
    } else {
        std::fill_n(out.i(), out.count(), saturateToInt(v, type));
    }
}

// A tensor of ref_tensor's shape filled with value (0 by default).
void fillLike(OpContext& c) {
    const Shape shape = c.input("ref_tensor").shape;
    const Tensor* value = c.find("value");
    const DType type = value ? value->dtype : c.declaredType(0).dtype;
    Tensor& out = c.output(0, type, shape);
    const double v = c.floatValue("value", 0.0);
    if (out.isFloat()) {
        std::fill_n(out.f(), out.count(), static_cast<float>(v));
    } else {
        std::fill_n(out.i(), out.count(), saturateToInt(v, type));
    }
}

void range1d(OpContext& c) {
    const Tensor& startT = c.input("start");
    const double start = c.floatValue("start"), end = c.floatValue("end"), step = c.floatValue("step");
    if (step == 0) c.fail("step must not be 0");
    const double span = std::ceil((end - start) / step);
    if (!(span < 1e9)) c.fail("range is too long");
    const std::int64_t count = span > 0 ? static_cast<std::int64_t>(span) : 0;
    const bool floating = startT.isFloat() || c.input("end").isFloat() || c.input("step").isFloat();
    Tensor& out =
        c.output(0, floating ? (startT.isFloat() ? startT.dtype : DType::fp32) : DType::int32, Shape{count});
    for (std::int64_t k = 0; k < count; ++k) {
        const double v = start + static_cast<double>(k) * step;
        if (floating) {
            out.f()[k] = static_cast<float>(v);
        } else {
            out.i()[k] = static_cast<std::int32_t>(v);
        }
    }
}

void shapeOp(OpContext& c) {
    const Tensor& x = c.input("x");
    // An empty tensor's other axes are bounded by no count, and may be longer than 32 bits hold: its
    // shape cannot be given then (a wrapped length would reshape what follows wrongly).
    for (int d = 0; d < x.shape.rank(); ++d) {
        if (x.shape[d] > std::numeric_limits<std::int32_t>::max())
            c.fail("axis " + std::to_string(d) + " of x " + x.shape.toString() +
                   " is longer than a 32-bit integer holds");
    }
    Tensor& out = c.output(0, DType::int32, Shape{x.shape.rank()});
    for (int d = 0; d < x.shape.rank(); ++d) out.i()[d] = static_cast<std::int32_t>(x.shape[d]);
}

void reverse(OpContext& c) {
    const Tensor& x = c.input("x");
    const int rank = x.shape.rank();
    std::vector<int> axes;
    if (auto given = c.optionalIntValues("axes")) {
        axes = normalizeAxes(c, *given, rank);
    } else {
        for (int d = 0; d < rank; ++d) axes.push_back(d);
    }
    Tensor& out = c.output(0, x.dtype, x.shape);
    // Nothing to read; an empty x's strides address nothing and may be saturated, so the offset of
    // its last row along an axis may pass 64 bits.
    if (out.count() == 0) return;
    const Strides own = contiguousStrides(x.shape);
    Strides strides = own;
    std::int64_t base = 0;
    for (int a : axes) {
        const auto u = static_cast<std::size_t>(a);
        if (x.shape[a] > 0) base += (x.shape[a] - 1) * own[u];
        strides[u] = -own[u];
    }
    gather(x, base, x.shape, strides, out);
}

}  // namespace

const OpDefinition kSliceUpdateOfState{"slice_update", sliceUpdateOfState, "x",   true,
                                       true,           ControlFlow::none,  false, "x"};
const OpDefinition kGatedHalves{"split", gatedHalves};
const OpDefinition kGatherTable{"slice_by_index",  gatherTable, {}, true, false,
                                ControlFlow::none, false,       "x"};

void registerShapeOps(std::vector<OpDefinition>& ops) {
    // Views keep any element type, complex values included, and half-precision storage (their
    // readers are checked in turn).
    ops.push_back({"reshape", reshape, "x", true, false, ControlFlow::none, true, "x"});
    ops.push_back({"expand_dims", expandDims, "x", true, false, ControlFlow::none, true, "x"});
    ops.push_back({"squeeze", squeeze, "x", true, false, ControlFlow::none, true, "x"});
    ops.push_back({"identity", identity, "x", true, false, ControlFlow::none, true, "x"});
    ops.push_back({"flatten2d", flatten2d, "x", true, false, ControlFlow::none, false, "x"});
    // Copies of parts of x widen half-precision storage as they copy.
    ops.push_back({"transpose", transpose, {}, true, false, ControlFlow::none, false, "x"});
    ops.push_back({"slice_by_index", sliceByIndex, {}, true, false, ControlFlow::none, false, "x"});
    ops.push_back({"slice_by_size", sliceBySize, {}, true, false, ControlFlow::none, false, "x"});
    ops.push_back({"slice_update", sliceUpdate, {}, true, false, ControlFlow::none, false, "x"});
    ops.push_back({"sliding_windows", slidingWindows, {}, true});
    ops.push_back({"pixel_shuffle", pixelShuffle, {}, true});
    ops.push_back({"concat", concat, {}, true, false, ControlFlow::none, false, "values"});
    ops.push_back({"split", split, {}, true});
    ops.push_back({"stack", stack, {}, true, false, ControlFlow::none, false, "values"});
    // Pad values are the input's or the (rounded) constant: nothing new to round.
    ops.push_back({"pad", pad, {}, true});
    ops.push_back({"tile", tile, {}, true, false, ControlFlow::none, false, "x"});
    ops.push_back({"fill", fill});
    ops.push_back({"fill_like", fillLike});
    ops.push_back({"range_1d", range1d});
    ops.push_back({"shape", shapeOp, {}, true});
    ops.push_back({"reverse", reverse, {}, true});
}

}  // namespace platform::coreml::mil
