#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "testing/streaming/ScriptedStreaming.h"

namespace testing::unified {

// Small unified model sets for tests: real bundles with the names, element types and shapes the
// unified recognisers load (a streaming encoder named by family, geometry and precision, the
// prediction network, the single-step joint decision network, "vocab.json" and "metadata.json"),
// whose weights make the audio of UnifiedTones.h spell a scripted token stream:
//
//   namespace tu = testing::unified;
//   tu::ModelSetScript script;
//   script.symbols = {tu::Symbol::token(17), tu::Symbol::token(18)};
//   script.pieces = {{17, "▁hello"}, {18, "▁world"}};
//   tu::writeModelSet(folder, script, {});                 // Parakeet, 70_2_2, int8 file name
//   auto audio = tu::spell({-1, 0, 0, -1, 1, -1, -1});     // UnifiedTones.h
//
// How the audio steers the models:
// - Tone i carries symbol i. The encoder gathers the tone bands of its normalised "mel", averages the
//   8 mel frames of each encoder frame and picks the highest band, or nothing when none rises above
//   kSilenceLevel or the frame is not wholly inside "mel_length" (a frame cut short spells nothing).
//   "encoder_length" is ceil(mel_length / 8) less `lengthShortfall` (not below 0).
// - The encoder writes the symbol's two token ids into features 0 and 1 of the frame (nothing writes
//   the blank twice) and its probability into feature 2; a promptId symbol writes the "prompt_id"
//   input as its token.
// - The prediction network is a tiny real LSTM that writes the bits of the fed token into the signs
//   of its first units (layer 0 of "h_out" and "c_out"), and moves layer 0 of the incoming state to
//   layer 1, so the committed state shows the last two tokens fed. The joint network reads the bits
//   back and emits the symbol's first token unless that was the last token, in which case it emits
//   the second (and after the second, nothing). So a symbol held over several frames emits its
//   token once, whatever window decodes them; a symbol with two tokens emits both on one frame; a
//   symbol whose two tokens are equal keeps emitting (the decoder stops at maxSymbolsPerFrame).
// - Symbols can fail on purpose: failEncoder makes the encoder's gather leave its table, failJoint
//   the joint's, and failDecoder emits a token beyond the prediction network's embedding, so the
//   prediction that is fed it fails.
enum class Family { parakeet, nemotron };

struct Geometry {
    std::int64_t leftFrames = 70;
    std::int64_t chunkFrames = 2;
    std::int64_t rightFrames = 2;

    std::int64_t frames() const { return leftFrames + chunkFrames + rightFrames; }
    std::int64_t windowSamples() const { return frames() * 1280; }
    std::int64_t melFrames() const { return windowSamples() / 160 + 1; }
    // "70_2_2".
    std::string suffix() const;
};

inline constexpr std::int32_t kParakeetBlank = 1024;
inline constexpr std::int32_t kNemotronBlank = 4095;
inline constexpr float kSilenceLevel = 0.15f;
inline constexpr std::int64_t kSmallWidth = 4;                 // encoder features of a small set
inline constexpr std::int64_t kRealWidth = 1024;               // encoder features with real widths
inline constexpr std::int64_t kOfflineWindowSamples = 240000;  // the offline encoder's 15 s
inline constexpr std::int64_t kStateWidth = 640;               // the prediction state and output
inline constexpr std::int64_t kStateLayers = 2;
inline constexpr std::int32_t kFailJointToken = 9000;  // outside the joint's table

std::int32_t blankOf(Family family);
// Token ids the prediction network takes: 1025 (Parakeet) or 4096 (Nemotron).
std::int32_t vocabularySize(Family family);

struct Symbol {
    enum class Kind { tokens, promptId, failEncoder, failJoint, failDecoder };
    Kind kind = Kind::tokens;
    std::int32_t first = -1;   // -1: the family's blank
    std::int32_t second = -1;  // -1: the family's blank
    float prob = 0.75f;

