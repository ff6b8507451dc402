#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "aurelon/tts/chatterbox/ChatterboxDimensions.h"
#include "testing/chatterbox/ChatterboxAssetFiles.h"

namespace testing::chatterbox {

// The multilingual Chatterbox repository for tests, at reduced width (2 layers, hidden 16, one head of
// 4; other widths, the real ones among them, with transformer layers in the prefill and decode: see
// Widths) with the real windows, buckets, token ids and vocabularies, in the real bundle format and
// names:
//
//   namespace tc = testing::chatterbox;
//   tc::writeRepository(models / "chatterbox-multilingual");
//   hub.addTree(Repo(Repo::chatterbox).remotePath(), models / "chatterbox-multilingual", "");
//
// What the models compute (k is the step of the decode loop: 0 for the prefill, i for the i-th decode
// run; the script's token k is what step k steers to):
// - Prefill: "kv_k" and "kv_v" [2 layers, 2, 1, 1024, 4] (other widths: [layers, 2, heads, 1024,
//   headDim], every head alike, values past the fourth zero) hold, at every position p below input_len L,
//   the key [1, l + 1, 0, L] (the value [1, −(l + 1), 0, L]) of layer l, zeros after; "logits"
//   [2, 1, 8194] steer to token 0 of the script; "align_attn" [3, 2, 1024] puts `attention` on the
//   first text position (conditioning rows come first).
// - Decode (stateful, "kv_k_<l>"/"kv_v_<l>" fp16 [2, 1, 1024, 4]): writes its key [1, ±(l + 1), 1, 0]
//   at position cur_len, then counts the keys visible at positions 0 ... cur_len. When every layer and
//   half holds a marked key at each of them and cur_len = L + i − 1 (L read back from position 0, i
//   the keys the decode wrote), the logits steer to script token i, else to `wrongToken`.
//   "align_attn" [3, 1024] puts `attention` on text column min(i, S − 1) (S = L − 34 − 2 text ids),
//   or on column 0 when the attention holds.
// - Steering: the conditional row has 40 at the target and the unconditional −40, both 60 at
//   `guidanceDecoy`; guidance w = 0.5 gives the target 80 against 60, so the decoy is drawn when the
//   rows are mixed up or guidance is left out.
// - Flow: "mel"[b, f] = z[b, f] + tokens[f / 2] / 64 + prompt_feat[f, b] over [1, 80, 1000].
// - Vocoder: "audio"[s] = mel[0, s / 480] + noise[0, s] + noise[8, s] + phase_vec[8], 480,000 samples.
struct Script {
    // Token k of the script; past its end token k is 1000 + k (distinct, never repeated).
    std::vector<std::int32_t> tokens;
    bool followText = true;
    float attention = 0.25f;
    std::int32_t guidanceDecoy = 4000;
    std::int32_t wrongToken = 5000;
    bool halfCacheOutputs = true;  // "kv_k"/"kv_v" as fp16, else fp32
    // Faults of the decode: "logits" cut to this many values (flat), "align_attn" left out.
    std::int64_t decodeLogitValues = 2 * 8194;
    bool decodeAlignment = true;
};

// The transformer widths of a set written at `widths` (the narrow ones by default).
aurelon::ChatterboxDimensions dimensions(const Widths& widths = {});
std::int32_t scriptToken(const Script& script, std::int64_t k);

inline constexpr std::int32_t kLanguageTagBase = 700;  // "[<code>]" of the sorted 18 languages
inline constexpr std::int32_t kCharacterBase = 10;     // "!" ... "~" are 10 ...

void writePrefill(const std::filesystem::path& bundle, const Script& script = {}, std::int64_t condRows = 34,
                  const Widths& widths = {});
void writeDecode(const std::filesystem::path& bundle, const Script& script = {}, std::int64_t condRows = 34,
                 const Widths& widths = {});
// The flow and vocoder at buckets of `tokens` and `frames` (the multilingual pair by default).
void writeFlow(const std::filesystem::path& bundle, std::int64_t tokens = 500, std::int64_t frames = 1000);
void writeVocoder(const std::filesystem::path& bundle, std::int64_t frames = 1000);
// The samples the scripted flow and vocoder give for the tokens sent to the flow (`speech`), drawing from
// `seed` in the pipelines' order: one uniform per sampled token, the flow's noise band by band over 2N
// frames (N = promptTokens + speech tokens), eight phases, then the vocoder's 9 × frames × 480 noise
// values in storage order; cut to 960 samples per token, the first frame silenced, the next faded in.
std::vector<float> expectedSamples(const std::vector<std::int32_t>& speech, std::int64_t sampled,
                                   std::int64_t promptTokens, std::uint64_t seed, std::int64_t frames = 1000);

// A tokenizer.json of single characters ("[UNK]" 1, "[SPACE]" 2, "!" ... "~" from 10) with the language
// tags and "[SPACE]" as added tokens; `extraId` adds a vocabulary entry "extra" with that id.
std::string tokenizerJson(std::int32_t extraId = -1);

// The tables' and the voice's widths must be `widths.hidden`.
struct RepositoryOptions {
    Script script;
    TablesShape tables;
    VoiceShape voice;
    Widths widths;
};

// Writes the repository folder as the hub publishes it; returns the paths written, relative to it.
std::vector<std::string> writeRepository(const std::filesystem::path& folder,
                                         const RepositoryOptions& options = {});

}  // namespace testing::chatterbox
