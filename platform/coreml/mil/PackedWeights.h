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

// `outputsAreRows`: the weight holds one row per output column of C ([n, k]), else one row per k.
// Null when the processor has no packed kernels.
std::shared_ptr<const accelerate::PackedMatrix> packedWeight(const std::string& identity,
                                                             const Tensor& weight, std::int64_t k,
                                                             std::int64_t n, bool outputsAreRows);

// The packed matrix shared under `key`, made with `make` when no plan holds one (no sharing for an
// empty key).
std::shared_ptr<const accelerate::PackedMatrix> sharedPacked(
    const std::string& key, const std::function<std::shared_ptr<const accelerate::PackedMatrix>()>& make);

}  // namespace platform::coreml::mil
