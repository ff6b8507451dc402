#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testing::ctc {

// A tiny CTC model pair in the real bundle format whose predictions are known from its audio.
//
// The mel model cuts the 15 s input into 200 frames of 1200 samples and takes each frame's mean. The
// encoder scores every token id j by -20000 × (mean − amplitude(j))², so a frame filled with
// amplitude(j) predicts token j with a log-probability near 0 and every other token at −8 or lower.
// Silence (and the zero padding of short audio) is the blank. audioFor() writes such audio:
//
//   testing::ctc::writeModelPair(tmp.path() / "parakeet-ctc-110m-coreml");
//   auto audio = testing::ctc::audioFor(testing::ctc::spell({"▁hel", "lo"}, 3));
//
// The vocabulary (vocab.json) and tokenizer.json match: "hello" encodes to ▁hel lo, "world" to
// ▁world, "cat" to ▁cat.
struct PairOptions {
    bool fp16Audio = false;    // the mel model takes fp16 audio
    bool rank1Audio = false;   // audio of shape [240000] instead of [1, 240000]
    bool rank4Head = false;    // head output [1, vocabulary, 1, time] instead of [1, time, vocabulary]
    bool postSoftmax = false;  // "ctc_head_output" holding probabilities instead of "ctc_head_raw_output"
    bool fp16Head = false;     // the head output is fp16
};

constexpr int samplesPerFrame = 1200;
constexpr int framesPerWindow = 200;
constexpr int windowSamples = samplesPerFrame * framesPerWindow;
// The score factor of the encoder.
constexpr float sharpness = 20000.0f;

// Pieces by token id.
const std::vector<std::string>& pieces();
// The blank: the id after the last piece.
int blankId();
// The id of a piece; throws for an unknown one.
int idOf(const std::string& piece);
// The frame level that the encoder maps to token `id` (0 for the blank).
float amplitude(int id);

// One frame per entry: each id held for `framesPerToken` frames, `gap` blank frames after each.
std::vector<int> spell(const std::vector<std::string>& pieceList, int framesPerToken = 2, int gap = 1);
// The audio whose frames predict these ids, 1200 samples per id.
std::vector<float> audioFor(const std::vector<int>& frameIds);

// The log-probability row the model predicts for a frame of amplitude(id), as the spotter computes it.
std::vector<float> expectedRow(int id);

std::string vocabJson();
std::string tokenizerJson();

void writeMelModel(const std::filesystem::path& bundle, const PairOptions& options = {});
void writeEncoder(const std::filesystem::path& bundle, const PairOptions& options = {});
// MelSpectrogram.mlmodelc, AudioEncoder.mlmodelc, vocab.json and tokenizer.json into `folder`.
void writeModelPair(const std::filesystem::path& folder, const PairOptions& options = {});

}  // namespace testing::ctc
