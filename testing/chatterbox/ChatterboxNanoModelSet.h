#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "aurelon/shared/download/FamilyTypes.h"
#include "aurelon/tts/chatterbox/ChatterboxDimensions.h"
#include "testing/chatterbox/ChatterboxAssetFiles.h"

namespace testing::chatterbox {

// The Chatterbox Nano repository for tests, at reduced width (2 layers, hidden 8, one head of 4; other
// widths, the real ones among them, with transformer layers in the prefill and decode: see Widths) with
// the real windows (512/1,536), buckets, token ids and the 6,563-logit space, in the real bundle
// format and names; the flow and vocoder of both capacities sit side by side as on the hub:
//
//   namespace tc = testing::chatterbox;
//   tc::writeNanoRepository(models / "chatterbox-nano");
//   hub.addTree(Repo(Repo::chatterboxNano).remotePath(), models / "chatterbox-nano", "");
//
// What the models compute (step 0 is the prefill, step i the i-th decode run; the step steers to
// token i of the script):
// - Prefill (one row): "kv_k" and "kv_v" [2 layers, 1, 1536, 4] (other widths: [layers, heads, 1536,
//   headDim], every head alike, values past the fourth zero) hold, at every position p below
//   input_len L, the key [1, l + 1, 0, L] (the value [1, −(l + 1), 0, L]) of layer l, zeros after;
//   "logits" [1, 1, 6563] are 40 at script token 0, 0 elsewhere (but for the decoy).
// - Decode (stateful, "kv_k_<l>"/"kv_v_<l>" fp16 [1, 1536, 4]): writes its key [1, ±(l + 1), 1, 0] at
//   cur_len, then counts the keys visible at positions 0 ... cur_len. When every layer and half holds
//   a marked key at each of them and cur_len = L + i − 1 (L read back from position 0, i the keys the
//   decode wrote), the logits steer to script token i, else to `wrongToken`; with `stopAfterText` the
//   stop token from step n on, n = L − Nc − 1 text ids, so the speech has as many tokens as the text
//   has ids.
// - Flow: "mel"[b, f] = z[b, f] + tokens[f / 2] / 64 + prompt_feat[f, b] over [1, 80, M].
// - Vocoder: "audio"[s] = mel[0, s / 480] + noise[0, s] + noise[8, s] + phase_vec[8], M × 480 samples.
// - Tokenizer: every byte's character with the byte's value as id, no merges, "<|endoftext|>" 50256
//   added: a text's ids are the bytes of its normalised form.
struct NanoScript {
    // Token k of the script; past its end token k is 100 + k (distinct below the stop token).
    std::vector<std::int32_t> tokens;
    bool stopAfterText = true;
    std::int32_t wrongToken = 5000;
    bool halfCacheOutputs = true;  // "kv_k"/"kv_v" as fp16, else fp32
    // Every run's logits also hold `decoyLogit` at `decoy` (none when negative): a scripted token the
    // repetition penalty lowers below it gives way to the decoy.
    std::int32_t decoy = -1;
    float decoyLogit = 36.0f;
    // Fault of the decode: "logits" cut to this many values (flat).
    std::int64_t decodeLogitValues = 6563;
};

// The transformer widths of a set written at `widths` (the narrow ones by default).
inline constexpr Widths kNanoWidths{.hidden = 8};
aurelon::ChatterboxDimensions nanoDimensions(const Widths& widths = kNanoWidths);
std::int32_t nanoScriptToken(const NanoScript& script, std::int64_t k);

void writeNanoPrefill(const std::filesystem::path& bundle, const NanoScript& script = {},
                      const Widths& widths = kNanoWidths);
void writeNanoDecode(const std::filesystem::path& bundle, const NanoScript& script = {},
                     std::int64_t condRows = 34, const Widths& widths = kNanoWidths);

struct NanoRepositoryOptions {
    NanoScript script;
    std::int64_t textRows = 50276;
    std::int64_t speechRows = 6563;
    VoiceShape voice{.width = 8};
    Widths widths = kNanoWidths;  // the tables and the voice must be `widths.hidden` wide
    // The capacities whose flow and vocoder are written.
    std::vector<aurelon::ChatterboxNanoOutputCapacity> capacities{
        aurelon::ChatterboxNanoOutputCapacity::standard, aurelon::ChatterboxNanoOutputCapacity::extended};
};

// The three tokenizer files' contents.
std::string nanoVocabJson();
std::string nanoMergesText();
std::string nanoAddedTokensJson();

// Writes the repository folder as the hub publishes it; returns the paths written, relative to it.
std::vector<std::string> writeNanoRepository(const std::filesystem::path& folder,
                                             const NanoRepositoryOptions& options = {});

}  // namespace testing::chatterbox
