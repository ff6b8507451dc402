#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace testing::nemotron_lite {

// Small Nemotron 3.5 Transcribe Lite model sets for tests, in the real bundle format with the
// recogniser's paths, feature names and shapes, whose outputs follow the input in a known way:
//
//   namespace tl = testing::nemotron_lite;
//   tl::writeModelSet(folder, {.ctc = tl::CtcMode::script, .script = ids});
//   auto models = aurelon::NemotronTranscribeLiteModels::load(folder, MLComputeUnits::cpuOnly);
//
// The encoder ("mel" [1, 128, 4800] fp32, "enc_len" [1] int32) writes into "states" [1, 1280, 600]
// (fp32 or fp16), for output frame t below enc_len:
//   channel 1: the mean of the whole "mel" input (the window's mel mean, zeros included),
//   channel 2: enc_len,
//   channel 3: the mean over the 128 bands of mel frame 8t,
//   every other channel c: t + c (so channel 0 is the frame's index within the window);
// frames from enc_len on are 0 in every channel.
// The CTC head ("states" [1, 1280, 600] fp32, "enc_len" [1] int32) reads the window frame index
// v = states[1279, t] - 1279 and writes "token_ids" [1, 1200] int32, step s = 2t + q:
//   probe mode: 1024 s + v, so an id tells both the CTC step and the encoder frame it came from;
//   script mode: script[2v + q] (v clipped to 0 ... 599);
// steps of frames from enc_len on are the blank 23,862.

inline constexpr std::int32_t kVocabularySize = 23862;
inline constexpr std::int32_t kBlank = 23862;
inline constexpr std::int32_t kProbeStep = 1024;
inline constexpr std::int64_t kMelFrames = 4800;
inline constexpr std::int64_t kFrames = 600;
inline constexpr std::int64_t kChannels = 1280;

enum class CtcMode { probe, script };

struct ModelSetOptions {
    bool fp16States = false;
    // Frames of "states": more than 600 pads every channel (a channel stride past the frames);
    // fewer, and fewer channels, are outputs smaller than the recogniser reads.
    std::int64_t statesFrames = kFrames;
    std::int64_t statesChannels = kChannels;
    // Steps of "token_ids"; fewer than 1200 are too few.
    std::int64_t tokenSteps = 2 * kFrames;
    // "states" or "token_ids": that output is a batch of none ([0, 1280, 600] or [0, 1200]), which
    // names its channels, frames or steps and holds no value.
    std::string emptyBatchOutput;
    // "states" or "token_ids": that output gets another name.
    std::string missingOutput;
    CtcMode ctc = CtcMode::probe;
    // Script mode: the id of each step 2v + q of a window (1,200 entries; missing ones are blank).
    std::vector<std::int32_t> script;
    // Bundles ("lite_encoder_w48", "lite_ctc_head_w48") written as packages instead.
    std::set<std::string> packages;
    // Each model also does work of a real recogniser's order of cost, added times zero (benchmarks).
    bool realisticCost = false;
    // Full-width (1,280) layers of the encoder's cost. Each costs 2 x 1280^2 x 600 flops per window, so
    // 366 of them (with the projection, 0.6 B weights each used once per frame) do the matrix work of a
    // 0.6 B-parameter encoder over a 48 s window, about 0.72 Tflop.
    int encoderCostLayers = 12;
};

void writeEncoder(const std::filesystem::path& folder, const ModelSetOptions& options = {});
void writeCtcHead(const std::filesystem::path& folder, const ModelSetOptions& options = {});

// Pieces of the default vocabulary: id 0 "<unk>", 1 "<pad>", 2 "▁", and "▁w<id>" for every other id.
std::vector<std::string> defaultVocabulary(std::int32_t size = kVocabularySize);
std::string vocabularyJson(const std::vector<std::string>& pieces);
// A periodic Hann window of 400 values and a filter bank of 128 rows of 257 weights (a plain
// triangle per band), the tables a front end with these geometries needs.
std::vector<float> melWindow();
std::vector<float> melFilterbank();
// Little-endian float32 bytes, no header.
std::string floatTableBytes(const std::vector<float>& values);

// coreml/lite_encoder_w48.mlmodelc, coreml/lite_ctc_head_w48.mlmodelc (or packages), assets/vocab.json,
// assets/mel_window.bin and assets/mel_filterbank.bin under `folder`.
void writeModelSet(const std::filesystem::path& folder, const ModelSetOptions& options = {},
                   const std::vector<std::string>& vocabulary = defaultVocabulary());

}  // namespace testing::nemotron_lite
