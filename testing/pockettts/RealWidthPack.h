#pragma once

#include <filesystem>

namespace testing::pockettts {

// Models of the real PocketTTS widths for benchmarks: their outputs mean nothing, their cost is real.
// Written over the models of a language root that writePack made (joint cache layout, fp16 weights):
//   cond_prefill: 256 rows through `layers` layers; flowlm_step: one row through them. A layer: a
//       query/key/value projection of 1024 -> 3 × 1024, the new keys and values written into the cache
//       at the layer's position, attention of 16 heads of 64 over the 512 cache positions (those after
//       the rows masked), an output projection and a feed-forward of 1024 -> 4096 -> 1024 (gelu). The
//       step projects its 32-value sequence (NaNs replaced by the BOS embedding) to 1024 first, returns
//       the last layer's row and an end-of-speech logit that never passes -4.
//   flow_decoder_fused: 8 steps of one MLP (32 + 1024 -> 512 -> 512 -> 32, silu) moving the latent.
//   mimi_decoder: the latent projected to 512 channels, five upsampling stages (× 8, 6, 5, 4, 2 to 1920
//       samples; 512 -> 256 -> 128 -> 64 -> 32 -> 16 channels), each a pointwise projection and a
//       streaming convolution of width 7 whose last 6 frames are the stage's state, then a final
//       streaming convolution (width 5) to one channel.
void writeRealWidthModels(const std::filesystem::path& languageRoot, int layers);

// The stateful placement's models of the real widths, over those of a language root that writePack
// made with aneState: pocket_state, whose "prefill" and "generate" run the layers above on caches kept
// in the model state (fp16 "k_cache<i>" / "v_cache<i>" [1, 512, 16, 64]; "generate" also the flow
// MLP, an unset sequence reading a start row of 0.5, and "is_eos" is position - eosPosition), and
// the Mimi decoder above.
void writeRealWidthStateModels(const std::filesystem::path& languageRoot, int layers, int eosPosition);

}  // namespace testing::pockettts
