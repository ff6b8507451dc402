#pragma once

// Loops of the elementwise op families (arithmetic, activations, comparisons).

#include <cstdint>
#include <type_traits>

#include "platform/accelerate/Parallel.h"
#include "platform/accelerate/VectorFunctions.h"
#include "platform/coreml/mil/OpSupport.h"

namespace platform::coreml::mil {

// The tensor's values as floats: its own storage, or a converted copy in scratch `slot`.
inline const float* floatData(OpContext& c, const Tensor& t, int slot) {
    if (t.isFloat()) return t.f();
    float* copy = c.scratch<float>(static_cast<std::size_t>(t.count()), slot);
    for (std::int64_t k = 0; k < t.count(); ++k) copy[k] = static_cast<float>(t.i()[k]);
    return copy;
}

// Rounds out[first, last) to half precision when `half` (float results only), on the calling thread.
template <class R>
void roundBand(bool half, R* o, std::int64_t first, std::int64_t last) {
    if constexpr (std::is_same_v<R, float>) {
        if (half && last > first)
            accelerate::roundToHalfHere(o + first, static_cast<std::size_t>(last - first));
    }
}

// out = f(a, b) over the broadcast of two inputs, with the common layouts as flat loops; long
// outputs are split over the pool's idle threads. With `half`, each part of the output is rounded to
// half precision by the thread that wrote it.
template <class T, class R, class F>
void runBinary(const Broadcast<2>& plan, const Shape& xs, const Shape& ys, const T* a, const T* b, R* o, F f,
               bool half = false) {
    const std::int64_t n = plan.shape.count();
    if (xs == ys) {
        accelerate::parallelFor(n, 1, [&](std::int64_t first, std::int64_t last) {
            for (std::int64_t k = first; k < last; ++k) o[k] = f(a[k], b[k]);
            roundBand(half, o, first, last);
        });
        return;
    }
    if (ys.count() == 1 && xs.count() == n) {
        const T bv = b[0];
        accelerate::parallelFor(n, 1, [&](std::int64_t first, std::int64_t last) {
            for (std::int64_t k = first; k < last; ++k) o[k] = f(a[k], bv);
            roundBand(half, o, first, last);
        });
        return;
    }
    if (xs.count() == 1 && ys.count() == n) {
        const T av = a[0];
        accelerate::parallelFor(n, 1, [&](std::int64_t first, std::int64_t last) {
            for (std::int64_t k = first; k < last; ++k) o[k] = f(av, b[k]);
            roundBand(half, o, first, last);
        });
        return;
    }
    auto row = [&](std::int64_t out, const std::array<std::int64_t, 2>& off, std::int64_t len,
                   const std::array<std::int64_t, 2>& inner) {
        const T* pa = a + off[0];
        const T* pb = b + off[1];
        R* po = o + out;
        if (inner[0] == 1 && inner[1] == 1) {
            for (std::int64_t k = 0; k < len; ++k) po[k] = f(pa[k], pb[k]);
        } else if (inner[0] == 1 && inner[1] == 0) {
            const T bv = *pb;
            for (std::int64_t k = 0; k < len; ++k) po[k] = f(pa[k], bv);
        } else if (inner[0] == 0 && inner[1] == 1) {
            const T av = *pa;
            for (std::int64_t k = 0; k < len; ++k) po[k] = f(av, pb[k]);
        } else {
            for (std::int64_t k = 0; k < len; ++k) po[k] = f(pa[k * inner[0]], pb[k * inner[1]]);
        }
    };
    const int rank = plan.shape.rank();
    const std::int64_t length = rank == 0 ? 1 : plan.shape[rank - 1];
    const std::int64_t rows = length == 0 ? 0 : n / length;
    accelerate::parallelFor(rows, length, [&](std::int64_t first, std::int64_t last) {
        broadcastRows<2>(plan, row, first, last);
        roundBand(half, o, first * length, last * length);
    });
}

// A binary op on "x" and "y": floats when either input is floating, integers otherwise.
template <class FOp, class IOp>
void binaryOp(OpContext& c, FOp fop, IOp iop) {
    const Tensor& x = c.input("x");
    const Tensor& y = c.input("y");
    const auto plan = planBroadcast<2>(c, {&x.shape, &y.shape});
    const bool useFloat = x.isFloat() || y.isFloat();
    const DType type =
        x.dtype == y.dtype ? x.dtype : (x.isFloat() ? x.dtype : (y.isFloat() ? y.dtype : x.dtype));
    Tensor& out = c.output(0, type, plan.shape);
    if (useFloat) {
        const bool half = out.dtype == DType::fp16;
        runBinary(plan, x.shape, y.shape, floatData(c, x, 0), floatData(c, y, 1), out.f(), fop, half);
        if (half) c.markRoundedToHalf(0);
    } else {
        runBinary(plan, x.shape, y.shape, x.i(), y.i(), out.i(),
                  [&](std::int32_t a, std::int32_t b) { return iop(std::int64_t{a}, std::int64_t{b}); });
    }
}

// A unary op on "x" keeping its type.
template <class FOp, class IOp>
void unaryOp(OpContext& c, FOp fop, IOp iop) {
    const Tensor& x = c.input("x");
    Tensor& out = c.output(0, x.dtype, x.shape);
    const std::int64_t n = x.count();
    if (x.isFloat()) {
        const float* in = x.f();
        float* o = out.f();
        accelerate::parallelFor(n, 2, [&](std::int64_t first, std::int64_t last) {
            for (std::int64_t k = first; k < last; ++k) o[k] = fop(in[k]);
        });
    } else {
        const std::int32_t* in = x.i();
        std::int32_t* o = out.i();
        for (std::int64_t k = 0; k < n; ++k) o[k] = iop(in[k]);
    }
}

// A unary op defined on floats; integer inputs are computed as floats and stored as the declared type.
template <class FOp>
void floatUnaryOp(OpContext& c, FOp fop) {
    const Tensor& x = c.input("x");
    const DType type = x.isFloat() ? x.dtype : c.declaredType(0).dtype;
    Tensor& out = c.output(0, type, x.shape);
    const std::int64_t n = x.count();
    const float* in = floatData(c, x, 0);
    if (out.isFloat()) {
        float* o = out.f();
        accelerate::parallelFor(n, 16, [&](std::int64_t first, std::int64_t last) {
            for (std::int64_t k = first; k < last; ++k) o[k] = fop(in[k]);
        });
    } else {
        for (std::int64_t k = 0; k < n; ++k) out.i()[k] = saturateToInt(fop(in[k]), type);
    }
}

}  // namespace platform::coreml::mil
