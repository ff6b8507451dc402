#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "testing/paraformer/ParaformerModelSet.h"

namespace testing::sensevoice {

// Small SenseVoice model sets for tests, in the real bundle format with the recogniser's feature names
// and shapes, whose CTC logits follow the audio and the two query ids:
//
//   namespace ts = testing::sensevoice;
//   ts::writeModelSet(folder);
//   auto audio = ts::levelAudio({{1600, ts::level(16)}});   // 10 frames of level row 16: "w56"
//
// How the models behave:
// - the preprocessor is the level preprocessor of the Paraformer sets ("waveform" [1, N] ->
//   "features" [1, N / 160, 560], every value of frame t the level of its 160 samples);
// - the encoder ("speech" [1, B, 560], "speech_lengths", "language", "textnorm", each [1]) writes
//   "ctc_logits" [1, B + 4, width]: four query frames, then one frame per input frame. Query frame 0
//   peaks (logit `queryPeak`, the rest 0) at the tag id language + 3 (0 gives <|zh|>, 1 <|en|>), frame 1
//   at `emotionId`, frame 2 at `eventId`, frame 3 at the id textnorm (15 is <|withitn|>). Audio frame
//   t is one-hot at the token of its level row (round(level × 64); row r gives id 40 + r, row 0 the
//   blank 0, unless `rowTokens` says otherwise) while t < speech_lengths, and at kPadToken ("▁PAD")
//   after it; with `bucketProbe` a frame with sound names kProbeBase + round(B / 100) instead.

inline constexpr std::int64_t kFeatureWidth = 560;
inline constexpr std::int64_t kLevelSteps = 64;
inline constexpr std::int32_t kPadToken = 39;
inline constexpr std::int32_t kProbeBase = 140;
inline constexpr std::int32_t kFirstRowToken = 40;

// The audio value of a level row: row / 64.
inline float level(int row) {
    return static_cast<float>(row) / kLevelSteps;
}

// How the encoder describes its "speech" input.
enum class SpeechInput {
    enumerated,  // one shape [1, b, 560] per frame count
    range,       // [1, 1 ... 1800, 560]
    fixed,       // the one shape [1, frameCounts[0], 560]
};

enum class Misfit {
    none,
    featuresRank2,   // "features" is [N / 160, 560]
    featuresNarrow,  // "features" is [1, N / 160, 100]
    logitsRank2,     // "ctc_logits" is [B + 4, width]
};

struct ModelSetOptions {
    // "fp16", "int8" or "fp32": names the encoder bundle.
    std::string precision = "fp16";
    SpeechInput speechInput = SpeechInput::enumerated;
    std::vector<std::int64_t> frameCounts{128, 256, 512, 1024, 1800};
    // The name of the encoder's "speech" input (another name makes an encoder without one).
    std::string speechName = "speech";
    std::int64_t logitWidth = 160;
    bool fp16Features = false;
    bool fp16Logits = false;
    // "ctc_logits" keeps only its first frames.
    std::int64_t outputFrames = 0;
    float queryPeak = 2.0f;
    std::int32_t emotionId = 16;  // <|HAPPY|>
    std::int32_t eventId = 25;    // <|Speech|>
    std::map<int, std::int32_t> rowTokens;
    bool bucketProbe = false;
    // This output ("features", "ctc_logits") gets another name.
    std::string missingOutput;
    Misfit misfit = Misfit::none;
    // Bundles (by base name) written as uncompiled packages (Name.mlpackage) instead.
    std::set<std::string> packages;
    // The models also do work of a real recogniser's order of cost that does not change their outputs
    // (for benchmarks): a filter-bank front end, encoder layers and a whole-vocabulary projection.
    bool realisticCost = false;
};

// "SenseVoiceSmall", "SenseVoiceSmall_int8", "SenseVoiceSmall_fp32".
std::string encoderName(const std::string& precision);

// 0 "<unk>", 1 "<s>", 2 "</s>", 3 ... 8 the language tags zh, en, yue, ja, ko, nospeech, 14 "<|woitn|>",
// 15 "<|withitn|>", 16 ... 24 the emotion tags, 25 ... 35 the event tags (in the recogniser's list
// orders), 39 "▁PAD", and "▁w<id>" for every other id below 160.
std::map<int, std::string> defaultPieces();
using testing::paraformer::vocabJson;
using testing::paraformer::VocabularyForm;

void writePreprocessor(const std::filesystem::path& folder, const ModelSetOptions& options = {});
void writeEncoder(const std::filesystem::path& folder, const ModelSetOptions& options = {});
// Both models and vocab.json into `folder`.
void writeModelSet(const std::filesystem::path& folder, const ModelSetOptions& options = {},
                   const std::map<int, std::string>& pieces = defaultPieces(),
                   VocabularyForm form = VocabularyForm::object);

using testing::paraformer::levelAudio;

}  // namespace testing::sensevoice
