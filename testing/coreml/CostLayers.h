#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace testing {

class BundleWriter;

// Layers of a real recogniser's size and cost that the model-set writers put beside their scripted
// outputs (and add times zero), so that benchmarks pay what a real model costs. Each writes its weights,
// drawn from `generator` in a fixed order, and returns the program text: the weights' placeholders,
// then its statements.
namespace mil {

// `count` values drawn evenly from [-scale, scale].
std::vector<float> seeded(std::size_t count, std::mt19937& generator, float scale);

// The power spectrum of a log-mel front end: `input` ([1, samples], `samples` + 512 after padding 256
// on both sides) in 25 ms Hann windows every 10 ms, 512 points, as "powerFrames" ([1, frames, 257]).
// Writes "hann" (400 values) and "melBank" ([bands, 257], the only weight drawn from `generator`) for
// the caller's mel projection.
std::string powerSpectrumFrames(BundleWriter& writer, std::mt19937& generator, const std::string& input,
                                std::int64_t paddedSamples, std::int64_t frames, std::int64_t bands);

// An input projection "input" ([width, inputWidth]) and two residual feed-forward layers of 2048
// ("up1", "down1", "up2", "down2") from `source` ([1, ?, inputWidth]) to "h2" ([1, ?, width]).
std::string residualFeedForward(BundleWriter& writer, std::mt19937& generator, const std::string& source,
                                std::int64_t inputWidth, std::int64_t width);

// The widths of a transformer layer: model width, feed-forward width and attention heads (the width
// split evenly among them).
struct TransformerShape {
    std::int64_t width = 256;
    std::int64_t feedForward = 1024;
    std::int64_t heads = 1;
};

// One post-norm transformer layer over `x` ([1, ?, width]) named `name`: attention to itself (scores
// plus `mask` when given, [1, ?, ?]), attention to `memory` ([1, ?, width]) when given, and a GELU
// feed-forward, each with a residual and a layer norm. Weights are drawn at 1/sqrt(width). Returns the
// program text; the result is `<name>Out`.
std::string transformerLayer(BundleWriter& writer, std::mt19937& generator, const TransformerShape& shape,
                             const std::string& name, const std::string& x, const std::string& mask,
                             const std::string& memory);

// `repeats` passes of one residual feed-forward layer (`width` → `hidden` → `width`, the same weights
// each pass, as layers that share their parameters) after an input projection, from `source`
// ([1, ?, inputWidth], fp32) to "<prefix>Out" ([1, ?, width]), then "<prefix>Nothing" ([1, 1, 1]):
// zero, made from every value of the last layer so that no pass can be skipped. Weights
// "<prefix>In", "<prefix>Up", "<prefix>Down". Each pass costs 2 × width × hidden multiply-adds a row.
std::string sharedFeedForward(BundleWriter& writer, std::mt19937& generator, const std::string& prefix,
                              const std::string& source, std::int64_t inputWidth, std::int64_t width,
                              std::int64_t hidden, int repeats);

}  // namespace mil
}  // namespace testing
