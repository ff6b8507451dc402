#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/accelerate/PackedGemm.h"
#include "platform/coreml/mil/Tensor.h"

namespace platform::coreml::mil {

// Weights packed once for the products that read them (see platform/accelerate/PackedGemm.h).
//
// A weight W of a linear layer [n, k], a matmul's constant right-hand side [k, n] (or [n, k] with
// transpose_y) or an ungrouped convolution's weight [out, in, kernel...] (as [out, in * kernel]) is
// packed as B (k x n) of C = A B. Half-precision weights, and single-precision ones whose values are
// all half-precision numbers, are packed in half precision (the same values in half the memory).
// Packed weights are shared process-wide by the identity of the weight they come from, as converted
// weights are, so functions of one bundle hold each once.

// Products smaller than this (k * n) keep their dense weight: packing would not pay.
constexpr std::int64_t kSmallestPackedWeight = 4096;

// Reduced precision. Plans whose model allows it (compute units other than cpuOnly: the units that
// elsewhere compute in half precision) pack the weights of large products in the narrowest format the
// processor multiplies (8-bit integers, then bfloat16: PackedMatrix::int8Available,
// bfloat16Available) whose product passes the accuracy rule: a fixed probe of activations multiplied
// through the reduced product stays within kReducedCosine and kReducedRelativeL2 of the
// single-precision product. Everything else, and every product of a cpuOnly model, keeps the exact
// single-precision path.
enum class ReducedProducts {
    automatic,  // by size, processor and the accuracy rule
    bfloat16,   // every packed weight in bfloat16 where the processor has it (tests, comparisons)
    int8,       // every packed weight in 8-bit integers where the processor has them (likewise)
    none,       // never (single precision everywhere)
};
// Applies to plans built from now on. The default is automatic unless the environment variable
// VOXTIL_REDUCED_PRODUCTS names another mode ("none", "bfloat16" or "int8").
void setReducedProducts(ReducedProducts mode);
ReducedProducts reducedProducts();

// Products smaller than this (k * n) stay in single precision: their share of the time is small.
constexpr std::int64_t kSmallestReducedWeight = std::int64_t{1} << 18;
// Per product, well inside what a whole network may lose (cosine 0.9995, relative L2 1e-2) after its
// errors add up over many products.
constexpr double kReducedCosine = 0.99999, kReducedRelativeL2 = 4e-3;

// Cosine similarity and relative L2 distance (|x - reference| / |reference|) of two vectors.
struct Agreement {
    double cosine = 1.0;
    double relativeL2 = 0.0;
};
Agreement agreement(const float* x, const float* reference, std::int64_t count);

// Whether a product with `reduced` (a packing of `weight`, as packedWeight reads it) keeps to the
// accuracy rule.
bool keepsAccuracy(const accelerate::PackedMatrix& reduced, const Tensor& weight, std::int64_t k,
                   std::int64_t n, bool outputsAreRows);

// The same against the product of another packing of the same weight (kept-compressed codes, whose
// dense values are not at hand).
bool keepsAccuracy(const accelerate::PackedMatrix& reduced, const accelerate::PackedMatrix& reference);

// Whether 8-bit products of `weight` are expected to keep the accuracy rule, from the weight's
// values alone (no packing, no product): quantising a value to a step of s adds noise of about s^2/12,
// so the probe's centred rows (quantised per row) and the weight's columns (per column) give the
// product a relative L2 error of about sqrt(e_rows^2 + e_columns^2). False only when that estimate is
// past the rule with a margin: weights for which automatic selection then skips the 8-bit packing and
// its probe (the common case: values spread like a trained layer's lose about 6e-3) and tries bfloat16.
bool byteProductsMayKeepAccuracy(const Tensor& weight, std::int64_t k, std::int64_t n, bool outputsAreRows);

// `outputsAreRows`: the weight holds one row per output column of C ([n, k]), else one row per k.
// `reducedAllowed`: the plan's model allows reduced precision (see above). Null when the processor
// has no packed kernels.
std::shared_ptr<const accelerate::PackedMatrix> packedWeight(const std::string& identity,
                                                             const Tensor& weight, std::int64_t k,
                                                             std::int64_t n, bool outputsAreRows,
                                                             bool reducedAllowed = false);

// The packed matrix shared under `key`, made with `make` when no plan holds one (no sharing for an
// empty key).
std::shared_ptr<const accelerate::PackedMatrix> sharedPacked(
    const std::string& key, const std::function<std::shared_ptr<const accelerate::PackedMatrix>()>& make);

}  // namespace platform::coreml::mil
