#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "testing/streaming/ScriptedStreaming.h"

namespace testing::eou {

// Small end-of-utterance model sets for tests: real bundles with the feature names, data types and
// shapes the streaming recogniser loads ("streaming_encoder.mlmodelc", "decoder.mlmodelc",
// "joint_decision.mlmodelc", optionally "decoder_joint_decision_fused.mlmodelc", and "vocab.json"),
// whose weights make the audio spell a scripted token stream:
//
//   namespace te = testing::eou;
//   te::ModelSetScript script;
//   script.symbols = {te::Symbol::token(17), te::Symbol::token(18), te::Symbol::eou()};
//   script.pieces = {{17, "▁hello"}, {18, "▁world"}};
//   te::writeModelSet(folder, script, {te::ChunkSize::ms160});
//   auto audio = te::spell(te::ChunkSize::ms160, {0, -1, 1, -1, 2});   // EouTestSupport.h
//
// How the audio steers the models (every step exact in 32-bit floats):
// - Tone i (a sine centred in mel band toneBand(i)) carries symbol i. For each encoder frame the
//   encoder averages the log-mel of the frame's mel frames in the tone bands and picks the loudest
//   tone, or silence when none rises above a threshold. Stream frame n, the audio
//   [n x frameSamples, (n + 1) x frameSamples), is encoder frame n mod validOutputLen of window
//   n / validOutputLen, so a replay of the same audio decodes the same.
// - The encoder writes the symbol's two token ids into features 0 and 1 of the frame (silence writes
//   blank twice), and its call count into feature 2. It counts its calls in the cache length: the
//   returned "new_cache_last_channel_len" is the input plus one, so a recogniser that does not feed
//   it back shows in a call-count symbol. "new_pre_cache" holds the last pre-cache mel frames.
// - The prediction network is a tiny real LSTM that writes the bits of the last token into the signs
//   of its first 11 units; the joint network reads them back and emits the symbol's first token,
//   unless that was the last token, in which case it emits the second. So a symbol held over several
//   frames emits its token once; a symbol with two tokens emits both on one frame; a symbol whose two
//   tokens are equal keeps emitting (the decoder stops after two per frame). The end-of-utterance
//   token only ends an utterance that began: with blank as the last token (a fresh stream or a
//   re-arm) the joint emits blank for it.
// - Symbols can fail on purpose: failEncoder makes the encoder's gather leave its table, failJoint
//   makes the joint's (and the fused model's) gather leave its table, so the prediction fails.
// The fused model runs the same LSTM and joint in one program, so both paths decide alike.

enum class ChunkSize { ms160, ms320, ms1280 };

// The numbers of a chunk size as the model set sees them.
struct Geometry {
    std::int64_t chunkSamples = 0;
    std::int64_t shiftSamples = 0;
    std::int64_t melFrames = 0;       // mel frames of one window
    std::int64_t validOutputLen = 0;  // decoded encoder frames of a window
    std::int64_t preCacheSize = 0;
    std::int64_t encoderFrames = 0;  // frames of "encoded_output" (the decoded ones, then look-ahead)
    std::int64_t melPerFrame = 0;    // mel frames behind one encoder frame
    std::int64_t frameSamples = 0;   // samples of one stream frame
    std::string folder;              // "160ms", "320ms", "1280ms"
};
Geometry geometryOf(ChunkSize size);
const std::vector<ChunkSize>& allChunkSizes();

inline constexpr std::int32_t kEouId = 1024;
inline constexpr std::int32_t kBlankId = 1026;
inline constexpr std::int32_t kVocabularySize = 1027;
inline constexpr int kTones = testing::streaming::kTones;
inline constexpr std::int64_t kSmallWidth = 4;    // encoder features of a small set
inline constexpr std::int64_t kRealWidth = 512;   // encoder features with real widths
inline constexpr std::int64_t kStateWidth = 640;  // the recurrent state and the prediction output

// The mel band whose tone carries symbol `tone` (0 ... kTones - 1).
std::int64_t toneBand(int tone);

struct Symbol {
    enum class Kind { tokens, callCount, failEncoder, failJoint };
    Kind kind = Kind::tokens;
    std::int32_t first = kBlankId;
    std::int32_t second = kBlankId;

    static Symbol token(std::int32_t id) { return {Kind::tokens, id, kBlankId}; }
    static Symbol tokens(std::int32_t first, std::int32_t second) { return {Kind::tokens, first, second}; }
    static Symbol eou() { return {Kind::tokens, kEouId, kBlankId}; }
    // Emits the number of encoder calls before this one since the caches were last zeroed.
    static Symbol callCount() { return {Kind::callCount, 0, kBlankId}; }
    static Symbol failEncoder() { return {Kind::failEncoder, kBlankId, kBlankId}; }
    static Symbol failJoint() { return {Kind::failJoint, 5000, kBlankId}; }
};

struct ModelSetScript {
    // Symbol i is carried by tone i (at most kTones).
    std::vector<Symbol> symbols;
    // Pieces of the vocabulary; ids 0 ... 1023 without one get "▁w<id>"; 1024 is "<EOU>", 1025
    // "<unk>", 1026 "<blank>".
    std::map<std::int32_t, std::string> pieces;
    // Written as "vocab.json" instead of the generated one (for tests of malformed files).
    std::optional<std::string> vocabularyText;
};

struct ModelSetOptions {
    ChunkSize chunkSize = ChunkSize::ms160;
    // Also writes "decoder_joint_decision_fused.mlmodelc".
    bool fused = false;
    // The fused model returns no "h_out".
    bool fusedWithoutHOut = false;
    // Steps of the prediction network's "decoder" output; only the last is the real one (the others
    // are its negation, which decides differently).
    std::int64_t decoderSteps = 1;
    // Encoder outputs left out of the program (for tests of missing outputs).
    std::set<std::string> omittedEncoderOutputs;
    // Real widths: encoder features 512, an LSTM of 640 units, and a joint with the real projections
    // (512 and 640 to 640, then 1027 token logits) whose result reaches the output multiplied by zero.
    bool realWidths = false;
    // Feed-forward layers (512 -> width -> 512) over every encoder frame, multiplied by zero into the
    // output, so a window costs real work; only with real widths.
    std::int64_t encoderWorkLayers = 0;
    std::int64_t encoderWorkWidth = 2048;
};

struct WrittenModelSet {
    std::filesystem::path folder;
    std::vector<std::string> files;  // names inside the folder
};

WrittenModelSet writeModelSet(const std::filesystem::path& folder, const ModelSetScript& script,
                              const ModelSetOptions& options = {});

std::map<std::int32_t, std::string> vocabularyOf(const ModelSetScript& script);
std::string vocabularyJson(const ModelSetScript& script);

}  // namespace testing::eou
