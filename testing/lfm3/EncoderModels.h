#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testing::lfm3 {

// A scripted LFM3 audio encoder: one bundle "AudioEncoder.mlmodelc" with a function "nN" per block size
// N, each taking "mel" [1, 128, 8N + 8], "m1" [1, 4N + 4], "m2" [1, 2N + 2], "mask" [1, N, N + 31] and the
// carried state "conv" [1, 2, 8], "k" and "v" [1, 31, 4], returning "conv_out", "k_out", "v_out" (the
// state plus 1, 1 and 2) and "emb" [1, N, 2048]. Row r of "emb" holds:
//   column 0: the mean of band 0 over the row's 8 frame columns (after the 8 context columns),
//   column 1: the carried "conv" value, that is the number of calls since the state was zero,
//   column 2: the keys row r may attend in "mask" (columns holding 0),
//   column 3: the ones of "m1", column 4: the ones of "m2";
// every other column is 0.
struct EncoderLayout {
    std::vector<std::int64_t> sizes{12, 96, 375};
    std::int64_t embRows = 0;           // 0: N rows; otherwise this many (to make a too small "emb")
    bool stateOutputsMatch = true;      // false: "k_out" is [1, 30, 4]
    std::int64_t contextColumns = 8;    // "mel" is [1, 128, 8N + this]
    std::string name = "AudioEncoder";  // the bundle is NAME.mlmodelc
};

std::string encoderProgram(const EncoderLayout& layout);
// Writes `folder`/NAME.mlmodelc.
std::filesystem::path writeEncoder(const std::filesystem::path& folder, const EncoderLayout& layout = {});

}  // namespace testing::lfm3
