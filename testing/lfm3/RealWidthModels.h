#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testing::lfm3 {

// An int8 weight [rows, columns] as the stages hold it: one-byte codes and one scale per block of 32
// columns (stored in half precision), expanded by constexpr_blockwise_shift_scale to half precision.
struct Int8Weight {
    std::int64_t rows = 0;
    std::int64_t columns = 0;
    std::vector<std::int32_t> codes;  // row-major, -127 ... 127
    std::vector<float> scales;        // [rows, columns / 32]

    static Int8Weight random(std::int64_t rows, std::int64_t columns, unsigned seed);
};

// Models of the real LFM3 widths for benchmarks (their outputs mean nothing; their cost is real).
//
// Backbone: two stage bundles, each a decode function (q 1, span `span`) holding `layers` layers with
// int8 weights in blocks of 32 ("int8b32", about 36 MB a layer): key/value projections into a key and
// a value cache of `span` x 512 of the layer's own in the state, a query projection, attention over
// the cache through "mask_g", an output projection and a feed-forward of 2048 -> 8192 -> 2048; with
// `functions` > 1 the same layers again under the names "decode", "prefill16", "prefill64",
// "prefill13" (all q 1) sharing the state. One layer stays under the runtime's size for keeping
// weights compressed; the stages of a real pack, several layers each, are well over it.
// The head projects 2048 values to `headRows` scores (int8) and returns the top `k` of each of
// `chunks` chunks.
struct RealWidthBackbone {
    std::int64_t span = 4160;
    std::int64_t fifoLen = 512;
    std::int64_t slidingWindow = 512;
    std::int64_t headDim = 64;
    int functions = 1;
    int layers = 1;
    std::int64_t headRows = 16'384;
    std::int64_t chunks = 16;
    std::int64_t k = 8;

    std::vector<std::string> functionNames() const;
    // The weight `name` ("wkv" [1024, 2048]: keys then values, "wq" [512, 2048], "wo" [2048, 512],
    // "w1" [8192, 2048], "w2" [2048, 8192]) of a layer of a stage, named NAME_LAYER in the bundle.
    static Int8Weight weight(int stage, int layer, const std::string& name);
    // Bytes of one stage's key and value caches (16-bit values).
    std::int64_t stateBytes() const { return 2 * layers * span * 512 * 2; }
    std::string configJson() const;  // buckets {1}: every row runs on a q 1 function
    // "Stage0.mlmodelc", "Stage1.mlmodelc", "Head.mlmodelc".
    void write(const std::filesystem::path& folder) const;
};

// Encoder: "AudioEncoder.mlmodelc" with functions "n12" and "n375": each row's 8 frames (1024 values)
// go through 1024 -> 512, four residual blocks of 512 -> 2048 -> 512 and 512 -> 2048 (16-bit weights);
// the carried state passes through.
void writeRealWidthEncoder(const std::filesystem::path& folder);

}  // namespace testing::lfm3
