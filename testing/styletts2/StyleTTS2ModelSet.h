#pragma once

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace testing::styletts2 {

// The StyleTTS2 repository folder for tests: the eight default bundles and the six bucket bundles in
// the real bundle format, with the stages' feature names, element types and flexible token and frame
// dimensions, whose scripted programs make the audio a known function of the ids, the reference mel,
// the style weights and the seed:
//
//   namespace ts = testing::styletts2;
//   ts::writeRepository(staging / "styletts2");            // 8 + 6 bundles
//   // publish it as Repo::styletts2 on a LocalHub, or point a store at its parent
//
// What the stages compute (N real tokens, P padded tokens, F frames):
// - text_encoder: t_en[0, c, t] = tokens[t] for every channel.
// - bert (P = 57, or 64 / 128 / 256 for the buckets): bert_dur[0, t, c] = tokens[t] × attention_mask[t];
//   d_en[0, c, t] = tokens[t].
// - ref_encoder: ref_s[0, k] = mean of the mel + kRefRamp × k.
// - fused_diffusion_sampler: s_pred = noise_init + noises_aux[3] + features (embedding times zero).
// - duration_predictor: d = d_en transposed ([1, N, C]); "duration" [1, N, 5] holds logits of ±30 whose
//   sigmoids sum to (id mod 4) + 1, the id read from d_en channel 0: ids 0, 1, 2, 3 last 1, 2, 3, 4 frames.
// - fused_f0n_har_source: F0_pred [1, 2F] = en channel 0 with each frame twice; N_pred zeros; har = F0_pred.
// - decoder_pre: x_pre[0, c, 2f + r] = asr[0, 0, f] + ref[0, 0] on all 512 channels.
// - decoder_upsample: audio[0, 150 j + i] = x_pre[0, 0, j]: 300 samples per frame.
// So frame f of the audio holds the id owning frame f − 1 (frame 0: its own) plus ref128[0], where
// ref128[0] = alpha × s_pred[0] + (1 − alpha) × ref_s[0].

inline constexpr std::int64_t kDurationClasses = 5;
inline constexpr float kLogit = 30.0f;
inline constexpr float kRefRamp = 0.01f;
inline constexpr std::int64_t kXPreChannels = 512;
inline constexpr std::int64_t kSamplesPerXPreFrame = 150;

struct ModelSetOptions {
    // Channels of t_en (and asr), of bert_dur, and of d_en (and d and en).
    std::int64_t textChannels = 4;
    std::int64_t bertDurChannels = 4;
    std::int64_t dEnChannels = 4;
    // Bundles not written (a missing bundle).
    std::set<std::string> skip;
    // Variants.
    bool dEnLast64 = false;             // the default BERT's d_en is [1, C, 64]
    bool threeOutputDurations = false;  // the duration predictor has a third output
    bool outputsOutOfOrder = false;     // multi-output stages declare their outputs in reverse name order
    bool bertEcho = false;              // bert_dur [1, P, 2]: the tokens, then the attention mask
    bool samplerEcho = false;           // s_pred [1, 1280]: noise_init, then the four noises_aux blocks
    std::int64_t audioSamples = 0;      // > 0: decoder_upsample gives exactly this many samples
    // > 0: both decoders also do, times zero, the work of residual feed-forward layers of this width
    // over their frames, so benchmarks pay a decoder's cost.
    std::int64_t decoderPreCost = 0;
    std::int64_t decoderUpsampleCost = 0;
};

// One bundle by its file name (a default or a bucket bundle) into `folder`.
void writeBundle(const std::filesystem::path& folder, const std::string& bundleFile,
                 const ModelSetOptions& options = {});
// The eight default bundles and, with `buckets`, the six bucket bundles; returns the names written.
std::vector<std::string> writeRepository(const std::filesystem::path& folder,
                                         const ModelSetOptions& options = {}, bool buckets = true);

// The samples the scripted set gives for `ids` (after the tail trim of 50), with ref128[0] = `ref0`.
std::vector<float> expectedAudio(const std::vector<std::int32_t>& ids, float ref0);
// (id mod 4) + 1.
int expectedDuration(std::int32_t id);

}  // namespace testing::styletts2
