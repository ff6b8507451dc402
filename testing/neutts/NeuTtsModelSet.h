#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "aurelon/tts/neutts/NeuTtsPrompt.h"

namespace testing {
class LocalHub;
}

// A NeuTts repository written the way the hub publishes it, with scripted models of the real feature
// names, data types and windows at reduced width (2 layers, one key/value head of 4):
//
//   LM-Prefill-T768-M2048-fp16.mlmodelc   "input_ids" [1, 768], "input_len" [1] →
//       "kv_k", "kv_v" f32 [layers, heads, 2048, width]: layer l holds l + 1 (values −(l + 1)) at the
//       positions before input_len, 0 after; "logits_last" [1, 1, V]: 30 at tokenAt(input_len), 15 at
//       the last prompt id + 1, 0 elsewhere.
//   LM-Decode-M2048-fp16-stateful.mlmodelc  "input_ids" [1, 1], "cur_len" [1], state "kv_k_<l>",
//       "kv_v_<l>" f16 [1, heads, 2048, width] → writes l + 1 (values −(l + 1)) at cur_len of every
//       layer, counts each buffer's marked positions and returns "logits" [1, 1, V]: 30 at tokenAt(c)
//       when every buffer counts the same c (else at `misfitToken`), 15 at input_ids + 1. So a sound
//       seeding and a sound cur_len give tokenAt(p + 1) after the token at position p.
//   NeuCodec-Decoder-fp16.mlmodelc  "codes" int32 [1, 1…2000] → "audio" f32 [1, 480 n]: 480 samples
//       of code / 65536 per code.
//   tokenizer.json  byte-level BPE: printable ASCII at its byte value, "Ġ" (space) 32, a few merges,
//       the special tokens (some only in model.vocab), "<|speech_0|>" at speechZero.
//   samples/<speaker>.json  {"codes": [...], "text": "..."}.
namespace testing::neutts {

inline constexpr std::int32_t textStartId = 1000;
inline constexpr std::int32_t textEndId = 1001;
inline constexpr std::int32_t speechStartId = 1002;   // model.vocab only
inline constexpr std::int32_t speechEndId = 1003;     // model.vocab only
inline constexpr std::int32_t firstEmotionId = 1010;  // ANGRY, DISGUSTED, ... (no NEUTRAL), in order
inline constexpr std::int32_t speechZero = 1100;
inline constexpr std::int64_t vocabSize = speechZero + 65536;
inline constexpr std::int32_t misfitToken = '?';
inline constexpr std::int32_t spaceT = 300;  // the merge "Ġt"
inline constexpr std::int32_t he = 301;      // the merge "he"

// The default script's code for the token at position q.
std::int32_t codeAt(std::int64_t q);

struct SetOptions {
    std::int64_t layers = 2;
    std::int64_t heads = 1;
    std::int64_t width = 4;
    // The token the language model favours for position q (the first generated token sits at the
    // prompt length). Default: speech token of codeAt(q), the end token from endAt on.
    std::function<std::int32_t(std::int64_t q)> tokenAt;
    std::optional<std::int64_t> endAt;
    // The tokenizer leaves these special tokens out.
    std::set<std::string> missingTokens;
    // Also in added_tokens with another id (added tokens win).
    bool shadowedSpeechStart = false;
    bool halfAudio = false;               // the codec returns f16
    std::string decodeLogits = "logits";  // the decode model's output name
};

// The token the default script favours at q.
std::int32_t scriptedToken(const SetOptions& options, std::int64_t q);

// The repository's files below `repo` (the folder "neutts-air" of a models root).
void writeLanguageModels(const std::filesystem::path& repo, const SetOptions& options = {});
void writeCodec(const std::filesystem::path& bundle, bool halfAudio = false);
std::string tokenizerJson(const SetOptions& options = {});
void writeSpeaker(const std::filesystem::path& repo, const std::string& speaker,
                  const aurelon::NeuTtsPrompt::SpeakerReference& reference);
// Everything: models, tokenizer and a sample per speaker (text "Hi there", codes {5, 6, 7} unless
// `references` names one).
void writeRepository(const std::filesystem::path& repo, const std::vector<std::string>& speakers,
                     const SetOptions& options = {},
                     const std::map<std::string, aurelon::NeuTtsPrompt::SpeakerReference>& references = {});
// Publishes every file below `repo` on the hub under the NeuTts repository's remote path.
void publish(LocalHub& hub, const std::filesystem::path& repo);

// One decode layer at the published width, for timing: "x" [1, 1, 1024] and "cur_len" [1] with the
// half-precision state "kv_k_0" and "kv_v_0" [1, 4, 2048, 128] → "y" [1, 1, 1024]. The new key and value
// rows go in at cur_len; 8 query heads of 128 (two per key/value head) attend over the positions up to
// cur_len; then the output projection and a gated SiLU feed-forward of 3,072 (assumed sizes), with
// residuals.
// A narrower hidden and feed-forward width keep the attention real for a quick check; the head
// counts and the slots give other engines' layers (Chatterbox Nano: 12 heads of 64 over 1,536);
// `batch` rows step together, each over its own cache rows (Chatterbox's guided pair: 2).
// The weights: a fixed pattern of small whole multiples of 1/1024 whose every row sums to almost
// nothing (so products with activations of a common offset cancel, and the runtime's accuracy probe
// refuses reduced-precision products for it), or values spread like a trained layer's: seeded normal
// values of deviation 1/√(inputs), rounded to half precision as published weights are.
enum class LayerWeights { pattern, trained };
// The attention, in half precision as half-precision exports write it, reading the half-precision
// state where it lies: one scaled_dot_product_attention, or its products, mask and softmax spelled out.
enum class LayerAttention { fused, products };
void writeRealSizeDecodeLayer(const std::filesystem::path& bundle, std::int64_t hidden = 1024,
                              std::int64_t feedForward = 3072, std::int64_t kvHeads = 4,
                              std::int64_t headDim = 128, std::int64_t queryHeads = 8,
                              std::int64_t context = 2048, std::int64_t batch = 1,
                              LayerWeights weights = LayerWeights::pattern,
                              LayerAttention attention = LayerAttention::fused);

// Replaces NeuTtsConstants' speaker table while it lives.
class ScopedSpeakers {
public:
    explicit ScopedSpeakers(std::vector<std::string> ascending);
    ~ScopedSpeakers();
    ScopedSpeakers(const ScopedSpeakers&) = delete;
    ScopedSpeakers& operator=(const ScopedSpeakers&) = delete;

private:
    std::vector<std::string> previous_;
};

}  // namespace testing::neutts
