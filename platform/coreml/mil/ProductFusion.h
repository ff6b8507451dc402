#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/accelerate/PackedGemm.h"
#include "platform/coreml/mil/Program.h"
#include "platform/coreml/mil/Tensor.h"

namespace platform::coreml::mil {

// Products rewritten at load so that fewer, larger products run, with the work around them folded
// into their weights. Both rewrites add only ops whose inputs are constants, which the plan evaluates
// once at load, and both apply only where the weights are packed (large enough, on a processor with
// packed kernels):
//  - A layer_norm over the last axis whose every reader is a linear layer with a constant dense weight
//    (read as x): gamma goes into the weight's columns and beta into the bias (W' = W diag(gamma),
//    b' = b + W beta), and the norm only normalises. Weights kept compressed (made by a
//    constexpr op) are left alone: scaling their columns would change their codes.
//  - Linear layers reading the same input, each with a constant weight that only it reads and all
//    with or all without a constant bias, become one product over their weights side by side
//    (concat), whose result a split hands back under the layers' own names; the plan writes the
//    product straight into the split's outputs.
// Whether plans built from now on rewrite (the default, unless the environment variable
// VOXTIL_PRODUCT_FUSIONS is "off"), or keep every product as the program has it (for comparisons).
void setProductFusions(bool enabled);
bool productFusions();

struct FusedProducts {
    // Weights the rewrite makes (from constants, so folded at load), by name: the output columns of
    // each product whose weights lie side by side in it (one entry for a weight of one product).
    std::map<std::string, std::vector<std::int64_t>> weights;
    // Every value the rewrite made (weights, biases and what they are made of).
    std::set<std::string> made;
    // Per fused product (by its output's name), the products it stands for.
    std::map<std::string, std::vector<std::string>> products;
};

// Rewrites the function's own statements (not those of nested blocks) as described above, and says
// what it made.
FusedProducts fuseProducts(Function& function);

// A linear layer's weight [n, k] holding the weights of several products side by side (rows
// `segments[0]` of the first, and so on), packed for one product. Where reduced precision is allowed
// and chosen per weight, each part is judged by the accuracy rule on its own (see PackedWeights.h):
// when all parts pick one format the whole takes it; when they differ the whole takes the most exact
// of them, so no part loses more than it would alone.
std::shared_ptr<const accelerate::PackedMatrix> packedSideBySide(const std::string& identity,
                                                                 const Tensor& weight, std::int64_t k,
                                                                 std::int64_t n,
                                                                 const std::vector<std::int64_t>& segments,
                                                                 bool reducedAllowed);

}  // namespace platform::coreml::mil
