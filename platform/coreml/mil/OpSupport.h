#pragma once

#include <cmath>

// Helpers shared by the op families: broadcasting loops, axis lists, and strided walks.

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

#include "platform/accelerate/Float16.h"
#include "platform/accelerate/PackedGemm.h"
#include "platform/accelerate/Parallel.h"
#include "platform/coreml/mil/Kernel.h"
#include "platform/coreml/mil/Numbers.h"
#include "platform/coreml/mil/Tensor.h"

namespace platform::coreml::mil {

using Strides = std::array<std::int64_t, kMaxRank>;

// The padding of one axis, `total` positions split in two under pad_type "same" (the larger half
// after the input) or "same_lower" (before it).
struct AxisPadding {
    std::int64_t begin = 0, end = 0;
};
inline AxisPadding splitPadding(std::int64_t total, bool lower) {
    const std::int64_t small = total / 2;
    return lower ? AxisPadding{total - small, small} : AxisPadding{small, total - small};
}

// The "same" padding of an axis for a kernel spanning `span` positions every `stride`: ceil(in /
// stride) outputs, the last starting (out - 1) * stride in, which is the input less what its last
// step covers (counted so because an empty batch's axis is bounded by no count and, plus a stride,
// may pass 64 bits). What the last output's kernel reaches past the input is the padding.
inline AxisPadding samePadding(std::int64_t in, std::int64_t span, std::int64_t stride, bool lower) {
    const std::int64_t last = in == 0 ? stride : (in - 1) % stride + 1;
    return splitPadding(std::max<std::int64_t>(span - last, 0), lower);
}

// Output shape and per-input strides (0 along broadcast dimensions) for N inputs under the usual
// right-aligned broadcasting rule.
template <int N>
struct Broadcast {
    Shape shape;
    std::array<Strides, N> strides{};
};

template <int N>
Broadcast<N> planBroadcast(const OpContext& ctx, const std::array<const Shape*, N>& inputs) {
    Broadcast<N> plan;
    int rank = 0;
    for (const Shape* s : inputs) rank = std::max(rank, s->rank());
    for (int d = 0; d < rank; ++d) plan.shape.push_back(1);
    for (int d = 0; d < rank; ++d) {
        std::int64_t dim = 1;
        for (const Shape* s : inputs) {
            const int k = d - (rank - s->rank());
            if (k < 0) continue;
            const std::int64_t v = (*s)[k];
            if (v == 1) continue;
            if (dim != 1 && dim != v) {
                std::string shapes;
                for (const Shape* t : inputs) shapes += (shapes.empty() ? "" : " and ") + t->toString();
                ctx.fail("cannot broadcast " + shapes);
            }
            dim = v;
        }
        plan.shape[d] = dim;
    }
    for (int n = 0; n < N; ++n) {
        const Shape& s = *inputs[static_cast<std::size_t>(n)];
        const Strides own = contiguousStrides(s);
        for (int d = 0; d < rank; ++d) {
            const int k = d - (rank - s.rank());
            plan.strides[static_cast<std::size_t>(n)][static_cast<std::size_t>(d)] =
                (k < 0 || s[k] == 1) ? 0 : own[static_cast<std::size_t>(k)];
        }
    }
    return plan;
}

// Walks the output in row-major order one innermost row at a time:
//   row(outOffset, inOffsets, length, innerStrides)
// for rows [firstRow, lastRow) of the output (all of them by default).
template <int N, class Row>
void broadcastRows(const Broadcast<N>& plan, Row&& row, std::int64_t firstRow = 0,
                   std::int64_t lastRow = -1) {
    const int rank = plan.shape.rank();
    const std::int64_t total = plan.shape.count();
    if (total == 0) return;
    std::array<std::int64_t, N> offsets{};
    std::array<std::int64_t, N> inner{};
    if (rank == 0) {
        row(std::int64_t{0}, offsets, std::int64_t{1}, inner);
        return;
    }
    const std::int64_t length = plan.shape[rank - 1];
    if (length == 0) return;
    if (lastRow < 0) lastRow = total / length;
    for (int n = 0; n < N; ++n)
        inner[static_cast<std::size_t>(n)] =
            plan.strides[static_cast<std::size_t>(n)][static_cast<std::size_t>(rank - 1)];
    std::array<std::int64_t, kMaxRank> index{};
    // The index and input offsets of the first row.
    for (std::int64_t rest = firstRow, d = rank - 2; d >= 0 && rest > 0; --d) {
        const auto du = static_cast<std::size_t>(d);
        index[du] = rest % plan.shape[static_cast<int>(d)];
        rest /= plan.shape[static_cast<int>(d)];
        for (int n = 0; n < N; ++n)
            offsets[static_cast<std::size_t>(n)] += index[du] * plan.strides[static_cast<std::size_t>(n)][du];
    }
    for (std::int64_t out = firstRow * length; out < lastRow * length; out += length) {
        row(out, offsets, length, inner);
        for (int d = rank - 2; d >= 0; --d) {
            const auto du = static_cast<std::size_t>(d);
            ++index[du];
            for (int n = 0; n < N; ++n)
                offsets[static_cast<std::size_t>(n)] += plan.strides[static_cast<std::size_t>(n)][du];
            if (index[du] < plan.shape[d]) break;
            for (int n = 0; n < N; ++n)
                offsets[static_cast<std::size_t>(n)] -=
                    plan.strides[static_cast<std::size_t>(n)][du] * plan.shape[d];
            index[du] = 0;
        }
    }
}

// The sorted, de-duplicated, non-negative form of an axis list.
inline std::vector<int> normalizeAxes(const OpContext& ctx, const std::vector<std::int64_t>& axes, int rank) {
    std::vector<int> result;
    for (auto a : axes) result.push_back(ctx.axis(a, rank));
    std::sort(result.begin(), result.end());
    result.erase(std::unique(result.begin(), result.end()), result.end());
    return result;
}

// The length of an axis of `length` scaled by `scale` (positive), rounded down. A product past any
// count (a scale of 1e30 or an infinity) is refused naming the argument: converting it is undefined.
inline std::int64_t scaledLength(const OpContext& c, std::int64_t length, double scale, const char* name) {
    const auto scaled = truncatedWholeNumber(std::floor(static_cast<double>(length) * scale));
    if (!scaled) {
        c.fail(std::string(name) + " " + formatNumber(scale) + " scales an axis of " +
               std::to_string(length) + " past any count");
    }
    return *scaled;
}

// Splits a shape around one axis: outer (product before), length of the axis, inner (product after).
struct AxisSplit {
    std::int64_t outer = 1, length = 1, inner = 1;
};
// A product past 64 bits is only possible beside a zero dimension (the shape's count is checked):
// that part is 0 then, which leaves the loops over the tensor with no element to visit.
inline AxisSplit splitAt(const Shape& shape, int axis) {
    AxisSplit s;
    bool outerPast = false, innerPast = false;
    for (int d = 0; d < shape.rank(); ++d) {
        if (d < axis)
            outerPast = __builtin_mul_overflow(s.outer, shape[d], &s.outer) || outerPast;
        else if (d == axis)
            s.length = shape[d];
        else
            innerPast = __builtin_mul_overflow(s.inner, shape[d], &s.inner) || innerPast;
    }
    if (outerPast || innerPast) {
        (void)shape.count();  // refuses a shape with elements whose count passes 64 bits
        if (outerPast) s.outer = 0;
        if (innerPast) s.inner = 0;
    }
    return s;
}

// Offsets of all elements of `shape` addressed with `strides`, in row-major order.
inline void collectOffsets(const Shape& shape, const Strides& strides, std::vector<std::int64_t>& out) {
    out.clear();
    const std::int64_t total = shape.count();
    out.reserve(static_cast<std::size_t>(total));
    std::array<std::int64_t, kMaxRank> index{};
    std::int64_t offset = 0;
    for (std::int64_t k = 0; k < total; ++k) {
        out.push_back(offset);
        for (int d = shape.rank() - 1; d >= 0; --d) {
            const auto du = static_cast<std::size_t>(d);
            ++index[du];
            offset += strides[du];
            if (index[du] < shape[d]) break;
            offset -= strides[du] * shape[d];
            index[du] = 0;
        }
    }
}

// Element offsets of the positions that vary over `axes` (inner) and over the other axes (outer).
struct AxisSets {
    std::vector<std::int64_t> inner, outer;
    bool trailing = false;  // the axes are the last ones: inner offsets are 0 .. n-1
};

inline AxisSets splitAxes(const Shape& shape, const std::vector<int>& axes) {
    AxisSets sets;
    const Strides strides = contiguousStrides(shape);
    Shape innerShape, outerShape;
    Strides innerStrides{}, outerStrides{};
    for (int d = 0; d < shape.rank(); ++d) {
        const bool reduced = std::find(axes.begin(), axes.end(), d) != axes.end();
        if (reduced) {
            innerStrides[static_cast<std::size_t>(innerShape.rank())] = strides[static_cast<std::size_t>(d)];
            innerShape.push_back(shape[d]);
        } else {
            outerStrides[static_cast<std::size_t>(outerShape.rank())] = strides[static_cast<std::size_t>(d)];
            outerShape.push_back(shape[d]);
        }
    }
    sets.trailing = true;
    for (std::size_t k = 0; k < axes.size(); ++k) {
        if (axes[k] != shape.rank() - static_cast<int>(axes.size()) + static_cast<int>(k))
            sets.trailing = false;
    }
    collectOffsets(innerShape, innerStrides, sets.inner);
    collectOffsets(outerShape, outerStrides, sets.outer);
    return sets;
}

// Writes `count` elements of `from` (from `fromOffset` on) as half-precision bits: the bits a copy in
// single precision converted afterwards would give (a half-precision `from` is copied as it is).
inline void copyAsHalf(const Tensor& from, std::int64_t fromOffset, std::uint16_t* to, std::int64_t count) {
    if (count <= 0) return;
    if (from.halfStored) {
        std::memcpy(to, static_cast<const std::uint16_t*>(from.data) + fromOffset,
                    static_cast<std::size_t>(count) * sizeof(std::uint16_t));
    } else if (from.isFloat()) {
        accelerate::convertFloatToHalf(from.f() + fromOffset, to, static_cast<std::size_t>(count));
    } else {
        for (std::int64_t k = 0; k < count; ++k)
            to[k] = accelerate::floatToHalfBits(static_cast<float>(from.i()[fromOffset + k]));
    }
}

// Copies element values between the storage kinds of the interpreter (`from` may also hold
// half-precision storage, which is widened).
inline void copyElements(const Tensor& from, std::int64_t fromOffset, Tensor& to, std::int64_t toOffset,
                         std::int64_t count) {
    if (from.halfStored) {
        const auto* bits = static_cast<const std::uint16_t*>(from.data) + fromOffset;
        if (to.isFloat()) {
            accelerate::convertHalfToFloat(bits, to.f() + toOffset,
                                           static_cast<std::size_t>(std::max<std::int64_t>(count, 0)));
        } else {
            for (std::int64_t k = 0; k < count; ++k)
                to.i()[toOffset + k] = saturateToInt(accelerate::halfBitsToFloat(bits[k]), to.dtype);
        }
    } else if (from.isFloat() == to.isFloat()) {
        if (count > 0) {
            std::memcpy(static_cast<std::uint8_t*>(to.data) + toOffset * 4,
                        static_cast<const std::uint8_t*>(from.data) + fromOffset * 4,
                        static_cast<std::size_t>(count) * 4);
        }
    } else if (from.isFloat()) {
        for (std::int64_t k = 0; k < count; ++k)
            to.i()[toOffset + k] = saturateToInt(from.f()[fromOffset + k], to.dtype);
    } else {
        for (std::int64_t k = 0; k < count; ++k)
            to.f()[toOffset + k] = static_cast<float>(from.i()[fromOffset + k]);
    }
}

// An element as the gathers write it: half-precision storage (16-bit values) is widened.
template <class Out, class In>
inline Out elementAs(In v) {
    if constexpr (std::is_same_v<In, std::uint16_t>) {
        return accelerate::halfBitsToFloat(v);
    } else {
        return v;
    }
}

// out[i] = in[base + Σ index_d * strides_d] over the output shape, innermost dimension as one loop;
// rows of long outputs are split over the pool's idle threads. When the last two axes swap places
// (a transposition), the copy goes in square tiles, so reads and writes both stay in cache. `in` may
// be 16-bit half-precision values for a float `out`.
template <class In, class T>
void gatherStrided(const In* in, std::int64_t base, const Shape& shape, const Strides& strides, T* out) {
    const int rank = shape.rank();
    const std::int64_t total = shape.count();
    if (total == 0) return;
    if (rank == 0) {
        out[0] = elementAs<T>(in[base]);
        return;
    }
    const std::int64_t length = shape[rank - 1];
    const std::int64_t inner = strides[static_cast<std::size_t>(rank - 1)];
    if (rank >= 2 && inner != 1 && strides[static_cast<std::size_t>(rank - 2)] == 1 && length >= 8 &&
        shape[rank - 2] >= 8) {
        constexpr std::int64_t kTile = 32;
        const std::int64_t height = shape[rank - 2];
        const std::int64_t planes = total / (height * length);
        const std::int64_t tileRows = (height + kTile - 1) / kTile;
        accelerate::parallelFor(
            planes * tileRows, kTile * length, [&](std::int64_t first, std::int64_t last) {
                for (std::int64_t unit = first; unit < last; ++unit) {
                    const std::int64_t plane = unit / tileRows, i0 = (unit % tileRows) * kTile;
                    std::int64_t offset = base, rest = plane;
                    for (int d = rank - 3; d >= 0; --d) {
                        offset += (rest % shape[d]) * strides[static_cast<std::size_t>(d)];
                        rest /= shape[d];
                    }
                    T* dst = out + plane * height * length;
                    const std::int64_t i1 = std::min(height, i0 + kTile);
                    for (std::int64_t j0 = 0; j0 < length; j0 += kTile) {
                        const std::int64_t j1 = std::min(length, j0 + kTile);
                        for (std::int64_t j = j0; j < j1; ++j) {
                            const In* src = in + offset + j * inner;
                            for (std::int64_t i = i0; i < i1; ++i) dst[i * length + j] = elementAs<T>(src[i]);
                        }
                    }
                }
            });
        return;
    }
    const std::int64_t rows = total / length;
    accelerate::parallelFor(rows, length, [&](std::int64_t first, std::int64_t last) {
        std::array<std::int64_t, kMaxRank> index{};
        std::int64_t offset = base;
        for (std::int64_t rest = first, d = rank - 2; d >= 0; --d) {
            const auto du = static_cast<std::size_t>(d);
            index[du] = rest % shape[static_cast<int>(d)];
            rest /= shape[static_cast<int>(d)];
            offset += index[du] * strides[du];
        }
        for (std::int64_t row = first; row < last; ++row) {
            const In* src = in + offset;
            T* dst = out + row * length;
            if constexpr (std::is_same_v<In, T>) {
                if (inner == 1) {
                    std::memcpy(dst, src, static_cast<std::size_t>(length) * sizeof(T));
                } else {
                    for (std::int64_t k = 0; k < length; ++k) dst[k] = src[k * inner];
                }
            } else if (inner == 1) {
                accelerate::convertHalfToFloat(src, dst, static_cast<std::size_t>(length));
            } else {
                for (std::int64_t k = 0; k < length; ++k) dst[k] = elementAs<T>(src[k * inner]);
            }
            for (int d = rank - 2; d >= 0; --d) {
                const auto du = static_cast<std::size_t>(d);
                ++index[du];
                offset += strides[du];
                if (index[du] < shape[d]) break;
                offset -= strides[du] * shape[d];
                index[du] = 0;
            }
        }
    });
}

inline void gather(const Tensor& in, std::int64_t base, const Shape& shape, const Strides& strides,
                   Tensor& out) {
    if (in.halfStored) {
        // The gathering ops make their output of the input's (floating) type.
        gatherStrided(static_cast<const std::uint16_t*>(in.data), base, shape, strides, out.f());
    } else if (in.isFloat()) {
        gatherStrided(in.f(), base, shape, strides, out.f());
    } else {
        gatherStrided(in.i(), base, shape, strides, out.i());
    }
}

// The packed products' epilogue activation for an activation the plan merged into a product step.
inline accelerate::GemmEpilogue::Activation productActivation(Fusion::Activation activation) {
    using A = accelerate::GemmEpilogue::Activation;
    static constexpr A activations[] = {A::none, A::relu, A::silu, A::sigmoid, A::tanh};
    return activations[static_cast<int>(activation)];
}

// The scale and shift batch_norm applies to channel `ch`: x * scale + shift.
inline void batchNormScaleShift(const float* mean, const float* variance, const float* gamma,
                                const float* beta, float eps, std::int64_t ch, float& scale, float& shift) {
    scale = 1.0f / std::sqrt(variance[ch] + eps);
    shift = -mean[ch] * scale;
    if (gamma) {
        scale *= gamma[ch];
        shift *= gamma[ch];
    }
    if (beta) shift += beta[ch];
}

}  // namespace platform::coreml::mil
