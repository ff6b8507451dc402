#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <vector>

namespace testing::vad {

// Small voice-activity models for tests, written in the real bundle format with the input and output
// names and shapes the detectors use, and steered by the audio itself so every expected number is
// known exactly.
//
// The scripted Silero model ("audio_input" [1, 4160], "hidden_state" [1, 128], "cell_state" [1, 128]):
// - its speech probability is the mean of the chunk's 4,096 samples (elements 64 ... 4159 of the input),
//   so a chunk of constant level p scores exactly p: audio levels script the probabilities;
// - "new_hidden_state" holds the 64 context samples the call received, then hidden_state[64 ... 127] + 1;
// - "new_cell_state" is cell_state + 1.
// The state therefore shows the context each call saw and counts the calls since the zero state.
enum class SileroVariant {
    standard,
    longProbabilityName,  // the probability is "Silero_VAD_Output_Probability"
    noProbability,        // the probability is "speech_score": no output contains "vad_output"
    shortStates,          // both states have 64 values
    // Two outputs contain "vad_output": "a_vad_output" is one minus the mean, "b_vad_output" the mean.
    twoProbabilityNames,
};

void writeSileroBundle(const std::filesystem::path& bundle, SileroVariant variant = SileroVariant::standard);
// The same model as an uncompiled package (Name.mlpackage, its model as MIL text).
void writeSileroPackage(const std::filesystem::path& package,
                        SileroVariant variant = SileroVariant::standard);

// A Silero model of realistic cost for benchmarks, with seeded random weights: a convolutional front
// end over the 4,160 input samples (128 channels: kernel 256 stride 128, kernel 5, kernel 3 stride 2),
// the mean over time into a 128-unit LSTM step that reads and returns the two states, and a sigmoid
// head. About 8.8 million floating-point operations per call.
void writeRealisticSileroBundle(const std::filesystem::path& bundle, std::uint32_t seed = 1);
inline constexpr double kRealisticSileroFlops = 8.84e6;

// Audio in which chunk i (of `chunkSize` samples) has the constant level levels[i].
std::vector<float> chunkedLevels(const std::vector<float>& levels, std::size_t chunkSize = 4096);

// The scripted FSMN pair. The preprocessor takes "waveform" [1, n] (any n from 1 to `maxSamples`) and
// makes one frame per `samplesPerFrame` samples (the rest dropped): every one of the frame's
// `frameWidth` feature values is the frame's first sample (already scaled by 32768 by the caller).
// The scorer takes "feats" [1, B, 400] for the four buckets B and returns "scores" [1, B, 2] (or its
// first `scoreFrames` rows): class 0, the silence probability, is feature 0 / 32768 - the frame's first
// sample as the detector received it - and class 1 is one minus that.
struct FsmnOptions {
    std::int64_t samplesPerFrame = 160;
    std::int64_t frameWidth = 400;
    std::int64_t maxSamples = 1'000'000;
    std::optional<std::int64_t> scoreFrames;  // fewer score rows than the bucket
    bool packages = false;                    // write Name.mlpackage instead of Name.mlmodelc
    bool emptyBatch = false;                  // the features are [0, 10, width]: frames of a batch of none
};

// Writes "FsmnVadPreprocessor" and "FsmnVad" into `folder`.
void writeFsmnModels(const std::filesystem::path& folder, const FsmnOptions& options = {});
void writeFsmnPreprocessor(const std::filesystem::path& folder, const FsmnOptions& options = {});
void writeFsmnScorer(const std::filesystem::path& folder, const FsmnOptions& options = {});

// Audio in which frame f (of `samplesPerFrame` samples) has the level silence[f]: through the scripted
// pair, frame f's silence probability is silence[f].
std::vector<float> framedLevels(const std::vector<float>& silence, std::size_t samplesPerFrame = 160);

}  // namespace testing::vad
