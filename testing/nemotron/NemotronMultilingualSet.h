#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "testing/nemotron/NemotronModelSet.h"

namespace testing::nemotron {

// Files of the multilingual Nemotron models for tests: the encoder split into three bundles (folder
// "encoder-split/2240ms": "encoder_frontend.mlmodelc", "encoder_body_0_11.mlmodelc",
// "encoder_body_12_23.mlmodelc"), the whole encoder computing the same function, "metadata.json" and a
// "tokenizer.json" with language-tag pieces.
//
//   namespace tn = testing::nemotron;
//   tn::ModelSetScript script;
//   script.symbols = {tn::Symbol::token(17)};
//   tn::writeSplitEncoder(folder / "encoder-split" / "2240ms", script);   // mel [1, 128, 121]
//   tn::writeWholeEncoder(folder / "encoder.mlmodelc", script);
//
// What the encoder computes (every step exact in 32-bit floats; both forms give the same bits):
// - Tone i in the mel columns of an encoder frame (after the preEncodeCache carried columns, eight
//   columns per frame) carries symbol i of the script, as in the English sets; a Symbol::failEncoder
//   tone makes the whole encoder's and the front end's run fail.
// - "encoded" [1, D, T] holds per frame: 0 and 1 the symbol's two token ids (silence and tones without
//   a symbol: blankId twice; a symbol's kBlankId reads as blankId); 2 "cache_len"; 3 and 4 the first
//   value of "cache_channel" at layer 0 and at layer L / 2 (the first layer of each half); 5 and 6 the
//   same of "cache_time"; 7 "prompt_id"; 8 "mel_length"; zeros after that.
// - "encoded_length" = max(0, floor((mel_length - preEncodeCache) / 8)).
// - The caches come back with every layer of the lower half raised by lowerMark and every layer of
//   the upper half by upperMark; "cache_len_out" = "cache_len" + 1.
// The front end returns "pre_encoded" [1, D, T] (rows 0, 1 and 8) and "pre_encoded_length"; the lower
// half adds rows 2, 3 and 5 and returns "hidden"; the upper half adds rows 4, 6 and 7.
struct MultilingualEncoderOptions {
    std::int64_t totalMelFrames = 121;  // mel [1, 128, totalMelFrames]
    std::int64_t preEncodeCache = 9;
    std::int64_t encoderDim = 16;  // at least 9
    std::vector<std::int64_t> cacheChannelShape{1, 24, 56, 1024};
    std::vector<std::int64_t> cacheTimeShape{1, 24, 1024, 8};
    std::int32_t blankId = kBlankId;
    float lowerMark = 1;
    float upperMark = 100;

