#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace testing::lfm3 {

// A scripted LFM3 backbone: two stage bundles of hidden 2048 (every function of a stage in one
// multifunction bundle sharing one key/value state) and a top-k head, run by the real runtime.
//
// Each stage function writes, for every row of its call, a key and the row's positions (read back
// from the rotary tables: atan(sin / cos) of the second frequency) into its state at "write_pos", then
// reads the cache through "mask_g" and "mask_s" and checks what it sees against what a correct cache
// holds: the visible global slots must be the positions 0 ... p of the row (count p + 1, sum
// p (p + 1) / 2), the visible sliding slots the last min(p + 1, window) of them, "onehot" must mark
// "write_pos", and the sliding table must give the same position. Stage 0 keys are floor(8 x[0]) of
// the input row and it outputs their visible sum; stage 1 keys are stage 0's visible counts, so it sees
// (p + 1)(p + 2) / 2 only when it was fed stage 0's output. Every check lands in a column of "h":
//   stage 0, columns 1-8: p, visible count, position error, key sum, sliding count error, sliding
//            position error, onehot error, span of the function;
//   stage 1, columns 9-16: p, count error, position error, key error, sliding count error, sliding
//            position error, onehot error, span.
// The head adds up the errors and emits the scripted id of the entry whose position and key sum match
// the last row exactly, or `wrongId` when any check failed or no entry matches. So greedy decoding
// emits the script only when the cache persisted, prefill and decode shared it, padding stayed
// hidden and positions were right.
struct BackboneLayout {
    struct Function {
        std::string name;
        std::int64_t q = 1;
        std::int64_t span = 256;
        std::string role = "prefill";
    };

    std::int64_t cacheLen = 256;
    std::int64_t fifoLen = 8;
    std::int64_t slidingWindow = 8;
    std::int64_t headDim = 4;
    double thetaFull = 10'000;     // second frequency 0.01: positions up to 157 read back exactly
    double thetaSliding = 40'000;  // second frequency 0.005
    std::int64_t vocab = 1024;
    std::int64_t chunks = 4;
    std::int64_t k = 4;
    std::vector<Function> functions{{"decode", 1, 256, "decode"},
                                    {"prefill16", 16, 256, "prefill"},
                                    {"prefill64", 64, 256, "prefill"},
                                    {"prefill13", 13, 256, "prefill"}};
    std::vector<std::int64_t> buckets{64, 16};
    bool padFirst = true;
    std::int32_t wrongId = 1023;
    // Model names (without extension) of the two stages and the head.
    std::vector<std::string> stagePackages{"Stage0", "Stage1"};
    std::string headPackage = "Head";
    // The head written as an uncompiled package (MIL text) instead of a compiled bundle.
    bool headAsPackage = false;
    std::vector<std::int64_t> embeddingShape{125'040, 2048};

    // The pack's config.json for this layout (stage packages NAME.mlpackage, the head likewise,
    // `embeddingShape`, top-k over `chunks` chunks).
    std::string configJson() const;
};

// A step the head knows: at `position` with the keys of every row so far summing to `keySum`, emit `id`.
struct HeadEntry {
    std::int64_t position = 0;
    std::int64_t keySum = 0;
    std::int32_t id = 0;
};

// Stage 0's key of a row whose first value is x0, and of a token's embedding row (PackFiles.h).
std::int64_t rowKey(float x0);
std::int64_t tokenKey(std::int32_t id);
// The entries under which greedy decoding after a prompt of `promptRows` rows whose keys sum to
// `promptKeySum` emits `script`, one id per step.
std::vector<HeadEntry> scriptEntries(std::int64_t promptRows, std::int64_t promptKeySum,
                                     const std::vector<std::int32_t>& script);

// The program of one stage bundle (every function of the layout) and of the head.
std::string stageProgram(const BackboneLayout& layout, int stage);
std::string headProgram(const BackboneLayout& layout, std::size_t entries);

// Writes the stage bundles and the head (NAME.mlmodelc, or NAME.mlpackage for a head as package) into
// `folder`.
void writeBackbone(const std::filesystem::path& folder, const BackboneLayout& layout,
                   const std::vector<HeadEntry>& entries);

}  // namespace testing::lfm3
