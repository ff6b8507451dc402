#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace testing::canary {

// Small Canary model sets for tests, in the real bundle format with the recogniser's feature names and
// shapes, whose decoding follows a script:
//
//   namespace tc = testing::canary;
//   tc::Script script;
//   script.rows[48] = {200, 201, 202};                  // a window at level 48/64 says "w200 w201 w202"
//   tc::writeModelSet(folder, script);
//   auto audio = tc::levelAudio({{16000, tc::level(48)}});
//
// How the models steer the greedy loop:
// - the preprocessor ("audio_signal" [1, 240000], "audio_length" [1]) makes 1,501 frames of 160
//   samples, each the mean of its samples, zero from frame audio_length / 160 + 1 on, and repeats them
//   over the 128 bands of "processed"; "processed_length" is audio_length / 160 + 1;
// - the encoder ("features", "features_length") puts mel frame 8t into hidden unit 1 of frame t of
//   "encoder" [1, 1024, 188] and -1 into every other unit; "encoder_length" is
//   (features_length - 1) / 8 + 1, or a fixed value, or absent;
// - the decoder ("input_ids" [1, L], "decoder_mask" [1, L], "encoder_embeddings" [1, 188, 1024],
//   "encoder_mask" [1, 188]) writes into row i of "decoder" [1, L, 1024] the token at i times its mask
//   (unit 0) and the window's level (unit 1): the largest value of hidden unit 1 over the first 13
//   frames, each times its encoder mask. The level is thus the loudest of the frames the window starts
//   with (about its first second), as far as the mask lets the decoder see them;
// - the projection ("hidden" [1, 1024]) looks up the next token by the level's row (level × 64,
//   rounded) and the previous token, and returns it one-hot in "logits" [1, logitCount]. A row
//   without a script, or a previous token not in it, gives the end token 3.
// A row's tokens follow the start token (13, the last prompt token) one after another and are then
// followed by the end token, or, for a cycling row, by the row's first token again.

inline constexpr int kLevelSteps = 64;
inline constexpr int kRows = kLevelSteps + 1;  // levels 0, 1/64, ..., 1
// Tokens a script may use (they are looked up as previous tokens).
inline constexpr int kScriptTokens = 512;
inline constexpr std::int32_t kEndToken = 3;
inline constexpr std::int64_t kWindowSamples = 240000;
inline constexpr std::int64_t kMelFrames = 1501;
inline constexpr std::int64_t kEncoderFrames = 188;
inline constexpr std::int64_t kHidden = 1024;

// The audio value of a level row: row / 64.
inline float level(int row) {
    return static_cast<float>(row) / kLevelSteps;
}

struct Script {
    // The tokens a window of each level row decodes, in order. Tokens are below kScriptTokens, distinct
    // within a row and never the start token.
    std::map<int, std::vector<std::int32_t>> rows;
    // Rows whose last token is followed by their first again instead of the end token.
    std::set<int> cycling;
    // The prompt token the first step follows.
    std::int32_t startToken = 13;
};

enum class EncoderLength { natural, absent, fixed };

// Outputs that do not fit the recogniser, for its error handling.
enum class Misfit {
    none,
    encoderRank2,        // "encoder" is [1024, 188]
    encoderShortFrames,  // "encoder" is [1, 1024, 100]
    decoderRank2,        // "decoder" is [L, 1024]
    decoderNarrow,       // "decoder" is [1, L, 512]
};

struct ModelSetOptions {
    // "int4", "fp16" or "int8": names the encoder and decoder bundles.
    std::string precision = "int4";
    // The last dimension of the decoder's "input_ids" and "decoder_mask".
    std::int64_t decoderLength = 128;
    EncoderLength encoderLength = EncoderLength::natural;
    std::int32_t fixedEncoderLength = 0;
    bool fp16Logits = false;
    std::int64_t logitCount = 16384;
    // This output ("processed", "processed_length", "encoder", "decoder", "logits") gets another name.
    std::string missingOutput;
    Misfit misfit = Misfit::none;
    // The value of the preprocessor's frames from audio_length / 160 + 1 on (a model's floor for frames
    // without audio); only the encoder length keeps the decoder from hearing it.
    float paddingLevel = 0.0f;
    // The preprocessor ignores the samples and fills every frame with (audio_length mod 64) / 64, so the
    // level row of a window is the number of samples it reported, modulo 64.
    bool lengthProbe = false;
    // Bundles (by base name) written as uncompiled packages (Name.mlpackage) instead.
    std::set<std::string> packages;
    // Each model also does work of a real recogniser's order of cost whose result does not change its
    // outputs (for benchmarks): a log-mel front end (short-time Fourier transform, 128 mel bands), a
    // strided encoder with two full-width layers, a decoder layer over the whole sequence with attention
    // to the encoder frames, a full-width projection.
    bool realisticCost = false;
};

// "EncoderInt4", "Encoder", "EncoderInt8" and "DecoderInt4", "Decoder", "DecoderInt8" by precision.
std::string encoderName(const std::string& precision);
std::string decoderName(const std::string& precision);

// Specials "<|...|>" (the end token 3, the prompt tokens, the language tokens), "<unk>" and "<pad>", and
// "▁w<id>" for ids 200 ... 511.
std::map<int, std::string> defaultPieces();
// vocab.json: an object from decimal ids to pieces.
std::string vocabJson(const std::map<int, std::string>& pieces);

void writePreprocessor(const std::filesystem::path& folder, const ModelSetOptions& options = {});
void writeEncoder(const std::filesystem::path& folder, const ModelSetOptions& options = {});
void writeDecoder(const std::filesystem::path& folder, const ModelSetOptions& options = {});
void writeProjection(const std::filesystem::path& folder, const Script& script,
                     const ModelSetOptions& options = {});
// The four models and vocab.json into `folder`.
void writeModelSet(const std::filesystem::path& folder, const Script& script,
                   const ModelSetOptions& options = {},
                   const std::map<int, std::string>& pieces = defaultPieces());

// Audio made of blocks: (sample count, constant value) one after another.
std::vector<float> levelAudio(const std::vector<std::pair<std::int64_t, float>>& blocks);

}  // namespace testing::canary
