#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "testing/coreml/BundleWriter.h"
#include "testing/streaming/ScriptedStreaming.h"

namespace testing::nemotron {

// Small English Nemotron tiers for tests: real bundles with the feature names, data types and shapes
// the streaming recogniser loads ("metadata.json", "tokenizer.json", "preprocessor.mlmodelc",
// "decoder.mlmodelc", "joint.mlmodelc", optionally "decoder_joint.mlmodelc", the older encoder
// "encoder/encoder_int8.mlmodelc" and the v2 encoder "encoder/encoder_int8_v2.mlmodelc"), whose weights
// make the audio spell a scripted token stream:
//
//   namespace tn = testing::nemotron;
//   tn::ModelSetScript script;
//   script.symbols = {tn::Symbol::token(17), tn::Symbol::token(18)};
//   script.pieces = {{17, "▁hello"}, {18, "▁world"}};
//   tn::writeModelSet(folder, script, {tn::Tier::ms560});
//   auto audio = tn::spell({0, -1, 1});            // NemotronTestSupport.h: one tone per 80 ms frame
//
// How the audio steers the models (every step exact in 32-bit floats):
// - Tone i (a sine at the peak of mel band streaming::toneBand(i)) carries symbol i. Stream frame n is
//   the audio [1280 n, 1280 (n + 1)), encoder frame n mod T of chunk n / T (T = chunk mel frames / 8).
//   The encoder takes the eight mel columns of each of its frames (after the carried columns) and picks
//   the loudest tone band, or silence when no tone passes the silence level.
// - "encoded" [1, D, T] holds per frame: 0 and 1 the symbol's two token ids (silence: blank twice);
//   2 the "cache_len" it was given; 3 and 4 the first element of "cache_channel" and "cache_time";
//   5 the tone of the carried mel columns 0 ... preEncodeCache - 1 (kTones for silence or zeros);
//   6 how many mel columns hold exactly 0 in band 0 (columns nothing was written to); 7 "mel_length";
//   8 the encoder's mark (1 for the older encoder, 2 for v2); zeros after that. The caches come back
//   raised by one ("cache_len_out" = "cache_len" + 1, every element of the other two + 1), so a
//   recogniser that does not feed them back shows it.
// - The prediction network is a small real LSTM (layer 0) that writes the bits of the last token into
//   the signs of its first units; the other layers' states pass through. The joint reads the bits
//   back and scores the symbol's second token when the last token is its first, the blank when the
//   last token is its second (a token, not the blank), and its first token otherwise: logits
//   -|k - chosen| over 1025 positions, so the arg-max is exact. A symbol held over several frames
//   emits once, a pair emits both on one frame, an equal pair emits until the decoder's cap. The
//   fused model runs the same network and joint in one program.
// - failEncoder makes the encoder's gather leave its table and failJoint the joint's, so the prediction
//   fails on chosen audio only.
enum class Tier { ms2240, ms1120, ms560 };

struct TierGeometry {
    std::int64_t chunkMs = 0;
    std::int64_t chunkMelFrames = 0;
    std::int64_t preEncodeCache = 9;
    std::int64_t totalMelFrames = 0;
    std::int64_t encoderFrames = 0;  // T of one chunk
    std::int64_t chunkSamples = 0;
    std::string folder;  // "2240ms", "1120ms", "560ms"
};
TierGeometry geometryOf(Tier tier);
const std::vector<Tier>& allTiers();

inline constexpr std::int64_t kFrameSamples = 1280;  // audio of one encoder frame
inline constexpr std::int32_t kBlankId = 1024;
inline constexpr std::int64_t kLogits = 1025;
inline constexpr int kTones = streaming::kTones;

struct Symbol {
    enum class Kind { tokens, callCount, failEncoder, failJoint };
    Kind kind = Kind::tokens;
    std::int32_t first = kBlankId;
    std::int32_t second = kBlankId;

