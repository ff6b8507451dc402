#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "testing/coreml/BundleWriter.h"

namespace testing {

// The dimensions of one FastConformer encoder block and the precision its bundle computes in.
struct ConformerBlockShape {
    int width = 1024;  // model dimension
    int heads = 8;
    int feedForward = 4096;
    int kernel = 9;  // depthwise convolution
    int frames = 188;
    bool half = false;  // weights stored and activations computed in half precision
    // The position table held as the block's weight "pos_emb" (as an encoder of a fixed window holds
    // it, so that its projection is a constant of the model) instead of taken as an input.
    bool positionsInside = false;
};

// The weights of a block, by name (the names of the bundle's weights).
using ConformerBlockWeights = std::map<std::string, std::vector<float>>;

// Writes one FastConformer encoder block as the Parakeet encoder has it into `bundle`'s program and
// weights: feed-forward (half residual), relative-position multi-head self-attention (per-head
// position biases, the relative shift done with pad, reshape and slices), the convolution module
// (pointwise, GLU, depthwise, batch norm, SiLU, pointwise), a second feed-forward and the closing
// layer norm. Inputs "x" [1, frames, width] and, unless the shape holds the positions inside,
// "pos_emb" [1, 2 frames - 1, width] (fp32); output
// "y" [1, frames, width] (fp32). Weights are seeded random values of a trained layer's scale
// (1/sqrt(fan in)); they are returned, rounded as stored, for a reference.
ConformerBlockWeights writeConformerBlock(BundleWriter& bundle, const ConformerBlockShape& shape,
                                          unsigned seed);

// The sinusoids of relative positions frames - 1 down to 1 - frames, [2 frames - 1, width]: row k,
// position p = frames - 1 - k, holds sin(p w_i) at 2i and cos(p w_i) at 2i + 1, w_i = 10000^(-2i/width).
std::vector<float> relativePositionTable(int frames, int width);

// The block computed directly (double precision, no rounding to half) from the weights.
std::vector<float> conformerBlockReference(const ConformerBlockWeights& weights,
                                           const ConformerBlockShape& shape, const std::vector<float>& x,
                                           const std::vector<float>& posEmb);

// Multiply-adds of the block's matrix products (linear layers, pointwise convolutions, attention
// products), times two: its floating-point operations apart from the element-wise work.
double conformerBlockProductFlops(const ConformerBlockShape& shape);

}  // namespace testing
