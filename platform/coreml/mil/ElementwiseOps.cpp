// Elementwise arithmetic: binary ops with broadcasting, unary math, clip.

#include <cmath>
#include <cstdint>
#include <limits>

#include "platform/accelerate/VectorFunctions.h"
#include "platform/coreml/mil/ElementwiseSupport.h"
#include "platform/coreml/mil/OpSupport.h"

namespace platform::coreml::mil {

namespace {

// Keeps the low 32 bits, so 2147483647 + 1 comes out as -2147483648. The integer lambdas below
// compute in 64 bits first, where a sum, difference or product of two 32-bit values cannot
// overflow.
std::int32_t wrap(std::int64_t v) {
    return static_cast<std::int32_t>(v);
}

// Division truncates toward zero, so an inexact quotient with operands of opposite sign is lowered
// by one: -7 / 2 gives -3, then -4. A zero divisor yields 0 instead of trapping.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    if (b == 0) return 0;
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// The result takes the divisor's sign: -7 mod 2 starts at -1 and becomes 1, and 7 mod -2 becomes
// -1. It pairs with floorDiv, so b * floorDiv + floorMod restores a for nonzero b.
std::int64_t floorMod(std::int64_t a, std::int64_t b) {
    if (b == 0) return 0;
    std::int64_t r = a % b;
    if (r != 0 && ((r < 0) != (b < 0))) r += b;
    return r;
}

std::int64_t intPow(std::int64_t base, std::int64_t exponent) {
    // The reciprocal is truncated to an integer: only bases 1 and -1 keep a nonzero value, with -1
    // alternating by the exponent's parity. Base 0 also gives 0.
    if (exponent < 0) return base == 1 ? 1 : (base == -1 ? ((exponent & 1) ? -1 : 1) : 0);
    std::int64_t result = 1;
    // Repeated squaring, one exponent bit per pass. For 3 to the 5th the result goes 3, 3, 243
    // while the base goes 9, 81. Exponent 0 skips the loop and returns 1.
    while (exponent > 0) {
        if (exponent & 1)
            result = static_cast<std::int64_t>(static_cast<std::uint64_t>(result) *
                                               static_cast<std::uint64_t>(base));
        // Multiplying as unsigned makes overflow wrap modulo 2^64, where signed overflow would be
        // undefined. The low 32 bits stay exact, and those are what powOp keeps.
        base = static_cast<std::int64_t>(static_cast<std::uint64_t>(base) * static_cast<std::uint64_t>(base));
        exponent >>= 1;
    }
    return result;
}

void add(OpContext& c) {
    binaryOp(
        c, [](float a, float b) { return a + b; },
        [](std::int64_t a, std::int64_t b) { return wrap(a + b); });
}
void sub(OpContext& c) {
    binaryOp(
        c, [](float a, float b) { return a - b; },
        [](std::int64_t a, std::int64_t b) { return wrap(a - b); });
}
void mul(OpContext& c) {
    binaryOp(
        c, [](float a, float b) { return a * b; },
        [](std::int64_t a, std::int64_t b) { return wrap(a * b); });
}
// Integers truncate toward zero, so -7 / 2 is -3 here but -4 in floorDivOp, and a zero divisor
// gives 0. Floats follow the usual rules and may produce infinity or NaN.
void realDiv(OpContext& c) {
    binaryOp(
        c, [](float a, float b) { return a / b; },
        [](std::int64_t a, std::int64_t b) { return b == 0 ? 0 : wrap(a / b); });
}
void floorDivOp(OpContext& c) {
    binaryOp(
        c, [](float a, float b) { return std::floor(a / b); },
        [](std::int64_t a, std::int64_t b) { return wrap(floorDiv(a, b)); });
}
void modOp(OpContext& c) {
    binaryOp(
        c,
        [](float a, float b) {
            // fmod keeps the dividend's sign, so the next step shifts the remainder to the
            // divisor's: -0.5 mod 2 becomes 1.5. A zero divisor gives NaN, which passes through.
            float r = std::fmod(a, b);
            if (r != 0 && ((r < 0) != (b < 0))) r += b;
            return r;
        },
        [](std::int64_t a, std::int64_t b) { return wrap(floorMod(a, b)); });
}
void powOp(OpContext& c) {
    binaryOp(
        c, [](float a, float b) { return std::pow(a, b); },
        [](std::int64_t a, std::int64_t b) { return wrap(intPow(a, b)); });
}
void maximum(OpContext& c) {
    binaryOp(
        c,
        [](float a, float b) {
            // std::max(1, NaN) would return 1 because comparisons with NaN are false, so NaN in
            // either operand is tested for explicitly; minimum does the same.
            return (a != a || b != b) ? std::numeric_limits<float>::quiet_NaN() : std::max(a, b);
        },
        [](std::int64_t a, std::int64_t b) { return wrap(std::max(a, b)); });
}
void minimum(OpContext& c) {
    binaryOp(
        c,
        [](float a, float b) {
            return (a != a || b != b) ? std::numeric_limits<float>::quiet_NaN() : std::min(a, b);
        },
        [](std::int64_t a, std::int64_t b) { return wrap(std::min(a, b)); });
}

// Unary ops on floats; integer inputs of the few ops that make sense for them keep their type.
void absOp(OpContext& c) {
    // The smallest 32-bit integer has no positive counterpart and std::abs on it is undefined, so
    // it is returned unchanged.
    unaryOp(
        c, [](float x) { return std::fabs(x); },
        [](std::int32_t x) { return x == std::numeric_limits<std::int32_t>::min() ? x : std::abs(x); });
}
void signOp(OpContext& c) {
    // NaN fails both comparisons and therefore maps to 0.
    unaryOp(
        c, [](float x) { return x > 0 ? 1.0f : (x < 0 ? -1.0f : 0.0f); },
        [](std::int32_t x) { return x > 0 ? 1 : (x < 0 ? -1 : 0); });
}
void squareOp(OpContext& c) {
    // The operand is widened before multiplying; 65536 squared is 2^32, which wraps to 0.
    unaryOp(
        c, [](float x) { return x * x; }, [](std::int32_t x) { return wrap(std::int64_t{x} * x); });
}
void ceilOp(OpContext& c) {
    unaryOp(
        c, [](float x) { return std::ceil(x); }, [](std::int32_t x) { return x; });
}
void floorOp(OpContext& c) {
    unaryOp(
        c, [](float x) { return std::floor(x); }, [](std::int32_t x) { return x; });
}
void roundOp(OpContext& c) {
    // Uses the current rounding mode, by default ties to even: 2.5 becomes 2 and 3.5 becomes 4.
    unaryOp(
        c, [](float x) { return std::nearbyint(x); }, [](std::int32_t x) { return x; });
}

// The expression must name its operand x, the lambda's parameter. The lambda captures nothing, so
// ops that read attributes are written out separately.
#define FLOAT_UNARY(fnName, expr)                                          \
    void fnName(OpContext& c) {                                            \
        floatUnaryOp(c, [](float x) { return static_cast<float>(expr); }); \
    }
FLOAT_UNARY(acosOp, std::acos(x))
FLOAT_UNARY(asinOp, std::asin(x))
FLOAT_UNARY(atanOp, std::atan(x))
FLOAT_UNARY(atanhOp, std::atanh(x))
FLOAT_UNARY(cosOp, std::cos(x))
FLOAT_UNARY(coshOp, std::cosh(x))
FLOAT_UNARY(erfOp, std::erf(x))
void expOp(OpContext& c) {
    const Tensor& x = c.input("x");
    // The vector routine works on float storage, so other types take the elementwise path. The
    // output has the input's shape, which makes one count valid for both buffers; tanhOp follows
    // the same pattern.
    if (!x.isFloat()) return floatUnaryOp(c, [](float v) { return std::exp(v); });
    Tensor& out = c.output(0, x.dtype, x.shape);
    accelerate::vexpFast(x.f(), out.f(), static_cast<std::size_t>(x.count()));
}
FLOAT_UNARY(exp2Op, std::exp2(x))
FLOAT_UNARY(sinOp, std::sin(x))
FLOAT_UNARY(sinhOp, std::sinh(x))
FLOAT_UNARY(sqrtOp, std::sqrt(x))
FLOAT_UNARY(tanOp, std::tan(x))
void tanhOp(OpContext& c) {
    const Tensor& x = c.input("x");
    if (!x.isFloat()) return floatUnaryOp(c, [](float v) { return std::tanh(v); });
    Tensor& out = c.output(0, x.dtype, x.shape);
    accelerate::vtanh(x.f(), out.f(), static_cast<std::size_t>(x.count()));
}
#undef FLOAT_UNARY

void logOp(OpContext& c) {
    // As a float the default rounds to the smallest subnormal, about 1.4e-45, so log(0) is roughly
    // -103 rather than minus infinity where subnormals are kept.
    const float eps = static_cast<float>(c.floatValue("epsilon", 1e-45));
    floatUnaryOp(c, [eps](float x) { return std::log(x + eps); });
}
void rsqrtOp(OpContext& c) {
    // Added under the root, so with the default an input of 0 gives about 1e6 instead of infinity.
    const float eps = static_cast<float>(c.floatValue("epsilon", 1e-12));
    floatUnaryOp(c, [eps](float x) { return 1.0f / std::sqrt(x + eps); });
}
void inverseOp(OpContext& c) {
    // With the default, an input of 0 gives about 10000.
    const float eps = static_cast<float>(c.floatValue("epsilon", 1e-4));
    floatUnaryOp(c, [eps](float x) { return 1.0f / (x + eps); });
}
void clipOp(OpContext& c) {
    const float lo = static_cast<float>(c.floatValue("alpha"));
    const float hi = static_cast<float>(c.floatValue("beta"));
    // The upper bound is applied last, so it wins if alpha exceeds beta. NaN stays NaN because of
    // the argument order.
    floatUnaryOp(c, [lo, hi](float x) { return std::min(std::max(x, lo), hi); });
}
void thresholdOp(OpContext& c) {
    const float alpha = static_cast<float>(c.floatValue("alpha"));
    floatUnaryOp(c, [alpha](float x) { return std::max(x, alpha); });
}

}  // namespace

// Appends to the caller's list and leaves existing entries in place. Each string is the op name
// paired with its handler, and a new handler above has no effect until it is added here.
void registerElementwiseOps(std::vector<OpDefinition>& ops) {
    ops.push_back({"add", add});
    ops.push_back({"sub", sub});
    ops.push_back({"mul", mul});
    ops.push_back({"real_div", realDiv});
    ops.push_back({"floor_div", floorDivOp});
    ops.push_back({"mod", modOp});
    ops.push_back({"pow", powOp});
    ops.push_back({"maximum", maximum});
    ops.push_back({"minimum", minimum});
    ops.push_back({"abs", absOp});
    ops.push_back({"sign", signOp});
    ops.push_back({"square", squareOp});
    ops.push_back({"ceil", ceilOp});
    ops.push_back({"floor", floorOp});
    ops.push_back({"round", roundOp});
    ops.push_back({"acos", acosOp});
    ops.push_back({"asin", asinOp});
    ops.push_back({"atan", atanOp});
    ops.push_back({"atanh", atanhOp});
    ops.push_back({"cos", cosOp});
    ops.push_back({"cosh", coshOp});
    ops.push_back({"erf", erfOp});
    ops.push_back({"exp", expOp});
    ops.push_back({"exp2", exp2Op});
    ops.push_back({"sin", sinOp});
    ops.push_back({"sinh", sinhOp});
    ops.push_back({"sqrt", sqrtOp});
    ops.push_back({"tan", tanOp});
    ops.push_back({"tanh", tanhOp});
    ops.push_back({"log", logOp});
    ops.push_back({"rsqrt", rsqrtOp});
    ops.push_back({"inverse", inverseOp});
    ops.push_back({"clip", clipOp});
    ops.push_back({"threshold", thresholdOp});
}

}  // namespace platform::coreml::mil