    static Symbol token(std::int32_t id) { return {Kind::tokens, id, kBlankId}; }
    static Symbol tokens(std::int32_t first, std::int32_t second) { return {Kind::tokens, first, second}; }
    // Emits the "cache_len" the encoder was given (1 for the first chunk after a reset).
    static Symbol callCount() { return {Kind::callCount, 0, kBlankId}; }
    static Symbol failEncoder() { return {Kind::failEncoder, kBlankId, kBlankId}; }
    static Symbol failJoint() { return {Kind::failJoint, 5000, kBlankId}; }
};

struct ModelSetScript {
    // Symbol i is carried by tone i (at most kTones).
    std::vector<Symbol> symbols;
    // Pieces of the vocabulary; ids 0 ... 1023 without one get "▁w<id>".
    std::map<std::int32_t, std::string> pieces;
    // Written as "tokenizer.json" instead of the generated one.
    std::optional<std::string> tokenizerText;
};

// What "encoded" is made of.
enum class EncodedOutput {
    scripted,
    allZero,        // every value 0 (an encoder that failed to instantiate)
    singleNonZero,  // every value 0 but the last
    batchOfTwo,     // [2, D, T]: the scripted frames twice
};

struct ModelSetOptions {
    Tier tier = Tier::ms560;
    // Which encoders the folder holds.
    bool olderEncoder = false;
    bool v2Encoder = true;
    // Also writes "decoder_joint.mlmodelc".
    bool fused = false;
    // Writes "metadata.json" (from the numbers below, or `metadataText` when given).
    bool metadata = true;
    std::optional<std::string> metadataText;
    // Small caches unless asked otherwise; the tier's real ones are [1, 24, 70, 1024] and [1, 24, 1024, 8].
    std::vector<std::int64_t> cacheChannelShape{1, 2, 3, 4};
    std::vector<std::int64_t> cacheTimeShape{1, 2, 4, 2};
    std::int64_t encoderDim = 16;     // at least 9
    std::int64_t decoderHidden = 16;  // at least streaming::kTokenBits
    std::int64_t decoderLayers = 2;
    EncodedOutput encoded = EncodedOutput::scripted;
    // Outputs left out of the programs (for tests of missing outputs).
    std::set<std::string> omittedEncoderOutputs;
    std::set<std::string> omittedDecoderOutputs;
    std::set<std::string> omittedJointOutputs;
    std::set<std::string> omittedFusedOutputs;
    // Steps of "decoder_out"; only the first is the real one (the others are its negation, which
    // decides differently).
    std::int64_t decoderSteps = 1;
    // Real work of the real widths: a second LSTM layer, the joint's projections (encoder and decoder
    // to 640, then 1025 logits) and, with encoderWorkLayers, feed-forward layers over every encoder
    // frame, each multiplied by zero into the outputs.
    bool realWork = false;
    // When positive, the joint reads row 7 of its encoder frame (the multilingual encoder's prompt) as
    // an index into a table of this size: a frame whose prompt is not below it fails the prediction.
    std::int64_t jointPromptLimit = 0;
    std::int64_t encoderWorkLayers = 0;
    std::int64_t encoderWorkWidth = 2048;
    // With realWork, the joint's real work scores this many logits (13,088 for the real vocabulary)
    // instead of 1025; the first 1025 of them join the output multiplied by zero.
    std::int64_t realWorkLogits = 0;
};

// The options with the real widths and caches of the 0.6 B models (D 1024, H 640).
ModelSetOptions realSized(Tier tier);

struct WrittenModelSet {
    std::filesystem::path folder;
    std::vector<std::string> files;  // paths inside the folder
};

// Writes a tier folder.
WrittenModelSet writeModelSet(const std::filesystem::path& folder, const ModelSetScript& script,
                              const ModelSetOptions& options = {});
// Writes one encoder bundle (1 marks the older encoder, 2 the v2 one).
void writeEncoder(const std::filesystem::path& bundle, const ModelSetScript& script,
                  const ModelSetOptions& options, int mark);

// The prediction network ("token", "token_length", "h_in", "c_in" -> "decoder_out", "h_out", "c_out"),
// the joint ("encoder", "decoder" -> "logits" [1, 1, 1, 1025]) and both fused ("... , encoder" ->
// "logits", "h_out", "c_out") as bundles of their own, as writeModelSet writes them.
void writeDecoder(const std::filesystem::path& bundle, const ModelSetOptions& options);
void writeJoint(const std::filesystem::path& bundle, const ModelSetOptions& options);
void writeFused(const std::filesystem::path& bundle, const ModelSetOptions& options);
// The same models not yet written, for writing them as packages (BundleWriter::writePackage).
BundleWriter decoderBundle(const std::filesystem::path& bundle, const ModelSetOptions& options);
BundleWriter jointBundle(const std::filesystem::path& bundle, const ModelSetOptions& options);
BundleWriter fusedBundle(const std::filesystem::path& bundle, const ModelSetOptions& options);
// The fused network ending in its arg-max: "token_id" int32 [1, 1, 1] in place of "logits".
BundleWriter fusedArgmaxBundle(const std::filesystem::path& bundle, const ModelSetOptions& options);
// The fused network fed a projected frame "encoder_proj" [1, 1, 640] whose channels 0 and 1 carry
// what rows 0 and 1 of an encoder frame carry; the same decisions as the fused model.
BundleWriter fusedProjectedBundle(const std::filesystem::path& bundle, const ModelSetOptions& options);
// The joint over K projected frames: "encoder_proj" [1, K, 640] and "decoder" [1, H, 1] to "logits"
// [1, K, 1, 1025] (float16 when asked), row r deciding as the joint does for frame r. With realWork it
// also does the real joint's work for the K frames (see realWorkLogits), multiplied by zero.
BundleWriter batchedProjectedJointBundle(const std::filesystem::path& bundle, const ModelSetOptions& options,
                                         std::int64_t K, bool halfLogits);

// The metadata.json the options describe.
std::string metadataJson(const ModelSetOptions& options);
// Statements of `layers` feed-forward layers (D to `width` and back, rectified, residual) over the
// frames of the [1, D, T] value `source`, multiplied by zero and added to it as `result`: the cost of an
// encoder's layers without changing a bit of what it computes. Writes the layers' weights.
std::string encoderWorkStatements(BundleWriter& writer, std::int64_t D, std::int64_t T, std::int64_t layers,
                                  std::int64_t width, const std::string& source, const std::string& result);
std::map<std::int32_t, std::string> vocabularyOf(const ModelSetScript& script);
std::string tokenizerJson(const ModelSetScript& script);

}  // namespace testing::nemotron
