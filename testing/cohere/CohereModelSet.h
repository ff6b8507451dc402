#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace testing::cohere {

// Small Cohere Transcribe model sets for tests, in the real bundle format with the recogniser's feature
// names and shapes, whose decoding follows a script:
//
//   namespace tc = testing::cohere;
//   tc::Script script;
//   script.say(tc::rowOf(16000), 62, {200, 201, 202});   // one second of English says "w200 w201 w202"
//   tc::writeModelSet(folder, script);
//
// The encoder ("input_features" [1, 128, 3500], "feature_length" [1]) returns "hidden_states"
// [1, frames, hidden] (438 frames by default) whose units are, in every frame t:
//   0: the feature length,
//   1: the mean of the valid features (frames below the feature length, all bands),
//   2: band 0 at mel frame 8t, 3: band 127 at mel frame 8t; the other units 0.
//
// The decoder takes "input_id", "position_id", "encoder_hidden_states", "cross_attention_mask",
// "attention_mask" and k_cache_i / v_cache_i ([1, kvHeads, slots, headDim]) and returns "logits" and
// k_cache_i_out / v_cache_i_out:
// - k_cache_i_out is k_cache_i with slot p (the position) set to the token fed, so the caches record
//   what was fed; v_cache_i_out is v_cache_i with slot p set to p + 1 + i;
// - the scores are 10 for the chosen token, 5 for the one after it (id + 1), 0 elsewhere;
// - the chosen token follows the script: row (feature length mod 16, from hidden unit 0 of frame 0),
//   and the fed token modulo 512 give the next token; no entry gives the end token 3. A report mode
//   replaces the script by a number the decoder saw (Report);
// - the decoder checks what it is fed: every v cache must hold the markers of the steps before
//   (so the caches were carried from step to step, layer by layer), the self mask must be 0 for
//   slots 0 ... p and -10000 after (static) or p + 1 zeros (growing), the cross mask only 0 and
//   -10000. Anything else makes it choose kFaultToken.
// Masks and caches are checked and updated in 32-bit floats; 16-bit caches hold whole numbers
// exactly up to 2048 (a fed 13764 is recorded as 13760).

inline constexpr int kScriptTokens = 512;
inline constexpr int kRows = 16;
inline constexpr int kEndToken = 3;
inline constexpr int kFaultToken = 16000;
inline constexpr int kReportBase = 1000;
inline constexpr int kMelFrames = 3500;
inline constexpr int kHopSamples = 160;

// The script row of a window of `samples` samples: its feature length modulo 16.
inline int rowOf(std::int64_t samples) {
    const std::int64_t frames = samples / kHopSamples;
    return static_cast<int>((frames < kMelFrames ? frames : kMelFrames) % kRows);
}

struct Script {
    // Per row, the token that follows a fed token (keys modulo 512).
    std::map<int, std::map<int, int>> next;
    // Rows whose windows fail: the decoder reads outside its table, a runtime error.
    std::set<int> failingRows;

    // The row's window says `tokens` after the prompt's last token `after`, then the end token, or,
    // when cycling, the first token again.
    Script& say(int row, int after, const std::vector<int>& tokens, bool cycle = false);
};

enum class Report {
    script,
    // kReportBase + the position.
    position,
    // kReportBase + the self-mask slots that are 0.
    openSelfSlots,
    // kReportBase + the cross-mask frames that are 0.
    openCrossFrames,
    // kReportBase + the feature length the encoder reported.
    featureLength,
    // The token k_cache_0 recorded at slot (p - echoLag): after the prompt, the fed sequence from its
    // start, read back from the cache.
    fedHistory,
};

enum class Variant { v3, v2, v1 };
// The decoder's file name of a variant.
std::string decoderFileName(Variant variant);

enum class SlotConstraint {
    fixed,
    // The slot dimension declared as the range 1 ... slots.
    range,
    // Declared as the enumerated shapes of enumeratedSlots.
    enumerated,
    // The slot dimension open ("?", upper bound -1), default `slots`.
    unbounded,
};

struct EncoderOptions {
    int frames = 438;
    // At least 4.
    int hidden = 4;
    bool fp16Output = false;
    // "hidden_states" gets another name.
    bool missingOutput = false;
    // The states have this rank-2 shape [frames, hidden] instead (an encoder of the wrong rank).
    bool rank2Output = false;
    // Also does the work of a real encoder's order of cost (a strided projection to 1280 units and
    // one full-width layer), whose result is added times zero; needs hidden 1280.
    bool realisticCost = false;
};

struct DecoderOptions {
    Variant variant = Variant::v3;
    int layers = 8;
    int kvHeads = 4;
    int headDim = 4;
    int slots = 108;
    bool fp16Cache = true;
    SlotConstraint slotConstraint = SlotConstraint::fixed;
    std::vector<std::int64_t> enumeratedSlots{64, 108};
    // The static mask's length when it differs from `slots` (a misfit; the program is then not run).
    int maskLength = 0;
    bool fp16Logits = false;
    std::int64_t logitCount = 16384;
    // [1, 1, logitCount] when empty; any shape of logitCount elements.
    std::vector<std::int64_t> logitShape;
    Report report = Report::script;
    int echoLag = 5;
    // "logits" or "k_cache_N_out" / "v_cache_N_out" gets another name.
    std::string missingOutput;
    // The encoder it is paired with.
    int encoderFrames = 438;
    int encoderHidden = 4;
    bool fp16EncoderStates = false;
    // Also does the work of a real decoder's order of cost per step (eight 1024-wide layers that
    // attend to the encoder states, a 16,384-wide projection), added times zero; needs encoder
    // hidden 1280.
    bool realisticCost = false;
};

// A decoder whose inputs are only described (its program returns a constant): for probing.
struct DescribedInput {
    std::string name;
    std::string dataType = "Float16";
    std::vector<std::int64_t> shape;
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    std::vector<std::vector<std::int64_t>> enumeratedShapes;
};
void writeDescribedDecoder(const std::filesystem::path& bundle, const std::vector<DescribedInput>& inputs);

// Specials "<|...|>" (the prompt tokens, languages, modes), "<unk>", "<pad>", "▁" for the word boundary
// 13764, "▁w<id>" for the other ids 200 ... 511, byte pieces "<0xHH>" at 2000 + HH, "▁FAULT" for
// kFaultToken.
std::map<int, std::string> defaultPieces();
// vocab.json: an object from decimal ids to pieces.
std::string vocabJson(const std::map<int, std::string>& pieces);

void writeEncoder(const std::filesystem::path& folder, const EncoderOptions& options = {});
void writeDecoder(const std::filesystem::path& folder, const Script& script,
                  const DecoderOptions& options = {});
void writeVocabulary(const std::filesystem::path& folder,
                     const std::map<int, std::string>& pieces = defaultPieces());
// The encoder, the decoder and vocab.json into `folder`; the decoder is paired with the encoder.
void writeModelSet(const std::filesystem::path& folder, const Script& script, EncoderOptions encoder = {},
                   DecoderOptions decoder = {}, const std::map<int, std::string>& pieces = defaultPieces());

// Audio made of blocks: (sample count, tone amplitude) one after another; a block is a 440 Hz tone of
// that amplitude (0 is digital silence), its phase continuing from the start of the audio.
std::vector<float> toneBlocks(const std::vector<std::pair<std::int64_t, float>>& blocks);

}  // namespace testing::cohere
