// Comparisons, logical ops, select and cast.

#include "platform/coreml/mil/ElementwiseSupport.h"
#include "platform/coreml/mil/OpSupport.h"

namespace platform::coreml::mil {

namespace {

// Shared by the six comparisons. f is instantiated for both float and int32, so it must accept
// either pair. One float operand is enough to compare both as floats, where the integer 16777217
// rounds to 16777216; two integer operands are compared exactly.
template <class F>
void compare(OpContext& c, F f) {
    const Tensor& x = c.input("x");
    const Tensor& y = c.input("y");
    const auto plan = planBroadcast<2>(c, {&x.shape, &y.shape});
    // Bool results live in integer storage, written through i() as 1 or 0.
    Tensor& out = c.output(0, DType::bool_, plan.shape);
    if (x.isFloat() || y.isFloat()) {
        runBinary(plan, x.shape, y.shape, floatData(c, x, 0), floatData(c, y, 1), out.i(),
                  [&](float a, float b) { return f(a, b) ? 1 : 0; });
    } else {
        runBinary(plan, x.shape, y.shape, x.i(), y.i(), out.i(),
                  [&](std::int32_t a, std::int32_t b) { return f(a, b) ? 1 : 0; });
    }
}

void equal(OpContext& c) {
    compare(c, [](auto a, auto b) { return a == b; });
}
// For floats, NaN differs from everything, itself included, so this gives 1 where equal gives 0.
void notEqual(OpContext& c) {
    compare(c, [](auto a, auto b) { return a != b; });
}
void less(OpContext& c) {
    compare(c, [](auto a, auto b) { return a < b; });
}
void lessEqual(OpContext& c) {
    compare(c, [](auto a, auto b) { return a <= b; });
}
void greater(OpContext& c) {
    compare(c, [](auto a, auto b) { return a > b; });
}
void greaterEqual(OpContext& c) {
    compare(c, [](auto a, auto b) { return a >= b; });
}

// Works like compare, but reduces each operand to zero or nonzero before f sees it. 0.5, -3 and
// NaN therefore all count as true.
template <class F>
void logical(OpContext& c, F f) {
    const Tensor& x = c.input("x");
    const Tensor& y = c.input("y");
    const auto plan = planBroadcast<2>(c, {&x.shape, &y.shape});
    Tensor& out = c.output(0, DType::bool_, plan.shape);
    if (x.isFloat() || y.isFloat()) {
        runBinary(plan, x.shape, y.shape, floatData(c, x, 0), floatData(c, y, 1), out.i(),
                  [&](float a, float b) { return f(a != 0, b != 0) ? 1 : 0; });
    } else {
        runBinary(plan, x.shape, y.shape, x.i(), y.i(), out.i(),
                  [&](std::int32_t a, std::int32_t b) { return f(a != 0, b != 0) ? 1 : 0; });
    }
}

void logicalAnd(OpContext& c) {
    logical(c, [](bool a, bool b) { return a && b; });
}
void logicalOr(OpContext& c) {
    logical(c, [](bool a, bool b) { return a || b; });
}
// Inequality is exclusive or only because both sides are already bools: 2 and 3 both arrive as
// true and give 0.
void logicalXor(OpContext& c) {
    logical(c, [](bool a, bool b) { return a != b; });
}

// There is one operand and so no broadcast plan. NaN is not equal to 0, so it counts as true and
// gives 0.
void logicalNot(OpContext& c) {
    const Tensor& x = c.input("x");
    Tensor& out = c.output(0, DType::bool_, x.shape);
    for (std::int64_t k = 0; k < x.count(); ++k)
        out.i()[k] = (x.isFloat() ? x.f()[k] == 0 : x.i()[k] == 0) ? 1 : 0;
}

void select(OpContext& c) {
    const Tensor& cond = c.input("cond");
    const Tensor& a = c.input("a");
    const Tensor& b = c.input("b");
    const auto plan = planBroadcast<3>(c, {&cond.shape, &a.shape, &b.shape});
    const bool floating = a.isFloat() || b.isFloat();
    // Equal types are kept. Otherwise a float a decides, and in the remaining cases b does: int32
    // with fp32 gives fp32, while fp16 with fp32 gives whichever a has.
    const DType type = a.dtype == b.dtype ? a.dtype : (a.isFloat() ? a.dtype : b.dtype);
    Tensor& out = c.output(0, type, plan.shape);
    // These stay null for integer operands and are read only under the same floating flag.
    const float* fa = floating ? floatData(c, a, 0) : nullptr;
    const float* fb = floating ? floatData(c, b, 1) : nullptr;
    broadcastRows<3>(plan, [&](std::int64_t o, const std::array<std::int64_t, 3>& off, std::int64_t len,
                               const std::array<std::int64_t, 3>& inner) {
        for (std::int64_t k = 0; k < len; ++k) {
            // Each operand has its own start and step within the row. With a step of 0 the same
            // element serves the whole row: off[0] = 1 and inner[0] = 0 read cond element 1 for
            // every k.
            const std::int64_t ck = off[0] + k * inner[0];
            const bool pick = cond.isFloat() ? cond.f()[ck] != 0 : cond.i()[ck] != 0;
            const std::int64_t ak = off[1] + k * inner[1], bk = off[2] + k * inner[2];
            if (floating) {
                out.f()[o + k] = pick ? fa[ak] : fb[bk];
            } else {
                out.i()[o + k] = pick ? a.i()[ak] : b.i()[bk];
            }
        }
    });
}

// Tries the storage cases in order: half-precision output first, then half-precision input, then
// ordinary float or integer storage. The first two return early, since the code after them reads x
// through f() or i().
void cast(OpContext& c) {
    const Tensor& x = c.input("x");
    const std::string name = c.stringValue("dtype");
    auto type = dtypeFromName(name);
    // The empty result has to be tested first, because the other two checks dereference it.
    if (!type || *type == DType::string || subByteBits(*type) > 0) c.fail("cannot cast to '" + name + "'");
    if (*type == DType::fp64) type = DType::fp32;  // computed in single precision like every float
    const std::int64_t n = x.count();
    if (*type == DType::fp16 && c.writesHalf(0)) {
        // Straight into half-precision storage: the same bits rounding in single precision and
        // converting afterwards would give.
        auto* bits = static_cast<std::uint16_t*>(c.halfOutput(0, x.shape).data);
        // Each part writes only its own range from first to last, so the parts need no locking.
        accelerate::parallelFor(n, 1, [&](std::int64_t first, std::int64_t last) {
            copyAsHalf(x, first, bits + first, last - first);
        });
        return;
    }
    Tensor& out = c.output(0, *type, x.shape);
    if (x.halfStored) {
        // Half-precision storage: every value is a half-precision value already.
        const auto* bits = static_cast<const std::uint16_t*>(x.data);
        if (out.isFloat()) {
            accelerate::parallelFor(n, 1, [&](std::int64_t first, std::int64_t last) {
                accelerate::convertHalfToFloat(bits + first, out.f() + first,
                                               static_cast<std::size_t>(last - first));
            });
            // Widening half to float is exact, so no rounding pass is needed before the output is
            // marked.
            if (out.dtype == DType::fp16) c.markRoundedToHalf(0);
        } else {
            // The integer types share the storage behind i(), so the target type is passed along
            // for saturateToInt to apply its limits.
            for (std::int64_t k = 0; k < n; ++k)
                out.i()[k] = saturateToInt(accelerate::halfBitsToFloat(bits[k]), *type);
        }
        return;
    }
    if (out.isFloat()) {
        if (x.isFloat()) {
            // Split over the pool, rounded to half precision (when cast to it) as each part is copied.
            const bool half = out.dtype == DType::fp16;
            accelerate::parallelFor(n, 1, [&](std::int64_t first, std::int64_t last) {
                std::copy(x.f() + first, x.f() + last, out.f() + first);
                if (half)
                    accelerate::roundToHalfHere(out.f() + first, static_cast<std::size_t>(last - first));
            });
            // Marked once for the whole output, after all parts have been rounded.
            if (half) c.markRoundedToHalf(0);
        } else {
            for (std::int64_t k = 0; k < n; ++k) out.f()[k] = static_cast<float>(x.i()[k]);
        }
    } else {
        // A double holds every int32 and every float exactly, so both sources can go through one
        // conversion without losing anything first.
        for (std::int64_t k = 0; k < n; ++k) {
            out.i()[k] = saturateToInt(
                x.isFloat() ? static_cast<double>(x.f()[k]) : static_cast<double>(x.i()[k]), *type);
        }
    }
}

// Changes only the type label on a copy of the tensor descriptor and aliases the output to it, so
// no element is touched. That is valid only where castKeepsValues agrees; any other cast fails
// here.
void castView(OpContext& c) {
    Tensor view = c.input("x");
    const auto type = dtypeFromName(c.stringValue("dtype"));
    if (!type || !castKeepsValues(view.dtype, *type)) c.fail("this cast changes values; it cannot be a view");
    view.dtype = *type == DType::fp64 ? DType::fp32 : *type;
    c.aliasOutput(0, view, view.shape);
}

// Does not read the dtype parameter, so it must be chosen only for casts to fp16. Values in
// half-precision storage already fit that type, and relabelling them is enough.
void halfCastView(OpContext& c) {
    Tensor view = c.input("x");
    if (!view.halfStored) c.fail("a cast to fp16 can be a view only of half-precision storage");
    view.dtype = DType::fp16;
    c.aliasOutput(0, view, view.shape);
}

}  // namespace

// Both view definitions carry the operation name cast, but registerLogicOps adds only the copying
// one. They have to be picked explicitly, once the input is known to meet their condition.
const OpDefinition kCastView{"cast", castView, "x", true, false, ControlFlow::none, false, "x"};
const OpDefinition kHalfCastView{"cast", halfCastView, "x", true, false, ControlFlow::none, false, "x"};

// True when relabelling is enough. fp16 to fp32 qualifies because every half value is also a
// float; fp32 to fp16 would round, and int32 to fp32 needs different bits.
bool castKeepsValues(DType from, DType to) {
    if (to == DType::fp64) to = DType::fp32;  // computed in single precision like every float
    if (subByteBits(to) > 0) return false;
    if (from == to) return from != DType::string && from != DType::complex64;
    return from == DType::fp16 && to == DType::fp32;
}

// The kernels above have internal linkage, so they are reached through this table or through the
// two view definitions.
void registerLogicOps(std::vector<OpDefinition>& ops) {
    ops.push_back({"equal", equal});
    ops.push_back({"not_equal", notEqual});
    ops.push_back({"less", less});
    ops.push_back({"less_equal", lessEqual});
    ops.push_back({"greater", greater});
    ops.push_back({"greater_equal", greaterEqual});
    ops.push_back({"logical_and", logicalAnd});
    ops.push_back({"logical_or", logicalOr});
    ops.push_back({"logical_xor", logicalXor});
    ops.push_back({"logical_not", logicalNot});
    ops.push_back({"select", select, {}, true});
    ops.push_back({"cast", cast, {}, false, false, ControlFlow::none, false, "x"});
}

}  // namespace platform::coreml::mil