    // Pieces that do not fit the geometry above (for checks of the split form; the pieces load but are
    // not meant to run together): the front end's mel shape, the front end taking "features" instead
    // of "mel", and the cache shapes each half takes (default: half of the caches above).
    std::optional<std::vector<std::int64_t>> frontendMelShape;
    bool frontendTakesMel = true;
    std::optional<std::vector<std::int64_t>> lowerChannelShape, lowerTimeShape, upperChannelShape,
        upperTimeShape;
    // The whole encoder also returns "encoder_proj" [1, T, 640]: per frame the symbol's two token ids
    // in channels 0 and 1, zeros after.
    bool encoderProj = false;
    // When positive, the whole encoder reads "prompt_id" as an index into a table of this size: a
    // prompt not below it makes the prediction fail.
    std::int64_t promptLimit = 0;
    // When positive, the whole encoder spells the tones of `spellingTones` (every tone when empty) only
    // in the first `spellingCalls` runs after a cache reset (the runs show in the caches, which every
    // run raises by lowerMark); later runs hear those tones, failure tones included, as silence. So a
    // stream's speech decodes blank after its first chunks, while a decode from fresh caches spells it.
    std::int64_t spellingCalls = 0;
    std::set<int> spellingTones;
    // When positive, the whole encoder also runs this many feed-forward layers (D to workWidth and
    // back) over the chunk's frames, multiplied by zero into "encoded": an encoder of real cost that
    // computes the same bits. For benchmarks.
    std::int64_t workLayers = 0;
    std::int64_t workWidth = 4096;
    // Outputs left out of each program.
    std::set<std::string> omittedFrontendOutputs, omittedLowerOutputs, omittedUpperOutputs,
        omittedWholeOutputs;
};

// Encoder frames of one chunk: (totalMelFrames - preEncodeCache) / 8.
std::int64_t encoderFramesOf(const MultilingualEncoderOptions& options);

// The three bundles in `folder`; `pieces` picks which (all by default), by file name.
void writeSplitEncoder(const std::filesystem::path& folder, const ModelSetScript& script,
                       const MultilingualEncoderOptions& options = {},
                       const std::set<std::string>& pieces = {"encoder_frontend.mlmodelc",
                                                              "encoder_body_0_11.mlmodelc",
                                                              "encoder_body_12_23.mlmodelc"});
// The whole encoder as one bundle (as a package when the path ends in ".mlpackage").
void writeWholeEncoder(const std::filesystem::path& bundle, const ModelSetScript& script,
                       const MultilingualEncoderOptions& options = {});

// The numbers of a multilingual "metadata.json".
struct MultilingualMetadata {
    std::int64_t chunkMelFrames = 112;
    std::int64_t preEncodeCache = 9;
    std::int64_t totalMelFrames = 121;
    std::int64_t vocabSize = 13087;
    std::int64_t blankIdx = 13087;
    std::int64_t encoderDim = 1024;
    std::int64_t decoderHidden = 640;
    std::int64_t decoderLayers = 2;
    std::vector<std::int64_t> cacheChannelShape{1, 24, 56, 1024};
    std::vector<std::int64_t> cacheTimeShape{1, 24, 1024, 8};
    std::int64_t numPrompts = 128;
    std::int64_t defaultPromptId = 101;
    std::map<std::string, std::int64_t> promptDictionary{{"auto", 101}, {"en", 3}, {"de", 7}, {"pt-BR", 9}};
    std::set<std::int64_t> langTagTokenIds;
};
std::string multilingualMetadataJson(const MultilingualMetadata& metadata);

// A vocabulary of `vocabSize` pieces: the given ones, "▁w<id>" for every other id below vocabSize.
std::map<std::int64_t, std::string> multilingualVocabulary(std::int64_t vocabSize,
                                                           const std::map<std::int64_t, std::string>& pieces);
// Language tags "<code>" placed at ids from `firstId` on, in the order given; returns code to id.
std::map<std::string, std::int64_t> addLanguageTags(std::map<std::int64_t, std::string>& vocabulary,
                                                    const std::vector<std::string>& codes,
                                                    std::int64_t firstId);
// "tokenizer.json": an object of decimal ids to pieces.
std::string vocabularyJson(const std::map<std::int64_t, std::string>& vocabulary);

// A multilingual model directory as the recogniser loads it: "metadata.json", "tokenizer.json" (ids
// 0 ... 1023 "▁w<id>" or the script's pieces, language tags from id 1000 on), an encoder and the decode
// models asked for, each as a compiled bundle or as a package. The numbers are small but the decoder
// state is the real 640 wide, as the decode models' fixed "decoder" and "encoder_proj" inputs are.
//
// Every decode model spells the script the same way, so each decode path gives the same tokens: the
// bare decoder, the joint and "decoder_joint" are those of the English sets (the decoder writes the
// last token into its state, so a seeded tag shows in "h_out"); "decoder_joint_argmax" is the fused
// network returning its arg-max as "token_id"; "decoder_joint_noencproj" the fused network fed a
// projected frame "encoder_proj" [1, 1, 640]; "joint_noencproj_batched" takes "encoder_proj"
// [1, K, 640] and "decoder" [1, 640, 1] and returns "logits" [1, K, 1, 1025] of the chosen type.
struct MultilingualDirectory {
    enum class Encoder { none, whole, v2, stateful };
    Encoder encoder = Encoder::whole;
    ModelSetScript script;
    // Of "decoder", "joint", "decoder_joint", "decoder_joint_argmax", "decoder_joint_noencproj",
    // "joint_noencproj_batched".
    std::set<std::string> models{"decoder", "joint"};
    // Those of `models` written as packages ("<name>.mlpackage") instead of bundles; "encoder" makes
    // the whole encoder "encoder.mlpackage".
    std::set<std::string> packages;
    // The batched model's "encoder_proj" shape (its dimension 1 is K) and logits type.
    std::vector<std::int64_t> batchedProjShape{1, 8, 640};
    std::string batchedLogitsType = "fp32";
    // The encoder's "encoder_proj" output and the prompt limits of the encoder and of the joint
    // networks that read an encoder frame (see MultilingualEncoderOptions, ModelSetOptions).
    bool encoderProj = false;
    std::int64_t encoderPromptLimit = 0;
    std::int64_t jointPromptLimit = 0;
    // The whole encoder's spellingCalls and spellingTones (see MultilingualEncoderOptions).
    std::int64_t encoderSpellingCalls = 0;
    std::set<int> encoderSpellingTones;
    // A bare decoder whose state inputs are [layers, 1, 320]: it fails on the recogniser's state.
    bool mismatchedDecoder = false;
    // Outputs left out of the decode models, by model name ("decoder", "joint", "decoder_joint",
    // "decoder_joint_argmax", "decoder_joint_noencproj").
    std::map<std::string, std::set<std::string>> omittedOutputs;
    bool metadata = true;
    bool tokenizer = true;
    // The decode models do the work of the real widths (a second LSTM layer, the joint's projections,
    // the batched joint's projection and scoring of its K frames), multiplied by zero into their outputs.
    bool realWork = false;
    // The whole encoder's work layers and their width (see MultilingualEncoderOptions), and the logits
    // the joints' real work scores (see ModelSetOptions::realWorkLogits).
    std::int64_t encoderWorkLayers = 0;
    std::int64_t encoderWorkWidth = 4096;
    std::int64_t jointWorkLogits = 0;
    MultilingualMetadata values = smallValues();
    std::vector<std::string> languageTags{"en", "de", "fr"};

    // 1120 ms chunks, vocabulary 1024 with the blank 1024, encoder width 16, decoder 2 x 640, caches
    // [1, 2, 3, 4] and [1, 2, 4, 2].
    static MultilingualMetadata smallValues();
};
inline constexpr std::int64_t kFirstTagId = 1000;

// A joint network of real cost: "encoder" [1, D, 1] and "decoder" [1, H, 1] each projected to 640,
// summed, rectified, then "logits" [1, 1, 1, V] (seeded weights; the scores mean nothing).
void writeRealSizedJoint(const std::filesystem::path& bundle, std::int64_t D, std::int64_t H, std::int64_t V);
// Writes the directory; returns the language tags' ids.
std::map<std::string, std::int64_t> writeMultilingualDirectory(const std::filesystem::path& folder,
                                                               const MultilingualDirectory& directory);

}  // namespace testing::nemotron
