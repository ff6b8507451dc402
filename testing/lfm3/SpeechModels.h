#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testing::lfm3 {

// The speech files of an LFM3 pack, scripted so a test can compute every code and sample.
//
// Depth decoder ("DepthDecoder-fp16.mlmodelc", functions "depth_in" and "depth_pass"): "depth_in" puts
// the first 12 values of the hidden row "h" (1 x 2048), rounded down and at least 0, into column 0 of
// the 12 slots of "din" (1 x 12 x 1024). "depth_pass" reads "slots" (din plus a depth table row per slot) and
// gives, for codebook k, logit 0 to the code min(slot k column 0 + D, 2016) and -30 to every other code,
// where D is the sum of column 1 over all slots. The depth table's undecided row is zero and the row of a
// decided code c (of the written codes) holds slotValue(c) in column 1, so D counts what was decided
// so far and with which codes, and the codes depend on the order the frame draws.
//
// Codec decoder ("CodecDecoder-fp16.mlmodelc", functions "f1", "f4", "f25"; inputs "lat48" 1 x n x
// 48, "mask" 1 x 6n x (6n + 29), state "conv" 1 x 2, "k" 1 x 4, "v" 1 x 4): row r of frame i gets
// hidden[r][c] = 0.5 lat48[i][c mod 48] + 0.01 seen(r) + 0.001 (conv[0] + r) + 0.05 (k[0] - v[0] / 2),
// where seen(r) counts the mask cells of row r that are 0. "conv_out" = conv + 6n (rows decoded),
// "k_out" = k + 1 and "v_out" = v + 2 (calls), so the last term is 0 only while both are carried. A
// row's value depends on its place in the stream, not on how frames were grouped into calls.
//
// Tables: the codebook embedding (24,204 x 2048 half floats) and the depth tables (24,205 x 1024) are
// sparse files of the real sizes in which only the rows of `codes` are written. The codec head holds
// seeded weights, biases and a Hann window.
struct SpeechLayout {
    std::vector<std::int32_t> codes;  // rows written in both tables, for every codebook
    std::vector<std::int64_t> codecFunctions{1, 4, 25};
    bool depth = true;                // write the depth decoder and its tables
    std::int64_t headBytesDelta = 0;  // the codec head this many bytes longer (or shorter)
};

constexpr std::int64_t kCodebookBytes = 99'139'584;
constexpr std::int64_t kDepthTableBytes = 49'571'840;

// The depth table's column-1 value of a decided code.
float slotValue(std::int32_t code);
// Column j of codebook k's embedding row of `code` (a multiple of 1/64, exact in half precision).
float codebookValue(int codebook, std::int32_t code, int column);

// The codes the scripted depth decoder gives for a hidden row whose first 12 values are `named`
// (rounded down, at least 0), deciding codebooks in `order`, when the depth table holds the rows of
// `written`.
std::array<std::int32_t, 12> depthCodes(const std::array<float, 12>& named, const std::array<int, 12>& order,
                                        const std::vector<std::int32_t>& written);

// The hidden row the scripted codec decoder gives for row `row` of a stream (6 per frame): `latent` is
// its frame's 48 latent values (half precision), seen the visible cells of its mask row. Rounded to
// half precision.
std::vector<float> codecHidden(const std::vector<float>& latent, int seen, std::int64_t row);

// The codec head's values.
struct HeadValues {
    std::vector<float> weight, bias, window;
};
HeadValues headValues();

std::string depthProgram();
std::string codecProgram(const std::vector<std::int64_t>& functions);

// Writes coreml/DepthDecoder-fp16.mlmodelc, coreml/CodecDecoder-fp16.mlmodelc and the three assets
// into a pack folder.
void writeSpeechModels(const std::filesystem::path& folder, const SpeechLayout& layout = {});

}  // namespace testing::lfm3
