#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace testing::paraformer {

// Small Paraformer model sets for tests, in the real bundle format with the recogniser's feature names
// and shapes, whose outputs follow the audio and a script:
//
//   namespace tp = testing::paraformer;
//   tp::Script script{.tokens = {3, 4, 5}};
//   tp::writeModelSet(folder, script);
//   auto audio = tp::levelAudio({{1600, 0.25f}});    // 10 frames of level 0.25: alphas 0.25 each
//
// How the models behave (all exact in 32-bit floats for levels k / 64):
// - the preprocessor ("waveform" [1, N], N flexible) makes one frame per 160 samples (a trailing part
//   is dropped): the mean of the frame's scaled samples divided by 32768 (the level the audio had),
//   repeated over the 560 values of "features" [1, N / 160, 560];
// - the encoder ("speech" [1, B, 560] for B in 128, 256, 512, 1024, 1800, "speech_lengths" [1])
//   writes into row t of "enc_out" [1, B, 512]: unit 0 the level of frame t, unit 1 the bucket B / 128,
//   unit 2 the value 1, unit 3 speech_lengths / 512, every other unit 0; rows from speech_lengths on
//   hold only unit 0, set to `paddingAlpha` (what a model computes for padding is not silence);
// - the alpha model passes unit 0 of every row on as its alpha: "alphas" [1, B];
// - the decoder ("enc" [1, 512, 512], "elen" [1], "ac" [1, 128, 512], "tn" [1]) reads the script of
//   the bucket named by unit 1 of the first row of "enc", and gives at position k the one-hot logits
//   of the script's token k when k < tn and embedding k has weight (unit 2 above 0), else of the
//   blank 0. When its inputs break the contract (the unit-2 sum of "enc" is not elen, the length the
//   encoder was given (unit 3 of the first row times 512) is not elen, a row of "enc" from elen on is
//   not empty, or an embedding from tn on is not empty) every position names kMismatchToken instead.

inline constexpr std::int64_t kSamplesPerFrame = 160;
inline constexpr std::int64_t kFeatureWidth = 560;
inline constexpr std::int64_t kEncoderWidth = 512;
inline constexpr std::int64_t kDecoderFrames = 512;
inline constexpr std::int64_t kDecoderTokens = 128;
// The piece "✗": the decoder's inputs broke the contract.
inline constexpr std::int32_t kMismatchToken = 399;
// Ids from here on are not in the default vocabulary.
inline constexpr std::int32_t kFirstUnknownId = 400;

struct Script {
    // The tokens the decoder reads at positions 0, 1, ...; positions beyond the list give the blank.
    std::vector<std::int32_t> tokens;
    // Scripts of particular encoder buckets (128, 256, 512, 1024, 1800) in place of `tokens`.
    std::map<std::int64_t, std::vector<std::int32_t>> byBucket;
};

// Outputs that do not fit the recogniser, for its error handling.
enum class Misfit {
    none,
    featuresRank2,     // "features" is [N / 160, 560]
    featuresNarrow,    // "features" is [1, N / 160, 100]
    encoderShortRows,  // "enc_out" is [1, 64, 512]
    encoderNarrow,     // "enc_out" is [1, B, 256]
    alphasShort,       // "alphas" is [1, 64]
    logitsRank2,       // "logits" is [128, width]
    logitsShort,       // "logits" is [1, 16, width]
};

struct ModelSetOptions {
    // "fp16" or "int8": names the encoder and decoder bundles.
    std::string precision = "fp16";
    bool fp16Features = false;
    bool fp16EncoderOutput = false;
    bool fp16Alphas = false;
    bool fp16Logits = false;
    // The last dimension of "logits".
    std::int64_t logitWidth = 512;
    float paddingAlpha = 1.0f;
    // This output ("features", "enc_out", "alphas", "logits") gets another name.
    std::string missingOutput;
    Misfit misfit = Misfit::none;
    // Bundles (by base name) written as uncompiled packages (Name.mlpackage) instead.
    std::set<std::string> packages;
    // Each model also does work of a real recogniser's order of cost whose result does not change its
    // outputs (for benchmarks): a filter-bank front end over the short-time Fourier transform, encoder
    // layers over the frames, an alpha convolution, decoder layers with attention to the encoder
    // frames and a full vocabulary projection.
    bool realisticCost = false;
};

// The level preprocessor under another bundle name (SenseVoice uses the same front end).
struct PreprocessorOptions {
    bool fp16 = false;
    bool renamed = false;  // "features" gets another name
    Misfit misfit = Misfit::none;
    bool package = false;
    bool realisticCost = false;
};
void writeLevelPreprocessor(const std::filesystem::path& folder, const std::string& name,
                            const PreprocessorOptions& options = {});

// "ParaformerEncoder" / "ParaformerEncoder_int8" and "ParaformerDecoder" / "ParaformerDecoder_int8".
std::string encoderName(const std::string& precision);
std::string decoderName(const std::string& precision);

// "<blank>", "<s>", "</s>", then ids 3 ... 299 as the CJK characters U+4E00 + id, then the pieces the
// recogniser treats apart: 300 "A@@", 301 "▁B", 302 "C", 303 "▁D", 304 "X@@", 305 "▁", 306 "" (empty),
// 307 "▁E", 308 ... 398 as U+4E00 + id, and 399 "✗" (kMismatchToken).
std::map<int, std::string> defaultPieces();
enum class VocabularyForm { object, array };
// vocab.json: an object from decimal ids to pieces, or an array (the ids must then be 0, 1, 2, ...).
std::string vocabJson(const std::map<int, std::string>& pieces, VocabularyForm form = VocabularyForm::object);

void writePreprocessor(const std::filesystem::path& folder, const ModelSetOptions& options = {});
void writeEncoder(const std::filesystem::path& folder, const ModelSetOptions& options = {});
void writeCifAlphas(const std::filesystem::path& folder, const ModelSetOptions& options = {});
void writeDecoder(const std::filesystem::path& folder, const Script& script,
                  const ModelSetOptions& options = {});
// The four models and vocab.json into `folder`.
void writeModelSet(const std::filesystem::path& folder, const Script& script,
                   const ModelSetOptions& options = {},
                   const std::map<int, std::string>& pieces = defaultPieces(),
                   VocabularyForm form = VocabularyForm::object);

// Audio made of blocks: (sample count, constant value) one after another.
std::vector<float> levelAudio(const std::vector<std::pair<std::int64_t, float>>& blocks);

}  // namespace testing::paraformer