    static Symbol token(std::int32_t id, float prob = 0.75f) { return {Kind::tokens, id, -1, prob}; }
    static Symbol tokens(std::int32_t first, std::int32_t second, float prob = 0.75f) {
        return {Kind::tokens, first, second, prob};
    }
    // Emits the encoder's "prompt_id" input as the token.
    static Symbol promptId() { return {Kind::promptId, 0, -1, 0.5f}; }
    static Symbol failEncoder() { return {Kind::failEncoder, -1, -1, 0}; }
    static Symbol failJoint() { return {Kind::failJoint, kFailJointToken, -1, 0}; }
    // A token the joint emits and the prediction network cannot take.
    static Symbol failDecoder() { return {Kind::failDecoder, 0, -1, 0}; }
};

struct ModelSetScript {
    // Symbol i is carried by tone i (at most testing::streaming::kTones).
    std::vector<Symbol> symbols;
    // Pieces of the vocabulary; other ids below the blank get "▁w<id>", the blank "<blank>".
    std::map<std::int32_t, std::string> pieces;
    // Written as "vocab.json" instead of the generated one.
    std::optional<std::string> vocabularyText;
};

enum class TokenIdType { int32, float32, float16 };

struct ModelSetOptions {
    Family family = Family::parakeet;
    Geometry geometry;
    // The 16-bit encoder's file name (no "_int8").
    bool fp16Encoder = false;
    // The offline encoder instead of a streaming one: windows of 15 s (1501 mel frames, 187 encoder
    // frames), named by family and precision only; `geometry` is not used.
    bool offline = false;
    // "encoder_length" reports this many frames fewer than the mel holds.
    std::int64_t lengthShortfall = 0;
    // The encoder returns "encoder" as [D, T] instead of [1, D, T], or "encoder_length" empty.
    bool rank2EncoderOutput = false;
    bool emptyEncoderLength = false;
    // Encoder outputs left out of the program.
    std::set<std::string> omittedEncoderOutputs;
    TokenIdType tokenIdType = TokenIdType::int32;
    bool tokenProb = true;
    bool fp16TokenProb = false;
    // The prediction network's "h_out" and "c_out" as 16-bit floats, or of shape [1, 1, 640].
    bool fp16StateOutputs = false;
    bool singleLayerStateOutputs = false;
    // Real widths: encoder features 1024, an LSTM of 640 units, and a joint with the real projections
    // (1024 and 640 to 640, then the vocabulary's logits) whose result reaches the output multiplied
    // by zero.
    bool realWidths = false;
    // Feed-forward layers (1024 -> width -> 1024) over every encoder frame, multiplied by zero into
    // the output, so a window costs real work; only with real widths.
    std::int64_t encoderWorkLayers = 0;
    std::int64_t encoderWorkWidth = 4096;
};

// Mel frames the encoder takes and encoder frames it returns.
std::int64_t melFramesOf(const ModelSetOptions& options);
std::int64_t encoderFramesOf(const ModelSetOptions& options);

// The file names of a set.
struct FileNames {
    std::string encoder;
    std::string decoder;
    std::string jointDecision;
};
FileNames fileNamesOf(const ModelSetOptions& options);

struct WrittenModelSet {
    std::filesystem::path folder;
    std::vector<std::string> files;  // names inside the folder
};

// Writes the encoder, decoder, joint decision, "vocab.json" and "metadata.json" into `folder`.
WrittenModelSet writeModelSet(const std::filesystem::path& folder, const ModelSetScript& script,
                              const ModelSetOptions& options = {});
// Only the encoder of another geometry or precision, into a folder that may hold a set.
std::string writeEncoder(const std::filesystem::path& folder, const ModelSetScript& script,
                         const ModelSetOptions& options);

std::map<std::int32_t, std::string> vocabularyOf(const ModelSetScript& script, Family family);

}  // namespace testing::unified
